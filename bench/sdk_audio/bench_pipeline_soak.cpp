// Pipelines side by side: each microphone pipeline (gain control on, conversion on, 100 ms
// frames) gets 60 s of 20 ms blocks on a capture thread while a writer thread drains it as the
// virtual-microphone writer does. By default as fast as the path allows (the capture side
// stays at most kLeadBlocks ahead of the writer); with VADER_SOAK_REALTIME=1 at the device's
// pace, one block every 20 ms (two minutes in all). Every sample carries its position (the
// model only delays it), so the writer sees lost samples and how long after its capture each
// block came out: in real time that is the added latency (frame fill + conversion + queue);
// as fast as possible it is only the turnaround of the compressed run. One pipeline first
// (the baseline), then four at once. Prints frames dropped, samples lost, median and p99.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/bench_model.h"
#include "bench/bench_log.h"
#include "bench/bench_report.h"
#include "bench/sdk_audio/bench_pipeline_parts.h"
#include "sdk/audio/agc_processor.h"
#include "sdk/audio/converter_engine.h"
#include "tests/support/h5_test_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBlock = 320;           // 20 ms at 16 kHz
constexpr size_t kBlocks = 3000;         // 60 s
constexpr size_t kLeadBlocks = 8;        // capture ahead of the writer: 160 ms
constexpr int64_t kModelDelay = 64;      // vc_delay's delay in samples

float Stamp(uint64_t i) { return static_cast<float>(i + 1) / 4194304.0f; }
int64_t Position(float v) { return static_cast<int64_t>(std::lround(double(v) * 4194304.0)) - 1; }

struct Result {
  uint32_t framesDropped = 0;
  uint64_t samplesLost = 0;
  std::vector<double> latencyMs;
};

struct Pipeline {
  vader::bench::HeldDevices held;
  std::unique_ptr<vader::ConverterEngine> engine;
  std::vector<Clock::time_point> written = std::vector<Clock::time_point>(kBlocks);
  std::atomic<size_t> producedBlocks{0};
  std::atomic<size_t> consumedBlocks{0};
  Result result;

  explicit Pipeline(const fs::path& dir) {
    engine = std::make_unique<vader::ConverterEngine>(true, vader::platform::DefaultPulseConnector(), nullptr,
                                                      held.Factories());
    engine->Initialize(dir.string(), dir.string(), 20);
    engine->LoadModel("AT-delay.hdf5", "voice", 100, nullptr, nullptr);
    engine->UseInputDevice("mic");
    engine->SetAgcEnabled(true);
    engine->EnableSynthesis(true);
    engine->Start();
  }

  void Capture(bool realtime) {
    std::vector<float> block(kBlock);
    const auto start = Clock::now();
    for (size_t b = 0; b < kBlocks; ++b) {
      if (realtime) std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * b);
      while (b >= consumedBlocks.load() + kLeadBlocks) std::this_thread::yield();
      for (size_t i = 0; i < kBlock; ++i) block[i] = Stamp(b * kBlock + i);
      written[b] = Clock::now();
      producedBlocks.store(b + 1);
      held.inCb(block.data(), nullptr, kBlock, nullptr, 0, held.inData);
    }
  }

  void Write() {
    std::vector<float> block(kBlock);
    int64_t expected = 0;  // next input position the output should carry
    // The model's delay: the first kModelDelay output samples are its initial state.
    const size_t totalOut = kBlocks * kBlock - kModelDelay;
    size_t delivered = 0;
    int idle = 0;
    while (delivered < totalOut) {
      if (held.outCb(nullptr, block.data(), kBlock, nullptr, 0, held.outData) == -1) {
        // Nothing converted within 20 ms; a second of that after the last input: lost.
        if (producedBlocks.load() == kBlocks && ++idle >= 50) break;
        continue;
      }
      idle = 0;
      const auto now = Clock::now();
      bool stamped = false;
      for (float v : block) {
        if (v == 0.0f) continue;  // the model's initial state
        const int64_t pos = Position(v);
        if (pos > expected) result.samplesLost += static_cast<uint64_t>(pos - expected);
        expected = pos + 1;
        if (!stamped) {
          stamped = true;
          const size_t b = static_cast<size_t>(pos) / kBlock;
          result.latencyMs.push_back(std::chrono::duration<double, std::milli>(now - written[b]).count());
        }
      }
      delivered += kBlock;
      consumedBlocks.fetch_add(1);
    }
    result.framesDropped = engine->TakeFrameDropCount();
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

Result Run(const fs::path& dir, size_t count, bool realtime, double* seconds) {
  std::vector<std::unique_ptr<Pipeline>> pipes;
  for (size_t i = 0; i < count; ++i) pipes.push_back(std::make_unique<Pipeline>(dir));
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& p : pipes) {
    threads.emplace_back([&p, realtime] { p->Capture(realtime); });
    threads.emplace_back([&p] { p->Write(); });
  }
  for (auto& t : threads) t.join();
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Result all;
  for (auto& p : pipes) {
    p->engine->Stop();
    all.framesDropped += p->result.framesDropped;
    all.samplesLost += p->result.samplesLost;
    all.latencyMs.insert(all.latencyMs.end(), p->result.latencyMs.begin(), p->result.latencyMs.end());
  }
  return all;
}

}  // namespace

int main() {
  const fs::path fixtures = vader::bench::FixturesDir();
  const std::string model = vader::bench::ReadBytes(fixtures / "vc_delay.onnx");
  if (model.empty()) {
    std::fprintf(stderr, "vc_delay.onnx missing in %s (scripts/bench and ctest generate the fixtures)\n",
                 fixtures.c_str());
    return 1;
  }
  const fs::path dir = vader::bench::MakeBenchDir();
  if (dir.empty()) return 1;
  {
    vader::test::H5Writer w(dir / "AT-delay.hdf5");
    w.group("models");
    hid_t g = w.group("models/voice");
    w.i64(g, "in_fs", 16000);
    hid_t op = w.op("models/voice/model", "OnnxRuntimeOp");
    w.bytes(op, "model_graph", model);
    w.i64Vector(op, "input_shape", {1, 0});
    w.i64Vector(op, "state_shape", {1, kModelDelay});
  }
  vader::bench::LogToStderr();

  const char* rt = std::getenv("VADER_SOAK_REALTIME");
  const bool realtime = rt != nullptr && std::string(rt) == "1";
  const std::string what = realtime ? "soak_added_latency" : "soak_turnaround";
  double oneSeconds = 0.0;
  double fourSeconds = 0.0;
  const Result one = Run(dir, 1, realtime, &oneSeconds);
  const Result four = Run(dir, 4, realtime, &fourSeconds);
  vader::bench::Report(what + "_median_ms", Percentile(four.latencyMs, 0.5), Percentile(one.latencyMs, 0.5));
  vader::bench::Report(what + "_p99_ms", Percentile(four.latencyMs, 0.99), Percentile(one.latencyMs, 0.99));
  vader::bench::Report("soak_wall_seconds_per_60s_audio", fourSeconds, oneSeconds);
  vader::bench::Report("soak_frames_dropped", four.framesDropped, one.framesDropped);
  vader::bench::Report("soak_samples_lost", static_cast<double>(four.samplesLost), static_cast<double>(one.samplesLost));
  std::fprintf(stderr, "soak_frames_dropped, soak_samples_lost: target 0\n");
  fs::remove_all(dir);
  return 0;
}

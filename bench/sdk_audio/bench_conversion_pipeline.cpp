// What the microphone pipeline adds around the converter per block: 20 ms blocks go through
// the capture callback (gain control on), the local voice converter and the virtual
// microphone's output callback with its 16-bit conversion and widening, against the same
// blocks through the bare local voice converter (write, waiting read). Both run the same
// model in the same process.
//  - mic_pipeline_cpu_ms_per_audio_s: the CPU time each spends per second of audio (the
//    calling thread, which runs the device callbacks, and each one's converter thread; median
//    of 100 ms turns); the ratio is the pipeline's overhead (target <= 1.15);
//  - mic_pipeline_per_100ms_median_us: the wall time of 100 ms of audio through each,
//    alternating (it includes the waits for the converter's thread).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_cpu.h"
#include "bench/bench_log.h"
#include "bench/bench_model.h"
#include "bench/bench_report.h"
#include "bench/sdk_audio/bench_pipeline_parts.h"
#include "platform/process.h"
#include "sdk/audio/agc_processor.h"
#include "sdk/audio/audio_utils.h"
#include "sdk/audio/converter_engine.h"
#include "tests/support/h5_test_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr int kProcBufMs = 50;
constexpr size_t kBlock = 320;          // 20 ms at 16 kHz
constexpr size_t kBlocksPerTurn = 5;    // 100 ms: two conversion frames
constexpr int64_t kHidden = 1024;
constexpr int kWarmup = 20;
constexpr int kTurns = 300;

}  // namespace

int main() {
  vader::bench::LogToStderr();
  if (vader::bench::PinToOneCpu() < 0) std::fprintf(stderr, "could not keep the threads on one CPU\n");
  const std::string model = vader::bench::RecurrentModelBytes("bench_converter", 800, 24, 11);
  if (model.empty()) return 1;
  const fs::path dir = vader::bench::MakeBenchDir();
  if (dir.empty()) return 1;
  {
    vader::test::H5Writer w(dir / "OB-NC1.0.ONNX.hdf5");
    w.group("models");
    w.i64(w.group("models/snc_model"), "in_fs", 16000);
    hid_t op = w.op("models/snc_model/model", "OnnxRuntimeOp");
    w.bytes(op, "model_graph", model);
    w.i64Vector(op, "input_shape", {1, 0});
    w.i64Vector(op, "h_shape", {1, kHidden});
  }

  vader::bench::HeldDevices held;
  vader::bench::CpuPerAudioSecond cpu;
  cpu.BeforeMaking();
  vader::ConverterEngine pipeline(true, vader::platform::DefaultPulseConnector(), nullptr, held.Factories());
  pipeline.Initialize(dir.string(), dir.string(), 20);
  pipeline.LoadModel("OB-NC1.0.ONNX.hdf5", "snc_model", kProcBufMs, nullptr, nullptr);
  pipeline.UseInputDevice("mic");
  pipeline.SetAgcEnabled(true);
  pipeline.EnableSynthesis(true);
  pipeline.Start();
  if (!pipeline.IsRunning() || held.inCb == nullptr || held.outCb == nullptr) {
    std::fprintf(stderr, "pipeline did not start\n");
    return 1;
  }

  cpu.AfterMaking(0);
  cpu.BeforeMaking();
  vader::VoiceConverterLocal bare;
  bare.SetModelsDirectory(dir.string());
  bare.SetMaxBufferSize(3200);
  bare.LoadUnifiedModel("OB-NC1.0.ONNX.hdf5", "snc_model", kProcBufMs, nullptr, nullptr);
  cpu.AfterMaking(1);

  std::vector<float> audio(kBlock * kBlocksPerTurn);
  std::vector<float> out(kBlock);
  std::vector<int16_t> device(kBlock * 2);
  auto fill = [&](int t) {
    for (size_t i = 0; i < audio.size(); ++i) {
      audio[i] = 0.3f * std::sin(0.01f * static_cast<float>(static_cast<size_t>(t) * audio.size() + i));
    }
  };
  auto runPipeline = [&] {
    for (size_t b = 0; b < kBlocksPerTurn; ++b) {
      held.inCb(audio.data() + b * kBlock, nullptr, kBlock, nullptr, 0, held.inData);
    }
    for (size_t b = 0; b < kBlocksPerTurn; ++b) {
      // As the virtual-microphone writer: -1 means it waited 20 ms and tries again.
      while (held.outCb(nullptr, out.data(), kBlock, nullptr, 0, held.outData) == -1) {
      }
      vader::AudioUtils::FloatToInt16(out.data(), kBlock, device.data());
      for (size_t i = kBlock; i-- > 0;) device[2 * i] = device[2 * i + 1] = device[i];
    }
  };
  auto runBare = [&] {
    for (size_t b = 0; b < kBlocksPerTurn; ++b) bare.Write(true, audio.data() + b * kBlock, kBlock);
    for (size_t b = 0; b < kBlocksPerTurn; ++b) {
      while (!bare.Read(true, out.data(), kBlock, false)) {
      }
    }
  };
  auto timed = [](auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int t = 0; t < kWarmup; ++t) {
    fill(t);
    runPipeline();
    runBare();
  }
  std::vector<double> viaPipeline;
  std::vector<double> viaConverter;
  for (int t = 0; t < kTurns; ++t) {
    fill(t);
    if (t % 2 == 0) {
      viaPipeline.push_back(timed([&] { cpu.Run(0, runPipeline); }));
      viaConverter.push_back(timed([&] { cpu.Run(1, runBare); }));
    } else {
      viaConverter.push_back(timed([&] { cpu.Run(1, runBare); }));
      viaPipeline.push_back(timed([&] { cpu.Run(0, runPipeline); }));
    }
  }
  pipeline.Stop();
  const double p = vader::bench::Median(viaPipeline);
  const double c = vader::bench::Median(viaConverter);
  const double turnSeconds = kBlock * kBlocksPerTurn / 16000.0;
  vader::bench::Report("mic_pipeline_cpu_ms_per_audio_s", cpu.MsPerAudioSecond(0, turnSeconds),
                       cpu.MsPerAudioSecond(1, turnSeconds));
  vader::bench::Report("mic_pipeline_per_100ms_median_us", p, c);
  vader::bench::Report("mic_pipeline_frame_drops", pipeline.TakeFrameDropCount(), bare.TakeFrameDropCount());
  std::fprintf(stderr, "mic_pipeline_cpu_ms_per_audio_s: target ratio <= 1.15\n");
  fs::remove_all(dir);
  return 0;
}

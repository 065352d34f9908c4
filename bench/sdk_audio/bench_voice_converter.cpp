// What the local voice converter adds around the engine per conversion frame: a 50 ms frame
// (800 samples at 16 kHz) is written into the converter and read back converted (the
// conversion thread wakes, converts, queues; the reader wakes), against the same frame
// through a bare engine ProcessSamples call on its own copy of the model.
//  - converter_cpu_ms_per_audio_s: the CPU time each spends per second of audio (the calling
//    thread and the converter's own thread; median frame); the ratio is the converter's
//    overhead (target <= 1.10);
//  - converter_frame_median_us and converter_realtime_factor: the wall time from a frame's
//    write to its converted read, frames alternating between the two, over the frame's 50 ms
//    for the factor (this includes the converter's hand-over between threads).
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
#include "infer_core/engine_interfaces.h"
#include "platform/process.h"
#include "platform/thread_priority.h"
#include "sdk/audio/voice_converter_local.h"
#include "tests/support/h5_test_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr int kProcBufMs = 50;
constexpr size_t kFrame = 800;
constexpr int64_t kHidden = 1024;
constexpr int kWarmup = 50;
constexpr int kFrames = 600;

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

  vader::bench::CpuPerAudioSecond cpu;
  cpu.BeforeMaking();
  vader::VoiceConverterLocal converter;
  converter.SetModelsDirectory(dir.string());
  converter.SetMaxBufferSize(3200);
  converter.LoadUnifiedModel("OB-NC1.0.ONNX.hdf5", "snc_model", kProcBufMs, nullptr, nullptr);
  cpu.AfterMaking(0);
  cpu.BeforeMaking();

  std::unique_ptr<vader::IVoiceConverter> bare(vader::InferCoreVoiceConverter_Create({}));
  bare->SetModelsDirectory(dir.string());
  bare->SetMaxBufferSize(3200);
  bare->LoadUnifiedModel("OB-NC1.0.ONNX.hdf5", "snc_model", nullptr, nullptr);
  cpu.AfterMaking(1);
  // The bare engine runs here at the scheduling the converter's thread gets: on a busy
  // machine a thread of lower priority is preempted mid-frame more often and pays for it in
  // CPU time (caches refilled), which would be counted against the bare side.
  std::fprintf(stderr, "calling thread: %s priority\n",
               vader::platform::ThreadPriorityName(vader::platform::RaiseCurrentThreadToTimeCritical()));

  std::vector<float> frame(kFrame);
  std::vector<float> converted(kFrame);
  std::vector<float> samples;
  auto fill = [&](int f) {
    for (size_t i = 0; i < kFrame; ++i) {
      frame[i] = 0.3f * std::sin(0.01f * static_cast<float>(static_cast<size_t>(f) * kFrame + i));
    }
  };
  auto runConverter = [&] {
    converter.Write(true, frame.data(), frame.size());
    // A waiting read gives up after 20 ms; a slow frame takes a few turns.
    while (!converter.Read(true, converted.data(), converted.size(), false)) {
    }
  };
  auto runBare = [&] {
    samples.assign(frame.begin(), frame.end());
    bare->ProcessSamples(samples);
  };
  auto timed = [](auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };

  for (int f = 0; f < kWarmup; ++f) {
    fill(f);
    runConverter();
    runBare();
  }
  std::vector<double> viaConverter;
  std::vector<double> viaEngine;
  for (int f = 0; f < kFrames; ++f) {
    fill(f);
    if (f % 2 == 0) {
      viaConverter.push_back(timed([&] { cpu.Run(0, runConverter); }));
      viaEngine.push_back(timed([&] { cpu.Run(1, runBare); }));
    } else {
      viaEngine.push_back(timed([&] { cpu.Run(1, runBare); }));
      viaConverter.push_back(timed([&] { cpu.Run(0, runConverter); }));
    }
  }
  const double conv = vader::bench::Median(viaConverter);
  const double eng = vader::bench::Median(viaEngine);
  const double frameSeconds = kProcBufMs / 1000.0;
  vader::bench::Report("converter_cpu_ms_per_audio_s", cpu.MsPerAudioSecond(0, frameSeconds),
                       cpu.MsPerAudioSecond(1, frameSeconds));
  vader::bench::Report("converter_frame_median_us", conv, eng);
  const double frameUs = kProcBufMs * 1000.0;
  vader::bench::Report("converter_realtime_factor", conv / frameUs, eng / frameUs);
  // The bare engine has no queue to drop from.
  vader::bench::Report("converter_frame_drops", converter.TakeFrameDropCount(), 0);
  std::fprintf(stderr, "converter_cpu_ms_per_audio_s: target ratio <= 1.10\n");

  fs::remove_all(dir);
  return 0;
}

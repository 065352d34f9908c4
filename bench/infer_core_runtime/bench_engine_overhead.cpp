// What the engine adds around ONNX Runtime per audio block: a recurrent model (about 1 ms
// per 20 ms block on one thread) through the voice converter (container, operator graph,
// ONNX leaf) and through a bare session of the same model, interleaved block by block.
// Prints the median per-block time of both (their ratio is the overhead, target <= 1.05) and
// the real-time factor. Both run on the calling thread, so wall time is processing time here.
#include <onnxruntime_cxx_api.h>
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

#include "bench/bench_model.h"
#include "bench/bench_report.h"
#include "infer_core/engine_interfaces.h"
#include "platform/process.h"
#include "tests/support/h5_test_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBlock = 320;  // 20 ms at 16 kHz
constexpr int kHidden = 1024;
constexpr int kWarmup = 100;
constexpr int kBlocks = 3000;
constexpr int kThreads = 1;

}  // namespace

int main() {
  const std::string model = vader::bench::RecurrentModelBytes("bench_recurrent", 320, 16, 7);
  if (model.empty()) return 1;

  const fs::path dir = vader::bench::MakeBenchDir();
  if (dir.empty()) return 1;
  {
    vader::test::H5Writer w(dir / "bench.h5");
    w.group("models");  // parents first: probing a deep path makes HDF5 print its error stack
    w.i64(w.group("models/voice"), "in_fs", 16000);
    hid_t op = w.op("models/voice/model", "OnnxRuntimeOp");
    w.bytes(op, "model_graph", model);
    w.i64Vector(op, "input_shape", {1, 0});
    w.i64Vector(op, "h_shape", {1, kHidden});
  }

  std::unique_ptr<vader::IVoiceConverter> vc(vader::InferCoreVoiceConverter_Create({}));
  vc->SetModelsDirectory(dir.string());
  const vader::LoadModelOptions options{0 /* CPU */, kThreads};
  vc->LoadUnifiedModel("bench.h5", "", nullptr, &options);

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(kThreads);
  Ort::Session session(env, model.data(), model.size(), so);
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> state(kHidden, 0.0f);
  const int64_t inShape[2] = {1, kBlock};
  const int64_t hShape[2] = {1, kHidden};
  const char* inNames[] = {"input", "h"};
  const char* outNames[] = {"output", "h_out"};

  std::vector<float> source(kBlock);
  auto fill = [&](int b) {
    for (int i = 0; i < kBlock; ++i) source[i] = 0.3f * std::sin(0.01f * static_cast<float>(b * kBlock + i));
  };
  std::vector<float> samples;
  std::vector<float> bareOut;
  auto runEngine = [&] {
    samples.assign(source.begin(), source.end());
    vc->ProcessSamples(samples);
  };
  auto runBare = [&] {
    Ort::Value values[2] = {
        Ort::Value::CreateTensor<float>(mem, source.data(), source.size(), inShape, 2),
        Ort::Value::CreateTensor<float>(mem, state.data(), state.size(), hShape, 2)};
    auto outs = session.Run(Ort::RunOptions{nullptr}, inNames, values, 2, outNames, 2);
    const float* y = outs[0].GetTensorData<float>();
    bareOut.assign(y, y + kBlock);
    const float* h = outs[1].GetTensorData<float>();
    std::copy(h, h + kHidden, state.begin());
  };
  auto timed = [](auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };

  for (int b = 0; b < kWarmup; ++b) {
    fill(b);
    runEngine();
    runBare();
  }
  std::vector<double> engine;
  std::vector<double> bare;
  engine.reserve(kBlocks);
  bare.reserve(kBlocks);
  for (int b = 0; b < kBlocks; ++b) {
    fill(b);
    // Alternate which runs first so neither always gets the warmer cache.
    if (b % 2 == 0) {
      engine.push_back(timed(runEngine));
      bare.push_back(timed(runBare));
    } else {
      bare.push_back(timed(runBare));
      engine.push_back(timed(runEngine));
    }
  }
  const double engineMedian = vader::bench::Median(engine);
  const double bareMedian = vader::bench::Median(bare);
  vader::bench::Report("engine_block_median_us", engineMedian, bareMedian);
  // Real-time factor: processing time over the block's 20 ms of audio.
  vader::bench::Report("engine_realtime_factor", engineMedian / 20000.0, bareMedian / 20000.0);
  std::fprintf(stderr, "engine_block_median_us: target ratio <= 1.05\n");

  vc.reset();
  fs::remove_all(dir);
  return 0;
}

#pragma once
// The recurrent ONNX model that the engine and converter benchmarks run, made on first use by
// recurrent_bench_model.py (the build defines VADER_BENCH_FIXTURES_DIR, VADER_BENCH_PYTHON and
// VADER_BENCH_MODEL_SCRIPT for the benchmarks that use it).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vader::bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Generated models live with the tests' fixtures when the tests point there, else in the build.
inline std::filesystem::path FixturesDir() {
  const char* env = std::getenv("VADER_TEST_FIXTURES_DIR");
  return env && *env ? std::filesystem::path(env) : std::filesystem::path(VADER_BENCH_FIXTURES_DIR);
}

// <fixtures>/<name>.onnx: `block` samples in and out, `layers` hidden layers, weights from `seed`.
inline std::filesystem::path RecurrentModel(const std::string& name, int block, int layers, int seed) {
  const auto dir = FixturesDir();
  const auto model = dir / (name + ".onnx");
  if (!std::filesystem::exists(model)) {
    std::filesystem::create_directories(dir);
    platform::RunProcess({VADER_BENCH_PYTHON, VADER_BENCH_MODEL_SCRIPT, dir.string(), name,
                          std::to_string(block), std::to_string(layers), std::to_string(seed)},
                         std::chrono::seconds(120));
  }
  return model;
}

}  // namespace vader::bench

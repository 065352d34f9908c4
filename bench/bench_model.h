#pragma once
// The recurrent ONNX model that the engine and converter benchmarks run, made on first use by
// recurrent_bench_model.py (the build defines VADER_BUILD_FIXTURES_DIR, VADER_BENCH_PYTHON and
// VADER_BENCH_MODEL_SCRIPT for the benchmarks that use it).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/fixtures_dir.h"

namespace vader::bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Generated models live with the tests' fixtures, found by the tests' rule.
inline std::filesystem::path FixturesDir() { return test::FixturesDirFromEnvironmentOrBuild(); }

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

// The whole file; empty when it cannot be read.
inline std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of RecurrentModel(...); empty, with a line on stderr, when it could not be made.
inline std::string RecurrentModelBytes(const std::string& name, int block, int layers, int seed) {
  const auto file = RecurrentModel(name, block, layers, seed);
  std::string bytes = ReadBytes(file);
  if (bytes.empty()) std::fprintf(stderr, "bench model missing: %s\n", file.c_str());
  return bytes;
}

// A new owner-only folder for a benchmark's containers; empty on failure.
inline std::filesystem::path MakeBenchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vader-bench-XXXXXX").string();
  return platform::MakeUniqueFolder(pattern) ? std::filesystem::path(pattern) : std::filesystem::path();
}

}  // namespace vader::bench

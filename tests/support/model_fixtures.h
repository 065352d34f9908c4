#pragma once
// Model folders for the audio engine's tests and benchmarks: empty files named like models
// (discovery never opens them) and real containers around the generated ONNX models
// (voice_models.py), which run through the engine.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/h5_test_writer.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

// The conversion fixture delays its input by this many samples.
constexpr size_t kModelDelay = 64;

// Bytes of a generated model, e.g. GeneratedOnnx("vc_delay").
inline std::string GeneratedOnnx(const std::string& name) {
  const auto file = GeneratedFixturesDir() / (name + ".onnx");
  const std::string bytes = ReadFile(file);
  if (bytes.empty()) throw std::runtime_error("missing generated model " + file.string());
  return bytes;
}

inline void TouchFile(const std::filesystem::path& path) { std::ofstream(path).put('x'); }

enum class Runtime { Onnx, OpenVino };

struct ConverterLayout {
  std::vector<std::string> keys{"voice"};
  Runtime runtime = Runtime::Onnx;
  std::string model = "vc_delay";
  int64_t inFs = 16000;
  int64_t outFs = 0;  // 0: no "out_fs" (the input rate)
  bool withEmbedding = false;  // the model takes a speaker embedding of this many values:
  int64_t embeddingSize = 4;
};

// A conversion container: one group per key, each holding the whole model graph.
inline void WriteConverter(const std::filesystem::path& path, const ConverterLayout& layout = {}) {
  const std::string model = GeneratedOnnx(layout.withEmbedding ? "vc_delay_embedding" : layout.model);
  H5Writer w(path);
  w.group("models");
  for (const std::string& key : layout.keys) {
    hid_t g = w.group("models/" + key);
    w.i64(g, "in_fs", layout.inFs);
    if (layout.outFs != 0) w.i64(g, "out_fs", layout.outFs);
    if (layout.runtime == Runtime::Onnx) {
      hid_t op = w.op("models/" + key + "/model", "OnnxRuntimeOp");
      w.bytes(op, "model_graph", model);
      w.i64Vector(op, "input_shape", {1, 0});
      w.i64Vector(op, "state_shape", {1, static_cast<int64_t>(kModelDelay)});
      if (layout.withEmbedding) w.i64Vector(op, "speaker_embedding_shape", {layout.embeddingSize});
    } else {
      // The OpenVINO operator; without real OpenVINO its stand-in reads ONNX bytes.
      hid_t op = w.op("models/" + key + "/model", "OpenVINORuntimeOp");
      w.bytes(op, "model_graph", model);
      w.bytes(op, "model_weights", std::string(4, '\0'));
    }
  }
  if (layout.withEmbedding) w.attrInt(w.root(), "is_speaker_enrolled", 1);
}

// A speaker-embedding extractor container around a generated model.
inline void WriteExtractor(const std::filesystem::path& path, const std::string& model = "embedding_stats") {
  const std::string bytes = GeneratedOnnx(model);
  H5Writer w(path);
  w.group("models");
  w.i64(w.group("models/embedding"), "in_fs", 16000);
  hid_t op = w.op("models/embedding/model", "OnnxRuntimeOp");
  w.bytes(op, "model_graph", bytes);
  w.i64Vector(op, "input_shape", {1, 0});
}

// Sample i of the stamped test signal: (i + 1) / 2^22, exact in a float for 4M samples, never
// 0, so every delivered sample names its position and silence stands out.
inline float Stamp(uint64_t i) { return static_cast<float>(i + 1) / 4194304.0f; }
// The position a delivered sample names, or -1 for silence.
inline int64_t Position(float v) { return v == 0.0f ? -1 : static_cast<int64_t>(v * 4194304.0f + 0.5f) - 1; }

}  // namespace vader::test

/*
 * Runs a generated ONNX model through ONNX Runtime's C++ API on one intra-op thread and checks
 * that the single output holds twice each input value.
 */
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <vector>

#include "tests/support/temp_dir.h"

TEST(OnnxRuntimeSmoke, RunsGeneratedModel) {
  EXPECT_EQ(ORT_API_VERSION, 21);
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  const auto model = vader::test::GeneratedFixturesDir() / "double.onnx";
  Ort::Session session(env, model.c_str(), options);

  std::vector<float> input{1.0f, -2.5f, 3.0f, 0.0f};
  // The dimensions have to multiply out to the element count, here 1 x 4 for four floats.
  // CreateTensor wraps the vector's memory without copying, so `input` must stay alive and
  // unresized until the run is over.
  std::array<int64_t, 2> shape{1, static_cast<int64_t>(input.size())};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
  const char* inNames[] = {"input"};
  const char* outNames[] = {"output"};
  auto out = session.Run(Ort::RunOptions{nullptr}, inNames, &in, 1, outNames, 1);
  ASSERT_EQ(out.size(), 1u);
  const float* y = out[0].GetTensorData<float>();
  for (size_t i = 0; i < input.size(); ++i) EXPECT_FLOAT_EQ(y[i], 2.0f * input[i]);
}

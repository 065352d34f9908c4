#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "infer_core/ops/shared_onnx_model_op.h"
#include "infer_core/ops/vad_op.h"
#include "tests/infer_core/runtime_fixtures.h"

namespace vader::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

class SharedModelTest : public RuntimeOpTest {
 protected:
  // A container holding "onnx_models/m_onnx" (ONNX layout) and "onnx_models/m_ov" (OpenVINO
  // layout) of one model, and operator groups "op/<i>" written by the callback.
  void Write(const std::function<void(H5Writer&)>& ops, bool withModels = true) {
    ctx_.modelPath = path("shared.h5").string();
    H5Writer w(ctx_.modelPath);
    if (withModels) {
      const std::string model = OnnxModel("shared_stateful");
      WriteOnnxGroup(w, w.group("onnx_models/m_onnx"), model, {{"input_shape", {1, 0}}, {"h_shape", {1, 4}}});
      hid_t ov = w.group("onnx_models/m_ov");
      w.bytes(ov, "model_graph", model);
      w.bytes(ov, "model_weights", std::string(8, '\0'));
    }
    ops(w);
  }
  std::unique_ptr<SharedONNXModelOp> Load(const std::string& group) {
    auto opened = open(ctx_.modelPath, group);
    auto op = std::make_unique<SharedONNXModelOp>(ctx_);
    op->load(ctx_, opened.group.get());
    return op;
  }
};

TEST_F(SharedModelTest, OpenVinoRuntimeGivesTheSameOutputAsOnnx) {
  Write([](H5Writer& w) {
    hid_t a = w.group("a");
    w.text(a, "runtime_type", "openvino");
    w.text(a, "model_name", "m_ov");
    hid_t b = w.group("b");
    w.text(b, "runtime_type", "onnx");
    w.text(b, "model_name", "m_onnx");
  });
  auto ov = Load("a");
  auto onnx = Load("b");
  EXPECT_TRUE(ov->usesOpenVino());
  EXPECT_FALSE(onnx->usesOpenVino());
  for (int block = 0; block < 3; ++block) {
    const PoolMatXf x = Row(160, 0.0f, 0.01f * static_cast<float>(block + 1));
    const PoolMatXf a = ov->forward(ctx_, x);
    const PoolMatXf b = onnx->forward(ctx_, x);
    EXPECT_EQ(a.rows(), b.rows());
    EXPECT_EQ(a.cols(), b.cols());
    EXPECT_EQ(a.data, b.data) << block;
    EXPECT_FLOAT_EQ(a.data[1], 2.0f * x.data[1] + 4.0f * static_cast<float>(block)) << block;
  }
}

TEST_F(SharedModelTest, RuntimeTypeIsMatchedExactly) {
  struct Case {
    const char* runtimeType;  // nullptr: absent
    bool openVino;
  };
  const Case cases[] = {{"openvino", true}, {"OpenVINO", false}, {"onnx", false}, {nullptr, false}};
  Write([&](H5Writer& w) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      hid_t g = w.group("op" + std::to_string(i));
      if (cases[i].runtimeType) w.text(g, "runtime_type", cases[i].runtimeType);
      // The ONNX operator reads the ONNX layout; OpenVINO reads the other one. The name
      // ends at its first NUL.
      w.text(g, "model_name", std::string(cases[i].openVino ? "m_ov\0" : "m_onnx\0", cases[i].openVino ? 5 : 7));
    }
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto op = Load("op" + std::to_string(i));
    EXPECT_EQ(op->usesOpenVino(), cases[i].openVino) << i;
    EXPECT_TRUE(op->loaded()) << i;
    EXPECT_FLOAT_EQ(op->forward(ctx_, Row(4)).data[3], 6.0f) << i;
  }
}

// An operator without the model it needs could run no block: its load fails, naming it.
TEST_F(SharedModelTest, MissingModelFailsTheLoad) {
  Write([](H5Writer& w) {
    w.group("no_name");
    w.text(w.group("missing"), "model_name", "absent");
  });
  EXPECT_THAT([&] { Load("no_name"); },
              ThrowsMessage<std::runtime_error>(StrEq("Shared model operator names no model: its group has no "
                                                      "'model_name'")));
  EXPECT_THAT([&] { Load("missing"); }, ThrowsMessage<std::exception>(StrEq("Invalid hdf5 id")));

  Write([](H5Writer& w) { w.text(w.group("op"), "model_name", "m_onnx"); }, /*withModels=*/false);
  EXPECT_THAT([&] { Load("op"); },
              ThrowsMessage<std::runtime_error>(StrEq("Shared model operator needs the model 'm_onnx' of "
                                                      "'onnx_models', which the container lacks")));
}

class VadTest : public RuntimeOpTest {
 protected:
  std::unique_ptr<SileroVadOp> Load(const std::string& model, uint64_t outFs,
                                    std::optional<float> threshold = std::nullopt) {
    ctx_.outFs = outFs;
    auto opened = writeAndOpen("gate", [&](H5Writer& w, hid_t g) {
      WriteOnnxGroup(w, w.group("onnx_models/silero_vad"), OnnxModel(model),
                     {{"input_shape", {1, 0}}, {"sr_shape", {1}}, {"state_shape", {2, 1, 128}}});
      if (threshold) w.f32(g, "threshold", *threshold);
    });
    // The gate finds its model in the container being loaded.
    ctx_.modelPath = lastContainer().string();
    auto op = std::make_unique<SileroVadOp>(ctx_);
    op->load(ctx_, opened.group.get());
    return op;
  }
};

TEST_F(VadTest, WindowSizesFollowTheOutputRateAndAZeroWindowIsRefused) {
  auto wide = Load("vad_max", 16000);
  EXPECT_EQ(wide->windowSamples(), 512);
  EXPECT_EQ(wide->contextSamples(), 64);
  EXPECT_EQ(wide->contextBuffer(), std::vector<float>(64, 0.0f));
  auto narrow = Load("vad_max", 8000);
  EXPECT_EQ(narrow->windowSamples(), 256);
  EXPECT_EQ(narrow->contextSamples(), 32);
  EXPECT_THAT([&] { Load("vad_max", 0); },
              ThrowsMessage<std::exception>(StrEq("Voice-activity window is unusable at an output rate of 0 Hz")));
  EXPECT_THAT([&] { Load("vad_max", 31); },
              ThrowsMessage<std::exception>(StrEq("Voice-activity window is unusable at an output rate of 31 Hz")));
}

TEST_F(VadTest, LoudWindowPassesBitExactAndQuietWindowIsZeroed) {
  auto op = Load("vad_max", 16000);
  PoolMatXf x(1, 1024);
  for (int i = 0; i < 512; ++i) x.data[static_cast<size_t>(i)] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  for (int i = 512; i < 1024; ++i) x.data[static_cast<size_t>(i)] = 0.7f * std::sin(0.3f * static_cast<float>(i)) + 1e-7f;
  const PoolMatXf y = op->forward(ctx_, x);
  EXPECT_EQ(op->windowCount(), 2);
  ASSERT_EQ(y.cols(), 1024);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(y.data[static_cast<size_t>(i)], 0.0f) << i;
  for (int i = 512; i < 1024; ++i) ASSERT_EQ(y.data[static_cast<size_t>(i)], x.data[static_cast<size_t>(i)]) << i;
}

TEST_F(VadTest, ThresholdIsExclusiveAndConfigurable) {
  struct Case {
    std::optional<float> threshold;
    float level;
    bool open;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{std::nullopt, 0.3f, false}, Case{std::nullopt, 0.31f, true}, Case{0.5f, 0.4f, false},
                        Case{0.5f, 0.5f, false}, Case{0.5f, 0.6f, true}, Case{std::nullopt, nan, false}}) {
    auto op = Load("vad_max", 16000, c.threshold);
    PoolMatXf x(1, 512);
    std::fill(x.data.begin(), x.data.end(), c.level);
    const PoolMatXf y = op->forward(ctx_, x);
    const bool passed = y.data[0] == x.data[0] && !std::isnan(y.data[0]);
    EXPECT_EQ(passed, c.open) << c.level;
    if (!c.open) {
      EXPECT_EQ(y.data, std::vector<float>(512, 0.0f)) << c.level;
    }
  }
}

TEST_F(VadTest, WindowsSeeContextAndShortLastWindowEndsAtTheLastSample) {
  // vad_echo returns the model input, so the probability is the window's first value.
  auto op = Load("vad_echo", 16000, 0.4f);
  const PoolMatXf x = Row(1024, 0.0f, 0.001f);
  PoolMatXf y = op->forward(ctx_, x);
  // First window starts with 64 zeros: closed. Second starts at sample 448 (0.448): open.
  EXPECT_EQ(std::vector<float>(y.data.begin(), y.data.begin() + 512), std::vector<float>(512, 0.0f));
  EXPECT_EQ(std::vector<float>(y.data.begin() + 512, y.data.end()),
            std::vector<float>(x.data.begin() + 512, x.data.end()));
  EXPECT_EQ(op->contextBuffer(), std::vector<float>(x.data.begin() + 960, x.data.end()));

  // N = 1000: the short window sees samples 424..999 and writes 512..999 only.
  auto shortOp = Load("vad_echo", 16000, 0.42f);
  const PoolMatXf x2 = Row(1000, 0.0f, 0.001f);
  y = shortOp->forward(ctx_, x2);
  ASSERT_EQ(y.cols(), 1000);
  EXPECT_EQ(std::vector<float>(y.data.begin() + 512, y.data.end()),
            std::vector<float>(x2.data.begin() + 512, x2.data.end()));
  EXPECT_EQ(shortOp->contextBuffer(), std::vector<float>(x2.data.begin() + 936, x2.data.end()));
  auto closed = Load("vad_echo", 16000, 0.43f);
  y = closed->forward(ctx_, x2);
  EXPECT_EQ(y.data, std::vector<float>(1000, 0.0f));
}

TEST_F(VadTest, ContextCarriesIntoTheNextCall) {
  // vad_echo: p is the first value the model sees, the context's oldest sample.
  auto op = Load("vad_echo", 16000, 0.5f);
  PoolMatXf loudEnd(1, 512);
  std::fill(loudEnd.data.begin() + 448, loudEnd.data.end(), 0.9f);
  EXPECT_EQ(op->forward(ctx_, loudEnd).data, std::vector<float>(512, 0.0f));  // 64 zeros first: closed
  EXPECT_EQ(op->contextBuffer(), std::vector<float>(64, 0.9f));
  // The next call's window starts with those 64 samples: open, although it is itself quiet.
  const PoolMatXf quiet = Row(512, 0.0f, 0.0001f);
  EXPECT_EQ(op->forward(ctx_, quiet).data, quiet.data);
}

// Calls shorter than the window (20 ms at 16 kHz) are judged with the samples that really
// came before them, not zeros: a steady loud stream passes from its second call on. Before,
// every such window began with zeros and vad_echo (p = first value seen) kept the gate shut.
TEST_F(VadTest, ShortCallsAreJudgedWithTheSamplesBeforeThem) {
  struct Case {
    int64_t callSamples;
    int callsShut;  // calls at the stream start whose window still reaches before it
  };
  for (const Case c : {Case{320, 1}, Case{160, 3}, Case{700, 1}}) {
    auto op = Load("vad_echo", 16000, 0.5f);
    PoolMatXf loud(1, c.callSamples);
    std::fill(loud.data.begin(), loud.data.end(), 0.9f);
    int passed = 0;
    for (int call = 0; call < 10; ++call) {
      const PoolMatXf y = op->forward(ctx_, loud);
      if (y.data == loud.data) ++passed;
    }
    EXPECT_EQ(passed, 10 - c.callsShut) << c.callSamples;
    EXPECT_EQ(op->contextBuffer(), std::vector<float>(64, 0.9f)) << c.callSamples;
  }
}

TEST_F(VadTest, MissingOrUnusableModelsAndInputs) {
  // "onnx_models" without "silero_vad".
  ctx_.modelPath = path("no_vad.h5").string();
  ctx_.outFs = 16000;
  {
    H5Writer w(ctx_.modelPath);
    w.group("onnx_models/other");
    w.group("gate");
  }
  {
    auto opened = open(ctx_.modelPath, "gate");
    SileroVadOp op(ctx_);
    EXPECT_THAT([&] { op.load(ctx_, opened.group.get()); }, ThrowsMessage<std::exception>(StrEq("Invalid hdf5 id")));
  }
  // No "onnx_models" at all: the gate has no model to run, so it does not load.
  ctx_.modelPath = path("no_models.h5").string();
  {
    H5Writer w(ctx_.modelPath);
    w.group("gate");
  }
  {
    auto opened = open(ctx_.modelPath, "gate");
    SileroVadOp op(ctx_);
    EXPECT_THAT([&] { op.load(ctx_, opened.group.get()); },
                ThrowsMessage<std::runtime_error>(StrEq("Voice-activity operator needs the model 'silero_vad' of "
                                                        "'onnx_models', which the container lacks")));
  }
  // A matrix of columns but no rows has no samples to read.
  auto op = Load("vad_max", 16000);
  EXPECT_THAT([&] { op->forward(ctx_, PoolMatXf(0, 512)); },
              ThrowsMessage<std::exception>(StrEq("Voice-activity gate input holds no full row of 512 samples")));
  EXPECT_EQ(op->forward(ctx_, PoolMatXf(1, 0)).cols(), 0);
}

TEST_F(VadTest, BlockShorterThanOneWindowIsPaddedWithZeros) {
  auto op = Load("vad_max", 16000);
  PoolMatXf x(1, 100);
  std::fill(x.data.begin(), x.data.end(), 0.9f);
  const PoolMatXf y = op->forward(ctx_, x);
  EXPECT_EQ(op->windowCount(), 1);
  EXPECT_EQ(y.data, x.data);

  SileroVadOp unloaded(ctx_);
  EXPECT_THROW(unloaded.forward(ctx_, x), std::logic_error);
}

}  // namespace
}  // namespace vader::test

/*
 * Checks the OpenVINO operator by loading it from a freshly written group and running blocks
 * through forward. Names, shapes and states come from the model's own ports, so the groups declare
 * no shapes. States are fed back from call to call, which makes the expected values depend on how
 * often an instance has run. The core is shared between operators, so its thread count does not
 * follow each context.
 */
#include "infer_core/ops/openvino_runtime_op.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/infer_core/runtime_fixtures.h"

namespace vader::test {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

class OpenVinoOpTest : public RuntimeOpTest {
 protected:
  // The context is a parameter so that a test can load operators with different settings side by
  // side. The container closes on return, so the operator keeps running without its group.
  std::unique_ptr<OpenVINORuntimeOp> Load(const std::string& modelBytes, InferenceContext& ctx,
                                          const std::function<void(H5Writer&, hid_t)>& extra = {}) {
    auto opened = writeAndOpen("op", [&](H5Writer& w, hid_t g) {
      w.bytes(g, "model_graph", modelBytes);
      w.bytes(g, "model_weights", std::string(16, '\x01'));
      if (extra) extra(w, g);
    });
    auto op = std::make_unique<OpenVINORuntimeOp>(ctx);
    op->load(ctx, opened.group.get());
    return op;
  }
  std::unique_ptr<OpenVINORuntimeOp> Load(const std::string& model) { return Load(model, ctx_); }
};

TEST_F(OpenVinoOpTest, PortsStatesAndDynamicLastDimension) {
  auto op = Load(OnnxModel("ov_rank3"));
  EXPECT_EQ(op->inputNames(), (std::vector<std::string>{"input", "h", "counter"}));
  EXPECT_EQ(op->outputNames(), (std::vector<std::string>{"output", "h_out", "counter_out"}));
  EXPECT_EQ(op->inputShape(), (std::vector<uint64_t>{1, 1, 0}));
  // State buffers hold raw bytes, because states may differ in element type: four floats take 16
  // bytes and one int64 takes 8.
  ASSERT_EQ(op->stateBuffers().size(), 2u);
  EXPECT_EQ(op->stateBuffers()[0].size(), 16u);  // 4 floats
  EXPECT_EQ(op->stateBuffers()[1].size(), 8u);   // 1 int64

  // The last dimension is 0 until a block arrives, then takes that block's length, and it is
  // replaced again on each later call.
  PoolMatXf y = op->forward(ctx_, Row(320));
  EXPECT_EQ(op->inputShape(), (std::vector<uint64_t>{1, 1, 320}));
  ASSERT_EQ(y.rows(), 1);
  ASSERT_EQ(y.cols(), 320);
  EXPECT_FLOAT_EQ(y.data[7], 7.0f);  // h zero, counter 0 without embedding input
  y = op->forward(ctx_, Row(320));
  // The model returns h plus one in each of its four elements, so the sum added to the output is
  // 0, then 4, then 8.
  EXPECT_FLOAT_EQ(y.data[7], 7.0f + 4.0f);  // h fed back as four ones

  // A shorter block binds its own length; nothing past it is read.
  y = op->forward(ctx_, Row(160));
  EXPECT_EQ(op->inputShape(), (std::vector<uint64_t>{1, 1, 160}));
  ASSERT_EQ(y.cols(), 160);
  EXPECT_FLOAT_EQ(y.data[159], 159.0f + 8.0f);
}

TEST_F(OpenVinoOpTest, FixedInputLongerThanTheBlockSeesZerosPastIt) {
  auto op = Load(OnnxModel("ov_fixed"));
  EXPECT_EQ(op->inputShape(), (std::vector<uint64_t>{1, 320}));
  // Poison the memory a too-short buffer would run into: the first block fills the
  // working buffer with 320 values, the second has only 160.
  op->forward(ctx_, Row(320, 1000.0f));
  // The output keeps the model's 320 columns although the block has 160. Columns past the block
  // hold only h's sum of 4, so any value near 1000 there would be left over from the first call.
  const PoolMatXf y = op->forward(ctx_, Row(160, 1.0f));
  ASSERT_EQ(y.cols(), 320);
  const float h = 4.0f;  // h fed back once: four ones
  EXPECT_FLOAT_EQ(y.data[159], 160.0f + h);
  for (size_t i = 160; i < 320; ++i) ASSERT_FLOAT_EQ(y.data[i], h) << i;
}

TEST_F(OpenVinoOpTest, FirstOutputRankAndStateOutputTypes) {
  auto rank2 = Load(OnnxModel("ov_rank2"));
  const PoolMatXf y = rank2->forward(ctx_, Row(320));
  EXPECT_EQ(y.rows(), 1);
  EXPECT_EQ(y.cols(), 320);

  auto rank1 = Load(OnnxModel("ov_rank1"));
  // Both this model and the half-precision one below load. Their output rank and type are judged
  // only when forward has results to read.
  EXPECT_THAT([&] { rank1->forward(ctx_, Row(320)); },
              ThrowsMessage<std::exception>(StrEq("Unsupported output shape size")));

  auto half = Load(OnnxModel("ov_half_state"));
  EXPECT_THAT([&] { half->forward(ctx_, Row(320)); },
              ThrowsMessage<std::exception>(StrEq("Unsupported state output type: f16")));

  OpenVINORuntimeOp unloaded(ctx_);
  EXPECT_THROW(unloaded.forward(ctx_, Row(4)), std::logic_error);
}

TEST_F(OpenVinoOpTest, CounterStateFollowsTheSpeakerEmbeddingInput) {
  auto op = Load(OnnxModel("ov_embedding"));
  ctx_.speakerEmbedding = {0.5f, 0.25f};
  for (int call = 0; call < 2; ++call) {
    // The counter is 1 here because the model has an embedding input. Column 2 gives 2 + 0 + 1 +
    // 0.75 = 3.75 on the first call and 7.75 on the second, when h has become ones.
    const PoolMatXf y = op->forward(ctx_, Row(4));
    // input + sum(h) + counter (1 with an embedding input) + sum(embedding)
    EXPECT_FLOAT_EQ(y.data[2], 2.0f + 4.0f * static_cast<float>(call) + 1.0f + 0.75f) << call;
  }
}

TEST_F(OpenVinoOpTest, CoreThreadsAreSetOnceByTheFirstContext) {
  InferenceContext one;
  one.numThreads = 1;
  InferenceContext four;
  four.numThreads = 4;
  // The order matters: the context with one thread has to load first, as a later context asking
  // for four leaves the shared core unchanged but still gets a working operator.
  auto first = Load(OnnxModel("ov_rank2"), one);
  auto second = Load(OnnxModel("ov_rank2"), four);
  EXPECT_EQ(OpenVINORuntimeOp::sharedCoreThreads(), 1);
  EXPECT_EQ(second->forward(four, Row(3)).cols(), 3);
}

TEST_F(OpenVinoOpTest, EncryptedModelTextOpensWithTheKeyOnly) {
  const Pkey key = MakeRsaKey();
  const std::string blob = ToString(MakeBlob(key.get(), ToBytes(OnnxModel("ov_rank2"))));
  auto encrypted = [](H5Writer& w, hid_t g) { w.attrInt(g, "encrypted", 1); };

  testing::internal::CaptureStderr();
  // The missing key must stop the load with an error, not hand the encrypted bytes on as a model.
  EXPECT_THAT([&] { Load(blob, ctx_, encrypted); },
              ThrowsMessage<std::runtime_error>(StrEq("Error creating BIO for private key")));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Private key not set in InferenceContext.\n"),
            std::string::npos);

  ctx_.privateKey = PrivateDer(key.get());
  auto op = Load(blob, ctx_, encrypted);
  EXPECT_FLOAT_EQ(op->forward(ctx_, Row(4)).data[3], 3.0f);
}

TEST_F(OpenVinoOpTest, TotalTrimsZeroLeadingColumns) {
  auto op = Load(OnnxModel("ov_rank2"), ctx_, [](H5Writer& w, hid_t g) { w.i64(g, "total_trims", 200); });
  // The first block uses up 160 of the 200 columns to trim, which leaves 40. The second is
  // therefore zero up to column 39 and sounds from column 40, with nothing left to trim
  // afterwards.
  PoolMatXf y = op->forward(ctx_, Row(160, 1.0f));
  EXPECT_EQ(y.data, std::vector<float>(160, 0.0f));
  y = op->forward(ctx_, Row(160, 1.0f));
  EXPECT_EQ(y.data[39], 0.0f);
  EXPECT_NE(y.data[40], 0.0f);
  EXPECT_EQ(op->totalTrims(), 0);
}

}  // namespace
}  // namespace vader::test

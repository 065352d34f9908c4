/*
 * Checks an ONNX operator end to end: a group is written into an HDF5 container, the operator
 * loads from it, then blocks go through forward and the outputs and state buffers are compared.
 * Wrong shapes, names or a lacking key stop the load, while faults in what the model returns show
 * up only in forward. State and the remaining trim live in the operator, so the order of forward
 * calls on one instance matters. Provider, speaker embedding, output rate and private key come
 * from the fixture's ctx_, which must be set before the load or forward that reads it.
 */
#include "infer_core/ops/onnx_runtime_op.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "infer_core/engine_log.h"
#include "tests/infer_core/runtime_fixtures.h"
#include "tests/support/log_capture.h"

namespace vader::test {
namespace {

using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Builds operators for the tests below. The shapes passed to Load decide which inputs the operator
// feeds, and ctx_ is read as it stands at that moment, so a test sets the provider or key before
// calling Load.
class OnnxRuntimeOpTest : public RuntimeOpTest {
 protected:
  // Writes one operator group "op" into a fresh container and loads an operator from it.
  std::unique_ptr<OnnxRuntimeOp> Load(const std::string& model, const Shapes& shapes,
                                      const std::function<void(H5Writer&, hid_t)>& extra = {}) {
    // The opened container is local to this call, so the operator outlives the group it was loaded
    // from and later forward calls must manage without it.
    auto opened = writeAndOpen("op", [&](H5Writer& w, hid_t g) {
      WriteOnnxGroup(w, g, model, shapes);
      // Runs after the standard datasets are written, so a test can add attributes, further
      // datasets or nested groups to a group that is otherwise complete.
      if (extra) extra(w, g);
    });
    auto op = std::make_unique<OnnxRuntimeOp>(ctx_);
    op->load(ctx_, opened.group.get());
    return op;
  }
};

TEST_F(OnnxRuntimeOpTest, StateCarriesFromCallToCallAndDynamicShapesFollowTheInput) {
  // A 0 means different things in the two shapes: in the input it is filled from each block, in a
  // state it becomes 1. The state {2, 0, 64} is therefore {2, 1, 64}, or 128 floats, and can be
  // allocated at load.
  auto op = Load(OnnxModel("stateful3"), {{"input_shape", {1, 0}}, {"state_shape", {2, 0, 64}}});
  ASSERT_EQ(op->stateShapes().size(), 1u);
  EXPECT_EQ(op->stateShapes()[0], (std::vector<int64_t>{2, 1, 64}));
  EXPECT_EQ(op->stateBuffers()[0], std::vector<float>(128, 0.0f));
  EXPECT_EQ(op->inputNames(), (std::vector<std::string>{"input", "state"}));
  EXPECT_EQ(op->outputNames(), (std::vector<std::string>{"output", "state_out"}));

  const PoolMatXf first = op->forward(ctx_, Row(160));
  EXPECT_EQ(op->inputShape(), (std::vector<int64_t>{1, 160}));
  ASSERT_EQ(first.rows(), 1);
  ASSERT_EQ(first.cols(), 160);
  EXPECT_FLOAT_EQ(first.data[5], 5.0f);  // state was zero
  // The model returns a state of ones, which replaces the zeros only after the call. The next
  // block thus sees a sum of 128.
  EXPECT_EQ(op->stateBuffers()[0], std::vector<float>(128, 1.0f));

  const PoolMatXf second = op->forward(ctx_, Row(320));
  EXPECT_EQ(op->inputShape(), (std::vector<int64_t>{1, 320}));
  ASSERT_EQ(second.cols(), 320);
  EXPECT_FLOAT_EQ(second.data[5], 5.0f + 128.0f);  // the previous state's sum was added
}

TEST_F(OnnxRuntimeOpTest, TrimsSilenceTheFirstColumnsOfTheStream) {
  // The trim counts columns over the whole stream, not per block. With 160 columns a block, 480
  // silences three full blocks, and 200 silences the first block and 40 columns of the second.
  struct Case {
    int64_t trims;
    std::vector<int64_t> zeroedPerCall;
  };
  for (const Case& c : {Case{480, {160, 160, 160, 0}}, Case{200, {160, 40, 0, 0}}, Case{0, {0, 0}}}) {
    // For 0 the dataset is not written at all, so that case also covers a group without
    // "total_trims".
    auto op = Load(OnnxModel("rank2"), {{"input_shape", {1, 0}}},
                   [&](H5Writer& w, hid_t g) { if (c.trims) w.i64(g, "total_trims", c.trims); });
    for (size_t call = 0; call < c.zeroedPerCall.size(); ++call) {
      // The ramp starts at 1, so no input column is zero and a zero in the output can only come
      // from trimming.
      const PoolMatXf x = Row(160, 1.0f);
      const PoolMatXf y = op->forward(ctx_, x);
      ASSERT_EQ(y.cols(), 160);
      for (int64_t col = 0; col < 160; ++col) {
        const float expected = col < c.zeroedPerCall[call] ? 0.0f : x.data[static_cast<size_t>(col)];
        ASSERT_EQ(y.data[static_cast<size_t>(col)], expected) << "trims " << c.trims << " call " << call << " col " << col;
      }
    }
  }
}

TEST_F(OnnxRuntimeOpTest, OutputRankDecidesRowsAndColumns) {
  struct Case {
    const char* model;
    int64_t inRows;
    int64_t rows;
    int64_t cols;
  };
  // Rank 3 and rank 1 outputs come back as one row here, while rank 2 keeps its own two rows of
  // 320. Comparing the data as well shows that the values keep their order whatever the rank.
  for (const Case& c : {Case{"rank3", 1, 1, 320}, Case{"rank1", 1, 1, 320}, Case{"rank2", 2, 2, 320}}) {
    // Both dimensions are 0, so rows as well as columns follow the block and one shape serves the
    // one-row and two-row cases.
    auto op = Load(OnnxModel(c.model), {{"input_shape", {0, 0}}});
    PoolMatXf x(c.inRows, 320);
    for (size_t i = 0; i < x.data.size(); ++i) x.data[i] = static_cast<float>(i) * 0.5f;
    const PoolMatXf y = op->forward(ctx_, x);
    EXPECT_EQ(y.rows(), c.rows) << c.model;
    EXPECT_EQ(y.cols(), c.cols) << c.model;
    EXPECT_EQ(y.data, x.data) << c.model;
  }
  auto scalar = Load(OnnxModel("rank0"), {{"input_shape", {0, 0}}});
  // A scalar output has no columns to map. The model still loads, and the error comes from
  // forward, once the output's rank is seen.
  EXPECT_THAT([&] { scalar->forward(ctx_, Row(4)); },
              ThrowsMessage<std::runtime_error>(StrEq("Unsupported output shape size")));
}

TEST_F(OnnxRuntimeOpTest, StateCounterIsBoundAsInt64AndItsOutputIsNotFedBack) {
  // The name "state_counter" selects the int64 binding, although its buffer is kept as floats like
  // the other states.
  auto op = Load(OnnxModel("state_counter"), {{"input_shape", {1, 0}}, {"state_counter_shape", {1, 1}}});
  for (int call = 0; call < 2; ++call) {
    const PoolMatXf y = op->forward(ctx_, Row(8, 1.0f));
    EXPECT_FLOAT_EQ(y.data[0], 1.0f);  // counter 0: no speaker embedding input
    // The buffer is still 0 after both calls: the counter output is not copied back, so the second
    // call feeds 0 again.
    EXPECT_EQ(op->stateBuffers()[0], std::vector<float>{0.0f});
  }
  // A half-precision state output is not read either.
  auto half = Load(OnnxModel("half_state"), {{"input_shape", {1, 0}}, {"state_shape", {1, 4}}});
  // Half-precision values cannot be copied as floats, so the state keeps its initial zeros and the
  // call still succeeds.
  half->forward(ctx_, Row(8));
  EXPECT_EQ(half->stateBuffers()[0], std::vector<float>(4, 0.0f));
}

TEST_F(OnnxRuntimeOpTest, SpeakerEmbeddingAndSampleRateAreFed) {
  auto op = Load(OnnxModel("embedding_sr"),
                 {{"input_shape", {1, 0}}, {"speaker_embedding_shape", {2}}, {"sr_shape", {1}}});
  ctx_.speakerEmbedding = {1.0f, 2.0f};
  ctx_.outFs = 16000;
  PoolMatXf y = op->forward(ctx_, Row(4, 10.0f));
  // Input 10, the embedding's sum 1 + 2 = 3 and the rate 16000 are added up. The sum would be off
  // if either extra input were bound under the wrong name.
  EXPECT_FLOAT_EQ(y.data[0], 10.0f + 3.0f + 16000.0f);
  ctx_.outFs = 8000;
  // The rate is read from the context in each forward, so the change to 8000 takes effect without
  // a reload. Column 3 of a ramp starting at 10 is 13.
  y = op->forward(ctx_, Row(4, 10.0f));
  EXPECT_FLOAT_EQ(y.data[3], 13.0f + 3.0f + 8000.0f);

  // Without an embedding the values would not line up with the names: refused clearly.
  ctx_.speakerEmbedding.clear();
  // The shape was declared at load, but the embedding's values are taken from the context at
  // forward, so this can fail only here.
  EXPECT_THROW(op->forward(ctx_, Row(4)), std::runtime_error);
}

TEST_F(OnnxRuntimeOpTest, ProviderChoiceAndFallbackToCpuWithOneWarning) {
  const LogCapture log(getEngineLogger());

  struct Case {
    std::optional<std::string> override;  // none when empty
    int32_t provider;
    ort::OptionsPath picked;
  };
  // A name stored in the group wins over the context's number, and it is matched with case:
  // "directml" picks the CPU path although provider 2 alone would pick DirectML. Names and numbers
  // without an options path of their own, such as "CUDA" or 7, also end on the CPU path.
  const Case cases[] = {
      {"DIRECTML", 0, ort::OptionsPath::DirectML},
      {"directml", 2, ort::OptionsPath::Cpu},
      {"CUDA", 2, ort::OptionsPath::Cpu},
      {std::nullopt, 0, ort::OptionsPath::Cpu},
      {std::nullopt, 1, ort::OptionsPath::Cpu},
      {std::nullopt, 4, ort::OptionsPath::Cpu},
      {std::nullopt, 2, ort::OptionsPath::DirectML},
      {std::nullopt, 3, ort::OptionsPath::OpenVino},
      {std::nullopt, 7, ort::OptionsPath::Cpu},
  };
  for (const Case& c : cases) {
    ctx_.provider = c.provider;
    auto op = Load(OnnxModel("rank2"), {{"input_shape", {1, 0}}}, [&](H5Writer& w, hid_t g) {
      if (c.override) w.text(g, "use_execution_provider", *c.override);
    });
    EXPECT_EQ(op->optionsPath(), c.picked) << c.override.value_or("") << " " << c.provider;
    if (!c.override) {
      // The provider number indexes these names in order, and a number past the end, such as 7,
      // reads as "CPU".
      const char* names[] = {"CPU", "CUDA", "DIRECTML", "OPENVINO", "TENSORRT"};
      EXPECT_EQ(op->providerName(), c.provider <= 4 ? names[c.provider] : "CPU") << c.provider;
    }
    // Neither DirectML nor OpenVINO is in this runtime: the CPU options run the session.
    EXPECT_EQ(op->effectiveOptionsPath(), ort::OptionsPath::Cpu);
    EXPECT_EQ(op->forward(ctx_, Row(3)).data, Row(3).data);
  }
  EXPECT_EQ(ort::pickOptionsPath("OPENVINO"), ort::OptionsPath::OpenVino);
  const std::string text = log.Text();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after each hit, so p moves forward and the loop ends once
    // find returns npos.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  // Two of the cases pick DirectML, yet the warning may appear only once: it is not repeated for
  // each operator loaded.
  EXPECT_EQ(count("DIRECTML execution provider is not available"), 1u) << text;
  EXPECT_EQ(count("OPENVINO execution provider is not available"), 1u) << text;
}

TEST_F(OnnxRuntimeOpTest, MalformedShapesAndOutputsFailClearly) {
  // The three shape errors come from load itself. A missing input shape is refused as well, since
  // without it the operator cannot tell how to bind the block.
  EXPECT_THAT([&] { Load(OnnxModel("rank2"), {{"input_shape", {160}}}); }, ThrowsMessage<std::exception>(
                  StrEq("Shape of ONNX input 'input_shape' needs at least two dimensions, got [160]")));
  EXPECT_THAT([&] { Load(OnnxModel("stateful"), {{"input_shape", {1, 0}}, {"state", {4}}}); },
              ThrowsMessage<std::exception>(
                  StrEq("Shape of ONNX state 'state' needs at least two dimensions, got [4]")));
  EXPECT_THAT([&] { Load(OnnxModel("rank2"), {}); },
              ThrowsMessage<std::exception>(StrEq("ONNX operator group declares no 'input' shape")));

  // This model loads without complaint. The element type of its output is checked in forward,
  // before the data is read as floats.
  auto half = Load(OnnxModel("half_output"), {{"input_shape", {1, 0}}});
  EXPECT_THAT([&] { half->forward(ctx_, Row(4)); },
              ThrowsMessage<std::runtime_error>(StrEq("ONNX model output 'output' is not a float tensor")));

  auto shortState = Load(OnnxModel("short_state"), {{"input_shape", {1, 0}}, {"state_shape", {1, 4}}});
  // The state buffer takes 4 values but the model returns 1. Copying by the buffer's size would
  // read past the output, so the count is compared first.
  EXPECT_THAT([&] { shortState->forward(ctx_, Row(4)); }, ThrowsMessage<std::runtime_error>(
                  StrEq("ONNX state output 'state_out' holds 1 values, fewer than the state's 4")));

  // A fixed input shape larger than the block is refused by the runtime, not over-read.
  auto fixed = Load(OnnxModel("rank2"), {{"input_shape", {1, 320}}});
  EXPECT_ANY_THROW(fixed->forward(ctx_, Row(160)));

  OnnxRuntimeOp unloaded(ctx_);
  // An operator that was constructed but not loaded has no session. forward reports that misuse as
  // a logic_error, unlike the runtime_error used for bad models.
  EXPECT_THROW(unloaded.forward(ctx_, Row(4)), std::logic_error);
}

TEST_F(OnnxRuntimeOpTest, ReaderErrorInsideTheVisitPropagatesAndLeavesHdf5Usable) {
  // A two-dimensional shape dataset fails the reader's own check while HDF5 is visiting
  // the group; the error must come out of load unchanged and not unwind through HDF5.
  testing::internal::CaptureStderr();
  EXPECT_THAT(
      [&] {
        Load(OnnxModel("stateful"), {{"input_shape", {1, 0}}},
             [](H5Writer& w, hid_t g) { w.f32Matrix(g, "state_shape", 2, 2, {0, 0, 0, 0}); });
      },
      ThrowsMessage<std::exception>(StartsWith("Assertion 'rank == 1' failed in ")));
  const std::string err = testing::internal::GetCapturedStderr();
  // The callback's failure must not also be reported as an iteration error by the code that
  // started the visit, or one fault would show up twice.
  EXPECT_EQ(err.find("Error iterating over group contents."), std::string::npos) << err;

  // HDF5's library lock was released: another thread can open the container at once.
  auto opened = std::make_shared<std::promise<bool>>();
  std::future<bool> done = opened->get_future();
  const std::string file = lastContainer().string();
  std::thread([opened, file] {
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    opened->set_value(f >= 0);
    if (f >= 0) H5Fclose(f);
  }).detach();
  // The wait is bounded, so a lock still held gives a failure after ten seconds. ASSERT leaves the
  // test before done.get(), which would otherwise block.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// A name the operator feeds or reads that the model lacks fails the load, naming it; such a
// graph used to load "successfully" and fail on every block.
TEST_F(OnnxRuntimeOpTest, ModelLackingFedOrReadNamesFailsAtLoad) {
  // A null message marks a group that has to load, which guards against a check that refuses too
  // much.
  struct Case {
    const char* model;
    Shapes shapes;
    const char* message;
  };
  // Names come from the dataset names: "state_shape" feeds "state" and reads "state_out".
  // "speaker_embedding" and "sr" are only fed, so no output is demanded for them. Lacking names
  // are gathered into one message.
  const Case cases[] = {
      {"rank2", {{"input_shape", {1, 0}}, {"state_shape", {1, 4}}},
       "ONNX model lacks input 'state', output 'state_out'"},
      {"stateful", {{"input_shape", {1, 0}}, {"state_shape", {1, 4}}, {"h_shape", {1, 2}}},
       "ONNX model lacks input 'h', output 'h_out'"},
      {"rank2", {{"input_shape", {1, 0}}, {"speaker_embedding_shape", {1, 4}}, {"sr_shape", {1}}},
       "ONNX model lacks input 'speaker_embedding', input 'sr'"},
      {"embedding_sr", {{"input_shape", {1, 0}}, {"speaker_embedding_shape", {1, 4}}, {"sr_shape", {1}}}, nullptr},
      {"stateful", {{"input_shape", {1, 0}}, {"state_shape", {1, 4}}}, nullptr},
  };
  for (const auto& c : cases) {
    if (c.message == nullptr) {
      EXPECT_NO_THROW(Load(OnnxModel(c.model), c.shapes)) << c.model;
    } else {
      EXPECT_THAT([&] { Load(OnnxModel(c.model), c.shapes); }, ThrowsMessage<std::runtime_error>(StrEq(c.message)))
          << c.model;
    }
  }
}

// The other direction: every input the model needs is fed, in a shape the model takes
// where both fix a dimension; otherwise the load fails naming the input and both shapes.
TEST_F(OnnxRuntimeOpTest, UnfedInputsAndDisagreeingShapesFailAtLoad) {
  struct Case {
    const char* model;
    Shapes shapes;
    const char* message;
  };
  // Mismatches are collected too, joined by "; " when there are several. A different number of
  // dimensions counts as a mismatch even if the element count is equal, as with [1, 4] and [1, 4,
  // 1].
  const Case cases[] = {
      {"embedding_sr", {{"input_shape", {1, 0}}}, "Operator group does not feed ONNX model input 'speaker_embedding', "
                                                  "input 'sr'"},
      {"stateful", {{"input_shape", {1, 0}}}, "Operator group does not feed ONNX model input 'state'"},
      // half_state takes "state" as [1, 4]; a second dimension of 0 is fed as 1.
      {"half_state", {{"input_shape", {1, 0}}, {"state_shape", {1, 8}}},
       "ONNX model takes input 'state' in shape [1, 4], the operator group feeds [1, 8]"},
      {"half_state", {{"input_shape", {1, 0}}, {"state_shape", {1, 0}}},
       "ONNX model takes input 'state' in shape [1, 4], the operator group feeds [1, 1]"},
      {"half_state", {{"input_shape", {1, 0}}, {"state_shape", {1, 4, 1}}},
       "ONNX model takes input 'state' in shape [1, 4], the operator group feeds [1, 4, 1]"},
      // ov_fixed takes "input" as [1, 320]: a dimension that follows the block is not known yet.
      {"ov_fixed", {{"input_shape", {2, 0}}, {"h_shape", {1, 4}}, {"counter_shape", {1, 1}}},
       "ONNX model takes input 'input' in shape [1, 320], the operator group feeds [2, ?]; "
       "ONNX model takes input 'counter' in shape [1], the operator group feeds [1, 1]"},
  };
  // Open dimensions of a model, and a "state_counter" fed as [1], load: the tests above.
  for (const auto& c : cases) {
    EXPECT_THAT([&] { Load(OnnxModel(c.model), c.shapes); }, ThrowsMessage<std::runtime_error>(StrEq(c.message)))
        << c.model;
  }
}

// Shape products are checked at load: a product beyond the limit (or one that would wrap
// a 64-bit count) is refused before any buffer is sized by it.
TEST_F(OnnxRuntimeOpTest, ShapeProductsAreCheckedForOverflowAtLoad) {
  // 2^31 squared is 2^62, which still fits a signed 64-bit count but is far above the limit of
  // 2^28. Times 4 it is 2^64, which wraps to 0 and would pass a check made only on the finished
  // product.
  const int64_t big = int64_t{1} << 31;
  struct Case {
    Shapes shapes;
    const char* message;
  };
  const Case cases[] = {
      {{{"input_shape", {1, 0}}, {"state_shape", {big, big, 4}}},
       "Shape of ONNX state 'state_shape' holds more than 268435456 elements"},
      {{{"input_shape", {1, 0}}, {"state_shape", {4611686018427387904, 0, 4}}},
       "Shape of ONNX state 'state_shape' holds more than 268435456 elements"},
      {{{"input_shape", {big, big}}}, "Shape of ONNX input 'input_shape' holds more than 268435456 elements"},
      {{{"input_shape", {1, -2}}}, "Shape of ONNX input 'input_shape' has a negative dimension"},
  };
  for (const auto& c : cases) {
    // The last two groups feed no "state" although "stateful" needs one, yet the shape error is
    // what is reported: shapes are checked before names are compared with the model.
    EXPECT_THAT([&] { Load(OnnxModel("stateful"), c.shapes); }, ThrowsMessage<std::runtime_error>(StrEq(c.message)));
  }
}

TEST_F(OnnxRuntimeOpTest, UnopenableLinkIsReportedAndSkipped) {
  testing::internal::CaptureStderr();
  // The nested group is a link in "op" that cannot be opened as a dataset. The load names it on
  // stderr and goes on, so the operator still works.
  auto op = Load(OnnxModel("rank2"), {{"input_shape", {1, 0}}}, [](H5Writer& w, hid_t) { w.group("op/nested"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error opening dataset: nested\n"), std::string::npos) << err;
  EXPECT_EQ(op->forward(ctx_, Row(2)).data, Row(2).data);
}

TEST_F(OnnxRuntimeOpTest, EncryptedGroupWithoutKeyWritesNoticeAndFails) {
  const Pkey key = MakeRsaKey();
  const std::string blob = ToString(MakeBlob(key.get(), ToBytes(OnnxModel("rank2"))));
  auto encrypted = [&](H5Writer& w, hid_t g) { w.attrInt(g, "encrypted", 1); };

  testing::internal::CaptureStderr();
  // Without a key the load writes a notice and then throws. Both are checked, since the exception
  // text alone does not say that the context lacks a key.
  EXPECT_THAT([&] { Load(blob, {{"input_shape", {1, 0}}}, encrypted); },
              ThrowsMessage<std::exception>(StrEq("Error creating BIO for private key")));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Private key not set in InferenceContext.\n"), std::string::npos) << err;

  // The key is read from the context during load, so the same blob opens on a second attempt once
  // the key is set.
  ctx_.privateKey = PrivateDer(key.get());
  auto op = Load(blob, {{"input_shape", {1, 0}}}, encrypted);
  EXPECT_EQ(op->forward(ctx_, Row(5)).data, Row(5).data);
}

}  // namespace
}  // namespace vader::test

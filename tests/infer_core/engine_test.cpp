// Model containers loaded through the engines: key choice, metadata, parameters,
// speaker selection, conversion and extraction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>
#include <cmath>
#include <limits>
#include <thread>

#include <spdlog/spdlog.h>

#include "infer_core/engine_log.h"
#include "infer_core/voice_converter.h"
#include "tests/support/h5_test_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A key group whose model doubles every sample.
void doublingModel(test::H5Writer& w, const std::string& key, int64_t inFs = 16000) {
  // Writes in_fs and leaves out out_fs and lookahead, so a test can see their defaults: the output
  // rate follows the input rate and the look-ahead is 0.
  w.i64(w.group("models/" + key), "in_fs", inFs);
  w.doubling("models/" + key + "/model");
}

// Output equals input with this model, so whatever a test observes comes from the engine around
// the operator.
void copyModel(test::H5Writer& w, const std::string& key, int64_t inFs = 16000) {
  w.i64(w.group("models/" + key), "in_fs", inFs);
  w.op("models/" + key + "/model", "CopyOp");
}

// Base of the engine tests: a converter whose models directory is the test's temporary folder, and
// a capture of the engine's log lines. The key bytes 1, 2, 3 are a recognisable marker and not a
// real key, so the containers here stay unencrypted.
class InferCoreEngineTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    vc_ = std::make_unique<InferCoreVoiceConverter>(std::vector<uint8_t>{1, 2, 3});
    vc_->SetModelsDirectory(tmp().string());
  }

  // Returns the bare name, since the engines resolve it against the models directory. The writer
  // is destroyed on return, before a test loads the file.
  std::string container(const std::string& name, const std::function<void(test::H5Writer&)>& build) {
    test::H5Writer w(tmp() / name);
    build(w);
    return name;
  }

  std::vector<std::string> logLines() const { return log_.Lines(); }
  // Counts whole lines that are equal to the argument, level included; a line that merely contains
  // the text does not count.
  size_t countLines(const std::string& line) const {
    const auto lines = logLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // The engine's lines of this test, "<level> <text>".
  const test::LogCapture log_{getEngineLogger()};
  std::unique_ptr<InferCoreVoiceConverter> vc_;
};

TEST_F(InferCoreEngineTest, CreationKeepsTheKeyAndDefaults) {
  const InferenceContext& ctx = vc_->inferenceContext();
  EXPECT_EQ(ctx.privateKey, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(ctx.provider, 0);
  EXPECT_EQ(ctx.numThreads, 1);
  EXPECT_EQ(ctx.inFs, 8000u);
  EXPECT_EQ(ctx.outFs, 8000u);
  EXPECT_EQ(vc_->maxBufferSize(), 800);
  EXPECT_TRUE(vc_->opNameParameters().is_null());
  std::vector<uint8_t> key{9, 9};
  // The factory takes the key by rvalue reference and really moves it out, which leaves the
  // caller's vector empty.
  std::unique_ptr<IVoiceConverter> created(InferCoreVoiceConverter_Create(std::move(key)));
  EXPECT_TRUE(key.empty());
  // Defaults come from the per-user locations, not a fixed drive path.
  InferCoreSpeakerEmbeddingExtractor ex;
  EXPECT_EQ(ex.logDir(), (locations_.root() / "logs").string());
  EXPECT_THAT(ex.modelsDir(), StartsWith(locations_.dataDir().string()));
}

// Without a loaded model these calls fail with a logic_error and do not return a default. The text
// after "failed in " is left unchecked.
TEST_F(InferCoreEngineTest, ModelDependentCallsNeedAModel) {
  std::vector<float> s{1};
  for (auto call : std::vector<std::function<void()>>{
           [&] { vc_->GetInputFrequency(); }, [&] { vc_->GetOutputFrequency(); },
           [&] { vc_->GetLookAhead(); }, [&] { vc_->ProcessSamples(s); }}) {
    EXPECT_THAT(call, ThrowsMessage<std::logic_error>(StartsWith("Assertion 'model_ != nullptr' failed in ")));
  }
  InferCoreSpeakerEmbeddingExtractor ex;
  EXPECT_THAT([&] { ex.ExtractSpeakerEmbeddingInfo({1, 2}); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'model_ != nullptr' failed in ")));
}

// Loads two keys of one file in turn. "Masculine" lacks the optional datasets and shows their
// defaults, while "Feminine" sets them all. The second load replaces the first model in the same
// converter, as the samples show: doubled before, unchanged after.
TEST_F(InferCoreEngineTest, LoadsByKeyAndConvertsBlocks) {
  const auto file = container("two.hdf5", [](test::H5Writer& w) {
    doublingModel(w, "Masculine", 16000);
    copyModel(w, "Feminine", 24000);
    w.i64(w.group("models/Feminine"), "out_fs", 48000);
    w.i64(w.group("models/Feminine"), "lookahead", 320);
    w.text(w.group("models/Feminine"), "opNameParamMapping", R"({"a":{"b":1}})");
  });
  vc_->LoadUnifiedModel(file, "Masculine", nullptr, nullptr);
  EXPECT_EQ(vc_->GetInputFrequency(), 16000);
  EXPECT_EQ(vc_->GetOutputFrequency(), 16000);
  EXPECT_EQ(vc_->GetLookAhead(), 0);
  EXPECT_EQ(vc_->inferenceContext().inFs, 16000u);
  EXPECT_EQ(vc_->inferenceContext().outFs, 16000u);
  // The context keeps the resolved path, not the bare name that was passed in.
  EXPECT_EQ(vc_->inferenceContext().modelPath, (tmp() / file).string());
  std::vector<float> block{0.5f, -1, 2};
  vc_->ProcessSamples(block);
  EXPECT_EQ(block, (std::vector<float>{1, -2, 4}));
  std::vector<float> empty;
  vc_->ProcessSamples(empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_THAT(logLines(), Contains("info loading model key: Masculine"));
  EXPECT_THAT(logLines(), Contains("info model has successfully loaded"));

  vc_->LoadUnifiedModel(file, "Feminine", nullptr, nullptr);
  EXPECT_EQ(vc_->GetInputFrequency(), 24000);
  EXPECT_EQ(vc_->GetOutputFrequency(), 48000);
  EXPECT_EQ(vc_->GetLookAhead(), 320);
  EXPECT_EQ(vc_->opNameParameters(), nlohmann::json::parse(R"({"a":{"b":1}})"));
  block = {0.5f, -1, 2};
  vc_->ProcessSamples(block);
  EXPECT_EQ(block, (std::vector<float>{0.5f, -1, 2}));

  vc_->UnloadModel();
  EXPECT_THROW(vc_->GetInputFrequency(), std::logic_error);
}

// The limit is inclusive: 800 samples pass and 801 throw, leaving the caller's vector at its size.
// The limit belongs to the converter and can be changed while a model is loaded.
TEST_F(InferCoreEngineTest, BufferLimit) {
  const auto file = container("one.hdf5", [](test::H5Writer& w) { copyModel(w, "only"); });
  vc_->LoadUnifiedModel(file, "", nullptr, nullptr);
  std::vector<float> ok(800, 1.0f);
  vc_->ProcessSamples(ok);
  EXPECT_EQ(ok.size(), 800u);
  std::vector<float> tooLong(801, 1.0f);
  EXPECT_THAT([&] { vc_->ProcessSamples(tooLong); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'samples.size() <= _maxBufferSize' failed in ")));
  EXPECT_EQ(tooLong.size(), 801u);
  vc_->SetMaxBufferSize(3200);
  std::vector<float> big(3200, 1.0f);
  EXPECT_NO_THROW(vc_->ProcessSamples(big));
  vc_->SetMaxBufferSize(65536);  // low 16 bits: 0
  std::vector<float> one{1};
  EXPECT_THROW(vc_->ProcessSamples(one), std::logic_error);
  // With a limit of 0 the check 0 <= 0 still holds, so an empty block goes through.
  std::vector<float> none;
  EXPECT_NO_THROW(vc_->ProcessSamples(none));
}

// An empty key is accepted when the container has a single model, whose name is then used. With
// two models the choice would be ambiguous, so the load fails and does not pick one.
TEST_F(InferCoreEngineTest, KeyChoice) {
  const auto one = container("one.hdf5", [](test::H5Writer& w) { doublingModel(w, "snc_model"); });
  vc_->LoadUnifiedModel(one, "", nullptr, nullptr);
  EXPECT_THAT(logLines(), Contains("debug modelKey is empty"));
  EXPECT_THAT(logLines(), Contains("info loading model key: snc_model"));

  const auto two = container("two.hdf5", [](test::H5Writer& w) {
    doublingModel(w, "Masculine");
    doublingModel(w, "Feminine");
  });
  EXPECT_THAT([&] { vc_->LoadUnifiedModel(two, "", nullptr, nullptr); },
              ThrowsMessage<std::runtime_error>(StrEq("modelKey is required for files with multiple speakers")));
  EXPECT_THAT(logLines(), Contains("error modelKey is required for files with multiple speakers"));
  EXPECT_THROW(vc_->GetInputFrequency(), std::logic_error);  // the failed load dropped the model

  EXPECT_THAT([&] { vc_->LoadUnifiedModel(two, "Neutral", nullptr, nullptr); },
              ThrowsMessage<std::runtime_error>(StrEq("modelKey 'Neutral' does not exist in file")));
  EXPECT_THAT(logLines(), Contains("error modelKey 'Neutral' does not exist in file"));
}

// The load itself succeeds here and gives a root without stages. The failure appears at the first
// block that is processed.
TEST_F(InferCoreEngineTest, ContainerWithoutModelsLoadsAnEmptyRoot) {
  const auto file = container("bare.hdf5", [](test::H5Writer& w) { w.text(w.root(), "metadata", "{}"); });
  vc_->LoadUnifiedModel(file, "", nullptr, nullptr);
  std::vector<float> s{1};
  EXPECT_THAT([&] { vc_->ProcessSamples(s); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion '!stages_.empty()' failed in ")));
}

TEST_F(InferCoreEngineTest, LoadFailures) {
  // A missing file, a missing in_fs and a missing model group all end in this same message, so the
  // text alone does not tell them apart.
  EXPECT_THAT([&] { vc_->LoadUnifiedModel("absent.hdf5", "", nullptr, nullptr); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  const auto noInFs = container("no_in_fs.hdf5", [](test::H5Writer& w) { w.op("models/k/model", "CopyOp"); });
  EXPECT_THAT([&] { vc_->LoadUnifiedModel(noInFs, "k", nullptr, nullptr); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  const auto noModel = container("no_model.hdf5", [](test::H5Writer& w) { w.i64(w.group("models/k"), "in_fs", 8000); });
  EXPECT_THAT([&] { vc_->LoadUnifiedModel(noModel, "k", nullptr, nullptr); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  // This check must stand before the unknown operator below. The captured lines add up over the
  // whole test, and that later load does log this error.
  EXPECT_THAT(logLines(), Not(Contains("error failed to load root operator")));

  // Here the model group exists but names an operator that is not registered. The failure
  // therefore happens while the root operator is being built, and it is logged as such.
  const auto unknown = container("unknown.hdf5", [](test::H5Writer& w) {
    w.i64(w.group("models/k"), "in_fs", 8000);
    w.op("models/k/model", "NoSuchOp");
  });
  EXPECT_THAT([&] { vc_->LoadUnifiedModel(unknown, "k", nullptr, nullptr); },
              ThrowsMessage<std::runtime_error>(StrEq("Failed to find constructor in the registry")));
  EXPECT_THAT(logLines(), Contains("error failed to load root operator"));
  EXPECT_THROW(vc_->GetInputFrequency(), std::logic_error);

  const auto badJson = container("bad.hdf5", [](test::H5Writer& w) {
    w.text(w.root(), "metadata", "{not json");
    copyModel(w, "k");
  });
  // Bad metadata is reported as a runtime_error with the engine's own text. A bad parameter
  // mapping, further down, lets the JSON library's parse_error through, which does not derive from
  // runtime_error.
  EXPECT_THAT([&] { vc_->LoadUnifiedModel(badJson, "k", nullptr, nullptr); },
              ThrowsMessage<std::runtime_error>(StrEq("Failed to parse input JSON")));
  const auto badMapping = container("badmap.hdf5", [](test::H5Writer& w) {
    copyModel(w, "k");
    w.text(w.group("models/k"), "opNameParamMapping", "[1,");
  });
  EXPECT_THROW(vc_->LoadUnifiedModel(badMapping, "k", nullptr, nullptr), nlohmann::json::parse_error);
}

TEST_F(InferCoreEngineTest, MetadataTextAndEmptyMetadata) {
  const auto file = container("meta.hdf5", [](test::H5Writer& w) {
    w.text(w.root(), "metadata", R"({"DefaultNumThreads":2})");
    copyModel(w, "k");
  });
  // The text has 23 characters and is returned with its terminating NUL, hence 24. The explicit
  // length is needed because a plain C string constructor would stop at the NUL.
  EXPECT_EQ(vc_->GetModelMetadata(file), std::string("{\"DefaultNumThreads\":2}\0", 24));
  // A container without the dataset gives an empty string and no error, unlike the dataset that
  // exists but is empty, which gives one NUL.
  const auto none = container("none.hdf5", [](test::H5Writer& w) { copyModel(w, "k"); });
  EXPECT_EQ(vc_->GetModelMetadata(none), "");
  // An empty metadata dataset reads as a lone NUL; it is no metadata, not bad JSON.
  const auto empty = container("empty.hdf5", [](test::H5Writer& w) {
    w.text(w.root(), "metadata", "");
    copyModel(w, "k");
  });
  EXPECT_EQ(vc_->GetModelMetadata(empty), std::string("\0", 1));
  EXPECT_NO_THROW(vc_->LoadUnifiedModel(empty, "k", nullptr, nullptr));
  EXPECT_EQ(vc_->GetInputFrequency(), 16000);
}

// The loads in this test build on each other. Provider and thread count stay in the converter's
// context between loads, so changing the order changes the expected values.
TEST_F(InferCoreEngineTest, ProviderAndThreadsFromMetadataOrOptions) {
  const std::string overridden = "info LoadUnifiedModel(): provider ==> OPENVINO  num_thread => 4 (overridden)";
  const auto file = container("meta.hdf5", [](test::H5Writer& w) {
    w.text(w.root(), "metadata", R"({"DefaultNumThreads":"4","DefaultProvider":"openvino"})");
    copyModel(w, "k");
  });
  vc_->LoadUnifiedModel(file, "k", nullptr, nullptr);
  // The thread count may be given as text, here "4", and the provider name is matched without
  // regard to case.
  EXPECT_EQ(vc_->inferenceContext().provider, 3);
  EXPECT_EQ(vc_->inferenceContext().numThreads, 4);
  EXPECT_EQ(countLines(overridden), 1u);
  vc_->LoadUnifiedModel(file, "k", nullptr, nullptr);
  // The second load brings the same settings, so nothing changes and the line is not logged again.
  EXPECT_EQ(countLines(overridden), 1u);

  // Explicit options win over the metadata of the same file: provider 2 and 6 threads in place of
  // 3 and 4.
  const LoadModelOptions options{2, 6};
  vc_->LoadUnifiedModel(file, "k", nullptr, &options);
  EXPECT_EQ(vc_->inferenceContext().provider, 2);
  EXPECT_EQ(vc_->inferenceContext().numThreads, 6);
  EXPECT_EQ(countLines("info LoadUnifiedModel(): provider ==> DIRECTML  num_thread => 6 (overridden)"), 1u);

  const auto ints = container("ints.hdf5", [](test::H5Writer& w) {
    w.text(w.root(), "metadata", R"({"DefaultNumThreads":3,"DefaultProvider":"GPU"})");
    copyModel(w, "k");
  });
  vc_->LoadUnifiedModel(ints, "k", nullptr, nullptr);
  // An unknown provider name resets the provider to 0. It does not keep the 2 from the load
  // before.
  EXPECT_EQ(vc_->inferenceContext().provider, 0);
  EXPECT_EQ(vc_->inferenceContext().numThreads, 3);

  // A type that is neither integer nor text keeps the previous count.
  const auto real = container("real.hdf5", [](test::H5Writer& w) {
    w.text(w.root(), "metadata", R"({"DefaultNumThreads":2.5})");
    copyModel(w, "k");
  });
  // 2.5 is not converted to 2. The 3 seen afterwards comes from the previous load.
  vc_->LoadUnifiedModel(real, "k", nullptr, nullptr);
  EXPECT_EQ(vc_->inferenceContext().numThreads, 3);

  const auto notNumber = container("nan.hdf5", [](test::H5Writer& w) {
    w.text(w.root(), "metadata", R"({"DefaultNumThreads":"many"})");
    copyModel(w, "k");
  });
  // Text that is not a number is an error, unlike a value of the wrong type. The exception is the
  // one std::stoi throws for such input.
  EXPECT_THROW(vc_->LoadUnifiedModel(notNumber, "k", nullptr, nullptr), std::invalid_argument);
}

// Parsing ignores case, and an unknown or empty name gives 0. The reverse direction is just as
// lenient: numbers outside the known range, such as 7 or -1, are named "CPU".
TEST(InferCoreProviders, NamesAndParsing) {
  EXPECT_EQ(static_cast<int>(ParseExecutionProvider("DirectML")), 2);
  EXPECT_EQ(static_cast<int>(ParseExecutionProvider("tensorrt")), 4);
  EXPECT_EQ(static_cast<int>(ParseExecutionProvider("cuda")), 1);
  EXPECT_EQ(static_cast<int>(ParseExecutionProvider("OpenVINO")), 3);
  EXPECT_EQ(static_cast<int>(ParseExecutionProvider("GPU")), 0);
  EXPECT_EQ(static_cast<int>(ParseExecutionProvider("")), 0);
  EXPECT_EQ(static_cast<int>(ParseExecutionProvider("CPU")), 0);
  EXPECT_STREQ(ExecutionProviderName(7), "CPU");
  EXPECT_STREQ(ExecutionProviderName(-1), "CPU");
  EXPECT_STREQ(ExecutionProviderName(4), "TENSORRT");
  // A default-constructed selection holds the integer 0, which as a speaker id means the first row
  // of a pool.
  SpeakerEmbeddingInfo info;
  ASSERT_TRUE(std::holds_alternative<int32_t>(info.speaker));
  EXPECT_EQ(std::get<int32_t>(info.speaker), 0);
}

// Speaker selection: pool rows of three values, ids naming rows.
class InferCoreSpeakerSelectionTest : public InferCoreEngineTest {
 protected:
  // The male pool is the identity matrix, so the dot product with row i is simply component i of
  // the embedding. Each id list holds a single row number, 2 for male and 1 for female, which
  // makes the random choice predictable.
  std::string enrolled(bool withIds = true) {
    return container("enrolled.hdf5", [&](test::H5Writer& w) {
      w.attrInt(w.root(), "is_speaker_enrolled", 1);
      w.f32Matrix(w.root(), "enrollment_pool_male", 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
      w.f32Matrix(w.root(), "enrollment_pool_female", 2, 3, {5, 5, 5, 6, 6, 6});
      if (withIds) {
        w.i32Vector(w.root(), "male_speaker_ids", {2});
        w.i32Vector(w.root(), "female_speaker_ids", {1});
      }
      copyModel(w, "Masculine");
      copyModel(w, "Feminine");
    });
  }
  // A reference into the converter's context, so each call after a load sees the current
  // selection.
  const std::vector<float>& chosen() { return vc_->inferenceContext().speakerEmbedding; }
  static SpeakerEmbeddingInfo embedding(std::vector<float> v, bool valid = true) {
    SpeakerEmbeddingInfo s;
    s.speaker = std::move(v);
    s.isValid = valid;
    return s;
  }
  // Leaves isValid at its default; the tests below show that selection by id works without setting
  // it.
  static SpeakerEmbeddingInfo id(int32_t i) {
    SpeakerEmbeddingInfo s;
    s.speaker = i;
    return s;
  }
};

TEST_F(InferCoreSpeakerSelectionTest, EmbeddingIsMatchedByDotProduct) {
  const auto file = enrolled();
  // The products with the three rows are 0.1, 0.9 and 0.2, so row 1 wins. The selection becomes
  // the pool row itself, not the embedding that was passed.
  auto s = embedding({0.1f, 0.9f, 0.2f});
  vc_->LoadUnifiedModel(file, "Masculine", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{0, 1, 0}));
  EXPECT_THAT(logLines(),
              Contains("info Speaker embedding set through dot product matching (index: 1, dot_product: 0.900000)"));

  // Equal best products: the earlier row wins.
  s = embedding({1, 1, 0});
  vc_->LoadUnifiedModel(file, "Masculine", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{1, 0, 0}));

  // Every product at or below -1.0: the given embedding is used.
  s = embedding({-1, -1, -1});
  vc_->LoadUnifiedModel(file, "Masculine", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{-1, -1, -1}));
  EXPECT_THAT(logLines(), Contains("info Speaker embedding set through embedding (no pool match found)"));

  // Length 4 against rows of 3: no row matches.
  s = embedding({1, 2, 3, 4});
  vc_->LoadUnifiedModel(file, "Masculine", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{1, 2, 3, 4}));

  // An empty embedding is used as given, like one against an empty pool.
  s = embedding({});
  vc_->LoadUnifiedModel(file, "Masculine", &s, nullptr);
  EXPECT_TRUE(chosen().empty());
  EXPECT_THAT(logLines(), Contains("info Speaker embedding set through embedding (empty pool)"));
}

// The gender comes from the key as the caller passed it, not from the model that is finally
// loaded. Id 0 therefore means row {5, 5, 5} for "Feminine" and row {1, 0, 0} for "Masculine".
TEST_F(InferCoreSpeakerSelectionTest, GenderFollowsThePassedKey) {
  const auto file = enrolled();
  auto s = id(0);
  vc_->LoadUnifiedModel(file, "Feminine", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{5, 5, 5}));
  EXPECT_THAT(logLines(), Contains("info Speaker embedding set through speaker_id"));
  vc_->LoadUnifiedModel(file, "Masculine", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{1, 0, 0}));

  const auto single = container("single.hdf5", [](test::H5Writer& w) {
    w.attrInt(w.root(), "is_speaker_enrolled", 1);
    w.f32Matrix(w.root(), "enrollment_pool_male", 1, 2, {7, 7});
    w.f32Matrix(w.root(), "enrollment_pool_female", 1, 2, {8, 8});
    copyModel(w, "Feminine");
  });
  vc_->LoadUnifiedModel(single, "", &s, nullptr);  // empty key: male, whatever key is found
  EXPECT_EQ(chosen(), (std::vector<float>{7, 7}));
}

// An id must be below the row count; with three rows the valid ones are 0 to 2. Anything that
// gives no usable speaker falls back to a random pick among the listed ids: an id that is too
// large, an embedding marked invalid, or no selection.
TEST_F(InferCoreSpeakerSelectionTest, RandomChoiceAndNoChoice) {
  const auto file = enrolled();
  auto s = id(3);  // equal to the row count: random over ids {2}
  vc_->LoadUnifiedModel(file, "Masculine", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{0, 0, 1}));
  EXPECT_THAT(logLines(), Contains("info Speaker embedding set through random speaker logic"));

  auto invalid = embedding({9, 9, 9}, false);
  vc_->LoadUnifiedModel(file, "Feminine", &invalid, nullptr);
  // The female id list holds just row 1, so the pick is {6, 6, 6} and the invalid {9, 9, 9} is
  // ignored.
  EXPECT_EQ(chosen(), (std::vector<float>{6, 6, 6}));
  vc_->LoadUnifiedModel(file, "Feminine", nullptr, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{6, 6, 6}));

  const auto noIds = enrolled(false);
  // `s` still holds id 3, which is out of range, and this container has no ids to draw from. The
  // load succeeds and leaves the earlier selection in place.
  vc_->LoadUnifiedModel(noIds, "Masculine", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{6, 6, 6}));  // kept from before
  EXPECT_THAT(logLines(), Contains("info No speaker embedding set"));
}

// Covers containers that announce enrolled speakers but have no pool or an empty one, and a
// container with a pool but no such attribute. The selection survives from load to load, so the
// expected values depend on the order.
TEST_F(InferCoreSpeakerSelectionTest, WithoutPoolOrAttribute) {
  const auto noPool = container("nopool.hdf5", [](test::H5Writer& w) {
    w.attrInt(w.root(), "is_speaker_enrolled", 1);
    copyModel(w, "k");
  });
  auto s = embedding({1, 2});
  vc_->LoadUnifiedModel(noPool, "k", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{1, 2}));
  // Contains compares whole lines, so this is not satisfied by the variant that ends in "(empty
  // pool)".
  EXPECT_THAT(logLines(), Contains("info Speaker embedding set through embedding"));
  auto i = id(0);
  vc_->LoadUnifiedModel(noPool, "k", &i, nullptr);
  // An id cannot name a row without a pool, so the embedding from the previous load stays.
  EXPECT_EQ(chosen(), (std::vector<float>{1, 2}));

  const auto emptyPool = container("emptypool.hdf5", [](test::H5Writer& w) {
    w.attrInt(w.root(), "is_speaker_enrolled", 1);
    w.f32Matrix(w.root(), "enrollment_pool_male", 0, 3, {});
    copyModel(w, "k");
  });
  s = embedding({3, 4});
  vc_->LoadUnifiedModel(emptyPool, "k", &s, nullptr);
  EXPECT_EQ(chosen(), (std::vector<float>{3, 4}));
  EXPECT_THAT(logLines(), Contains("info Speaker embedding set through embedding (empty pool)"));

  const auto plain = container("plain.hdf5", [](test::H5Writer& w) {
    w.f32Matrix(w.root(), "enrollment_pool_male", 1, 2, {7, 7});
    copyModel(w, "k");
  });
  s = embedding({5, 5});
  vc_->LoadUnifiedModel(plain, "k", &s, nullptr);
  // Without the is_speaker_enrolled attribute both the pool {7, 7} and the passed {5, 5} are
  // ignored, and {3, 4} remains from the load before.
  EXPECT_EQ(chosen(), (std::vector<float>{3, 4}));
}

// The pool is one-dimensional here and cannot be read as rows. Speaker selection comes after the
// model has been installed, so this load throws and still leaves the new model in place, as the
// rate of 22050 shows. The failed loads tested earlier leave no model.
TEST_F(InferCoreSpeakerSelectionTest, UnreadablePoolFailsAfterTheModelIsInstalled) {
  const auto file = container("badpool.hdf5", [](test::H5Writer& w) {
    w.attrInt(w.root(), "is_speaker_enrolled", 1);
    w.f32Vector(w.root(), "enrollment_pool_male", {1, 2});
    copyModel(w, "k", 22050);
  });
  EXPECT_THROW(vc_->LoadUnifiedModel(file, "k", nullptr, nullptr), std::logic_error);
  EXPECT_EQ(vc_->GetInputFrequency(), 22050);
}

// Adds an extractor that reads from the same temporary folder as the converter, so `container`
// serves both.
class InferCoreExtractorTest : public InferCoreEngineTest {
 protected:
  void SetUp() override {
    InferCoreEngineTest::SetUp();
    ex_.SetModelsDirectory(tmp().string());
  }
  InferCoreSpeakerEmbeddingExtractor ex_;
};

// The copying model returns its input, so the 257 samples 1 to 257 are also the model's output.
// The first 256 become the embedding, and the last one, 257, is read as the validity flag.
TEST_F(InferCoreExtractorTest, EmbeddingIsAllButTheLastValue) {
  const auto file = container("w2i.hdf5", [](test::H5Writer& w) {
    copyModel(w, "wav2identity", 16000);
    w.i64(w.group("models/wav2identity"), "out_fs", 44100);
  });
  ex_.LoadUnifiedModel(file, "", nullptr);
  EXPECT_EQ(ex_.GetInputFrequency(), 16000);
  // The extractor reports the model's rate but leaves the rates in its context at their default of
  // 8000, unlike the converter.
  EXPECT_EQ(ex_.inferenceContext().inFs, 8000u);
  EXPECT_EQ(ex_.inferenceContext().outFs, 8000u);

  std::vector<float> samples(257);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) + 1.0f;
  SpeakerEmbeddingInfo info = ex_.ExtractSpeakerEmbeddingInfo(samples);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(info.speaker));
  const auto& e = std::get<std::vector<float>>(info.speaker);
  ASSERT_EQ(e.size(), 256u);
  EXPECT_EQ(e.front(), 1.0f);
  EXPECT_EQ(e.back(), 256.0f);
  EXPECT_TRUE(info.isValid);

  // The flag counts as valid when it compares unequal to zero. Negative zero equals zero and is
  // invalid, while NaN compares unequal to everything and is valid.
  const std::pair<float, bool> flags[] = {
      {0.0f, false}, {-0.0f, false}, {std::numeric_limits<float>::quiet_NaN(), true}, {-2.0f, true}};
  for (const auto& [flag, valid] : flags) {
    EXPECT_EQ(ex_.ExtractSpeakerEmbeddingInfo({1, 2, flag}).isValid, valid) << flag;
  }
  // A single output value would be the flag alone, with no embedding in front of it.
  EXPECT_THAT([&] { ex_.ExtractSpeakerEmbeddingInfo({1}); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'x.rows() == 1 && x.cols() > 1' failed in ")));
}

// The two children each return the input as a row, so the result has two rows, and the extractor
// accepts exactly one.
TEST_F(InferCoreExtractorTest, TwoRowOutputFails) {
  const auto file = container("rows.hdf5", [](test::H5Writer& w) {
    w.i64(w.group("models/k"), "in_fs", 16000);
    w.op("models/k/model", "DynamicConcatOp");
    w.op("models/k/model/0", "CopyOp");
    w.op("models/k/model/1", "CopyOp");
  });
  ex_.LoadUnifiedModel(file, "k", nullptr);
  EXPECT_THAT([&] { ex_.ExtractSpeakerEmbeddingInfo({1, 2, 3}); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'x.rows() == 1 && x.cols() > 1' failed in ")));
}

// Setting the same directory twice attaches two sinks to one file, so each line is written twice.
// That is why the success message is expected two times after a single load.
TEST_F(InferCoreEngineTest, LogDirectoryAddsAFileSinkPerCall) {
  const auto file = container("one.hdf5", [](test::H5Writer& w) { copyModel(w, "k"); });
  const auto logDir = tmp() / "engine-logs";
  std::filesystem::create_directories(logDir);
  vc_->SetLogDirectory(logDir.string());
  vc_->SetLogDirectory(logDir.string());
  EXPECT_EQ(vc_->logDir(), logDir.string());
  vc_->LoadUnifiedModel(file, "k", nullptr, nullptr);
  getEngineLogger()->trace("trace lines stay out of the file");
  // Sinks buffer their output, so the lines have to be flushed before the file is read back.
  getEngineLogger()->flush();
  const std::string content = test::ReadFile(logDir / "vader_engine.log");
  size_t count = 0;
  // Continues one character after each hit until the text is no longer found.
  for (size_t pos = content.find("model has successfully loaded"); pos != std::string::npos;
       pos = content.find("model has successfully loaded", pos + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_THAT(content, HasSubstr("loading model from " + (tmp() / file).string()));
  EXPECT_THAT(content, Not(HasSubstr("trace lines stay out")));
}


TEST_F(InferCoreEngineTest, LogFilesCanBeAddedWhileOtherEnginesLog) {
  // Engines on other threads keep logging while new engines add their log files.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop, t] {
      // Runs until `stop` is set and for at least 200 lines, so every writer logs a fair amount
      // even if the main thread finishes first.
      for (int i = 0; !stop.load() || i < 200; ++i) getEngineLogger()->debug("writer {} line {}", t, i);
    });
  }
  // One folder per engine: files shared by several sinks interleave their buffered writes.
  std::vector<std::unique_ptr<InferCoreSpeakerEmbeddingExtractor>> engines;
  for (int i = 0; i < 48; ++i) {
    const auto dir = tmp() / ("busy-logs-" + std::to_string(i));
    std::filesystem::create_directories(dir);
    engines.push_back(std::make_unique<InferCoreSpeakerEmbeddingExtractor>());
    engines.back()->SetLogDirectory(dir.string());
  }
  // Must come before the joins, since the writers would otherwise never leave their loops.
  stop = true;
  for (auto& w : writers) w.join();
  getEngineLogger()->info("after the writers");
  getEngineLogger()->flush();
  for (int i = 0; i < 48; ++i) {
    // This line was logged after the last directory was set, so it has to be in all 48 files.
    // Matching up to the line break shows that it was written whole.
    EXPECT_THAT(test::ReadFile(tmp() / ("busy-logs-" + std::to_string(i)) / "vader_engine.log"),
                HasSubstr("] [inference] [info] after the writers\n"))
        << i;
  }
}

}  // namespace
}  // namespace vader

namespace vader {
namespace {

// A chain of `depth` DynamicSequentialOp groups, each holding the next as "0", ending in a
// CopyOp; written level by level so deep chains stay quick to write.
void nestedChain(test::H5Writer& w, int depth) {
  w.i64(w.group("models/k"), "in_fs", 16000);
  hid_t parent = w.group("models/k");
  std::vector<hid_t> opened;
  const char* name = "model";
  for (int level = 0; level <= depth; ++level) {
    const hid_t g = H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(g, 0);
    w.attrVlen(g, "op", level == depth ? "CopyOp" : "DynamicSequentialOp");
    opened.push_back(g);
    parent = g;
    name = "0";
  }
  // Closes the innermost group first. HDF5 by default keeps a file open while ids of its objects
  // are open, so none may be left behind.
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) H5Gclose(*it);
}

// Operator groups nest to a bounded depth; about 16,000 levels crashed the process. The
// bound is checked on the way down, so one level past it shows it for any deeper file.
TEST_F(InferCoreEngineTest, OperatorNestingDepthIsBounded) {
  struct Case {
    int depth;
    bool loads;
  };
  // The CopyOp at the end counts as a level too. Depth 99 makes 100 levels and loads; depth 100
  // makes 101 and is refused.
  for (const Case& c : {Case{100, false}, Case{99, true}}) {
    const auto file = container("nested" + std::to_string(c.depth) + ".hdf5",
                                [&](test::H5Writer& w) { nestedChain(w, c.depth); });
    if (c.loads) {
      EXPECT_NO_THROW(vc_->LoadUnifiedModel(file, "k", nullptr, nullptr)) << c.depth;
      std::vector<float> s{0.5f, 0.25f};
      vc_->ProcessSamples(s);
      // The sequential groups add nothing of their own, so a chain ending in a copy returns its
      // input.
      EXPECT_EQ(s, (std::vector<float>{0.5f, 0.25f}));
    } else {
      EXPECT_THAT([&] { vc_->LoadUnifiedModel(file, "k", nullptr, nullptr); },
                  ThrowsMessage<std::runtime_error>(StrEq("Operator groups nest deeper than 100 levels")))
          << c.depth;
    }
  }
}

// A declared extent is checked before anything is allocated; running out of memory never
// escapes a load as std::bad_alloc. A small file declaring 2^40 elements was enough.
TEST_F(InferCoreEngineTest, DeclaredDatasetSizesAreCheckedBeforeAllocation) {
  // An int8 dataset of `elements` that were never written: the file stays small.
  const auto declared = [&](const std::string& name, const char* dataset, hsize_t elements) {
    return container(name, [&](test::H5Writer& w) {
      copyModel(w, "k");
      const hid_t space = H5Screate_simple(1, &elements, nullptr);
      const hid_t d = H5Dcreate2(w.root(), dataset, H5T_STD_I8LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      H5Dclose(d);
      H5Sclose(space);
    });
  };
  struct Case {
    hsize_t elements;
    const char* message;
  };
  // The first size breaks a fixed upper limit. The other two stay below that limit and fail
  // because the file is smaller than what they declare; 2^20 shows that even a modest extent of 1
  // MiB is compared with the file.
  const Case cases[] = {
      {hsize_t{1} << 40, "Dataset 'metadata' declares 1099511627776 elements, more than can be loaded"},
      {hsize_t{1} << 30, "Dataset 'metadata' declares 1073741824 elements, more than the file holds"},
      {hsize_t{1} << 20, "Dataset 'metadata' declares 1048576 elements, more than the file holds"},
  };
  for (const auto& c : cases) {
    const auto file = declared("declared" + std::to_string(c.elements) + ".hdf5", "metadata", c.elements);
    // Confirms the setup: the file is below 16 KiB, so none of the declared extents can really be
    // stored in it.
    EXPECT_LT(std::filesystem::file_size(tmp() / file), 16384u);
    EXPECT_THAT([&] { vc_->GetModelMetadata(file); }, ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    // Loading reads the metadata as well, so it has to stop with the same message as the direct
    // query.
    EXPECT_THAT([&] { vc_->LoadUnifiedModel(file, "k", nullptr, nullptr); },
                ThrowsMessage<std::runtime_error>(StrEq(c.message)));
  }
  // What the file really holds still loads.
  const auto small = container("small.hdf5", [](test::H5Writer& w) {
    copyModel(w, "k");
    // 100,002 characters that are really stored, so the size check must let them pass. Leading
    // spaces are legal in JSON, and the text parses as an empty object.
    w.text(w.root(), "metadata", std::string(100000, ' ') + "{}");
  });
  EXPECT_NO_THROW(vc_->LoadUnifiedModel(small, "k", nullptr, nullptr));
}

}  // namespace
}  // namespace vader

// Through the shared library alone, as a host sees it: exported creation, loading,
// conversion, extraction, the engine log file and the library's own logger registry.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <spdlog/spdlog.h>

#include "infer_core/engine_interfaces.h"
#include "infer_core/h5_strings.h"
#include "infer_core/op.h"
#include "platform/process.h"
#include "tests/support/h5_test_writer.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Writes two containers for each test: one with two models that are chosen by key, and one with a
// single model. Their operators are plain arithmetic, so the expected outputs can be worked out by
// hand.
class InferCoreSharedLibTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::H5Writer w(tmp() / "OB-AT1.0.hdf5");
    w.text(w.root(), "metadata", R"({"DefaultNumThreads":1,"DefaultProvider":"CPU"})");
    // Masculine: a sequence of (copy, residual(copy, copy)) doubles the block.
    w.i64(w.group("models/Masculine"), "in_fs", 16000);
    w.op("models/Masculine/model", "DynamicSequentialOp");
    w.op("models/Masculine/model/0", "CopyOp");
    w.doubling("models/Masculine/model/1");
    // Feminine: a product of copies squares it.
    w.i64(w.group("models/Feminine"), "in_fs", 24000);
    // Only this model states an output rate. Masculine has just in_fs, and the converter test
    // expects its output rate to equal that input rate, 16000.
    w.i64(w.group("models/Feminine"), "out_fs", 48000);
    w.squaring("models/Feminine/model");
    w.close();

    test::H5Writer e(tmp() / "wav2identity1.0.hdf5");
    e.i64(e.group("models/w2i"), "in_fs", 16000);
    // A copy hands the samples on unchanged, so the embedding can be compared directly with the
    // input.
    e.op("models/w2i/model", "CopyOp");
  }
};

// Uses one converter for two loads in a row, which shows that a second load replaces the model and
// the rates of the first. The directories are set first because the models are then named by file
// name alone.
TEST_F(InferCoreSharedLibTest, ConverterLoadsByKeyConvertsAndRefusesOversizeBlocks) {
  std::unique_ptr<IVoiceConverter> vc(InferCoreVoiceConverter_Create({}));
  ASSERT_NE(vc, nullptr);
  vc->SetModelsDirectory(tmp().string());
  vc->SetLogDirectory(tmp().string());
  EXPECT_THAT(vc->GetModelMetadata("OB-AT1.0.hdf5"), StartsWith(R"({"DefaultNumThreads":1)"));

  vc->LoadUnifiedModel("OB-AT1.0.hdf5", "Masculine", nullptr, nullptr);
  EXPECT_EQ(vc->GetInputFrequency(), 16000);
  EXPECT_EQ(vc->GetOutputFrequency(), 16000);
  std::vector<float> block{0.25f, -0.5f, 1.0f};
  vc->ProcessSamples(block);
  // Each sample is added to itself: 0.25 gives 0.5 and -0.5 gives -1.
  EXPECT_EQ(block, (std::vector<float>{0.5f, -1.0f, 2.0f}));

  vc->LoadUnifiedModel("OB-AT1.0.hdf5", "Feminine", nullptr, nullptr);
  EXPECT_EQ(vc->GetOutputFrequency(), 48000);
  block = {3.0f, -2.0f};
  vc->ProcessSamples(block);
  // Each sample is multiplied by itself: 3 gives 9 and -2 gives 4. Had the doubling model stayed
  // loaded, the result would be 6 and -4.
  EXPECT_EQ(block, (std::vector<float>{9.0f, 4.0f}));

  // 801 samples are refused.
  std::vector<float> oversize(801, 0.1f);
  EXPECT_THAT([&] { vc->ProcessSamples(oversize); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'samples.size() <= _maxBufferSize' failed in ")));
  // The refused block keeps its length, so the exception does not leave the caller with a resized
  // buffer.
  EXPECT_EQ(oversize.size(), 801u);

  // An empty key is ambiguous here because the file holds two models. The extractor test passes an
  // empty key too, and that works because its file holds one.
  EXPECT_THAT([&] { vc->LoadUnifiedModel("OB-AT1.0.hdf5", "", nullptr, nullptr); },
              ThrowsMessage<std::runtime_error>(StrEq("modelKey is required for files with multiple speakers")));
}

TEST_F(InferCoreSharedLibTest, ExtractorReturnsTheEmbedding) {
  std::unique_ptr<ISpeakerEmbeddingExtractor> ex(InferCoreSpeakerEmbeddingExtractor_Create());
  ex->SetModelsDirectory(tmp().string());
  ex->SetLogDirectory(tmp().string());
  ex->LoadUnifiedModel("wav2identity1.0.hdf5", "", nullptr);
  EXPECT_EQ(ex->GetInputFrequency(), 16000);
  SpeakerEmbeddingInfo info = ex->ExtractSpeakerEmbeddingInfo({0.5f, 0.25f, 0.125f, 1.0f});
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(info.speaker));
  // Four samples go in and three are expected back: the last one, 1.0, is not part of the
  // embedding.
  EXPECT_EQ(std::get<std::vector<float>>(info.speaker), (std::vector<float>{0.5f, 0.25f, 0.125f}));
  EXPECT_TRUE(info.isValid);
}

TEST_F(InferCoreSharedLibTest, EngineLogFileAndOwnLoggerRegistry) {
  // A real host process: its engine log is complete once the process has ended.
  const auto logDir = tmp() / "logs";
  std::filesystem::create_directories(logDir);
  // The host gets the models folder, the log folder, the file and the key as arguments. It runs as
  // its own process, so its log can be read after it has exited.
  const auto result = platform::RunProcess(
      {ENGINE_LOG_HOST_PATH, tmp().string(), logDir.string(), "OB-AT1.0.hdf5", "Masculine"},
      std::chrono::seconds(30));
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_EQ(result.status.exitCode, 0) << result.output;

  const std::string log = test::ReadFile(logDir / "vader_engine.log");
  EXPECT_THAT(log, HasSubstr("[inference] [info] loading model from " + (tmp() / "OB-AT1.0.hdf5").string()));
  EXPECT_THAT(log, HasSubstr("[inference] [info] loading model key: Masculine"));
  EXPECT_THAT(log, HasSubstr("model has successfully loaded"));
  // This check would also hold if the host had logged nothing, so the last check proves that the
  // host line was really written.
  EXPECT_THAT(log, Not(HasSubstr("host line")));
  // The host's own default logger got its lines; the engine's stayed out of it.
  EXPECT_THAT(result.output, HasSubstr("host line that belongs to the host's log"));
}

TEST_F(InferCoreSharedLibTest, ExportedNamesOnly) {
  // RTLD_NOLOAD loads nothing: it returns a handle only if the library is already in the process,
  // so the names below are looked up in the copy this test is linked to.
  void* lib = dlopen(INFER_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << "the test links the shared library";
  // These are mangled names, which include the parameter types. Changing a parameter of an
  // exported function therefore changes its symbol and fails this list, just as it would break a
  // host built earlier.
  for (const char* name : {
           "_ZN5vader30InferCoreVoiceConverter_CreateEOSt6vectorIhSaIhEE",
           "_ZN5vader41InferCoreSpeakerEmbeddingExtractor_CreateEv",
           "_ZN5vader14AllocationPoolC1Ev", "_ZN5vader14AllocationPoolD1Ev", "_ZN5vader14AllocationPool7setSizeEmm",
           "_ZN5vader14AllocationPool13minBufferSizeEm", "_ZN5vader14AllocationPool19minAllocatedBuffersEm",
           "_ZNK5vader14AllocationPool13getBufferSizeEv", "_ZN5vader14AllocationPool9addBufferEv",
           "_ZN5vader14AllocationPool12obtainBufferEv", "_ZN5vader14AllocationPool12returnBufferEPv",
           "_ZN5vader2Op6createESt17basic_string_viewIcSt11char_traitsIcEERNS_16InferenceContextE",
           "_ZN5vader12op_interface25LegacyDynamicSequentialOp6createERNS_16InferenceContextE",
           "_ZN5vader10OpRegistry11getInstanceEv", "_ZN5vader13getOpRegistryEv",
           "_ZN5vader2h525retrieve_string_attributeB5cxx11ElPKc",
           "_ZN5vader2h525retrieve_string_attributeElPKcRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
           "_ZN5vader2h531retrieve_string_tableX2_datasetB5cxx11ElPKc"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // A lookup through a handle also searches the libraries it depends on, so these names must not
  // be exported by those either.
  for (const char* hidden : {"_ZN5vader15getEngineLoggerEv", "_ZN5vader16loadBinaryStringB5cxx11ElPKc",
                             "_ZN5vader14checkAssertionEbPKcS1_", "_ZN6spdlog7details8registry8instanceEv",
                             "_ZN5vader14engineLogMutexE",
                             // template instances from headers stay inside the library
                             "_ZN3fmt2v97vformatB5cxx11ENS0_17basic_string_viewIcEENS0_17basic_format_argsINS0_"
                             "20basic_format_contextINS0_8appenderEcEEEE",
                             "_ZNSt23mersenne_twister_engineImLm32ELm624ELm397ELm31ELm2567483615ELm11ELm4294967295E"
                             "Lm7ELm2636928640ELm15ELm4022730752ELm18ELm1812433253EE11_M_gen_randEv"}) {
    EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
  }
  // Gives back the reference taken by dlopen; the library stays loaded because the test itself
  // links it.
  dlclose(lib);
}

TEST_F(InferCoreSharedLibTest, ExportedFrameworkEntryPoints) {
  InferenceContext ctx;
  // Compares addresses, not contents: both accessors must lead to one registry, or an operator
  // registered through one would be missing from the other.
  EXPECT_EQ(&OpRegistry::getInstance(), &getOpRegistry());
  EXPECT_TRUE(getOpRegistry().contains("CopyOp"));
  auto root = op_interface::LegacyDynamicSequentialOp::create(ctx);
  ASSERT_NE(root, nullptr);
  root->addOp(Op::create("CopyOp", ctx));
  EXPECT_EQ(root->forward(ctx, PoolMatXf(1, 2, {1, 2})).data, (std::vector<float>{1, 2}));
  // Names are matched with their case. Created directly, an unknown name gives std::out_of_range;
  // loaded from a container, it gives std::runtime_error, as the structural tests expect.
  EXPECT_THROW(Op::create("copyop", ctx), std::out_of_range);

  test::H5Writer w(tmp() / "attr.h5");
  w.attrVlen(w.root(), "op", "CopyOp");
  EXPECT_EQ(h5::retrieve_string_attribute(w.root(), "op"), "CopyOp");
  // The third argument is the value returned when the attribute is absent.
  EXPECT_EQ(h5::retrieve_string_attribute(w.root(), "none", "x"), "x");
  // A missing table dataset gives an empty result instead of an exception.
  EXPECT_TRUE(h5::retrieve_string_tableX2_dataset(w.root(), "none").empty());
}


TEST_F(InferCoreSharedLibTest, DynamicSymbolTableHoldsOnlyTheEngineNames) {
  // With -D, nm lists the dynamic symbol table, which is what a host can link against;
  // --defined-only leaves out the symbols the library imports.
  const auto result = platform::RunProcess({"/usr/bin/nm", "-D", "--defined-only", INFER_CORE_LIBRARY_PATH},
                                           std::chrono::seconds(30));
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_EQ(result.status.exitCode, 0) << result.output;
  std::istringstream lines(result.output);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // The symbol is the text after the last space. That works because mangled names contain no
    // spaces.
    const std::string symbol = line.substr(line.rfind(' ') + 1);
    // Searching backwards from position 0 makes rfind a prefix test. The second prefix is that of
    // const member functions. Vtables and type information start with other prefixes (_ZTV, _ZTI),
    // so exporting those fails too.
    EXPECT_TRUE(symbol.rfind("_ZN5vader", 0) == 0 || symbol.rfind("_ZNK5vader", 0) == 0) << symbol;
    ++count;
  }
  // With no output the loop would check nothing and the test would pass.
  EXPECT_GT(count, 0u) << result.output;
}


// The platform layers the engine links keep no process-wide state (their stateful part is
// linked by the SDK only), so nothing of theirs is duplicated between the two libraries: the
// engine library holds no writable data (variables, guards, thread-locals) of theirs.
TEST_F(InferCoreSharedLibTest, NoProcessWideStateOfThePlatformLayers) {
  // Without -D, nm reads the full symbol table, so local symbols count as well. A stripped library
  // would list none and fail the final count.
  const auto result = platform::RunProcess({"/usr/bin/nm", "-C", "--defined-only", INFER_CORE_LIBRARY_PATH},
                                           std::chrono::seconds(30));
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_EQ(result.status.exitCode, 0) << result.output;
  std::istringstream lines(result.output);
  size_t platformSymbols = 0;
  for (std::string line; std::getline(lines, line);) {
    // "<address> <type> <name>"; b/B, d/D, v/V, u and the like are data.
    std::istringstream fields(line);
    std::string address, type, name;
    // Demangled names contain spaces, so the rest of the line is read as the name. Lines with
    // fewer fields are skipped.
    if (!(fields >> address >> type) || !std::getline(fields, name)) continue;
    if (name.find("vader::platform::") == std::string::npos) continue;
    ++platformSymbols;
    // The allowed letters are code (t, T), read-only data (r, R) and weak symbols (W, w), which
    // inline functions and templates produce.
    EXPECT_TRUE(type == "t" || type == "T" || type == "r" || type == "R" || type == "W" || type == "w")
        << "writable platform data in the engine library: " << line;
  }
  EXPECT_GT(platformSymbols, 0u) << "the engine finds its folders through the platform layer";
}

}  // namespace
}  // namespace vader

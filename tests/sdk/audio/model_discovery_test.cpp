// Model discovery over folders of empty files named like models (discovery never opens
// them), the overrides of model_config.json and version comparison.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>

#include "sdk/audio/model_discovery.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

namespace fs = std::filesystem;

// Checks how model files are recognised by name, sorted, chosen and overridden, and how version
// texts compare. The name table feeds ProcessModelFile directly on a folder path that the test
// never creates, while the folder tests fill temporary directories, call FetchModels and then read
// the lists or ask GetBestModel. The constructor reads the overrides, so model_config.json must be
// written before the object is made; FetchModels later applies them to the models it finds. Log
// lines are part of the expected results, so a LogCapture has to exist before the call that logs.
struct NameCase {
  const char* name;
  bool model;
  int32_t type = 0;
  const char* version = "";
  int32_t accent = 0;
  // 3 is US, which names without a region get too; accent 0 is BASE and provider 0 is ONNX.
  int32_t region = 3;
  int32_t provider = 0;
  bool inbound = false;
  bool q = false;
  const char* masculine = "";
  const char* feminine = "";
};

TEST(ModelDiscoveryTest, FileNamesDescribeModels) {
  // AT4.2Q.LATAM.UK.ONNX.hdf5 reads as version 4.2, the Q mark set, accent 2, region 4, provider
  // 0. NC names may leave out the dot before the provider (OB-NC1.3ONNX), and IB- or OB- decides
  // the inbound flag. The refused rows show a missing accent and region, a lower-case prefix, a
  // version without a minor part, an upper-case extension, accent and region swapped, an unknown
  // provider, text before the prefix, and no IB- or OB-.
  const NameCase cases[] = {
      {"AT4.2.BASE.US.OV.hdf5", true, 1, "4.2", 0, 3, 1, false, false, "Masculine", "Feminine"},
      {"AT4.2Q.LATAM.UK.ONNX.hdf5", true, 1, "4.2", 2, 4, 0, false, true, "Masculine", "Feminine"},
      {"AT3.1.AFRME.US.ONNX.hdf5", true, 1, "3.1", 1, 3, 0, false, false, "Masculine", "Feminine"},
      {"IB-NC1.0.ONNX.hdf5", true, 0, "1.0", 0, 3, 0, true, false, "snc_model", "snc_model"},
      {"OB-NC1.3ONNX.hdf5", true, 0, "1.3", 0, 3, 0, false, false, "snc_model", "snc_model"},
      {"IB-NC1.3.OV.hdf5", true, 0, "1.3", 0, 3, 1, true, false, "snc_model", "snc_model"},
      {"OB-NC2.0.BASE.US.OV.hdf5", true, 0, "2.0", 0, 3, 1, false, false, "snc_model", "snc_model"},
      {"AT4.2OV.hdf5", false},
      {"at4.2.BASE.US.OV.hdf5", false},
      {"AT4.BASE.US.OV.hdf5", false},
      {"AT4.2.BASE.US.OV.HDF5", false},
      {"AT4.2.US.BASE.OV.hdf5", false},
      {"AT4.2.BASE.US.TF.hdf5", false},
      {"xAT4.2.BASE.US.OV.hdf5", false},
      {"NC1.0.ONNX.hdf5", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per name keeps earlier rows out of the lists, which must hold exactly one
    // model or none.
    ModelDiscovery d("models", "");
    test::LogCapture log;
    EXPECT_EQ(d.ProcessModelFile(c.name), c.model);
    const auto& list = c.type == 1 ? d.AtModels() : d.NcModels();
    if (!c.model) {
      EXPECT_TRUE(d.AtModels().empty() && d.NcModels().empty());
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    const ModelParams& p = list.front();
    EXPECT_EQ(p.productType, c.type);
    EXPECT_EQ(p.version.text, c.version);
    EXPECT_EQ(p.accent, c.accent);
    EXPECT_EQ(p.region, c.region);
    EXPECT_EQ(p.provider, c.provider);
    EXPECT_EQ(p.inbound, c.inbound);
    EXPECT_EQ(p.hasQMark, c.q);
    EXPECT_EQ(p.masculineKey, c.masculine);
    EXPECT_EQ(p.feminineKey, c.feminine);
    EXPECT_EQ(p.fileName, c.name);
  }
  ModelDiscovery d("models", "");
  test::LogCapture log;
  d.ProcessModelFile("AT4.2OV.hdf5");
  EXPECT_TRUE(log.Contains("warning ModelDiscovery::ProcessModelFile: AT model missing accents: AT4.2OV.hdf5"));
}

// Models and config live in separate folders, so model_config.json is never among the scanned
// files. GoogleTest builds a new fixture for each test, so no test sees another's files.
class DiscoveryFolderTest : public ::testing::Test {
 protected:
  test::TempDir models_{"vader-models"};
  test::TempDir config_{"vader-config"};
  void Files(const std::vector<std::string>& names) {
    for (const auto& n : names) test::TouchFile(models_ / n);
  }
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // ModelDiscovery reads it. Opening truncates, so a second call replaces the earlier config.
  void Config(const std::string& json) { std::ofstream(config_ / "model_config.json") << json; }
  static std::vector<std::string> Names(const std::vector<ModelParams>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.fileName);
    return out;
  }
};

TEST_F(DiscoveryFolderTest, ScanSortsBestFirstAndSkipsWhatIsNoModelFile) {
  Files({"AT4.2.BASE.US.ONNX.hdf5", "AT4.10.LATAM.UK.ONNX.hdf5", "AT4.2.BASE.US.OV.hdf5", "AT3.9.BASE.US.OV.hdf5",
         "OB-NC1.2ONNX.hdf5", "OB-NC1.10ONNX.hdf5", "IB-NC1.10.OV.hdf5", "AT4.2OV.hdf5", "readme.txt",
         "AT4.2.BASE.US.OV.HDF5"});
  fs::create_directory(models_ / "AT9.0.BASE.US.OV.hdf5");                            // a folder
  fs::create_symlink(models_ / "AT3.9.BASE.US.OV.hdf5", models_ / "AT5.0.BASE.UK.ONNX.hdf5");  // followed
  fs::create_symlink(models_ / "gone", models_ / "AT6.0.BASE.UK.ONNX.hdf5");                   // dangling
  ModelDiscovery d(models_.path().string(), "");
  test::LogCapture log;
  ASSERT_TRUE(d.FetchModels());
  // Versions sort by number, so 4.10 comes before 4.2. Directory order is unspecified, so the two
  // 4.2 files need the provider to settle them: OV before ONNX.
  EXPECT_EQ(Names(d.AtModels()),
            (std::vector<std::string>{"AT5.0.BASE.UK.ONNX.hdf5", "AT4.10.LATAM.UK.ONNX.hdf5", "AT4.2.BASE.US.OV.hdf5",
                                      "AT4.2.BASE.US.ONNX.hdf5", "AT3.9.BASE.US.OV.hdf5"}));
  EXPECT_EQ(Names(d.NcModels()), (std::vector<std::string>{"IB-NC1.10.OV.hdf5", "OB-NC1.10ONNX.hdf5", "OB-NC1.2ONNX.hdf5"}));
  EXPECT_TRUE(log.Contains("debug ModelDiscovery: Skipped non-matching file: AT4.2OV.hdf5"));
  // An upper-case extension is passed over without a log line, while AT4.2OV.hdf5 has the right
  // extension and is skipped only by the name check.
  EXPECT_FALSE(log.ContainsText("AT4.2.BASE.US.OV.HDF5"));
  // Nine are processed: eight .hdf5 files made by Files plus the link that resolves. The folder,
  // the dangling link, readme.txt and the .HDF5 file are not counted. AT4.2OV.hdf5 fails, which
  // leaves 5 AT and 3 NC.
  EXPECT_TRUE(log.Contains("debug ModelDiscovery::ScanModelsDirectory: Processed 9 files, found 8 valid models"))
      << log.Text();
  EXPECT_TRUE(log.Contains("info ModelDiscovery: AT Models (sorted by version):"));
  EXPECT_TRUE(log.Contains("info   - AT4.10.LATAM.UK.ONNX.hdf5 (v4.10)"));
  EXPECT_TRUE(log.Contains("info ModelDiscovery::FetchModels: Successfully found 5 AT models and 3 NC models"));
}

TEST_F(DiscoveryFolderTest, BestModelFallsBackToTheNewestWhenNothingMatches) {
  Files({"AT4.2.BASE.US.ONNX.hdf5", "AT4.10.LATAM.UK.ONNX.hdf5", "AT4.1.AFRME.US.OV.hdf5", "OB-NC1.2ONNX.hdf5",
         "OB-NC1.3.OV.hdf5"});
  ModelDiscovery d(models_.path().string(), "");
  ASSERT_TRUE(d.FetchModels());
  struct Case {
    ProductType type;
    bool inbound;
    int32_t accent, region;
    const char* expected;  // "" for none
    const char* logLine;
  };
  // An exact accent and region match beats a newer version: BASE.US gives 4.2 though 4.10 exists.
  // With no match, as for LATAM.US, the newest AT model is returned. The AT row with inbound true
  // still finds its model by accent and region. For NC the flag selects the direction, and since
  // there is no IB- file, inbound true falls back to OB-NC1.3.
  const Case cases[] = {
      {ProductType::AT, false, 0, 3, "AT4.2.BASE.US.ONNX.hdf5",
       "debug ModelDiscovery::GetBestModel: Found AT model: AT4.2.BASE.US.ONNX.hdf5 (BASE.US, v4.2, ONNX)"},
      {ProductType::AT, false, 1, 3, "AT4.1.AFRME.US.OV.hdf5", nullptr},
      {ProductType::AT, true, 2, 4, "AT4.10.LATAM.UK.ONNX.hdf5", nullptr},
      {ProductType::AT, false, 2, 3, "AT4.10.LATAM.UK.ONNX.hdf5",
       "info ModelDiscovery::GetBestModel: Accent combination LATAM.US not found, returning latest AT model: "
       "AT4.10.LATAM.UK.ONNX.hdf5 (v4.10, ONNX)"},
      {ProductType::NC, false, 0, 3, "OB-NC1.3.OV.hdf5",
       "debug ModelDiscovery::GetBestModel: Returning NC model: OB-NC1.3.OV.hdf5 (v1.3, OV, inbound:false)"},
      {ProductType::NC, true, 0, 3, "OB-NC1.3.OV.hdf5",
       "debug ModelDiscovery::GetBestModel: Using fallback NC model: OB-NC1.3.OV.hdf5 (inbound:false)"},
      {ProductType::Unknown, false, 0, 3, "", "warning ModelDiscovery::GetBestModel: No models available for type: Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    test::LogCapture log;
    const auto best = d.GetBestModel(c.type, c.inbound, c.accent, c.region);
    EXPECT_EQ(best ? best->fileName : "", c.expected);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
    }
  }
  // FetchModels is not called here: constructing the object does not scan, so there is nothing to
  // choose from even though the folder holds models.
  ModelDiscovery empty(models_.path().string(), "");
  test::LogCapture log;
  EXPECT_FALSE(empty.GetBestModel(ProductType::AT, false, 0, 3));
  EXPECT_TRUE(log.Contains("warning ModelDiscovery::GetBestModel: No models available for type: AT"));
}

// FetchModels returns false in both halves but treats the lists differently: a folder that fails
// the validity check leaves them alone, while a valid folder without models empties them.
TEST_F(DiscoveryFolderTest, AnInvalidFolderKeepsTheListsItHad) {
  Files({"AT4.2.BASE.US.ONNX.hdf5"});
  ModelDiscovery d(models_.path().string(), "");
  ASSERT_TRUE(d.FetchModels());
  fs::remove_all(models_.path());
  test::LogCapture log;
  EXPECT_FALSE(d.FetchModels());
  EXPECT_EQ(d.AtModels().size(), 1u);
  EXPECT_TRUE(log.Contains("error ModelDiscovery::IsDirectoryValid: Directory '" + models_.path().string() +
                           "' does not exist"));
  EXPECT_TRUE(log.Contains("error ModelDiscovery::FetchModels: Models directory '" + models_.path().string() +
                           "' is not valid or accessible"));

  // A folder without models: false, lists emptied.
  fs::create_directories(models_.path());
  test::TouchFile(models_ / "notes.hdf5");
  EXPECT_FALSE(d.FetchModels());
  EXPECT_TRUE(d.AtModels().empty());
  EXPECT_TRUE(log.ContainsText("warning ModelDiscovery::FetchModels: No valid models found in directory: "));

  const std::string file = (models_ / "notes.hdf5").string();
  // Each path must give false and a log line rather than an exception. The second goes through a
  // regular file as if it were a folder, and the third is longer than common file systems accept
  // for a name; both are reported as not existing.
  const std::pair<std::string, std::string> invalid[] = {
      {file, "error ModelDiscovery::IsDirectoryValid: Path '" + file + "' is not a directory"},
      {file + "/below", "error ModelDiscovery::IsDirectoryValid: Directory '" + file + "/below' does not exist"},
      {std::string(5000, 'a'), "error ModelDiscovery::IsDirectoryValid: Directory '" + std::string(5000, 'a') +
                                   "' does not exist"},
  };
  for (const auto& [path, line] : invalid) {
    EXPECT_FALSE(ModelDiscovery::IsDirectoryValid(path));
    EXPECT_TRUE(log.Contains(line)) << path.substr(0, 80);
  }
  EXPECT_FALSE(ModelDiscovery::IsDirectoryValid(""));
}

TEST_F(DiscoveryFolderTest, ConfigOverridesAreReadEntryByEntry) {
  struct Case {
    const char* name;
    const char* json;
    // type -> {provider, threads, speakerId, masculine, feminine}
    std::map<int32_t, ModelConfigOverride> expected;
    const char* logLine;
  };
  // Rows that leave fields out show the defaults: provider 1 (OV), one thread, speaker -1 and
  // empty keys.
  auto ov = [](int32_t type, int32_t provider, int32_t threads, int32_t speaker, std::string m = "", std::string f = "") {
    ModelConfigOverride o;
    o.modelType = type;
    o.provider = provider;
    o.numThreads = threads;
    o.speakerId = speaker;
    o.masculineKey = std::move(m);
    o.feminineKey = std::move(f);
    return o;
  };
  // A later entry replaces the earlier one of its type as a whole: in the second row ONNX and
  // masculine A are lost, and provider returns to 1. Numbers are truncated, so 2.9 threads become
  // 2. A null provider ends the reading but keeps what is already stored, so the AT entry counts
  // and the Unknown one is not reached. A wrong JSON type for num_threads or model_type leaves no
  // override in these rows, whereas an unknown type text such as XY is stored under 2.
  const Case cases[] = {
      {"documented example",
       R"({"model_configs": [{"model_type": "AT", "masculine": "Masculine_v2", "feminine": null, "provider": "ONNX",
           "num_threads": 2, "speaker_id": 3}, {"model_type": "NC", "provider": "OV", "num_threads": 1}]})",
       {{1, ov(1, 0, 2, 3, "Masculine_v2")}, {0, ov(0, 1, 1, -1)}},
       "info LoadModelConfigs: Successfully loaded 2 model configuration overrides"},
      {"last of a type wins",
       R"({"model_configs": [{"model_type": "AT", "masculine": "A", "provider": "ONNX"},
                             {"model_type": "AT", "feminine": "B", "num_threads": 4}]})",
       {{1, ov(1, 1, 4, -1, "", "B")}},
       "debug LoadModelConfigs: Loaded config overrides for model type: AT"},
      {"provider text other than ONNX", R"({"model_configs": [{"model_type": "NC", "provider": "openvino"}]})",
       {{0, ov(0, 1, 1, -1)}}, nullptr},
      {"no model type is NC", R"({"model_configs": [{"provider": "ONNX", "num_threads": 2.9}]})",
       {{0, ov(0, 0, 2, -1)}}, nullptr},
      {"other model type", R"({"model_configs": [{"model_type": "XY"}]})", {{2, ov(2, 1, 1, -1)}},
       "debug LoadModelConfigs: Loaded config overrides for model type: Unknown"},
      {"null provider stops the reading",
       R"({"model_configs": [{"model_type": "AT", "provider": "ONNX"}, {"model_type": "NC", "provider": null},
                             {"model_type": "Unknown"}]})",
       {{1, ov(1, 0, 1, -1)}}, "info LoadModelConfigs: Successfully loaded 1 model configuration overrides"},
      {"number as text is an error", R"({"model_configs": [{"model_type": "NC", "num_threads": "2"}]})", {},
       "error LoadModelConfigs: Error parsing model config JSON: 'num_threads' must be a number, but is string"},
      {"model type of another type", R"({"model_configs": [{"model_type": 1}]})", {}, nullptr},
      {"not an object", R"([{"model_type": "AT"}])", {},
       "warning LoadModelConfigs: Invalid JSON structure - missing or invalid 'model_configs' array"},
      {"configs not an array", R"({"model_configs": {"model_type": "AT"}})", {},
       "warning LoadModelConfigs: Invalid JSON structure - missing or invalid 'model_configs' array"},
      {"text after the value is not read", R"({"model_configs": [{"model_type": "AT"}]} trailing {)",
       {{1, ov(1, 1, 1, -1)}}, nullptr},
      {"broken JSON", R"({"model_configs": [{"model_type": "AT",)", {}, "info LoadModelConfigs: Successfully loaded 0 model configuration overrides"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.json);
    test::LogCapture log;
    // The folder is given without a trailing separator: the file is still found.
    ModelDiscovery d(models_.path().string(), config_.path().string());
    // All three types are asked, so an override stored under a wrong type fails the row too.
    for (int32_t type : {0, 1, 2}) {
      const ModelConfigOverride* got = d.GetModelConfigOverride(static_cast<ProductType>(type));
      const auto it = c.expected.find(type);
      ASSERT_EQ(got != nullptr, it != c.expected.end()) << "type " << type;
      if (got == nullptr) continue;
      EXPECT_EQ(got->modelType, it->second.modelType);
      EXPECT_EQ(got->provider, it->second.provider);
      EXPECT_EQ(got->numThreads, it->second.numThreads);
      EXPECT_EQ(got->speakerId, it->second.speakerId);
      EXPECT_EQ(got->masculineKey, it->second.masculineKey);
      EXPECT_EQ(got->feminineKey, it->second.feminineKey);
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
    }
    // The summary line comes after parse errors and bad structures as well; a config file that
    // cannot be opened gives none.
    EXPECT_TRUE(log.ContainsText("LoadModelConfigs: Successfully loaded "));
  }
}

TEST_F(DiscoveryFolderTest, OverridesReplaceKeysAndProviderOfTheirTypeOnly) {
  Config(R"({"model_configs": [{"model_type": "AT", "masculine": "M2", "provider": "ONNX"},
                               {"model_type": "NC", "feminine": "quiet"}]})");
  Files({"AT4.2.BASE.US.OV.hdf5", "OB-NC1.0.ONNX.hdf5"});
  ModelDiscovery d(models_.path().string(), config_.path().string() + "/");
  test::LogCapture log;
  ASSERT_TRUE(d.FetchModels());
  const ModelParams& at = d.AtModels().front();
  EXPECT_EQ(at.provider, 0);
  EXPECT_EQ(at.masculineKey, "M2");
  EXPECT_EQ(at.feminineKey, "Feminine");
  const ModelParams& nc = d.NcModels().front();
  // The NC entry names no provider, yet its default of 1 (OV) still replaces the ONNX in the file
  // name. An entry that sets only a key therefore changes the provider too.
  EXPECT_EQ(nc.provider, 1);
  EXPECT_EQ(nc.masculineKey, "snc_model");
  EXPECT_EQ(nc.feminineKey, "quiet");
  EXPECT_TRUE(log.Contains("debug ModelParams: Using override provider: ONNX for model: AT4.2.BASE.US.OV.hdf5"));
  EXPECT_TRUE(log.Contains("debug ModelParams: Using override masculine key: M2"));

  // Without a models folder nothing is read, not even the overrides.
  test::LogCapture log2;
  ModelDiscovery none("", config_.path().string());
  EXPECT_EQ(none.GetModelConfigOverride(ProductType::AT), nullptr);
  EXPECT_TRUE(log2.Contains("error ModelDiscovery: Empty models directory provided"));
  // A missing file is only a debug line.
  ModelDiscovery missing(models_.path().string(), (config_ / "nowhere").string());
  EXPECT_TRUE(log2.ContainsText("debug LoadModelConfigs: Could not open model config file: "));
  EXPECT_FALSE(log2.ContainsText("Successfully loaded"));
}

TEST(ModelVersionTest, PartsAndOrder) {
  struct Case {
    const char* text;
    std::array<int32_t, 4> parts;
  };
  // At most four parts are read, and the first that is not a number ends the reading: 4.x.2 gives
  // 4 and zeros, not 4, 0, 2. 99999999999 does not fit int32_t, so it gives 0 and the .1 after it
  // is dropped. A leading space, a sign and trailing letters are tolerated within a part, so "
  // 7.+3x" gives 7 and 3.
  const Case cases[] = {{"4.x.2", {4, 0, 0, 0}}, {"", {0, 0, 0, 0}}, {"1.2.3.4.5", {1, 2, 3, 4}},
                        {"4.10", {4, 10, 0, 0}}, {" 7.+3x", {7, 3, 0, 0}}, {"99999999999.1", {0, 0, 0, 0}},
                        {"2.", {2, 0, 0, 0}},    {"-1.5", {-1, 5, 0, 0}}};
  for (const Case& c : cases) {
    const ModelVersion v(c.text);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ((std::array<int32_t, 4>{v.parts[0], v.parts[1], v.parts[2], v.parts[3]}), c.parts) << c.text;
  }
  // Missing parts count as 0, and the texts, which differ, play no role in equality.
  EXPECT_EQ(ModelVersion("4"), ModelVersion("4.0.0"));
  EXPECT_GT(ModelVersion("4.10"), ModelVersion("4.9"));
  EXPECT_LT(ModelVersion("3.99.1"), ModelVersion("4"));
  EXPECT_EQ(ModelAccentName(ParseModelAccent("LATAM")), "LATAM");
  // "us" is no accent name, so it becomes 0 (BASE); an unknown number also maps to BASE.
  EXPECT_EQ(ParseModelAccent("us"), 0);
  EXPECT_EQ(ModelAccentName(9), "BASE");
}

}  // namespace
}  // namespace vader

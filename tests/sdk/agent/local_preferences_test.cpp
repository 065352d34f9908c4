/*
 * Drives `AgentDetails` against a real `preferences.json` in a temporary folder and checks both
 * sides of it: the values held in memory and the bytes on disk. Tests plant a file or let the code
 * create one, then call load, set or clear and read the text back. Several instances may share the
 * folder, so what passes from one to the next goes through the file alone. Expected texts are
 * compared byte for byte, which makes key order, indentation and omitted fields part of the
 * contract.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "platform/credential_memory.h"
#include "sdk/agent/agent_details.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {
namespace fs = std::filesystem;

// Keys stand in alphabetical order with four-space indentation and no final newline. Optional
// fields such as `gender` have no value by default and are left out, whereas the two device ids
// are plain strings and appear even when empty.
constexpr char kDefaultFile[] =
    "{\n"
    "    \"heartbeatIntervalMinutes\": 30,\n"
    "    \"preferredMicId\": \"\",\n"
    "    \"preferredSpkId\": \"\",\n"
    "    \"retryRateLimitMs\": 100,\n"
    "    \"retryWorkerSleepDurationMinutes\": 30\n"
    "}";

class LocalPreferencesTest : public ::testing::Test {
 protected:
  // Each call builds a new instance with its own in-memory vault on the same folder, so a second
  // one knows only what the first one wrote to disk.
  AgentDetails Make() {
    return AgentDetails("tester", dir_.path().string(), EnvironmentType::Prod,
                        std::make_shared<platform::MemoryCredentialVault>());
  }
  fs::path File() const { return dir_.path() / "preferences.json"; }
  // A missing file reads as an empty string, since the stream then yields no characters.
  std::string ReadFile() const {
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The stream is a temporary that closes at the end of the statement, so the text is complete
  // before the next load opens the file.
  void WriteFile(const std::string& text) const {
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << text;
  }

  test::TempDir dir_{"vader-prefs"};
};

TEST_F(LocalPreferencesTest, MissingFileIsCreatedByteExactAndOwnerOnly) {
  auto details = Make();
  EXPECT_EQ(details.preferencesPath, File().string());
  EXPECT_FALSE(fs::exists(File()));  // construction touches nothing
  details.LoadLocalPreferences();
  EXPECT_EQ(ReadFile(), kDefaultFile);
  EXPECT_EQ(test::FileMode(File()), 0600);
  EXPECT_EQ(details.preferences, LocalPreferences{});
}

// Numbers are capped from above only: 1000 becomes 360, while 0 and negatives pass. Fractions are
// cut towards zero, so -5.9 loads as -5. Unreadable input gives the defaults as a whole, never a
// mix of defaults and values read before the error.
TEST_F(LocalPreferencesTest, LoadTable) {
  struct Row {
    const char* file;
    std::function<void(const LocalPreferences&)> check;
  } rows[] = {
      {R"({"heartbeatIntervalMinutes": 1000})", [](auto& p) { EXPECT_EQ(p.heartbeatIntervalMinutes, 360); }},
      {R"({"heartbeatIntervalMinutes": 0})", [](auto& p) { EXPECT_EQ(p.heartbeatIntervalMinutes, 0); }},
      {R"({"heartbeatIntervalMinutes": -5.9})", [](auto& p) { EXPECT_EQ(p.heartbeatIntervalMinutes, -5); }},
      {R"({"retryRateLimitMs": -1})", [](auto& p) { EXPECT_EQ(p.retryRateLimitMs, -1); }},
      {R"({"gender": null, "preferredMicId": null})",
       [](auto& p) {
         // Null means "no value" for an optional field and the default for a plain string, and it
         // does not fail the read as a wrong type does.
         EXPECT_FALSE(p.gender.has_value());
         EXPECT_EQ(p.preferredMicId, "");
       }},
      {R"({"preferredMicId": "mic", "isSynthesisEnabled": "true"})",
       [](auto& p) { EXPECT_EQ(p, LocalPreferences{}); }},  // a wrong type fails the whole read
      {R"({"preferredMicId": "mic"} trailing bytes are not examined)",
       [](auto& p) { EXPECT_EQ(p.preferredMicId, "mic"); }},
      {"{}", [](auto& p) { EXPECT_EQ(p, LocalPreferences{}); }},
      {"", [](auto& p) { EXPECT_EQ(p, LocalPreferences{}); }},
      {"not json", [](auto& p) { EXPECT_EQ(p, LocalPreferences{}); }},
      {R"({/* comment */ "preferredMicId": "mic"})", [](auto& p) { EXPECT_EQ(p, LocalPreferences{}); }},
      {R"json({"modelType": "", "gender": 1, "isIncomingSynthesisEnabled": false, "speakerEmbedding": "AAAAAA==",
           "speakerEmbeddingModelVersion": "2", "preferredSpkId": "Lautsprecher (Grüße)", "unknown": [1]})json",
       [](auto& p) {
         // An empty string is a present value here, distinct from an absent one. The unknown key
         // in the same row is ignored.
         EXPECT_EQ(p.modelType, std::optional<std::string>(""));
         EXPECT_EQ(p.gender, std::optional<int32_t>(1));
         EXPECT_EQ(p.isIncomingSynthesisEnabled, std::optional<bool>(false));
         EXPECT_EQ(p.speakerEmbedding, std::optional<std::string>("AAAAAA=="));
         EXPECT_EQ(p.preferredSpkId, "Lautsprecher (Grüße)");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    WriteFile(row.file);
    // A fresh instance per row keeps values of the previous row from passing for loaded ones.
    auto details = Make();
    details.LoadLocalPreferences();
    row.check(details.preferences);
    EXPECT_EQ(ReadFile(), row.file);  // loading never rewrites a present file
  }
}

TEST_F(LocalPreferencesTest, NullOptionalIsOmittedOnTheNextWrite) {
  WriteFile(R"({"gender": null, "preferredMicId": "mic"})");
  auto details = Make();
  details.LoadLocalPreferences();
  // Setting one preference writes the whole set, so fields missing from the planted file appear
  // with their defaults and the null `gender` disappears.
  details.SetPreference("preferredSpkId", "spk");
  EXPECT_EQ(ReadFile(),
            "{\n    \"heartbeatIntervalMinutes\": 30,\n    \"preferredMicId\": \"mic\",\n"
            "    \"preferredSpkId\": \"spk\",\n    \"retryRateLimitMs\": 100,\n"
            "    \"retryWorkerSleepDurationMinutes\": 30\n}");
}

TEST_F(LocalPreferencesTest, SettersAndClearers) {
  auto details = Make();
  details.LoadLocalPreferences();
  details.SetSynthesisEnabled(true, true);
  details.SetSynthesisEnabled(false, false);
  details.SetGender(0);
  details.SetSpeakerEnrollment({"AAAAAA==", "1.0"});
  details.SetModelType(true, ProductType::AT);
  details.SetPreference("preferredMicId", "Mikrofon (Grüße)");
  // The setters persist by themselves, with no explicit write call. Reading through a second
  // instance proves it, as that one sees only the file.
  auto reloaded = Make();
  reloaded.LoadLocalPreferences();
  EXPECT_EQ(reloaded.preferences, details.preferences);
  EXPECT_EQ(reloaded.preferences.modelType, std::optional<std::string>("AT"));
  EXPECT_NE(ReadFile().find("\"Mikrofon (Grüße)\""), std::string::npos);  // UTF-8, not escaped

  // Clearing differs by field: the model type stays in the file as an empty string, while a
  // cleared synthesis flag loses its key and leaves the other flag alone.
  details.ClearModelType();
  EXPECT_NE(ReadFile().find("\"modelType\": \"\""), std::string::npos);
  details.ClearSynthesisEnabled(true);
  EXPECT_EQ(ReadFile().find("\"isSynthesisEnabled\""), std::string::npos);
  EXPECT_NE(ReadFile().find("\"isIncomingSynthesisEnabled\": false"), std::string::npos);

  // Signing out drops the model type, gender, enrolment and remaining synthesis flag, but keeps
  // the chosen microphone.
  details.ClearSignOutPreferences();
  EXPECT_EQ(ReadFile(),
            "{\n    \"heartbeatIntervalMinutes\": 30,\n    \"preferredMicId\": \"Mikrofon (Grüße)\",\n"
            "    \"preferredSpkId\": \"\",\n    \"retryRateLimitMs\": 100,\n"
            "    \"retryWorkerSleepDurationMinutes\": 30\n}");
  // Sign-out has just emptied these fields, so they are set again to give the clearers something
  // to remove.
  details.SetGender(1);
  details.ClearGender();
  details.SetSpeakerEnrollment({"x", "y"});
  details.ClearSpeakerEnrollment();
  EXPECT_EQ(ReadFile().find("gender"), std::string::npos);
  EXPECT_EQ(ReadFile().find("speaker"), std::string::npos);
}

TEST_F(LocalPreferencesTest, WritesOnlyWhenSomethingChanges) {
  auto details = Make();
  // The marker is no known preference, so any write would replace it. Its survival shows that
  // neither the `false` model type call nor the key with the wrong capital touched the file.
  WriteFile("{\"marker\": true}");
  details.SetModelType(false, ProductType::AT);
  details.SetPreference("PreferredMicId", "case matters");
  EXPECT_EQ(ReadFile(), "{\"marker\": true}");
  EXPECT_EQ(details.preferences.preferredMicId, "");
}

TEST_F(LocalPreferencesTest, HeartbeatPreferenceParsesLikeStoi) {
  auto details = Make();
  // Leading blanks are skipped and parsing stops at the first character that is no digit, so "
  // 45min" gives 45.
  details.SetPreference("heartbeatIntervalMinutes", " 45min");
  EXPECT_EQ(details.preferences.heartbeatIntervalMinutes, 45);
  details.SetPreference("heartbeatIntervalMinutes", "1000");  // no cap when set
  EXPECT_EQ(details.preferences.heartbeatIntervalMinutes, 1000);
  const std::string before = ReadFile();
  // Both failures must come before anything is assigned or written: "abc" has no digits, and
  // 99999999999 exceeds a 32-bit int. Value and file are compared with their earlier state below.
  EXPECT_THROW(details.SetPreference("heartbeatIntervalMinutes", "abc"), std::invalid_argument);
  EXPECT_THROW(details.SetPreference("heartbeatIntervalMinutes", "99999999999"), std::out_of_range);
  EXPECT_EQ(details.preferences.heartbeatIntervalMinutes, 1000);
  EXPECT_EQ(ReadFile(), before);
}

TEST_F(LocalPreferencesTest, WriteFailureIsReportedAndLoadNeverThrows) {
  // The configuration "folder" is a file: nothing can be created below it.
  const fs::path blocker = dir_.path() / "blocker";
  std::ofstream(blocker) << "x";
  AgentDetails details("tester", blocker.string(), EnvironmentType::Prod,
                       std::make_shared<platform::MemoryCredentialVault>());
  EXPECT_NO_THROW(details.LoadLocalPreferences());
  EXPECT_EQ(details.preferences, LocalPreferences{});
  EXPECT_FALSE(details.WriteLocalPreference());
  // The setter does not throw when its write fails; only `WriteLocalPreference` returns the
  // result.
  details.SetGender(1);  // memory keeps the new value
  EXPECT_EQ(details.preferences.gender, std::optional<int32_t>(1));
}

TEST_F(LocalPreferencesTest, FailedReplaceIsReportedAndLeavesNoTemporaryFile) {
  auto details = Make();
  details.SetPreference("preferredMicId", "kept");
  // A folder in place of the file makes the final rename fail after the data was written:
  // the failure must be reported and the temporary file removed.
  fs::remove(File());
  fs::create_directory(File());
  // The entry inside keeps the folder from being empty, so it cannot simply be replaced by a file.
  std::ofstream(File() / "inside") << "x";
  EXPECT_FALSE(details.WriteLocalPreference());
  // The count is not recursive: the folder standing in for the file is the one expected entry, and
  // a leftover temporary file would make it two.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
  fs::remove_all(File());
  // With the obstacle gone the same instance succeeds, writing the value it still holds in memory.
  EXPECT_TRUE(details.WriteLocalPreference());
  EXPECT_NE(ReadFile().find("\"kept\""), std::string::npos);
}

}  // namespace
}  // namespace vader

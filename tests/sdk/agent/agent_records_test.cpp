/*
 * Pins down the JSON form of the agent records, the portal request bodies and the portal answers,
 * in both directions. Most reading tests go through ReadAs, which parses a text into a default
 * record, while writing tests compare key counts or the exact dumped text. Missing keys leave
 * defaults, numbers are truncated or clamped to their member's range, and values of an unsuitable
 * type throw json::type_error. The expected texts depend on nlohmann::json keeping object keys
 * sorted.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "sdk/agent/agent_records.h"
#include "sdk/agent/local_preferences.h"
#include "sdk/agent/portal_messages.h"

namespace vader {
namespace {
using nlohmann::json;

// Malformed text throws json::parse_error from parse, and a wrong value type throws
// json::type_error from get_to. In both cases the partly filled value is lost to the caller.
template <typename T>
T ReadAs(const std::string& text) {
  T value{};
  json::parse(text).get_to(value);
  return value;
}

TEST(AgentRecords, EmptyObjectGivesDefaultsAndWritesEveryKey) {
  AgentInfo info = ReadAs<AgentInfo>("{}");
  EXPECT_EQ(info, AgentInfo{});
  json out = info;
  // Members are written even when they hold defaults, so adding a key to one of these records
  // means raising its count here.
  EXPECT_EQ(out.size(), 11u);
  EXPECT_EQ(out["appConfig"].size(), 12u);
  EXPECT_EQ(out["agentPreferences"].size(), 10u);
  EXPECT_EQ(out["appConfig"]["npsConfig"].size(), 10u);
  EXPECT_EQ(out["appConfig"]["isVolumeChangeEnabled"], true);
  for (const char* flag : {"isSynthesisToggleAbilityEnabled", "requestedSynthState",
                           "requestedIncomingSynthState"}) {
    // Indexing a non-const json with a missing key inserts null, which does not equal false, so
    // this check fails for an absent key as well as for a null one.
    EXPECT_EQ(out["appConfig"][flag], false) << flag;  // set-false, not null
  }
  // Keys come out in byte order.
  EXPECT_EQ(out["appConfig"].dump().rfind(R"({"autoConfiguration":false,"autoUpdate":{)", 0), 0u)
      << out["appConfig"].dump();
  EXPECT_EQ(json(WidgetConfiguration{}).dump(), R"({"isWidgetCloseable":false,"isWidgetEnabled":false})");
  EXPECT_EQ(json(SpeakerEnrollmentInfo{}).dump(),
            R"({"speakerEmbedding":"","speakerEmbeddingModelVersion":""})");
}

// An optional flag has three forms in JSON: null makes it empty, a missing key keeps the default
// of set-false, and true or false sets it.
TEST(AgentRecords, OptionalFlagsNullMissingAndRoundTrip) {
  AppConfig nulled = ReadAs<AppConfig>(R"({"requestedSynthState": null})");
  EXPECT_FALSE(nulled.requestedSynthState.has_value());
  EXPECT_EQ(nulled.isSynthesisToggleAbilityEnabled, std::optional<bool>(false));
  EXPECT_TRUE(json(nulled)["requestedSynthState"].is_null());

  AppConfig missing = ReadAs<AppConfig>(R"({"isSynthesisToggleAbilityEnabled": true})");
  EXPECT_EQ(missing.requestedSynthState, std::optional<bool>(false));
  EXPECT_EQ(missing.isSynthesisToggleAbilityEnabled, std::optional<bool>(true));

  AgentInfo full;
  // An empty flag has to be written as null. If its key were left out, reading back would give
  // set-false and the comparison below would fail.
  full.appConfig.isSynthesisToggleAbilityEnabled.reset();
  full.appConfig.requestedIncomingSynthState = true;
  full.appConfig.autoUpdate = {true, "2.1.0", "2024-05-01"};
  full.appConfig.npsConfig.maxSkips = 3;
  full.appConfig.widgetConfiguration.isWidgetCloseable = true;
  full.agentPreferences.agentVoice = 1;
  full.agentPreferences.speakerEnrollment = {"AAAAAAAAgD8=", "1.2"};
  full.agentId = 42;
  full.isDisabled = 1;
  full.loginId = "Agent.One";
  full.agentName = "Zoë";
  // Members at several nesting levels hold non-default values, so one dropped by the writer or the
  // reader makes the records unequal.
  EXPECT_EQ(json(full).get<AgentInfo>(), full);
}

// A boolean is accepted for an integer member, fractions are cut toward zero (42.9 gives 42 and
// -3.7 gives -3, not -4), and null for a plain flag reads as false.
TEST(AgentRecords, NumbersFlagsAndTextsFollowTheirTypeRules) {
  AgentInfo info = ReadAs<AgentInfo>(R"({"isDisabled": true, "agentId": 42.9, "teamId": -3.7,
                                         "appConfig": {"widgetConfiguration": {"isWidgetEnabled": null}}})");
  EXPECT_EQ(info.isDisabled, 1);
  EXPECT_EQ(info.agentId, 42);
  EXPECT_EQ(info.teamId, -3);
  EXPECT_FALSE(info.appConfig.widgetConfiguration.isWidgetEnabled);
  // The flag that was read from true is written back as the number 1; json does not treat true and
  // 1 as equal.
  EXPECT_EQ(json(info)["isDisabled"], 1);

  // Floats beyond an integer member's range are clamped, not converted with undefined results.
  info = ReadAs<AgentInfo>(R"({"agentId": 1e20, "teamId": -1e20, "workspaceId": 2147483646.9})");
  EXPECT_EQ(info.agentId, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(info.teamId, std::numeric_limits<int32_t>::min());
  // 2147483646.9 lies below the int32 maximum of 2147483647, so it is truncated and not clamped.
  EXPECT_EQ(info.workspaceId, 2147483646);

  // Whole numbers beyond the range are clamped too (they were wrapped), in every record that
  // reads stored or portal JSON, the preferences file included.
  struct Case {
    const char* text;
    int32_t expected;
  };
  // 4294967297 is 2^32 + 1 and would wrap to 1, and 18446744073709551615 is 2^64 - 1 and would
  // wrap to -1, so both show that clamping happens before narrowing. The last two rows are the
  // exact int32 limits and have to pass unchanged.
  const Case cases[] = {
      {R"({"agentId": 4294967297})", std::numeric_limits<int32_t>::max()},
      {R"({"agentId": -4294967297})", std::numeric_limits<int32_t>::min()},
      {R"({"agentId": 18446744073709551615})", std::numeric_limits<int32_t>::max()},
      {R"({"agentId": 2147483647})", 2147483647},
      {R"({"agentId": -2147483648})", -2147483648},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAs<AgentInfo>(c.text).agentId, c.expected) << c.text;
  // The lowest int64 value clamps to the lowest int32 value, and 1e300 in the same object must not
  // stop the read.
  EXPECT_EQ(json::parse(R"({"heartbeatIntervalMinutes": 1e300, "retryRateLimitMs": -9223372036854775808})")
                .get<LocalPreferences>()
                .retryRateLimitMs,
            std::numeric_limits<int32_t>::min());

  // The leniency runs one way: a boolean may stand for a number, but a number or a string may not
  // stand for a boolean, and numeric text is not converted. Errors inside nested records reach the
  // outermost caller.
  for (const char* bad : {R"({"agentId": "42"})",
                          R"({"agentPreferences": {"isAlcEnabled": 1}})",
                          R"({"appConfig": {"widgetConfiguration": {"isWidgetEnabled": "true"}}})",
                          R"({"loginId": 5})",
                          R"({"teamId": [1]})"}) {
    EXPECT_THROW(ReadAs<AgentInfo>(bad), json::type_error) << bad;
  }
}

// get_to is called on a named record because ReadAs would lose it on a throw. The parsed object
// sorts agentName before teamId, yet teamId is already 8, so members are read in the reader's own
// order and not in key order. A caller that catches the error holds a partly filled record.
TEST(AgentRecords, TypeErrorKeepsMembersReadBefore) {
  AgentInfo info;
  EXPECT_THROW(json::parse(R"({"agentId": 7, "teamId": 8, "agentName": 1, "loginId": "x"})").get_to(info),
               json::type_error);
  EXPECT_EQ(info.agentId, 7);
  EXPECT_EQ(info.teamId, 8);
  EXPECT_EQ(info.loginId, "");  // after the failing member: still default
}

// A null, array or string where a whole record belongs counts as an empty object and does not
// throw, unlike a wrong type for a single number, flag or text. The same holds at the top level.
TEST(AgentRecords, NonObjectsGiveDefaults) {
  for (const char* text : {R"({"agentPreferences": null})", R"({})", R"({"agentPreferences": []})",
                           R"({"agentPreferences": "x"})"}) {
    EXPECT_EQ(ReadAs<AgentInfo>(text).agentPreferences, AgentPreferenceConfig{}) << text;
  }
  EXPECT_EQ(ReadAs<AgentInfo>("42"), AgentInfo{});
  EXPECT_EQ(ReadAs<AppConfig>(R"("x")"), AppConfig{});
}

TEST(PortalBodies, RequestsAreWrittenWithAllKeysSorted) {
  // The values are given in member order, which differs from the sorted order of the keys in the
  // text. The empty process name is still written.
  HeartbeatRequest heartbeat{"agent.one", "WS", false, "HOST", "1.0.0", ""};
  EXPECT_EQ(json(heartbeat).dump(),
            R"({"appVersion":"1.0.0","isOnCall":false,"loginId":"agent.one","machineName":"HOST","onCallProcessName":"","workspaceKey":"WS"})");

  AuthenticateRequest auth;
  auth.skipLastLoginCheck = true;
  auth.activationMechanism = "AA";
  auth.installerId = "installer-id-placeholder";
  EXPECT_EQ(json(auth).dump(),
            R"({"activationMechanism":"AA","appVersion":"","installerId":"installer-id-placeholder","licenseKey":"","machineName":"","skipLastLoginCheck":true,"sysDomainname":"","sysUserProfileType":"","sysUsername":""})");

  EXPECT_EQ(json(AutoLoginRequest{"WS", "a", "m", "v"}).dump(),
            R"({"appVersion":"v","loginId":"a","machineName":"m","workspaceKey":"WS"})");
  EXPECT_EQ(json(IsLoggedInRequest{"WS", "a", "m"}).dump(), R"({"loginId":"a","machineName":"m","workspaceKey":"WS"})");

  FeedbackRequest feedback;
  feedback.workspaceId = 5;
  feedback.agentId = 6;
  feedback.sentimentType = 1;
  feedback.description = "bad echo";
  feedback.createdAtUtc = "2024-01-02T03:04:05.678Z";
  // The body nests the feedback record under feedbackDetail and puts the login ID beside it, not
  // inside. Members left unset, such as feedbackId, appear with their defaults.
  EXPECT_EQ(MakeFeedbackBody(feedback, "agent.one").dump(),
            R"({"feedbackDetail":{"agentId":6,"appVersion":"","attachment":"","attachmentName":"","createdAtUtc":"2024-01-02T03:04:05.678Z","description":"bad echo","feedbackId":0,"sentimentType":1,"trackingNumber":"","vaderUniqueId":"","workspaceId":5},"loginId":"agent.one"})");
}

// An empty updatedBy leaves metadata as an empty object instead of dropping the key. For newValue,
// json(nullptr) writes an explicit null, while std::monostate leaves the key out altogether. The
// integer 0 stays 0 and does not turn into false.
TEST(PortalBodies, PreferenceUpdateMetadataAndNewValue) {
  struct Row {
    PreferenceUpdateRequest request;
    const char* expected;
  } rows[] = {
      {{"a", "IsSynthesisEnabled", true, "Set by User", "user"},
       R"({"loginId":"a","metadata":{"updatedBy":"user"},"newValue":true,"preferenceName":"IsSynthesisEnabled","reason":"Set by User"})"},
      {{"a", "AgentVoice", int32_t{1}, "", ""},
       R"({"loginId":"a","metadata":{},"newValue":1,"preferenceName":"AgentVoice","reason":""})"},
      {{"a", "AgentVoice", int32_t{0}, "", "admin"},
       R"({"loginId":"a","metadata":{"updatedBy":"admin"},"newValue":0,"preferenceName":"AgentVoice","reason":""})"},
      {{"a", "SpeakerEnrollment", json(nullptr), "", "user"},
       R"({"loginId":"a","metadata":{"updatedBy":"user"},"newValue":null,"preferenceName":"SpeakerEnrollment","reason":""})"},
      {{"a", "SpeakerEnrollment", json{{"speakerEmbedding", "AA=="}, {"enabledAt", "t"}}, "", "user"},
       R"({"loginId":"a","metadata":{"updatedBy":"user"},"newValue":{"enabledAt":"t","speakerEmbedding":"AA=="},"preferenceName":"SpeakerEnrollment","reason":""})"},
      {{"a", "X", std::monostate{}, "r", ""},
       R"({"loginId":"a","metadata":{},"preferenceName":"X","reason":"r"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(json(row.request).dump(), row.expected);
}

TEST(PortalAnswers, AuthenticateDefaultsAndWriteBack) {
  auto resp = ReadAs<AuthenticateResponse>(R"({"success": true})");
  EXPECT_TRUE(resp.success);
  EXPECT_EQ(resp.accessToken, "");
  EXPECT_EQ(resp.refreshToken, "");
  EXPECT_EQ(resp.modelType, "NC");
  EXPECT_EQ(resp.agentInfo, AgentInfo{});
  json out = resp;
  EXPECT_EQ(out.size(), 14u);
  // The answer had no agentInfo, yet writing it back produces the complete nested record with its
  // defaults.
  EXPECT_EQ(out["agentInfo"].size(), 11u);

  // Unknown keys such as "extra" are ignored, and agentInfo may be partial because its own missing
  // keys take defaults too.
  auto full = ReadAs<AuthenticateResponse>(
      R"({"success":true,"accessToken":"A","refreshToken":"R","modelType":"AT","isLoggedIn":true,
          "lastMachine":"PC","agentInfo":{"loginId":"agent.one","isDisabled":1},
          "currentActivationMechanism":"SSO","accessTokenExpiry":"2030-01-01T00:00:00Z","extra":1})");
  EXPECT_EQ(full.agentInfo.loginId, "agent.one");
  EXPECT_EQ(full.agentInfo.isDisabled, 1);
  EXPECT_EQ(full.modelType, "AT");
  EXPECT_EQ(full.currentActivationMechanism, "SSO");
  EXPECT_EQ(json(full).get<AuthenticateResponse>().accessTokenExpiry, "2030-01-01T00:00:00Z");
}

TEST(PortalAnswers, OtherAnswersAndTheirTypeErrors) {
  auto verify = ReadAs<InstallerVerifyResponse>("{}");
  EXPECT_FALSE(verify.isInstallerIdValid);
  EXPECT_EQ(verify.activationMechanism, "Unknown");
  // The default text "Unknown" maps to Unrecognised, so an answer without a mechanism needs no
  // separate check for a missing key.
  EXPECT_EQ(ParseActivateMechanism(verify.activationMechanism), ActivateMechanism::Unrecognised);

  // The keys of this record start with a capital and are matched by exact case, so the lower-case
  // "version" does not replace "2.0". ForceUpdate 7.5 is cut to 7 and the boolean speed becomes 1.
  auto offer = ReadAs<AutoUpdateEventData>(
      R"({"Version":"2.0","DownloadUrl":"https://x/y","Sha256Hash":"ab","ForceUpdate":7.5,
          "NetworkThrottlingSpeedInKbps":true,"UpdateStartTime":"s","UpdateEndTime":"e","version":"ignored"})");
  EXPECT_EQ(offer.version, "2.0");
  EXPECT_EQ(offer.force_update_days, 7);
  EXPECT_EQ(offer.network_throttling_speed_in_kbps, 1);
  EXPECT_FALSE(offer.is_enabled);
  EXPECT_THROW(ReadAs<AutoUpdateEventData>(R"({"ForceUpdate":"7"})"), json::type_error);

  auto beat = ReadAs<HeartbeatResponse>(
      R"({"success":true,"isLoginExpired":false,"appConfig":{"requestedSynthState":null}})");
  EXPECT_TRUE(beat.success);
  EXPECT_FALSE(beat.appConfig.requestedSynthState.has_value());
  // Here isDisabled is a real flag and rejects 1, whereas the member of the same name in AgentInfo
  // is an integer and accepts true.
  EXPECT_THROW(ReadAs<HeartbeatResponse>(R"({"isDisabled": 1})"), json::type_error);

  auto logged = ReadAs<IsLoggedInResponse>(R"({"isLoggedIn":true,"lastMachine":"PC"})");
  EXPECT_TRUE(logged.isLoggedIn);
  EXPECT_EQ(logged.lastMachine, "PC");
  EXPECT_THROW(ReadAs<IsLoggedInResponse>(R"({"isLoggedIn":"yes"})"), json::type_error);
  EXPECT_THROW(ReadAs<AuthenticateResponse>(R"({"agentInfo":{"agentId":"x"}})"), json::type_error);
  // Malformed text fails before any record is read and throws a different type from the cases
  // above, so a handler for json::type_error alone would not catch it.
  EXPECT_THROW(ReadAs<AuthenticateResponse>("{not json"), json::parse_error);
}

}  // namespace
}  // namespace vader

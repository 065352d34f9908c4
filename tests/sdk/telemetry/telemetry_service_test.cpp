// The telemetry service and its events against a loopback collector and portal, the real
// request queue and the real queue database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "sdk/agent/agent_events.h"
#include "tests/sdk/telemetry/telemetry_test_util.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"

namespace vader::test {
namespace {

using nlohmann::json;

json CommonProperties(const std::string& teamId = "", const std::string& workspace = "",
                      const std::string& productType = "") {
  return {{"AppVersion", "4.3.14"}, {"AppEnvironment", "prod"},    {"AppGeneration", "V4CP"},
          {"MachineName", "host1"}, {"AgentTeamId", teamId},       {"AgentWorkspaceKey", workspace},
          {"ProductType", productType}};
}

DeactivationEventData SignOut(bool loginExpired = false, bool userDisabled = false, bool userNotFound = false) {
  DeactivationEventData d;
  d.success = true;
  d.loginExpired = loginExpired;
  d.userDisabled = userDisabled;
  d.userNotFound = userNotFound;
  return d;
}

// Requests the queue database holds that were not sent yet; -1 when it cannot be read.
int PendingInQueue() {
  const auto r = DbService::GetInstance()->Query("SELECT COUNT(*) FROM messages WHERE status = 'pending'");
  return r.success && r.rows.size() == 2 ? std::stoi(r.rows[1].values.at(0)) : -1;
}

json Merged(json own, const json& common) {
  own.merge_patch(common);
  return own;
}

// The envelope of the start event, parked before any sign-in and promoted once the
// workspace's configuration arrives: byte for byte, keys sorted at every level, with the key
// filled in by promotion and only the Content-Type header.
TEST_F(TelemetryTest, ParkedStartEventArrivesByteExactAfterSignIn) {
  StartRequestQueue();
  LogCapture log;
  auto service = MakeService();
  ASSERT_TRUE(service->Start());
  ASSERT_TRUE(WaitFor([&] { return log.ContainsText("TelemetryService: Request queued to dead queue"); }));
  EXPECT_TRUE(collector_.Requests(kTrackPath).empty());

  const AgentDetails agent = SignedInAgent(locations_.configDir().string());
  service->AgentActivated(agent, "group-9");
  ASSERT_TRUE(collector_.WaitForRequests(2));

  const auto requests = collector_.Requests(kTrackPath);
  ASSERT_GE(requests.size(), 2u);
  const std::string expected =
      R"({"data":{"baseData":{"name":"ApplicationStartEvent","properties":{"AgentTeamId":"","AgentWorkspaceKey":"",)"
      R"("AppEnvironment":"prod","AppGeneration":"V4CP","AppVersion":"4.3.14","AvailableMemory":"16384","DeviceID":"",)"
      R"("MachineName":"host1","ModelType":"Unknown","OSVersion":"12","OperatingSystem":"Debian GNU/Linux",)"
      R"("ProcessorBrand":"GenuineIntel","ProductType":"","UserDomainName":"CORP","Username":"agent.user"},"ver":2},)"
      R"("baseType":"EventData"},"iKey":"ikey-1","name":"AppEvents","tags":{"ai.application.ver":"4.3.14",)"
      R"("ai.device.model":"host1","ai.device.oemName":"host1","ai.device.osVersion":"12",)"
      R"("ai.session.id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","ai.user.authUserId":"","ai.user.id":""},)"
      R"("time":"2024-01-02T03:04:05.678Z"})";
  EXPECT_EQ(requests[0].body, expected);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(requests[0].HeaderValues("X-Retry-Count").empty());

  // The login event was built after the configuration was stored: it goes through the
  // client's queue with the key and the retry count.
  const json login = json::parse(requests[1].body);
  EXPECT_EQ(login["data"]["baseData"]["name"], "AgentLoginEvent");
  EXPECT_EQ(login["iKey"], "ikey-1");
  EXPECT_EQ(login["tags"]["ai.user.id"], "vader.4711.jdoe");
  EXPECT_EQ(login["tags"]["ai.user.authUserId"], "321");
  EXPECT_EQ(requests[1].Header("X-Retry-Count"), "0");
}

// Queued envelopes survive a collector that is down and arrive in the order they were made.
TEST_F(TelemetryTest, EventsQueuedWhileTheCollectorIsDownArriveInOrder) {
  const int collectorPort = LoopbackPort(false);
  portal_.SetDefault(kConfigPath, {200, {}, ProxyConfigAnswer("http://127.0.0.1:" + std::to_string(collectorPort))});
  StartRequestQueue();
  LogCapture log;
  auto service = MakeService();
  ASSERT_TRUE(service->Start());
  service->AgentActivated(SignedInAgent(locations_.configDir().string()), "");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(service->SendCustomEvent("Custom" + std::to_string(i), "{}"));
  ASSERT_TRUE(WaitFor([&] {
    const auto lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("Telemetry request submitted to retry service") != std::string::npos;
           }) >= 6;
  }));

  HttpTestServer collector(collectorPort);
  ASSERT_TRUE(collector.WaitForRequests(7));
  const std::vector<std::string> expected = {"ApplicationStartEvent", "AgentLoginEvent", "Custom0", "Custom1",
                                             "Custom2",               "Custom3",         "Custom4"};
  EXPECT_EQ(EventNames(collector), expected);
}

// A queue database nobody can read (random bytes, as a crash or a bad disk leaves it) is kept
// aside and replaced when the queue starts: the service registers, its events are stored and
// delivered, and the workspace's collector is stored instead of being fetched again.
TEST_F(TelemetryTest, DamagedQueueDatabaseIsReplacedAndEventsFlow) {
  const auto folder = tmp() / "requests_cache";
  std::filesystem::create_directories(folder);
  std::string junk(8192, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 167 + 13) & 0xFF);
  std::ofstream(folder / "queue.db", std::ios::binary) << junk;

  StartRequestQueue();
  auto service = MakeService();
  ASSERT_TRUE(service->Start());
  service->AgentActivated(SignedInAgent(locations_.configDir().string()), "");
  ASSERT_TRUE(service->SendCustomEvent("AfterRecovery", "{}"));
  ASSERT_TRUE(collector_.WaitForRequests(3, std::chrono::seconds(20)));
  EXPECT_EQ(EventNames(collector_),
            (std::vector<std::string>{"ApplicationStartEvent", "AgentLoginEvent", "AfterRecovery"}));
  const auto stored = DbService::GetInstance()->Query("SELECT COUNT(*) FROM telemetry_config");
  ASSERT_TRUE(stored.success);
  EXPECT_EQ(stored.rows.at(1).values.at(0), "1");
  size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind("queue.db.damaged-", 0) == 0) ++kept;
  EXPECT_EQ(kept, 1u);
}

// Events made while the data folder is full (here: the file size limit, as a full disk would)
// cannot be stored by the request queue. They wait in memory and reach the collector once
// space returns (the worker tries again on its own), in the order they were made.
TEST_F(TelemetryTest, EventsMadeDuringAFullDiskAreDeliveredOnceSpaceReturns) {
  StartRequestQueue();
  LogCapture log;
  auto service = MakeService();
  ASSERT_TRUE(service->Start());
  service->AgentActivated(SignedInAgent(locations_.configDir().string()), "");
  ASSERT_TRUE(collector_.WaitForRequests(2));  // start and login events
  ASSERT_TRUE(WaitFor([] { return PendingInQueue() == 0; }));  // marked as sent: the disk is idle
  {
    FileSizeLimit full(1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(service->SendCustomEvent("Full" + std::to_string(i), "{}"));
    ASSERT_TRUE(WaitFor([&] { return service->HeldCount() == 5; })) << log.Text();
    EXPECT_EQ(service->QueuedCount(), 0u);
  }
  // No new event is needed: the worker tries the held ones again on its own.
  ASSERT_TRUE(collector_.WaitForRequests(7, std::chrono::seconds(30))) << log.Text();
  ASSERT_TRUE(service->SendCustomEvent("AfterSpaceReturned", "{}"));
  ASSERT_TRUE(collector_.WaitForRequests(8)) << log.Text();
  const std::vector<std::string> expected = {"ApplicationStartEvent", "AgentLoginEvent", "Full0", "Full1",
                                             "Full2",                 "Full3",           "Full4", "AfterSpaceReturned"};
  EXPECT_EQ(EventNames(collector_), expected);
  EXPECT_EQ(service->HeldCount(), 0u);
  // Logged once for the whole episode, not once per event.
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("are kept in memory") != std::string::npos; }),
            1);
}

// Memory is bounded: beyond the bound the oldest held events go, and the loss is logged once
// when it starts and counted when the queue stores again.
TEST_F(TelemetryTest, HeldEventsAreBoundedAndTheirLossLogged) {
  StartRequestQueue();
  LogCapture log;
  TelemetryServiceHooks hooks = FixedHooks();
  hooks.maxHeld = 4;
  auto service = MakeService(hooks);
  ASSERT_TRUE(service->Start());
  service->AgentActivated(SignedInAgent(locations_.configDir().string()), "");
  ASSERT_TRUE(collector_.WaitForRequests(2));
  ASSERT_TRUE(WaitFor([] { return PendingInQueue() == 0; }));
  {
    FileSizeLimit full(1);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(service->SendCustomEvent("Full" + std::to_string(i), "{}"));
    // Each event was tried once (the last one too), and the bound applied after it.
    ASSERT_TRUE(WaitFor([&] {
      const auto lines = log.Lines();
      const auto tried = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Failed to persist request") != std::string::npos;
      });
      return tried >= 7 && service->HeldCount() == 4;
    }));
  }
  ASSERT_TRUE(collector_.WaitForRequests(6, std::chrono::seconds(30)));
  EXPECT_EQ(EventNames(collector_),
            (std::vector<std::string>{"ApplicationStartEvent", "AgentLoginEvent", "Full3", "Full4", "Full5", "Full6"}));
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("the oldest are dropped") != std::string::npos; }),
            1);
  EXPECT_TRUE(log.ContainsText("stores telemetry events again: 4 held events stored, 3 lost")) << log.Text();
}

// The collector holds its answer: every event call returns while the worker waits on it.
TEST_F(TelemetryTest, EventCallsNeverWaitForTheCollector) {
  OpenDatabaseOnly();
  constexpr auto kHeld = std::chrono::seconds(60);
  collector_.Script(kTrackPath, {{200, {}, "ok", static_cast<int>(std::chrono::milliseconds(kHeld).count())}});
  auto service = MakeService();
  ASSERT_TRUE(service->Start());
  const AgentDetails agent = SignedInAgent(locations_.configDir().string());
  service->AgentActivated(agent, "");  // the configuration fetch is the only synchronous call
  ASSERT_TRUE(collector_.WaitForRequests(1));  // the first envelope is held now

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(service->SendCustomEvent("Custom", R"({"a":1})"));
  service->ScreenLockChanged(true);
  service->AudioSessionStateChanged("app", AudioDeviceState::Active, true, "", "");
  service->SynthesisToggled(true, SynthesisContext::User, "", false, true, ProductType::NC);
  service->PerformanceReport({}, false);
  service->VoicePersonalisationChanged("Set", "Manual", "", "mic", "1");
  service->AgentDeactivated(SignOut());
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(elapsed, kHeld / 2);
  EXPECT_EQ(collector_.Requests(kTrackPath).size(), 1u);  // still held
  EXPECT_GE(service->QueuedCount(), 6u);
  collector_.Stop();  // lets the held answer go
}

TEST_F(TelemetryTest, UnregisteredWithoutConfigurationEventsAreLost) {
  LogCapture log;
  {
    auto service = MakeService();
    ASSERT_TRUE(service->Start());
    EXPECT_TRUE(log.Contains(
        "warning Failed to register telemetry service with retry service. Will use direct HTTP requests."));
    EXPECT_TRUE(log.Contains("warning TelemetryService: Failed to initialize telemetry config manager"));
  }
  EXPECT_TRUE(log.Contains("warning TelemetryService: Retry service not available, telemetry event lost"));
  EXPECT_TRUE(collector_.Requests().empty());
}

TEST_F(TelemetryTest, UnregisteredWithConfigurationPostsOnceWithoutRetry) {
  OpenDatabaseOnly();
  collector_.Script(kTrackPath, {{200, {}, "ok"}, {500, {}, "boom"}});
  LogCapture log;
  {
    auto service = MakeService();
    service->AgentActivated(SignedInAgent(locations_.configDir().string()), "");
    ASSERT_TRUE(service->SendCustomEvent("Custom", "{}"));
    ASSERT_TRUE(collector_.WaitForRequests(2));
  }
  EXPECT_TRUE(log.Contains("warning Direct telemetry request failed with status: 500"));
  // login, custom (500, not retried), exit
  EXPECT_EQ(EventNames(collector_),
            (std::vector<std::string>{"AgentLoginEvent", "Custom", "ApplicationExitEvent"}));
  for (const auto& r : collector_.Requests(kTrackPath)) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_TRUE(r.HeaderValues("X-Retry-Count").empty());
  }
}

// Any 2xx ends the exit event; other answers send it once more through the ordinary path.
TEST_F(TelemetryTest, ExitEventIsSentOnceOnAny2xx) {
  OpenDatabaseOnly();
  for (const auto& [status, copies] : std::vector<std::pair<int, size_t>>{{200, 1}, {201, 1}, {204, 1}, {500, 2}}) {
    SCOPED_TRACE(status);
    HttpTestServer collector;
    portal_.SetDefault(kConfigPath, {200, {}, ProxyConfigAnswer(collector.Url(""))});
    DbService::GetInstance()->Execute("DELETE FROM telemetry_config");
    {
      auto service = MakeService();
      service->AgentActivated(SignedInAgent(locations_.configDir().string()), "");
      ASSERT_TRUE(collector.WaitForRequests(1));
      collector.SetDefault(kTrackPath, {status, {}, ""});
    }
    const auto names = EventNames(collector);
    EXPECT_EQ(static_cast<size_t>(std::count(names.begin(), names.end(), "ApplicationExitEvent")), copies);
  }
}

TEST_F(TelemetryTest, DestructionDeliversEveryQueuedEnvelopeThenTheExitEvent) {
  OpenDatabaseOnly();
  collector_.SetDefault(kTrackPath, {200, {}, "ok", 20});
  std::vector<std::string> expected = {"AgentLoginEvent"};
  {
    auto service = MakeService();
    service->AgentActivated(SignedInAgent(locations_.configDir().string()), "");
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(service->SendCustomEvent("E" + std::to_string(i), "{}"));
      expected.push_back("E" + std::to_string(i));
    }
    EXPECT_GT(service->QueuedCount(), 0u);
  }
  expected.push_back("ApplicationExitEvent");
  EXPECT_EQ(EventNames(collector_), expected);
}

// Every event with its exact name and properties (common properties merged in).
TEST_F(TelemetryTest, EventCatalogue) {
  OpenDatabaseOnly();
  auto service = MakeService();
  service->SetEngineInfo(ProductType::AT, "mic-model", "7.1");
  const AgentDetails agent = SignedInAgent(locations_.configDir().string());
  service->AgentActivated(agent, "group-9");
  ASSERT_TRUE(collector_.WaitForRequests(1));

  SystemPerformanceInfo perf;
  perf.durationMinutes = 5;
  perf.totalFrameDrops = 3;
  perf.totalFrameDropsIncomingFlow = 4;
  perf.systemCpuP10 = 10;
  perf.systemCpuP50 = 50;
  perf.systemCpuP90 = 90;
  perf.systemCpuP99 = 99;
  perf.processCpuP10 = 1;
  perf.processCpuP50 = 5;
  perf.processCpuP90 = 9;
  perf.processCpuP99 = 19;
  perf.processMemoryMB = 321;
  perf.systemCpuAvailable = true;
  perf.processCpuAvailable = false;  // set: the record's default is true
  perf.processMemoryAvailable = true;
  const json perfProps = {
      {"DurationMinutes", 5},        {"TotalFrameDrops", 3},         {"TotalFrameDropsIncomingFlow", 4},
      {"SystemCpuP10", 10},          {"SystemCpuP50", 50},           {"SystemCpuP90", 90},
      {"SystemCpuP99", 99},          {"ProcessCpuP10", 1},           {"ProcessCpuP50", 5},
      {"ProcessCpuP90", 9},          {"ProcessCpuP99", 19},          {"ProcessMemoryMB", 321},
      {"SystemCpuAvailable", true},  {"ProcessCpuAvailable", false}, {"SystemMemoryAvailable", false},
      {"ProcessMemoryAvailable", true}, {"ModelType", "Unknown"}};

  struct Case {
    std::function<void()> call;
    std::string name;
    json own;
    bool signedIn = true;
  };
  const auto ctx = [](int v) { return static_cast<SynthesisContext>(v); };
  std::vector<Case> cases = {
      {[&] { service->ScreenLockChanged(true); }, "ScreenLockEvent", {{"ModelType", "Unknown"}}},
      {[&] { service->ScreenLockChanged(false); }, "ScreenUnlockEvent", {{"ModelType", "Unknown"}}},
      {[&] { service->AudioSessionStateChanged("teams", AudioDeviceState::Active, true, "hs-1", "Mic A"); },
       "AudioSessionStateChangedEvent",
       {{"ProcessName", "teams"}, {"State", "Active"}, {"ModelVersion", "7.1"}, {"ModelSpecialization", "IND"},
        {"IsVaderEnabled", "True"}, {"IsInputDeviceMuted", "False"}, {"HeadsetInUse", "hs-1"},
        {"ModelType", "Unknown"}, {"DefaultMicrophoneInSystemSounds", "Mic A"}}},
      {[&] { service->AudioSessionStateChanged("x", static_cast<AudioDeviceState>(5), false, "", ""); },
       "AudioSessionStateChangedEvent",
       {{"ProcessName", "x"}, {"State", "Expired"}, {"ModelVersion", "7.1"}, {"ModelSpecialization", "IND"},
        {"IsVaderEnabled", "False"}, {"IsInputDeviceMuted", "False"}, {"HeadsetInUse", ""},
        {"ModelType", "Unknown"}, {"DefaultMicrophoneInSystemSounds", ""}}},
      {[&] { service->SynthesisToggled(true, ctx(0), "typed", false, true, ProductType::NC); },
       "VaderEnabledEvent",
       {{"Context", "User"}, {"Reason", "typed"}, {"Specialization", "IND"}, {"ModelType", "NC"}}},
      {[&] { service->SynthesisToggled(true, ctx(9), "r", false, false, ProductType::AT); },
       "VaderEnabledIncomingEvent",
       {{"Context", "???"}, {"Reason", "r"}, {"Specialization", "IND"}, {"ModelType", "AT"}}},
      // Disabled reasons, in the order they are tested.
      {[&] { service->SynthesisToggled(false, ctx(2), "r", true, false, ProductType::NC); },
       "VaderDisabledIncomingEvent",
       {{"Context", "Admin"}, {"Reason", "MissingOutputDevice"}, {"AgentReason", ""}, {"ModelType", "NC"}}},
      {[&] { service->SynthesisToggled(false, ctx(0), "r", true, true, ProductType::NC); },
       "VaderDisabledEvent",
       {{"Context", "User"}, {"Reason", "MissingInputDevice"}, {"AgentReason", ""}, {"ModelType", "NC"}}},
      {[&] { service->SynthesisToggled(false, ctx(2), "r", false, true, ProductType::AT); },
       "VaderDisabledEvent",
       {{"Context", "Admin"}, {"Reason", "LockedByAdmin"}, {"AgentReason", ""}, {"ModelType", "AT"}}},
      {[&] { service->SynthesisToggled(false, ctx(0), "too loud", false, true, ProductType::NC); },
       "VaderDisabledEvent",
       {{"Context", "User"}, {"Reason", "Click"}, {"AgentReason", "too loud"}, {"ModelType", "NC"}}},
      {[&] { service->SynthesisToggled(false, ctx(1), "r", false, true, ProductType::NC); },
       "VaderDisabledEvent",
       {{"Context", "UserPreference"}, {"Reason", "Automatic"}, {"AgentReason", "User preference"},
        {"ModelType", "NC"}}},
      {[&] { service->SynthesisToggled(false, ctx(5), "r", false, true, ProductType::NC); },
       "VaderDisabledEvent",
       {{"Context", "Deactivation"}, {"Reason", "User deactivated"}, {"AgentReason", "r"}, {"ModelType", "NC"}}},
      {[&] { service->SynthesisToggled(false, ctx(9), "r", false, true, ProductType::NC); },
       "VaderDisabledEvent",
       {{"Context", "???"}, {"Reason", "???"}, {"AgentReason", "r"}, {"ModelType", "NC"}}},
      {[&] { service->PerformanceReport(perf, false); }, "FrameDropsDetectedEvent", perfProps},
      {[&] { service->PerformanceReport(perf, true); }, "AudioPipelineStoppedEvent", perfProps},
      {[&] { service->VoicePersonalisationChanged("Failed", "Manual", "too short", "Mic A", "se-2"); },
       "VoicePersonalisationEvent",
       {{"Action", "Failed"}, {"Type", "Manual"}, {"Reason", "too short"}, {"UsedMic", "Mic A"},
        {"PersonalisationModelVersion", "se-2"}, {"ModelType", "Unknown"}}},
      {[&] { service->SetProductType(ProductType::NC); service->ScreenLockChanged(true); },
       "ScreenLockEvent", {{"ModelType", "NC"}}},
      {[&] { EXPECT_TRUE(service->SendCustomEvent("MyEvent", R"({"k":"v","AppVersion":"0.0","n":[1]})")); },
       "MyEvent", {{"k", "v"}, {"n", {1}}}},
      {[&] { EXPECT_TRUE(service->SendCustomEvent("Arr", "[1]")); }, "Arr", json::object()},
      {[&] { EXPECT_TRUE(service->SendCustomEvent("Num", "5")); }, "Num", json::object()},
      {[&] { EXPECT_TRUE(service->SendCustomEvent("Null", "null")); }, "Null", json::object()},
      {[&] { service->AgentDeactivated(SignOut(true, true)); },
       "AgentLogoutEvent",
       {{"WorkspaceKey", "4711"}, {"LoginId", "jdoe"}, {"Reason", "Disabled"}, {"ModelType", "NC"}}},
      {[&] { service->SetProductType(ProductType::Unknown); service->AgentDeactivated(SignOut(true)); },
       "AgentLogoutEvent",
       {{"WorkspaceKey", ""}, {"LoginId", ""}, {"Reason", "ActivatedOnAnotherMachine"}, {"ModelType", "Unknown"}},
       false},
      {[&] { service->AgentDeactivated(SignOut(false, false, true)); }, "AgentLogoutEvent",
       {{"WorkspaceKey", ""}, {"LoginId", ""}, {"Reason", "Disabled"}, {"ModelType", "Unknown"}}, false},
      {[&] { service->AgentDeactivated(SignOut()); }, "AgentLogoutEvent",
       {{"WorkspaceKey", ""}, {"LoginId", ""}, {"Reason", "Click"}, {"ModelType", "Unknown"}}, false},
  };
  for (const auto& c : cases) c.call();
  EXPECT_FALSE(service->SendCustomEvent("Bad", ""));
  EXPECT_FALSE(service->SendCustomEvent("Bad", "{"));
  ASSERT_TRUE(collector_.WaitForRequests(1 + cases.size()));

  const auto envelopes = Envelopes(collector_);
  ASSERT_EQ(envelopes.size(), 1 + cases.size());
  const json& login = envelopes[0]["data"]["baseData"];
  EXPECT_EQ(login["name"], "AgentLoginEvent");
  EXPECT_EQ(login["properties"],
            Merged({{"VaderId", "vader.4711.jdoe"}, {"AgentWorkspaceKey", "4711"}, {"LoginId", "jdoe"},
                    {"AgentTeamId", "17"}, {"MachineName", "host1"}, {"OperatingSystem", "Debian GNU/Linux"},
                    {"OSVersion", "12"}, {"ModelVersion", "7.1"}, {"ModelSpecialization", "IND"},
                    {"Username", "agent.user"}, {"UserDomainName", "CORP"}, {"AutoLogin", "False"},
                    {"Auth0UserId", ""}, {"InstallerId", "group-9"}, {"ModelType", "Unknown"},
                    {"CPUModel", "Test CPU"}},
                   CommonProperties("17", "4711", "AT")));
  EXPECT_EQ(login["properties"].size(), 20u);  // sixteen own, four more common ones
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name + " #" + std::to_string(i));
    const json& data = envelopes[i + 1]["data"]["baseData"];
    EXPECT_EQ(data["name"], cases[i].name);
    const json common = cases[i].signedIn ? CommonProperties("17", "4711", "AT") : CommonProperties("", "", "AT");
    EXPECT_EQ(data["properties"], Merged(cases[i].own, common));
    EXPECT_EQ(envelopes[i + 1]["iKey"], "ikey-1");
  }
}

// The app's custom properties are bounded in depth as the portal's answers are: a text nested
// deeper is refused like one that does not parse. The envelope is copied and dumped
// recursively (on the calling thread, the app's GUI thread, and on the worker), so a deep one
// would overflow their stacks.
TEST_F(TelemetryTest, DeeplyNestedCustomPropertiesAreRefused) {
  LogCapture log;
  auto service = MakeService();
  const auto nested = [](size_t depth) {
    return std::string(R"({"a":)") + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(service->SendCustomEvent("Shallow", nested(60)));
  EXPECT_FALSE(service->SendCustomEvent("Deep", nested(65)));
  EXPECT_FALSE(service->SendCustomEvent("Deeper", nested(1000000)));
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "warning Failed to parse custom event properties: JSON nested deeper than 64 levels"),
            2)
      << log.Text();
}

// No event carries the workspace key, a token or a password, whatever the agent holds.
TEST_F(TelemetryTest, NoEventCarriesCredentials) {
  OpenDatabaseOnly();
  {
    auto service = MakeService();
    service->Start();
    service->AgentActivated(SignedInAgent(locations_.configDir().string()), "");
    service->ScreenLockChanged(true);
    service->AgentDeactivated(SignOut());
  }
  // login, lock, logout, exit; the start event too when the worker met the configuration first
  ASSERT_GE(collector_.Requests(kTrackPath).size(), 4u);
  for (const auto& r : collector_.Requests(kTrackPath)) {
    for (const std::string secret : {"WSKEY-SECRET-9", "ACCESS-TOKEN-SECRET", "REFRESH-TOKEN-SECRET"}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
    }
  }
}

}  // namespace
}  // namespace vader::test

namespace vader::test {
namespace {

// Two runs of the SDK on one queue database: the workspace's configuration is fetched by the
// first and read from the database by the second.
TEST_F(TelemetryTest, ConfigurationIsReusedAfterARestart) {
  const std::string dir = (tmp() / "requests_cache").string();
  for (const std::string event : {"FirstRun", "SecondRun"}) {
    const auto run = platform::RunProcess({VADER_TELEMETRY_TOOL, dir, event}, std::chrono::seconds(60));
    ASSERT_TRUE(run.status.Success()) << run.output;
  }
  EXPECT_EQ(portal_.Requests(kConfigPath).size(), 1u);
  const auto envelopes = Envelopes(collector_);
  std::vector<std::string> customs;
  for (const auto& e : envelopes) {
    const std::string name = e["data"]["baseData"]["name"];
    if (name != "FirstRun" && name != "SecondRun") continue;
    customs.push_back(name);
    EXPECT_EQ(e["iKey"], "ikey-1") << e.dump();
  }
  EXPECT_EQ(customs, (std::vector<std::string>{"FirstRun", "SecondRun"}));
}

}  // namespace
}  // namespace vader::test

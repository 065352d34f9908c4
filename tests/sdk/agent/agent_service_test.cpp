// The agent service against the test portal on 127.0.0.1: sign-in, cached sign-in, token
// renewal, sign-out, heartbeat, group information, feedback, version details and preference
// updates, with the portal's failures and malformed answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "platform/credential_file_store.h"
#include "tests/support/test_credential_vault.h"
#include "sdk/agent/agent_service.h"
#include "sdk/core/base64.h"
#include "sdk/core/time_utils.h"
#include "sdk/net/retry_service.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_portal.h"

namespace vader {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::PortalAgent;
using test::ScriptedAnswer;
using test::TestPortal;

// Request paths as the portal records them, without the query; the api-version shows up only in a
// request's target. They are compared as exact text, so the capital A in kIsLoggedIn matters.
constexpr char kAuthenticate[] = "/api/agents/authenticate";
constexpr char kReauthenticate[] = "/api/agents/reauthenticate";
constexpr char kIsLoggedIn[] = "/api/Agents/isloggedin";
// Holds no "-" because sign-in joins workspace and login into one license key with that character
// and refuses a workspace that contains it, as the "ws-1" row further down shows.
constexpr char kWorkspace[] = "wskey7f3a9c";

// Builds a scripted portal answer from a status and a body; the other fields keep the defaults of
// ScriptedAnswer. An empty body with status 200 is a useful case of its own, because sign-in has
// to treat it as a failure.
ScriptedAnswer Answer(int status, std::string body = "") {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Formats the current UTC time plus an offset as the portal's expiry text, such as
// 2024-01-01T00:00:00, with no fraction and no zone suffix. A negative offset gives a moment in
// the past. The text is 19 characters long, so the buffer of 32 has room for the terminator.
std::string UtcIn(int seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Path(7, "logout") gives "/api/agents/7/logout". Id 0 is a meaningful argument too: it is the id
// a service sends once its stored agent has been cleared.
std::string Path(int agentId, const std::string& what) { return "/api/agents/" + std::to_string(agentId) + "/" + what; }

// Gives each test its own portal, vault, config folder and event loop. The loop runs only when a
// test drives it through RunUntil, Poll or io_ itself, so heartbeats and posted sign-outs happen
// at known points and their callbacks just append to the vectors below. State that must survive an
// app restart lives in vault_ and configDir_, not in a service.
class AgentServiceTest : public test::TempDirTest {
 protected:
  // Prepares what a service needs before it starts: the system identity, two agents known to the
  // portal, the config folder and a retry queue that keeps its files in the test's temp folder. No
  // service is created here, so a test can still change system_ or the portal first.
  AgentServiceTest() : system_("4.3.14") {
    system_.machineName = "host-a";
    system_.userName = "agent";
    system_.domainName = "corp";
    system_.userProfileType = "LocalOrWorkgroup";
    PortalAgent alice;
    alice.workspaceKey = kWorkspace;
    alice.loginId = "alice.smith";
    alice.agentId = 7;
    portal_.AddAgent(alice);
    PortalAgent bob;
    bob.workspaceKey = kWorkspace;
    bob.loginId = "bob-jones";  // a "-" in a login id is allowed
    bob.agentId = 8;
    portal_.AddAgent(bob);
    fs::create_directories(configDir_);
    retry_ = RetryService::GetInstance();
    // The queue is one shared instance, so its storage folder has to be set again for each test;
    // otherwise requests kept by one test could be picked up in another.
    retry_->SetStorageDir((tmp() / "requests_cache").string());
  }
  // Services go first, while the queue they are registered with and the vectors their callbacks
  // write to still exist. Those vectors are declared after services_ and would otherwise be
  // destroyed before it. Shutting the queue down then lets the next test begin with a new one.
  ~AgentServiceTest() override {
    services_.clear();
    RetryService::Shutdown();
  }

  // Settings for a service that talks to the test portal, or to baseUrl when one is given; the API
  // key is portal_'s in both cases. The vault is shared between calls, which is what lets a second
  // service find the agent the first one stored.
  AgentServiceOptions Options(const std::string& baseUrl = {}) {
    AgentServiceOptions o;
    o.portal = PortalConfig{baseUrl.empty() ? portal_.BaseUrl() : baseUrl, portal_.ApiKey()};
    o.vault = vault_;
    // Shrinks a heartbeat minute to 20 ms. An interval of 1 then ticks every 20 ms, while an
    // interval of 30 would tick every 600 ms.
    o.heartbeatMinute = std::chrono::milliseconds(20);
    // Records the address instead of contacting anything, so a test can count health checks.
    o.healthCheck = [this](const std::string& url) { healthChecks_.push_back(url); };
    return o;
  }

  // A service as the SDK makes it at start-up; a second call is the next start of the app.
  AgentService& Start(AgentServiceOptions options) {
    // The vector owns services through pointers, so a reference returned earlier stays valid when
    // the vector grows. Earlier services stay alive as well: a test that means to restart the app
    // has to clear services_ before calling Start again.
    services_.push_back(std::make_unique<AgentService>(
        io_.get_executor(), EnvironmentType::Prod, system_, configDir_.string(),
        [this](const DeactivationEventData& d) { deactivations_.push_back(d); },
        [this](HeartbeatResponse& h) { heartbeats_.push_back(h); }, std::move(options)));
    // Runs after the service has been stored, so a callback that looks up services_.back() finds
    // this service.
    services_.back()->Initialize();
    return *services_.back();
  }
  AgentService& Start() { return Start(Options()); }

  // The plain case: the fixture's workspace, the UAK mechanism and no skipping of the last-login
  // check, so a session on another machine is reported rather than taken over.
  ActivationEventData SignIn(AgentService& s, const std::string& login = "alice.smith") {
    return s.ActivateUser(kWorkspace, login, false, ActivateMechanism::UAK);
  }

  // Runs posted work and timers until `pred` holds (bounded).
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The condition is tested before the deadline, so one that already holds returns true without
    // running anything. After that the loop works in slices of 5 ms and returns false once the
    // timeout has passed, which keeps a broken heartbeat from hanging the test run.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that ran out of work is stopped, and further runs return at once until it is
      // restarted.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs the handlers that are ready now and returns without waiting for timers that are still
  // pending. Tests use it to let a posted sign-out happen, after first checking that it had not
  // happened inline.
  void Poll() {
    io_.restart();
    io_.poll();
  }

  // Puts the access token's expiry one minute into the past in both places that hold it, the text
  // in the user context and the parsed time. The refresh token stays as it was, so a renewal is
  // still possible. Only memory changes; the copy in the vault keeps its old expiry.
  void ExpireAccessToken(AgentService& s) {
    s.Details().userContext.AgentTokenConfig.AccessTokenExpiry = UtcIn(-60);
    s.Details().accessTokenExpiryTime = TimeUtils::ParseIsoTime(UtcIn(-60));
  }

  // Reads the vault directly, so a test sees what was really persisted and not what a service
  // holds in memory. The result in r is dropped, and the tests take an empty text to mean that no
  // agent is stored.
  std::string StoredContext() {
    CredentialResult r;
    return CredentialStore("", vault_).Retrieve("Vader Safe Storage", system_.userName, r, true);
  }

  TestPortal portal_;
  asio::io_context io_;
  // Handed to a service when it is constructed, so a test that needs other values changes them
  // before calling Start.
  SystemInfo system_;
  // Shared with each service through Options and outlives services_.clear(), which makes it the
  // device's storage across simulated restarts.
  std::shared_ptr<test::TestCredentialVault> vault_ = std::make_shared<test::TestCredentialVault>();
  fs::path configDir_ = locations_.configDir();
  RetryService* retry_ = nullptr;
  std::vector<std::unique_ptr<AgentService>> services_;
  std::vector<DeactivationEventData> deactivations_;
  std::vector<HeartbeatResponse> heartbeats_;
  std::vector<std::string> healthChecks_;
};

// ---- portal client ----

TEST(PortalConfig, TableOverridesAndKeyAreSettings) {
  EXPECT_EQ(DefaultPortalBaseUrl(EnvironmentType::Dev), "https://api.dev.vadercorp.com");
  EXPECT_EQ(DefaultPortalBaseUrl(EnvironmentType::Staging), "https://api.staging.vadercorp.com");
  EXPECT_EQ(DefaultPortalBaseUrl(EnvironmentType::Uat), "https://api.uat.vadercorp.com");
  EXPECT_EQ(DefaultPortalBaseUrl(EnvironmentType::Prod), "https://api.vadercorp.com");
  // A value outside the named environments gets the production address, not an empty one.
  EXPECT_EQ(DefaultPortalBaseUrl(static_cast<EnvironmentType>(7)), "https://api.vadercorp.com");
  EXPECT_EQ(DefaultPortalApiKey(), "7c396436799d6a2134b93ed6b2492b69fe56df8c7af635734332070a2b9a15c0");
  {
    // Both variables are taken out of the environment here, so settings on the machine that runs
    // the tests cannot hide the built-in values.
    test::ScopedEnv url("VADER_PORTAL_URL", std::nullopt);
    test::ScopedEnv key("VADER_PORTAL_API_KEY", std::nullopt);
    const auto config = LoadPortalConfig(EnvironmentType::Uat);
    EXPECT_EQ(config.baseUrl, "https://api.uat.vadercorp.com");
    EXPECT_EQ(config.apiKey, DefaultPortalApiKey());
  }
  // The override ends in "/" and is read back without it. Request paths start with "/", so keeping
  // it would put two slashes in the joined address.
  test::ScopedEnv url("VADER_PORTAL_URL", std::string("http://127.0.0.1:9/"));
  test::ScopedEnv key("VADER_PORTAL_API_KEY", std::string("issued-key"));
  const auto config = LoadPortalConfig(EnvironmentType::Dev);
  EXPECT_EQ(config.baseUrl, "http://127.0.0.1:9");
  EXPECT_EQ(config.apiKey, "issued-key");
}

// Walks the status table through real sign-ins where the portal can produce the status. A status
// with no text of its own, such as 418, falls back to the HTTP status line. The 200 row has an
// empty body, so its message is "Success" while the sign-in itself still fails.
TEST_F(AgentServiceTest, StatusMessagesFollowTheStatus) {
  struct Row {
    long status;
    std::string message;
  } rows[] = {{0, "Unable to reach the server"}, {200, "Success"},       {400, "Activation key mismatch"},
              {401, "Activation key mismatch"},  {403, "Activation failed"}, {404, "User not found"},
              {599, "Backend Down"},             {418, "HTTP/1.1 418 I'm a teapot"}};
  auto& s = Start();
  for (const auto& row : rows) {
    // Status 0 stands for no HTTP answer at all, which a scripted answer cannot express, so the
    // message function is asked directly.
    if (row.status == 0) {
      EXPECT_EQ(PortalClient::StatusMessage(0, ""), row.message);
      continue;
    }
    portal_.Fail(kAuthenticate, Answer(static_cast<int>(row.status)));
    const auto result = SignIn(s);
    EXPECT_FALSE(result.success) << row.status;
    // For 599 the sign-in is only checked to fail; its text is checked on StatusMessage after the
    // loop, where the status line passed in must not win over the fixed text.
    if (row.status != 599) {
      EXPECT_EQ(result.message, row.message) << row.status;
    }
  }
  EXPECT_EQ(PortalClient::StatusMessage(599, "HTTP/1.1 599 x"), "Backend Down");
}

// Uses a second portal behind TLS whose certificate comes from a test authority the client does
// not know at first. The point is the bound on the work: a failed verification leads to one health
// check and one resend, not to a loop.
TEST_F(AgentServiceTest, CertificateFailureRunsOneHealthCheckAndOneResend) {
  const auto certs = test::MakeTestCertificates(tmp() / "certs");
  TestPortal::Options tls;
  tls.tls = certs;
  // The same key as the plain portal, because Options sends portal_'s key whichever address it is
  // given.
  tls.apiKey = portal_.ApiKey();
  TestPortal secure(tls);
  secure.AddGroup({"G1", kWorkspace, "AA", "", true});
  auto options = Options(secure.BaseUrl());
  auto& s = Start(options);

  // The test CA is not trusted: both attempts fail verification, one health check between.
  auto group = s.GetGroupInfo("G1");
  EXPECT_FALSE(group.success);
  EXPECT_EQ(healthChecks_, std::vector<std::string>{secure.BaseUrl() + "/health-check"});
  // Verification fails during the TLS handshake, before any HTTP request is sent, so the portal
  // has nothing to record.
  EXPECT_TRUE(secure.Requests().empty());
  const auto signIn = s.ActivateUser(kWorkspace, "alice.smith", false, ActivateMechanism::UAK);
  EXPECT_EQ(signIn.message, "Unable to reach the server");
  // One health check belongs to each failing call, not to the life of the service: the group
  // request made the first and this sign-in the second.
  EXPECT_EQ(healthChecks_.size(), 2u);

  // Trusted through the network settings: the same call succeeds over TLS.
  std::ofstream(configDir_ / "network_settings.json") << json{{"caBundle", certs.caFile.string()}}.dump();
  // The settings file was written after Start and its temporary stream is already closed, so this
  // call shows that the trust setting is picked up without restarting the service.
  group = s.GetGroupInfo("G1");
  EXPECT_TRUE(group.success);
  EXPECT_EQ(group.workspaceKey, kWorkspace);
  EXPECT_EQ(healthChecks_.size(), 2u);
}

TEST_F(AgentServiceTest, InitializeRegistersWithTheQueueAndAppliesRetrySettings) {
  {
    // The pattern prints level and text, which is why the expected lines begin with "debug" or
    // "warning". The capture is opened before Start so that it sees the lines written during
    // initialisation.
    test::LogCapture log("%l %v");
    auto& s = Start();
    EXPECT_TRUE(log.Contains("debug Agent service registered with retry service")) << log.Text();
    EXPECT_TRUE(log.Contains("debug Applied retry rate limit delay: 100ms from preferences"));
    // The setting is in minutes and the worker takes milliseconds: 30 * 60 * 1000 = 1800000.
    EXPECT_TRUE(log.Contains("debug Applied retry worker sleep duration: 30 minutes (1800000ms) from preferences"));
    EXPECT_EQ(s.GetRetryService(), retry_);
    // Destroys the service while the capture is still open; the two lines about deregistration and
    // the destructor are written at this point.
    services_.clear();
    EXPECT_TRUE(log.Contains("debug Agent service deregistered from retry service"));
    EXPECT_TRUE(log.Contains("debug AgentService destructor completed"));
  }
  // Negative settings leave the worker alone; a missing queue still lets requests out.
  std::ofstream(configDir_ / "preferences.json")
      << R"({"retryRateLimitMs":-1,"retryWorkerSleepDurationMinutes":-5})";
  // Ends the queue before the next service starts. From here on retry_ must not be used, which is
  // why the checks below ask the service for its queue and expect null.
  RetryService::Shutdown();
  test::LogCapture log("%l %v");
  auto& s = Start();
  EXPECT_TRUE(log.ContainsText("warning RetryService initialization failed for agent service:")) << log.Text();
  EXPECT_FALSE(log.ContainsText("Applied retry"));
  EXPECT_EQ(s.GetRetryService(), nullptr);
  EXPECT_TRUE(SignIn(s).success);
}

// ---- sign-in ----

TEST_F(AgentServiceTest, SignInStoresTheAgentAndStartsTheHeartbeat) {
  auto& s = Start();
  // Has to come after Start, which loads the preferences, and before the sign-in, which arms the
  // timer with this interval.
  s.Details().preferences.heartbeatIntervalMinutes = 1;
  // The blanks, tab and line break around the ids are trimmed before they are used; the license
  // key expected below contains none of them.
  const auto result = s.ActivateUser(std::string(" ") + kWorkspace + "\t", "alice.smith\n", false, ActivateMechanism::UAK);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Success");
  EXPECT_EQ(result.userId, "alice.smith");
  EXPECT_EQ(result.workspaceId, kWorkspace);
  EXPECT_EQ(result.productType, ProductType::AT);
  EXPECT_TRUE(result.synthEnabled);
  EXPECT_TRUE(result.feedbackEnabled);
  EXPECT_TRUE(s.Activated());

  const auto auth = portal_.Requests(kAuthenticate);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].target, "/api/agents/authenticate?api-version=6");
  // Compared as text further down, not as parsed JSON. This works because the JSON library keeps
  // object keys sorted, so both sides print in the same order, and it means an additional key in
  // the request would fail the test.
  const json expectedBody{{"activationMechanism", "UAK"}, {"appVersion", "4.3.14"},
                          {"installerId", "installer-id-placeholder"},
                          {"licenseKey", std::string(kWorkspace) + "-alice.smith"}, {"machineName", "host-a"},
                          {"skipLastLoginCheck", false}, {"sysDomainname", "corp"},
                          {"sysUserProfileType", "LocalOrWorkgroup"}, {"sysUsername", "agent"}};
  EXPECT_EQ(auth[0].body, expectedBody.dump());
  // Sign-in comes before any token exists, so the header has to be absent and not merely empty.
  EXPECT_TRUE(auth[0].HeaderValues("X-VADER-ACCESS-TOKEN").empty());

  const auto portalAgent = portal_.Agent("alice.smith");
  const auto& stored = s.Details().userContext;
  EXPECT_EQ(stored.LoginId, "alice.smith");
  EXPECT_EQ(stored.Agent.agentId, 7);
  EXPECT_EQ(stored.AgentTokenConfig.AccessToken, portalAgent->accessToken);
  // The refresh token is looked for in the vault's text, which proves that the context was
  // persisted and not just kept in memory.
  EXPECT_NE(StoredContext().find(portalAgent->refreshToken), std::string::npos);

  // The heartbeat is armed: it reaches the portal with the access token.
  ASSERT_TRUE(RunUntil([&] { return !heartbeats_.empty(); }));
  const auto beats = portal_.Requests(Path(7, "heartbeat"));
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats[0].Header("X-VADER-ACCESS-TOKEN"), portalAgent->accessToken);
  // Parsed on both sides, so the order of keys does not matter, but the set of keys and their
  // values must match exactly.
  EXPECT_EQ(json::parse(beats[0].body),
            (json{{"appVersion", "4.3.14"}, {"isOnCall", false}, {"loginId", "alice.smith"},
                  {"machineName", "host-a"}, {"onCallProcessName", ""}, {"workspaceKey", kWorkspace}}));
}

// Covers two kinds of refusal. Bad ids are caught on the device and send nothing; the rest are the
// portal's decisions. For a disabled agent or a session elsewhere the message is "Success",
// because the request itself went well, so a caller has to read the flags to learn the reason.
TEST_F(AgentServiceTest, SignInRefusalsReportTheirReason) {
  portal_.UpdateAgent("bob-jones", [](PortalAgent& a) { a.disabled = true; });
  PortalAgent carol;
  carol.workspaceKey = kWorkspace;
  carol.loginId = "carol";
  // Gives carol an open session on another machine, while this service reports itself as host-a.
  carol.sessionMachine = "host-b";
  portal_.AddAgent(carol);
  auto& s = Start();
  struct Row {
    std::string ws, user;
    std::string message;
    bool existingSession, userDisabled, sent;
    std::string machine;
  } rows[] = {
      {"ws-1", "alice.smith", "Credentials empty or contains '-'", false, false, false, ""},
      {kWorkspace, "  ", "Credentials empty or contains '-'", false, false, false, ""},
      {kWorkspace, "nobody", "User not found", false, false, true, ""},
      {kWorkspace, "bob-jones", "Success", false, true, true, ""},
      {kWorkspace, "carol", "Success", true, false, true, "host-b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user);
    // The portal keeps its requests across rows, so each row compares against the count from just
    // before its own attempt.
    const size_t before = portal_.Requests(kAuthenticate).size();
    const auto r = s.ActivateUser(row.ws, row.user, false, ActivateMechanism::UAK);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(r.existingSession, row.existingSession);
    EXPECT_EQ(r.userDisabled, row.userDisabled);
    EXPECT_EQ(r.machineName, row.machine);
    EXPECT_EQ(portal_.Requests(kAuthenticate).size(), before + (row.sent ? 1 : 0));
    EXPECT_FALSE(s.Activated());
  }
  // None of the refusals may leave an agent behind in the vault, or the next start would try to
  // sign that agent in.
  EXPECT_EQ(StoredContext(), "");
  // With the skip flag the session moves to this machine.
  EXPECT_TRUE(s.ActivateUser(kWorkspace, "carol", true, ActivateMechanism::UAK).success);
  EXPECT_EQ(portal_.Agent("carol")->sessionMachine, "host-a");
}

TEST_F(AgentServiceTest, MalformedTextsFromTheSystemAreReplacedNotThrown) {
  // The byte 0xFF cannot occur in valid UTF-8, and the JSON library throws on such text by default
  // when writing. The request has to carry the replacement character U+FFFD instead, which is EF
  // BF BD in UTF-8.
  system_.domainName = "corp\xff";
  auto& s = Start();
  EXPECT_TRUE(SignIn(s).success);
  const auto body = json::parse(portal_.Requests(kAuthenticate).back().body);
  EXPECT_EQ(body["sysDomainname"], "corp\xef\xbf\xbd");
  EXPECT_TRUE(s.DeactivateUser({}).success);
}

// The order is what counts when one agent replaces another: the new ids are checked first, then
// the old agent is signed out at the portal, and only then is the new one signed in.
TEST_F(AgentServiceTest, SignInOfAnotherAgentSignsTheFirstOneOutFirst) {
  auto& s = Start();
  ASSERT_TRUE(SignIn(s).success);
  // Same agent, other letter case: nothing happens.
  const auto again = s.ActivateUser(std::string(kWorkspace), "ALICE.Smith", false, ActivateMechanism::UAK);
  // Not a success even though the agent is signed in. The message tells the caller that nothing
  // had to be done, and the comparison of login ids ignores letter case.
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.message, "Agent already activated");
  EXPECT_TRUE(portal_.Requests(Path(7, "logout")).empty());
  EXPECT_TRUE(deactivations_.empty());
  // Bad ids for another agent cost the current session nothing.
  EXPECT_EQ(s.ActivateUser("bad-ws", "bob-jones", false, ActivateMechanism::UAK).message,
            "Credentials empty or contains '-'");
  EXPECT_TRUE(s.Activated());

  const auto bob = SignIn(s, "bob-jones");
  EXPECT_TRUE(bob.success);
  ASSERT_EQ(deactivations_.size(), 1u);
  // A sign-out caused by switching agents is reported with this flag set, although the portal
  // answered the logout normally.
  EXPECT_TRUE(deactivations_[0].userNotFound);
  EXPECT_EQ(deactivations_[0].reason, "Success");
  const auto all = portal_.Requests();
  // Works on one copy of the request list, so both iterators belong to the same sequence. The
  // authenticate request is searched from the end because the first one was alice's; the last one
  // is bob's and has to be later than the logout.
  const auto logout = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.path == Path(7, "logout"); });
  const auto lastAuth = std::find_if(all.rbegin(), all.rend(), [](const auto& r) { return r.path == kAuthenticate; });
  ASSERT_NE(logout, all.end());
  EXPECT_LT(logout->at, lastAuth->at);
  EXPECT_EQ(s.Details().userContext.LoginId, "bob-jones");
}

// When sign-in meets a server error, the context stored on the device can stand in for the portal,
// but only for the agent it belongs to and only if that agent is not marked disabled.
TEST_F(AgentServiceTest, PortalDownSignsInOnlyTheStoredAgentFromTheDevice) {
  {
    auto& first = Start();
    ASSERT_TRUE(SignIn(first).success);
  }
  services_.clear();
  // The next start, with the portal answering 503 to every sign-in.
  portal_.FailAlways(kAuthenticate, Answer(503));
  // A new service that reads the context the first one left in the shared vault.
  auto& s = Start();
  s.Details().preferences.heartbeatIntervalMinutes = 1;
  const auto other = SignIn(s, "bob-jones");
  EXPECT_FALSE(other.success);
  // Bob is not the stored agent, so there is nothing to fall back on and the portal's status line
  // becomes the message.
  EXPECT_EQ(other.message, "HTTP/1.1 503 Service Unavailable");
  EXPECT_FALSE(s.Activated());

  const auto offline = SignIn(s);
  EXPECT_TRUE(offline.success);
  EXPECT_EQ(offline.userId, "alice.smith");
  EXPECT_EQ(offline.machineName, "host-a");
  EXPECT_TRUE(s.Activated());
  // The offline sign-in arms the heartbeat as well. Only authenticate is scripted to fail, so the
  // heartbeat reaches the portal.
  ASSERT_TRUE(RunUntil([&] { return !portal_.Requests(Path(7, "heartbeat")).empty(); }));

  // A disabled agent stored on the device is not signed in offline.
  DeactivationReason none;
  s.DeactivateUser(none);
  services_.clear();
  {
    auto& again = Start();
    // The lasting failure must be lifted first, because this sign-in has to be accepted by the
    // portal to store an agent again.
    portal_.ClearFailures();
    ASSERT_TRUE(SignIn(again).success);
    // The flag is written into the stored context by hand. The portal refuses disabled agents, so
    // an ordinary sign-in could not leave such a record on the device.
    again.Details().userContext.Agent.isDisabled = 1;
    again.Details().WriteUserContextToKeyChain();
  }
  services_.clear();
  // A 500 leads to the device's copy just as the 503 did above; this time the copy itself says no.
  portal_.FailAlways(kAuthenticate, Answer(500));
  auto& last = Start();
  const auto disabled = SignIn(last);
  EXPECT_FALSE(disabled.success);
  EXPECT_TRUE(disabled.userDisabled);
  EXPECT_FALSE(last.Activated());
}

// Automatic sign-in passes no ids. The workspace comes from the group information fetched last,
// and the login is built from the system's user and domain, so fetching the group first is a
// precondition.
TEST_F(AgentServiceTest, AutomaticSignInUsesTheGroupAndKeepsTheSameAgent) {
  PortalAgent auto_;
  auto_.workspaceKey = kWorkspace;
  // The name the service derives for this machine: user "agent" and domain "corp" joined with "_".
  auto_.loginId = "agent_corp";
  auto_.agentId = 21;
  portal_.AddAgent(auto_);
  portal_.AddGroup({"G1", kWorkspace, "AA", "idp-conn", true});
  // The id contains a "/" to test path encoding, and the mechanism text is one the client does not
  // know.
  portal_.AddGroup({"G/2", kWorkspace, "sso", "", false});
  auto& s = Start();

  // Without group information: an all-default record, nothing sent.
  EXPECT_EQ(s.ActivateUser("", "", true, ActivateMechanism::AA), ActivationEventData{});
  // Without a cached group there is no workspace to sign in to, so the call ends before a request
  // is made.
  EXPECT_TRUE(portal_.Requests(kAuthenticate).empty());

  auto group = s.GetGroupInfo("  G1 \n");
  EXPECT_TRUE(group.success);
  EXPECT_EQ(group.groupId, "G1");
  EXPECT_TRUE(group.isInstallerIdValid);
  EXPECT_EQ(group.activationMechanism, ActivateMechanism::AA);
  EXPECT_EQ(group.idpConnectionString, "idp-conn");
  EXPECT_EQ(group.userProfileType, UserProfileType::LocalOrWorkgroup);
  const auto verify = portal_.Requests("/api/installers/G1/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].Header("X-VADER-API-KEY"), portal_.ApiKey());
  EXPECT_TRUE(verify[0].body.empty());
  EXPECT_EQ(verify[0].Header("Content-Type"), "application/json");

  // Empty ids are fine for this mechanism; the request below shows the workspace and installer id
  // of G1 filled in.
  const auto first = s.ActivateUser("", "", true, ActivateMechanism::AA);
  EXPECT_TRUE(first.success) << first.message;
  EXPECT_EQ(first.userId, "agent_corp");
  const auto body = json::parse(portal_.Requests(kAuthenticate).back().body);
  EXPECT_EQ(body["installerId"], "G1");
  EXPECT_EQ(body["activationMechanism"], "AA");
  EXPECT_EQ(body["licenseKey"], std::string(kWorkspace) + "-agent_corp");

  // The same automatic sign-in again does not sign the agent out.
  EXPECT_EQ(s.ActivateUser("", "", true, ActivateMechanism::AA).message, "Agent already activated");
  EXPECT_TRUE(deactivations_.empty());

  // An unknown mechanism text reads as 3; a failed fetch keeps the cache.
  group = s.GetGroupInfo("G/2");
  EXPECT_EQ(group.activationMechanism, ActivateMechanism::Unrecognised);
  // The id has to stay one path segment, so its "/" is sent as %2F. The recorded path is the
  // decoded form, which is why the lookup uses a plain slash and the target shows the encoded one.
  EXPECT_EQ(portal_.Requests("/api/installers/G/2/verify").front().target,
            "/api/installers/G%2F2/verify?api-version=6");
  EXPECT_FALSE(s.GetGroupInfo("missing").success);
  // The fetch of "missing" failed, and the cache still holds the last group that was fetched
  // successfully.
  ASSERT_TRUE(s.LastGroupInfo().has_value());
  EXPECT_EQ(s.LastGroupInfo()->groupId, "G/2");
  const size_t sent = portal_.Requests().size();
  // An id that is blank after trimming is refused on the device; the request count stays the same.
  EXPECT_FALSE(s.GetGroupInfo(" \t").success);
  EXPECT_EQ(portal_.Requests().size(), sent);
}

// ---- cached sign-in and tokens ----

TEST_F(AgentServiceTest, CachedSignInAtTheNextStart) {
  {
    auto& first = Start();
    ASSERT_TRUE(SignIn(first).success);
  }
  services_.clear();
  auto& s = Start();
  // Copied before the cached sign-in, because autologin makes the portal issue a new token and the
  // old value would be gone afterwards.
  const std::string stored = s.Details().userContext.AgentTokenConfig.AccessToken;
  const auto result = s.TryActivateUser();
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.userId, "alice.smith");
  EXPECT_TRUE(s.Activated());
  const auto autologin = portal_.Requests(Path(7, "autologin"));
  ASSERT_EQ(autologin.size(), 1u);
  EXPECT_EQ(autologin[0].Header("X-VADER-ACCESS-TOKEN"), stored);
  // The cached sign-in first asks once whether the agent is still signed in here, and then logs in
  // with the stored token.
  EXPECT_EQ(portal_.Requests(kIsLoggedIn).size(), 1u);
  EXPECT_EQ(s.TryActivateUser().message, "Agent already activated");
}

TEST_F(AgentServiceTest, CachedSignInStopsWhenTheAgentIsSignedInElsewhere) {
  {
    auto& first = Start();
    ASSERT_TRUE(SignIn(first).success);
  }
  services_.clear();
  // The takeover happens between two starts, so the device learns of it only when it asks the
  // portal.
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) { a.sessionMachine = "host-b"; });
  auto& s = Start();
  const auto result = s.TryActivateUser();
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.existingSession);
  EXPECT_EQ(result.machineName, "host-b");
  // The question was answered normally, so the message is just the status line; existingSession
  // and machineName carry the reason.
  EXPECT_EQ(result.message, "HTTP/1.1 200 OK");
  EXPECT_TRUE(portal_.Requests(Path(7, "autologin")).empty());
  // The stored agent is removed too, so later starts do not repeat an attempt that another machine
  // has overtaken.
  EXPECT_EQ(StoredContext(), "");
  EXPECT_EQ(s.TryActivateUser(), ActivationEventData{});  // nothing stored any more
}

TEST_F(AgentServiceTest, ExpiredAccessTokenIsRenewedBeforeTheCachedSignIn) {
  // A negative lifetime makes the portal hand out tokens that are already expired, so the first
  // service stores one without the test having to wait.
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) { a.accessLifetimeSec = -10; });
  {
    auto& first = Start();
    ASSERT_TRUE(SignIn(first).success);
    EXPECT_FALSE(first.Details().IsAccessTokenValid());
  }
  services_.clear();
  // Renewed tokens must last, or the service would face another expired token straight after the
  // renewal.
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) { a.accessLifetimeSec = 3600; });
  auto& s = Start();
  const auto result = s.TryActivateUser();
  EXPECT_TRUE(result.success) << result.message;
  const auto reauth = portal_.Requests(kReauthenticate);
  ASSERT_EQ(reauth.size(), 1u);
  // A renewal identifies itself with the refresh token alone; the expired access token is not sent
  // along.
  EXPECT_TRUE(reauth[0].HeaderValues("X-VADER-ACCESS-TOKEN").empty());
  EXPECT_FALSE(reauth[0].Header("X-VADER-REFRESH-TOKEN").empty());
  EXPECT_EQ(json::parse(reauth[0].body), (json{{"loginId", "alice.smith"}, {"workspaceKey", kWorkspace}}));
  const auto autologin = portal_.Requests(Path(7, "autologin"));
  ASSERT_EQ(autologin.size(), 1u);
  EXPECT_LT(reauth[0].at, autologin[0].at);
  // Autologin went with the renewed token (the portal has issued another one since).
  EXPECT_NE(autologin[0].Header("X-VADER-ACCESS-TOKEN"), "");
  EXPECT_TRUE(s.Details().IsAccessTokenValid());
}

TEST_F(AgentServiceTest, RefusalsDressedAs200KeepTheStoredIdentity) {
  auto& s = Start();
  ASSERT_TRUE(SignIn(s).success);
  // A full copy, not a reference, because the service that owns the context is destroyed on the
  // next line.
  const UserContext before = s.Details().userContext;
  services_.clear();

  // Autologin answered 200 with success false: a failure; the stored agent stays whole.
  auto& next = Start();
  // Scripts a single answer; the portal goes back to its normal behaviour for later requests,
  // unlike with FailAlways.
  portal_.Fail(Path(7, "autologin"), Answer(200, R"({"success":false})"));
  const auto refused = next.TryActivateUser();
  EXPECT_FALSE(refused.success);
  EXPECT_FALSE(next.Activated());
  // The refusal must not leave a half-updated context, so both memory and, below, the vault are
  // compared as a whole with the copy.
  EXPECT_EQ(next.Details().userContext, before);
  EXPECT_EQ(json::parse(StoredContext()), json(before));

  // Reauthenticate answered 200 with success false: its token is not taken, and a sign-out
  // with "Login Expired" follows the request that asked for the renewal.
  ExpireAccessToken(next);
  portal_.Fail(kReauthenticate, Answer(200, R"({"success":false,"accessToken":"X"})"));
  // Its result is not checked: the expired token makes it ask for a renewal, and what matters is
  // the state that the refused renewal leaves behind.
  next.TryActivateUser();
  EXPECT_EQ(next.Details().userContext.LoginId, "alice.smith");
  EXPECT_NE(next.Details().userContext.AgentTokenConfig.AccessToken, "X");
  EXPECT_TRUE(deactivations_.empty());  // posted, not run inline
  Poll();
  ASSERT_EQ(deactivations_.size(), 1u);
  EXPECT_EQ(deactivations_[0].reason, "Login Expired");
}

// The portal may renew tokens without sending the agent's record again. The renewal then has to
// merge the new tokens into the stored context; replacing the context with the answer would wipe
// the login id and the agent.
TEST_F(AgentServiceTest, TokenOnlyRenewalKeepsTheStoredIdentity) {
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) { a.tokenOnlyRenewal = true; });
  auto& s = Start();
  ASSERT_TRUE(SignIn(s).success);
  const UserContext before = s.Details().userContext;
  ExpireAccessToken(s);
  EXPECT_TRUE(s.RefreshToken());
  EXPECT_EQ(portal_.Requests(kReauthenticate).size(), 1u);
  const auto& after = s.Details().userContext;
  EXPECT_EQ(after.LoginId, before.LoginId);
  EXPECT_EQ(after.Agent, before.Agent);
  EXPECT_EQ(after.AgentTokenConfig.AccessToken, portal_.Agent("alice.smith")->accessToken);
  EXPECT_TRUE(s.Details().IsAccessTokenValid());
}

// The return value tells the caller whether to go on with its request, not whether the token was
// renewed. It is true after an unreachable portal and even after a refusal, and false once there
// is no usable token left.
TEST_F(AgentServiceTest, TokenRenewalOutcomes) {
  auto& s = Start();
  ASSERT_TRUE(SignIn(s).success);
  // Portal unreachable: stays signed in.
  ExpireAccessToken(s);
  portal_.Fail(kReauthenticate, Answer(502));
  EXPECT_TRUE(s.RefreshToken());
  Poll();
  EXPECT_TRUE(s.Activated());
  EXPECT_TRUE(deactivations_.empty());
  // Refused: the caller goes on; a sign-out with "Login Expired" is posted.
  portal_.Fail(kReauthenticate, Answer(401));
  test::LogCapture log("%l %v");
  EXPECT_TRUE(s.RefreshToken());
  EXPECT_TRUE(log.Contains("error ReActivateUser: Reactivation failed"));
  // The sign-out is only posted at this point, so the service counts as signed in until the loop
  // runs.
  EXPECT_TRUE(s.Activated());
  Poll();
  ASSERT_EQ(deactivations_.size(), 1u);
  EXPECT_EQ(deactivations_[0].reason, "Login Expired");
  EXPECT_FALSE(s.Activated());
  // Both tokens expired: false, and a sign-out posted that still tells the portal.
  EXPECT_FALSE(s.RefreshToken());
  Poll();
  ASSERT_EQ(deactivations_.size(), 2u);
  EXPECT_TRUE(deactivations_[1].success);
  EXPECT_EQ(deactivations_[1].reason, "Login Expired");
  // The sign-out above cleared the stored agent, so this logout carries agent id 0. It still goes
  // out once, to /api/agents/0/logout.
  EXPECT_EQ(portal_.Requests(Path(0, "logout")).size(), 1u);
}

// Storing comes before success is reported. If the vault refuses, the service goes back to what it
// held before: no agent after a first sign-in, and the old tokens after a renewal.
TEST_F(AgentServiceTest, FailedStoreOfASignInKeepsThePreviousState) {
  auto& s = Start();
  vault_->SetFailStores(true);
  const auto result = SignIn(s);
  EXPECT_FALSE(result.success);
  // The agent is told why: the vault's own text.
  EXPECT_EQ(result.message, "Unable to store the sign-in on this device: The credential store refused the write");
  EXPECT_FALSE(s.Activated());
  EXPECT_EQ(s.Details().userContext.LoginId, "");
  EXPECT_EQ(s.Details().userContext.AgentTokenConfig.AccessToken, "");
  vault_->SetFailStores(false);
  ASSERT_TRUE(SignIn(s).success);
  const UserContext stored = s.Details().userContext;
  vault_->SetFailStores(true);
  ExpireAccessToken(s);
  // Taken after the expiry was moved, so it differs from the copy in the vault. Memory has to
  // return to this state, while the vault has to keep the earlier one.
  const UserContext expired = s.Details().userContext;
  s.RefreshToken();  // the renewed tokens cannot be stored
  EXPECT_EQ(s.Details().userContext, expired);
  EXPECT_EQ(json::parse(StoredContext()), json(stored));

  // A later start, after a sign-in that was stored.
  vault_->SetFailStores(false);
  services_.clear();
  ASSERT_TRUE(SignIn(Start()).success);
  services_.clear();
  auto& next = Start();
  vault_->SetFailStores(true);
  // An accepted sign-in that moved the session here is no "existing session" for the screen:
  // the agent sees why it failed instead.
  portal_.AddRoute("POST", kAuthenticate, [](const test::RecordedRequest&) {
    // Answers with isLoggedIn true and another machine's name, which on a refused sign-in would
    // mean an existing session. Here the portal accepted the sign-in, so those fields must not
    // hide the storage failure.
    ScriptedAnswer moved = Answer(200, json{{"success", true},
                                            {"isLoggedIn", true},
                                            {"lastMachine", "host-b"},
                                            {"accessToken", "moved-access"},
                                            {"refreshToken", "moved-refresh"},
                                            {"accessTokenExpiry", UtcIn(3600)},
                                            {"refreshTokenExpiry", UtcIn(7200)},
                                            {"modelType", "AT"},
                                            {"agentInfo", {{"loginId", "alice.smith"}, {"agentId", 7}}}}
                                           .dump());
    return std::optional<ScriptedAnswer>(moved);
  });
  const auto moved = next.ActivateUser(kWorkspace, "alice.smith", true, ActivateMechanism::UAK);
  EXPECT_FALSE(moved.success);
  EXPECT_FALSE(moved.existingSession);
  EXPECT_EQ(moved.message, "Unable to store the sign-in on this device: The credential store refused the write");

  // The cached sign-in says the same, not that the portal refused it.
  const auto cached = next.TryActivateUser();
  // The portal accepts the cached sign-in as well; it fails at the same step, when the new tokens
  // are to be stored.
  EXPECT_FALSE(cached.success);
  EXPECT_EQ(cached.message, "Unable to store the sign-in on this device: The credential store refused the write");
}

// The owner-only file vault with a credential file that cannot be opened (random bytes, as a
// crash or a foreign copy leaves it): the damaged file is kept aside, the sign-in is stored in
// a new one, and the next start signs in from it.
TEST_F(AgentServiceTest, DamagedFileVaultIsSetAsideAndTheSignInStored) {
  const fs::path folder = tmp() / "vault";
  {
    // Creates the folder and a valid credential file. The scope ends before the file is
    // overwritten, so this vault object takes no part in what follows.
    platform::FileCredentialVault seed(folder);
    ASSERT_TRUE(seed.Store("Vader Safe Storage", system_.userName, "old").ok());
  }
  std::string junk(300, '\0');
  // Fixed bytes rather than random ones, 7, 138, 13 and so on, so a failure can be repeated and
  // the copy set aside can be compared byte for byte.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  std::ofstream(folder / "credentials.vault", std::ios::binary | std::ios::trunc) << junk;

  auto options = Options();
  options.vault = std::make_shared<platform::FileCredentialVault>(folder);
  {
    auto& first = Start(options);
    const auto result = SignIn(first);
    ASSERT_TRUE(result.success) << result.message;
  }
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Finding the text at position 0 means the name starts with it; the rest of the name differs
    // from run to run.
    if (name.rfind("credentials.vault.damaged-", 0) == 0) {
      std::ifstream in(entry.path(), std::ios::binary);
      kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // Exactly one file was set aside, and its content was not altered on the way.
  EXPECT_EQ(kept, std::vector<std::string>{junk});

  services_.clear();
  options = Options();
  // A second vault object on the same folder, so the agent can only come from the file on disk and
  // not from anything the first object kept in memory.
  options.vault = std::make_shared<platform::FileCredentialVault>(folder);
  auto& next = Start(options);
  const auto cached = next.TryActivateUser();
  EXPECT_TRUE(cached.success) << cached.message;
  EXPECT_EQ(cached.userId, "alice.smith");
}

// ---- sign-out and heartbeat ----

TEST_F(AgentServiceTest, SignOutForgetsTheAgentWhateverThePortalSays) {
  auto& s = Start();
  // Nobody signed in: a failure, callback raised, nothing sent.
  auto none = s.DeactivateUser({});
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.reason, "Agent hasn't activated yet");
  // The callback is raised even without an agent, so whoever listens to it gets an answer to each
  // sign-out request.
  EXPECT_EQ(deactivations_.size(), 1u);
  EXPECT_TRUE(portal_.Requests().empty());

  ASSERT_TRUE(SignIn(s).success);
  s.SetPreferredDevice("mic-1", true);
  s.Details().SetGender(0);
  // Copied as text because the sign-out wipes the context, while the logout request must still
  // have carried this token.
  const std::string token = s.Details().userContext.AgentTokenConfig.AccessToken;
  const auto out = s.DeactivateUser({});
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.reason, "Success");
  const auto logout = portal_.Requests(Path(7, "logout"));
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].method, "PATCH");
  EXPECT_EQ(logout[0].target, "/api/agents/7/logout?api-version=2");
  EXPECT_EQ(logout[0].Header("X-VADER-ACCESS-TOKEN"), token);
  EXPECT_EQ(json::parse(logout[0].body), (json{{"loginId", "alice.smith"}, {"machineName", "host-a"}}));
  EXPECT_EQ(portal_.Agent("alice.smith")->sessionMachine, "");
  EXPECT_EQ(StoredContext(), "");
  // The agent's own override goes with the agent, whereas the preferred microphone belongs to the
  // device and stays for the next one.
  EXPECT_FALSE(s.Details().preferences.gender.has_value());
  EXPECT_EQ(s.Details().preferences.preferredMicId, "mic-1");

  // Portal unreachable: the device-side sign-out still completes.
  ASSERT_TRUE(SignIn(s).success);
  portal_.Stop();
  DeactivationReason disabled;
  disabled.userDisabled = true;
  const auto offline = s.DeactivateUser(disabled);
  EXPECT_TRUE(offline.success);
  // The reason tells what the portal call came to, while success tells that the device-side
  // sign-out completed. The two are independent.
  EXPECT_EQ(offline.reason, "Unable to reach the server");
  EXPECT_TRUE(offline.userDisabled);
  EXPECT_EQ(StoredContext(), "");
  EXPECT_FALSE(s.Activated());
  EXPECT_EQ(deactivations_.back(), offline);
}

// A request the queue could not deliver while the network was gone waits for the retry
// worker's 30-minute sleep; the first heartbeat the portal answers again wakes the worker, so
// it leaves within seconds of the portal's return.
TEST_F(AgentServiceTest, HeartbeatAnsweredAgainWakesTheRequestQueue) {
  test::HttpTestServer collector;
  collector.SetDefault("/v2/track", Answer(503));
  auto& s = Start();
  s.Details().preferences.heartbeatIntervalMinutes = 1;  // a tick every 20 ms
  ASSERT_TRUE(SignIn(s).success);
  // The portal starts failing only after the sign-in, so the agent is signed in while the
  // heartbeats go unanswered.
  portal_.FailAlways(Path(7, "heartbeat"), Answer(503));

  RetryRequest request;
  request.method = "POST";
  request.url = collector.Url("/v2/track");
  request.body = "queued while the network was gone";
  request.timestamp = TimeUtils::NowSeconds();
  ASSERT_TRUE(retry_->SubmitRequest("telemetry_service", request));
  ASSERT_TRUE(collector.WaitForRequests(1));  // tried once, kept; the worker sleeps now

  // Heartbeats that fail wake nothing.
  const size_t ticks = portal_.Requests(Path(7, "heartbeat")).size();
  // Three more failed ticks show that a heartbeat by itself is not enough to wake the worker.
  ASSERT_TRUE(RunUntil([&] { return portal_.Requests(Path(7, "heartbeat")).size() >= ticks + 3; }));
  EXPECT_EQ(collector.Requests("/v2/track").size(), 1u);

  // The collector recovers before the portal does, so the attempt triggered by the first good
  // heartbeat can succeed.
  collector.SetDefault("/v2/track", Answer(200));
  portal_.ClearFailures();
  // The limit of 10 seconds is far below the worker's sleep of 30 minutes, so a second request
  // within it can only come from the wake-up.
  EXPECT_TRUE(RunUntil([&] { return collector.Requests("/v2/track").size() >= 2; }))
      << "the queued request did not leave after the portal answered again";
  EXPECT_EQ(collector.Requests("/v2/track").back().body, "queued while the network was gone");
}

TEST_F(AgentServiceTest, HeartbeatAppliesConfigurationAndReportsVerdicts) {
  auto& s = Start();
  s.Details().preferences.heartbeatIntervalMinutes = 1;
  ASSERT_TRUE(SignIn(s).success);
  // Changed after the sign-in, so the new configuration can reach the service only through a
  // heartbeat answer.
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) {
    a.appConfig = {{"isVolumeOptimizationEnabled", true}, {"autoUpdate", {{"isEnabled", true}, {"latestVersion", "5.0.0"}}}};
  });
  ASSERT_TRUE(RunUntil([&] { return !heartbeats_.empty(); }));
  EXPECT_TRUE(heartbeats_[0].success);
  EXPECT_TRUE(heartbeats_[0].appConfig.isVolumeOptimizationEnabled);
  EXPECT_TRUE(s.Details().userContext.Agent.appConfig.isVolumeOptimizationEnabled);
  EXPECT_EQ(json::parse(StoredContext())["Agent"]["appConfig"]["autoUpdate"]["latestVersion"], "5.0.0");

  // Answered 500: nothing changes and the next tick tries again.
  const size_t beats = heartbeats_.size();
  const size_t sent = portal_.Requests(Path(7, "heartbeat")).size();
  portal_.Fail(Path(7, "heartbeat"), Answer(500), 2);
  ASSERT_TRUE(RunUntil([&] { return heartbeats_.size() > beats; }));
  // Two scripted failures and then the tick that succeeded make at least three requests, which
  // shows that a failed tick arms the next one.
  EXPECT_GE(portal_.Requests(Path(7, "heartbeat")).size(), sent + 3);
  EXPECT_TRUE(s.Activated());

  // Another machine takes the session over: the next answer says the login expired.
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) { a.sessionMachine = "host-b"; });
  // The callback in this fixture only records, so the service stays signed in and keeps ticking.
  // Acting on the verdict is left to the receiver of the callback.
  ASSERT_TRUE(RunUntil([&] { return heartbeats_.back().isLoginExpired; }));
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) { a.disabled = true; });
  ASSERT_TRUE(RunUntil([&] { return heartbeats_.back().isDisabled; }));

  // The portal goes away and comes back on the same port: the heartbeats are delivered again.
  const int port = portal_.Port();
  // Copied before the portal stops. The copy includes the tokens, so the replacement portal knows
  // the token the service is still sending.
  const auto state = *portal_.Agent("alice.smith");
  portal_.Stop();
  const size_t gone = heartbeats_.size();
  io_.restart();
  io_.run_for(std::chrono::milliseconds(100));
  // 100 ms is room for about five ticks. None of them may reach the callback, because it is raised
  // only for answers.
  EXPECT_EQ(heartbeats_.size(), gone);
  EXPECT_TRUE(s.Activated());
  TestPortal::Options again;
  again.port = port;
  again.apiKey = portal_.ApiKey();
  TestPortal back(again);
  auto restored = state;
  restored.disabled = false;
  restored.sessionMachine = "host-a";
  back.AddAgent(restored);
  ASSERT_TRUE(RunUntil([&] { return heartbeats_.size() > gone && !heartbeats_.back().isDisabled; }));
  EXPECT_FALSE(heartbeats_.back().isLoginExpired);

  // A sign-out stops the heartbeat.
  s.DeactivateUser({});
  const size_t after = back.Requests(Path(7, "heartbeat")).size();
  io_.restart();
  // Long enough for about seven ticks of 20 ms, so a timer that survived the sign-out would show
  // up in the count.
  io_.run_for(std::chrono::milliseconds(150));
  EXPECT_EQ(back.Requests(Path(7, "heartbeat")).size(), after);
}

TEST_F(AgentServiceTest, SignOutFromTheHeartbeatCallbackEndsTheChain) {
  // The facade may sign out inside its heartbeat handling: no heartbeat may follow.
  services_.push_back(std::make_unique<AgentService>(
      io_.get_executor(), EnvironmentType::Prod, system_, configDir_.string(),
      [this](const DeactivationEventData& d) { deactivations_.push_back(d); },
      [this](HeartbeatResponse& h) {
        heartbeats_.push_back(h);
        // Signs out from inside the tick that raised this callback. When the callback returns, the
        // tick has to notice that no agent is left and must not arm another one.
        services_.back()->DeactivateUser({true, false, false, false});
      },
      Options()));
  auto& s = *services_.back();
  s.Initialize();
  s.Details().preferences.heartbeatIntervalMinutes = 1;
  ASSERT_TRUE(SignIn(s).success);
  ASSERT_TRUE(RunUntil([&] { return !deactivations_.empty(); }));
  EXPECT_TRUE(deactivations_[0].loginExpired);
  io_.restart();
  io_.run_for(std::chrono::milliseconds(150));
  EXPECT_EQ(portal_.Requests(Path(7, "heartbeat")).size(), 1u);
}

TEST_F(AgentServiceTest, HeartbeatVerdictLeadsToAQueuedSignOutAfterTheCallback) {
  // The facade's handling: a verdict in the answer queues a sign-out with its flags.
  std::vector<std::string> order;
  services_.push_back(std::make_unique<AgentService>(
      io_.get_executor(), EnvironmentType::Prod, system_, configDir_.string(),
      [&](const DeactivationEventData& d) {
        order.push_back("deactivation");
        deactivations_.push_back(d);
      },
      [&](HeartbeatResponse& h) {
        order.push_back("heartbeat");
        if (h.isLoginExpired || h.isDisabled) {
          DeactivationRequest request;
          request.loginExpired = h.isLoginExpired;
          request.userDisabled = h.isDisabled;
          // Posting lets the heartbeat callback return before the sign-out runs. The request is
          // captured by value, because it is a local that is gone by the time the handler
          // executes.
          asio::post(io_, [&, request] { services_.back()->DeactivateUser(request); });
        }
      },
      Options()));
  auto& s = *services_.back();
  s.Initialize();
  s.Details().preferences.heartbeatIntervalMinutes = 1;
  ASSERT_TRUE(SignIn(s).success);
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) { a.sessionMachine = "host-b"; });
  ASSERT_TRUE(RunUntil([&] { return !deactivations_.empty(); }));
  EXPECT_EQ(order, (std::vector<std::string>{"heartbeat", "deactivation"}));
  EXPECT_TRUE(deactivations_[0].loginExpired);
  // The flags of the verdict arrive unchanged: this was a takeover, not a disabled agent.
  EXPECT_FALSE(deactivations_[0].userDisabled);
  EXPECT_EQ(deactivations_[0].reason, "Success");
  io_.restart();
  io_.run_for(std::chrono::milliseconds(150));
  EXPECT_EQ(portal_.Requests(Path(7, "heartbeat")).size(), 1u);
  EXPECT_EQ(StoredContext(), "");
}

// The stored interval is limited to between 1 and 360 minutes: 500 becomes 360, while 0 and -5
// become 1. Without the lower limit a zero or negative value would leave no pause between ticks.
TEST_F(AgentServiceTest, HeartbeatIntervalIsBoundedAtBothEnds) {
  struct Row {
    int stored;
    int used;
  } rows[] = {{500, 360}, {360, 360}, {30, 30}, {0, 1}, {-5, 1}};
  for (const auto& row : rows) {
    // Written before Start because the preferences are read at start-up, and truncated so that
    // nothing of the previous row remains.
    std::ofstream(configDir_ / "preferences.json", std::ios::trunc) << json{{"heartbeatIntervalMinutes", row.stored}}.dump();
    auto& s = Start();
    EXPECT_EQ(s.HeartbeatIntervalMinutes(), row.used) << row.stored;
    services_.clear();
  }
}

// ---- preferences, feedback, version details ----

TEST_F(AgentServiceTest, PreferenceUpdatesAndTheirLocalFallback) {
  auto& s = Start();
  ASSERT_TRUE(SignIn(s).success);
  ExpireAccessToken(s);

  PreferenceUpdateRequest synth{"", "IsSynthesisEnabled", false, "Set by User", "user"};
  // Sets a local value that disagrees with the update. Once the portal accepts the update, the
  // local override has to be gone and the agent's record has to hold the new value.
  s.Details().SetSynthesisEnabled(true, true);
  EXPECT_TRUE(s.UpdatePreferences(synth));
  // The token was renewed first.
  const auto all = portal_.Requests();
  ASSERT_GE(all.size(), 2u);
  // The last two requests show the order: the renewal first, then the update with the renewed
  // token.
  EXPECT_EQ(all[all.size() - 2].path, kReauthenticate);
  EXPECT_EQ(all.back().path, Path(7, "preferences"));
  EXPECT_EQ(all.back().Header("X-VADER-ACCESS-TOKEN"), portal_.Agent("alice.smith")->accessToken);
  EXPECT_EQ(json::parse(all.back().body),
            (json{{"loginId", "alice.smith"}, {"metadata", {{"updatedBy", "user"}}}, {"newValue", false},
                  {"preferenceName", "IsSynthesisEnabled"}, {"reason", "Set by User"}}));
  EXPECT_FALSE(s.Details().userContext.Agent.agentPreferences.isSynthesisEnabled);
  EXPECT_FALSE(s.Details().preferences.isSynthesisEnabled.has_value());

  // Refused for an admin change: nothing local.
  portal_.Fail(Path(7, "preferences"), Answer(500));
  // A failed change by an admin leaves no local override; the fallback is for changes the agents
  // make themselves.
  EXPECT_FALSE(s.UpdatePreferences({"", "AgentVoice", 0, "admin change", "admin"}));
  EXPECT_FALSE(s.Details().preferences.gender.has_value());

  // 404 for the agent's own change: kept locally, and a sign-out is posted.
  portal_.Fail(Path(7, "preferences"), Answer(404));
  EXPECT_FALSE(s.UpdatePreferences({"", "AgentVoice", 5, "user change", "user"}));
  // The value 5 was sent and 1 is kept, so the local copy is a normalised value and not the raw
  // number.
  EXPECT_EQ(s.Details().preferences.gender, std::optional<int32_t>(1));
  // The update returns before the posted sign-out runs, which is why the override can still be
  // read above and is gone after Poll.
  EXPECT_TRUE(s.Activated());
  Poll();
  ASSERT_EQ(deactivations_.size(), 1u);
  EXPECT_TRUE(deactivations_[0].userNotFound);
  EXPECT_FALSE(s.Details().preferences.gender.has_value());  // the sign-out clears overrides

  // A speaker enrolment that cannot be sent is kept locally and read back from there.
  ASSERT_TRUE(SignIn(s).success);
  portal_.Fail(Path(7, "preferences"), Answer(503));
  const json enrolment{{"enabledAt", "2024-01-01T00:00:00.000Z"}, {"speakerEmbedding", "AAAAAA=="},
                       {"speakerEmbeddingModelVersion", "v2"}};
  EXPECT_FALSE(s.UpdatePreferences({"", "SpeakerEnrollment", enrolment, "enrolled", "user"}));
  bool local = false;
  EXPECT_EQ(s.GetSpeakerEnrollment(local), (SpeakerEnrollmentInfo{"AAAAAA==", "v2"}));
  // The out parameter tells where the enrolment came from. The values are the same before and
  // after the successful upload, so this flag is what distinguishes the device's copy from the
  // agent's record.
  EXPECT_TRUE(local);
  EXPECT_TRUE(s.UpdatePreferences({"", "SpeakerEnrollment", enrolment, "enrolled", "user"}));
  EXPECT_EQ(s.GetSpeakerEnrollment(local), (SpeakerEnrollmentInfo{"AAAAAA==", "v2"}));
  EXPECT_FALSE(local);
}

TEST_F(AgentServiceTest, LocalDevicePreferencesAreWrittenOnlyWhenTheyChange) {
  auto& s = Start();
  const fs::path file = configDir_ / "preferences.json";
  s.SetPreferredDevice("spk-1", false);
  EXPECT_EQ(json::parse(std::ifstream(file))["preferredSpkId"], "spk-1");
  // Every write replaces the file: an unchanged id must leave the old stamp in place.
  const auto old = fs::last_write_time(file) - std::chrono::hours(1);
  // Moves the stamp back an hour, so even on a file system with coarse time stamps a rewrite
  // cannot go unnoticed.
  fs::last_write_time(file, old);
  s.SetPreferredDevice("spk-1", false);
  EXPECT_EQ(fs::last_write_time(file), old);
  s.SetPreferredDevice("mic-9", true);
  EXPECT_NE(fs::last_write_time(file), old);
  s.ClearModelTypePreference();
  EXPECT_EQ(json::parse(std::ifstream(file))["modelType"], "");
  // With false as the first argument the call leaves the stored model type empty; the same call
  // with true writes it.
  s.SetModelTypePreference(false, ProductType::AT);
  EXPECT_EQ(json::parse(std::ifstream(file))["modelType"], "");
  s.SetModelTypePreference(true, ProductType::AT);
  EXPECT_EQ(json::parse(std::ifstream(file))["modelType"], "AT");
}

// Lists the names inside a zip held in memory. The unzip library opens files by path, so the bytes
// go to disk first. A zip that cannot be opened gives an empty list, and names come in the order
// of the archive's directory, which lets a test check what was added first.
std::vector<std::string> ZipEntries(const std::string& zipBytes, const fs::path& dir) {
  const fs::path path = dir / "received.zip";
  std::ofstream(path, std::ios::binary) << zipBytes;
  std::vector<std::string> names;
  unzFile zip = unzOpen(path.c_str());
  if (zip == nullptr) return names;
  // Moving past the last entry returns a code other than UNZ_OK, which ends the loop, as does an
  // empty archive or an error.
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info info;
    unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    names.emplace_back(name);
  }
  unzClose(zip);
  return names;
}

TEST_F(AgentServiceTest, FeedbackCarriesTheZippedLogs) {
  auto& s = Start();
  const fs::path logs = tmp() / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "sdk.log") << "line one\n";
  // A second source of logs: the service collects this machine-wide folder in addition to the one
  // passed by the caller.
  fs::create_directories(locations_.machineDataDir() / "Logs");
  std::ofstream(locations_.machineDataDir() / "Logs" / "service.log") << "service\n";

  EXPECT_FALSE(s.SubmitFeedback(true, "x", logs.string()).success);  // not signed in
  EXPECT_TRUE(portal_.Requests("/api/Feedback").empty());

  ASSERT_TRUE(SignIn(s).success);
  EXPECT_TRUE(s.SubmitFeedback(false, "sound is choppy", logs.string()).success);
  const auto posts = portal_.Feedback();
  ASSERT_EQ(posts.size(), 1u);
  const json& detail = posts[0]["feedbackDetail"];
  EXPECT_EQ(posts[0]["loginId"], "alice.smith");
  EXPECT_EQ(detail["sentimentType"], 1);
  EXPECT_EQ(detail["description"], "sound is choppy");
  EXPECT_EQ(detail["agentId"], 7);
  EXPECT_EQ(detail["workspaceId"], 1);
  EXPECT_EQ(detail["feedbackId"], 0);
  EXPECT_EQ(detail["appVersion"], "4.3.14");
  // A UTC time with milliseconds and a zone letter, such as 2024-01-01T00:00:00.000Z, is 24
  // characters long.
  EXPECT_EQ(detail["createdAtUtc"].get<std::string>().size(), 24u);
  EXPECT_EQ(portal_.Requests("/api/Feedback")[0].target, "/api/Feedback?api-version=1");
  const std::string stem = detail["attachmentName"];
  // The length of a UUID in text form, 32 hex digits and 4 dashes. The same stem names the
  // temporary zip, which must be deleted once its content has been sent.
  EXPECT_EQ(stem.size(), 36u);
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / (stem + ".zip")));
  const auto entries = ZipEntries(Base64Decode(detail["attachment"].get<std::string>()), tmp());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "SystemSummary.json");
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre("SystemSummary.json", "sdk.log", "service.log"));
  EXPECT_TRUE(fs::exists(logs / "SystemSummary.json"));

  // Nothing to zip, or a folder that cannot even be examined: failure, nothing sent, no throw.
  fs::remove_all(locations_.machineDataDir() / "Logs");
  // The machine-wide logs were removed just above; otherwise service.log alone would be enough to
  // make a zip.
  const fs::path empty = tmp() / "empty";
  fs::create_directories(empty);
  EXPECT_FALSE(s.SubmitFeedback(true, "x", empty.string()).success);
  // A name of 5000 characters is longer than file systems allow, so even asking whether the folder
  // exists gives an error. That error has to turn into a failed result and not an exception.
  EXPECT_FALSE(s.SubmitFeedback(true, "x", (tmp() / std::string(5000, 'a')).string()).success);
  EXPECT_EQ(portal_.Feedback().size(), 1u);
}

TEST_F(AgentServiceTest, VersionDetailsAreAskedForWithTheAgentsIds) {
  portal_.SetVersionDetails(json{{"Version", "5.0.0"},
                                 {"DownloadUrl", "https://dl.example/5.0.0"},
                                 {"Sha256Hash", "abc"},
                                 {"ForceUpdate", 3},
                                 {"NetworkThrottlingSpeedInKbps", 512},
                                 {"UpdateStartTime", "01:00"},
                                 {"UpdateEndTime", "05:00"}});
  auto& s = Start();
  // Without an agent there are no ids to ask with, so the result is an all-default offer and no
  // request is made.
  EXPECT_EQ(s.SubmitVersionDetails("5.0.0"), AutoUpdateEventData{});
  EXPECT_TRUE(portal_.Requests().empty());
  ASSERT_TRUE(SignIn(s).success);
  // The version contains a space and an "&". They have to arrive as %20 and %26, since a bare "&"
  // would begin another query parameter.
  const auto offer = s.SubmitVersionDetails("5.0.0 beta&1");
  EXPECT_EQ(offer.version, "5.0.0");
  EXPECT_EQ(offer.download_url, "https://dl.example/5.0.0");
  EXPECT_EQ(offer.sha_256_hash, "abc");
  EXPECT_EQ(offer.force_update_days, 3);
  EXPECT_EQ(offer.network_throttling_speed_in_kbps, 512);
  EXPECT_EQ(offer.update_start_time, "01:00");
  EXPECT_EQ(offer.update_end_time, "05:00");
  const auto asked = portal_.Requests("/api/app-updates/app-version-details");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/api/app-updates/app-version-details?api-version=6&loginId=alice.smith&workspaceKey=" +
                                 std::string(kWorkspace) + "&appVersion=5.0.0%20beta%261&modelType=QU");
  EXPECT_TRUE(asked[0].HeaderValues("X-VADER-ACCESS-TOKEN").empty());
  EXPECT_TRUE(asked[0].HeaderValues("X-VADER-API-KEY").empty());
  EXPECT_EQ(asked[0].Header("Content-Type"), "application/json");
}

// ---- malformed answers ----

TEST_F(AgentServiceTest, MalformedAnswersGiveTheFailureResultNeverAnException) {
  // Besides plain garbage and wrong types, the list has a valid object behind 9 MiB of blanks,
  // which tests the handling of very large answers, and 200000 nested arrays, which would exhaust
  // the stack of a parser or reader that recurses without a limit.
  const std::vector<std::string> bodies = {
      "not json",
      // A wrong type for a key of every answer.
      R"({"success":"yes","isDisabled":"no","isInstallerIdValid":"true","Version":5,"accessToken":5})",
      "[]",
      R"("just a text")",
      std::string(9 * 1024 * 1024, ' ') + "{}",
      std::string(200000, '[') + std::string(200000, ']'),
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Traces the index and not the body, since a body can be several megabytes long.
    SCOPED_TRACE(i);
    const std::string& body = bodies[i];
    auto& s = Start();
    portal_.Fail(kAuthenticate, Answer(200, body));
    const auto signIn = SignIn(s);
    EXPECT_FALSE(signIn.success);
    EXPECT_FALSE(s.Activated());

    portal_.AddGroup({"G1", kWorkspace, "AA", "", true});
    portal_.Fail("/api/installers/G1/verify", Answer(200, body));
    s.GetGroupInfo("G1");
    EXPECT_FALSE(s.LastGroupInfo().has_value());

    // The malformed answer was used up by the first attempt, so this sign-in is real and gives the
    // remaining calls an agent to work with.
    ASSERT_TRUE(SignIn(s).success);
    const UserContext stored = s.Details().userContext;
    portal_.Fail("/api/app-updates/app-version-details", Answer(200, body));
    EXPECT_EQ(s.SubmitVersionDetails("1").version, "");

    portal_.Fail(Path(7, "heartbeat"), Answer(200, body));
    // Called directly, so the test does not wait for the timer. A malformed answer must not reach
    // the callback.
    s.HeartbeatTick();
    EXPECT_TRUE(heartbeats_.empty());

    ExpireAccessToken(s);
    portal_.Fail(kReauthenticate, Answer(200, body));
    // Whatever the body was, the caller may go on, and the identity stored before is still whole.
    // Poll then runs a sign-out if one was posted.
    EXPECT_TRUE(s.RefreshToken());
    EXPECT_EQ(s.Details().userContext.LoginId, "alice.smith");
    EXPECT_EQ(s.Details().userContext.Agent, stored.Agent);
    Poll();

    s.DeactivateUser({});
    IsLoggedInResponse session;
    portal_.Fail(kIsLoggedIn, Answer(200, body));
    // Either outcome is acceptable, a failed call or one that reports no session; what must not
    // happen is that garbage is read as an open session.
    EXPECT_FALSE(s.IsActivated(kWorkspace, "alice.smith", session) && session.isLoggedIn);

    services_.clear();
    portal_.ClearFailures();
  }
}

// ---- secrets ----

// Also with a proxy script that cannot be fetched (every evaluation fails and is logged), an
// agent with a speaker enrolment (a voiceprint in the sign-in answer and in a preference
// upload) and an update offer whose download address is signed.
TEST_F(AgentServiceTest, SecretsNeverReachTheLogFile) {
  const fs::path logFile = tmp() / "sdk.log";
  // Kept so that the global logger can be put back; the file logger would otherwise receive the
  // output of later tests.
  auto previous = spdlog::default_logger();
  {
    auto logger = std::make_shared<spdlog::logger>("sdk", std::make_shared<spdlog::sinks::basic_file_sink_mt>(logFile.string()));
    // The lowest level lets each message through, so a secret in a trace line would be found as
    // well.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    std::ofstream(configDir_ / "network_settings.json")
        << json{{"proxy", {{"autoConfigUrl", "http://127.0.0.1:" + std::to_string(test::UnusedLocalPort()) + "/proxy.pac"}}}}
               .dump();
    const std::string voiceprint = "dm9pY2VwcmludC1vZi1hbGljZS1zbWl0aA==";
    const std::string newVoiceprint = "bmV3LXZvaWNlcHJpbnQtb2YtYWxpY2U=";
    portal_.UpdateAgent("alice.smith", [&](PortalAgent& a) {
      a.agentPreferences["speakerEnrollment"] = {{"speakerEmbedding", voiceprint}, {"speakerEmbeddingModelVersion", "1.0"}};
    });
    portal_.AddGroup({"G1", kWorkspace, "AA", "Server=idp;Password=pw-secret-1", true});
    std::vector<std::string> secrets;
    // Called after the sign-in and again after the renewal, because the portal replaces its tokens
    // and the earlier ones could not be read back later.
    auto collect = [&] {
      const auto a = portal_.Agent("alice.smith");
      secrets.push_back(a->accessToken);
      secrets.push_back(a->refreshToken);
    };
    auto& s = Start();
    s.Details().preferences.heartbeatIntervalMinutes = 1;
    s.GetGroupInfo("G1");
    ASSERT_TRUE(SignIn(s).success);
    collect();
    ASSERT_TRUE(RunUntil([&] { return !heartbeats_.empty(); }));
    ExpireAccessToken(s);
    ASSERT_TRUE(s.RefreshToken());
    collect();
    s.UpdatePreferences({"", "IsSynthesisEnabled", true, "r", "user"});
    s.UpdatePreferences({"", "SpeakerEnrollment",
                         json{{"speakerEmbedding", newVoiceprint}, {"speakerEmbeddingModelVersion", "1.0"}}, "", "user"});
    portal_.SetVersionDetails(
        json{{"Version", "5.0.0"}, {"DownloadUrl", "https://downloads.example/setup-5.0.0.exe?sig=SIGNATURE-0xC0FFEE"}});
    // The caller has to get the complete address, or the download would fail; only the log is cut,
    // down to the part before the query.
    EXPECT_EQ(s.SubmitVersionDetails("5.0.0").download_url,
              "https://downloads.example/setup-5.0.0.exe?sig=SIGNATURE-0xC0FFEE");
    s.DeactivateUser({});
    services_.clear();
    auto& restarted = Start();  // a start with nothing stored
    restarted.TryActivateUser();
    // Buffered lines have to be on disk before the file is read, or a secret in the last lines
    // could be missed.
    spdlog::default_logger()->flush();
    spdlog::set_default_logger(previous);

    std::ifstream in(logFile);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The checks for missing secrets would also pass on an empty log. These assertions come first
    // to prove that the answers and addresses which carry the secrets were really logged.
    ASSERT_NE(text.find("ActivateUser: Response json="), std::string::npos) << text;
    ASSERT_NE(text.find("HeartBeatTick: Response code:200"), std::string::npos);
    // The proxy evaluation failed and said so, naming the scheme and host only.
    ASSERT_NE(text.find("Failed to get proxy for url: 'http://127.0.0.1' : Err '12167'"), std::string::npos) << text;
    ASSERT_NE(text.find("https://downloads.example/setup-5.0.0.exe"), std::string::npos) << text;
    EXPECT_EQ(text.find("SIGNATURE-0xC0FFEE"), std::string::npos);
    EXPECT_EQ(text.find(voiceprint), std::string::npos);
    EXPECT_EQ(text.find(newVoiceprint), std::string::npos);
    // Covers the access and refresh tokens from both rounds, those of the sign-in and those of the
    // renewal.
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The workspace counts as a secret too, since it forms the first half of the license key.
    EXPECT_EQ(text.find(kWorkspace), std::string::npos);
    EXPECT_EQ(text.find("pw-secret-1"), std::string::npos);
    EXPECT_EQ(text.find(portal_.ApiKey()), std::string::npos);
  }
}

}  // namespace
}  // namespace vader

// Per-workspace telemetry configuration against a loopback portal and the real queue database.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>

#include "sdk/agent/portal_config.h"
#include "sdk/telemetry/telemetry_config.h"
#include "tests/sdk/telemetry/telemetry_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"

namespace vader::test {
namespace {

// Drives the telemetry configuration manager through fetching, storing, retrying and clearing,
// with a scripted loopback portal giving the answers. Unless a test is about the missing database,
// it opens the database before Initialize, which fails without it. EnsureTelemetryUrl makes its
// first attempt on the calling thread, so a result can be checked as soon as it returns; retries
// run later on the I/O thread and have to be waited for. Results are judged by the on-ready
// callback, the requests the portal recorded, the stored rows and the captured log.
class TelemetryConfigTest : public TelemetryTest {
 protected:
  std::shared_ptr<TelemetryConfigManager> MakeManager(std::unique_ptr<ProxyResolver> resolver = nullptr) {
    auto manager = std::make_shared<TelemetryConfigManager>(io_.io(), std::move(resolver));
    // The nominal delays of 1000 to 60000 ms become real waits of 1 to 60 ms, while the log still
    // reports the nominal values. Tests that need another pace set the scale again before their
    // first fetch.
    manager->SetRetryDelayScale(0.001);  // 1 ms per nominal second
    return manager;
  }
};

class ThrowingResolver : public ProxyResolver {
 public:
  std::string ProxyForUrl(const std::string&) override { throw std::runtime_error("resolver broke"); }
};

TEST_F(TelemetryConfigTest, FetchedConfigurationIsStoredAndReusedByTheNextManager) {
  OpenDatabaseOnly();
  {
    auto manager = MakeManager();
    ASSERT_TRUE(manager->Initialize());
    int ready = 0;
    // Success adds 1 and failure 100, so a total of 1 proves exactly one call, with true: a
    // failure would give 100 and two successes 2.
    manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool ok) { ready += ok ? 1 : 100; });
    EXPECT_EQ(ready, 1);  // synchronous on this thread
    const auto requests = portal_.Requests(kConfigPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].Header("X-VADER-API-KEY"), DefaultPortalApiKey());
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(manager->LoadConfig(kWorkspace),
              (TelemetryConfig{kWorkspace, collector_.Url(""), "ikey-1", "westeurope"}));
  }
  // The row lives in the database file, not in the manager.
  const auto rows = DbService::GetInstance()->Query("SELECT workspace_id, instrumentation_id FROM telemetry_config");
  // Row 0 is not data, so a single stored workspace gives a size of 2 and is read from row 1.
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[1].values, (std::vector<std::string>{kWorkspace, "ikey-1"}));

  auto next = MakeManager();
  ASSERT_TRUE(next->Initialize());
  int ready = 0;
  next->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool) { ++ready; });
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(portal_.Requests(kConfigPath).size(), 1u);  // not asked again
}

TEST_F(TelemetryConfigTest, ApiKeySettingReachesThePortal) {
  OpenDatabaseOnly();
  ScopedEnv key("VADER_PORTAL_API_KEY", "site-issued-key");
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Initialize());
  // An empty on-ready is allowed: the successful fetch has nothing to call.
  manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Dev, nullptr);
  const auto requests = portal_.Requests(kConfigPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-VADER-API-KEY"), "site-issued-key");
}

// Every answer that is not a usable configuration fails, is logged on its own path and
// schedules the first retry in 1000 ms; on-ready is not called.
TEST_F(TelemetryConfigTest, UnusableAnswersScheduleARetry) {
  OpenDatabaseOnly();
  struct Case {
    int status;
    std::string body;
    std::string logLine;
  };
  // The 201 case has a well-formed body, so its status alone refuses it. The code is compared with
  // its letter case, and an absent message is logged as "No message". Where parsing throws, only
  // the fixed start of the log line is expected, because the exception's own text follows it.
  const std::vector<Case> cases = {
      {201, ProxyConfigAnswer("http://127.0.0.1:1"),
       "warning TelemetryConfigManager: Failed to fetch telemetry URL, status: 201"},
      {200, R"({"code":"success","data":{"proxyUrl":"u","appInsightsKey":"k"}})",
       "error TelemetryConfigManager: API returned error - Code: success, Message: No message"},
      {200, R"({"code":"DENIED","message":"no such workspace"})",
       "error TelemetryConfigManager: API returned error - Code: DENIED, Message: no such workspace"},
      {200, R"({"code":7,"data":{}})", "error TelemetryConfigManager: Exception parsing telemetry URL response: "},
      {200, R"({"code":"SUCCESS","data":{"proxyUrl":"u","appInsightsKey":"k","region":null}})",
       "error TelemetryConfigManager: Exception parsing telemetry URL response: "},
      {200, R"({"code":"SUCCESS","data":{"proxyUrl":"u"}})",
       "error TelemetryConfigManager: Missing required fields in telemetry response data: proxyUrl or appInsightsKey"},
      {200, "{not json", "error TelemetryConfigManager: Exception parsing telemetry URL response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case captures its own log; several cases expect the same line, and a shared log would
    // let an earlier case satisfy a later one.
    LogCapture log;
    auto manager = MakeManager();
    manager->SetRetryDelayScale(1000.0);  // the retry stays pending during the check
    ASSERT_TRUE(manager->Initialize());
    portal_.Script(kConfigPath, {{c.status, {}, c.body}});
    // A plain bool is enough: only a retry could call back from another thread, and at this scale
    // the first one is 1000 s away.
    bool called = false;
    manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_TRUE(log.ContainsText(c.logLine)) << log.Text();
    EXPECT_TRUE(log.Contains(
        "info TelemetryConfigManager: Scheduling telemetry URL retry 1 in 1000ms for workspace: " + kWorkspace));
    EXPECT_FALSE(manager->HasValidConfig(kWorkspace));
  }
}

TEST_F(TelemetryConfigTest, BackOffGrowsToOneMinuteAndEndsWithTheFirstSuccess) {
  OpenDatabaseOnly();
  LogCapture log;
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Initialize());
  // The first eight requests get a 500; the ninth finds the script used up and receives the
  // portal's default answer, which is usable.
  portal_.Script(kConfigPath, std::vector<ScriptedAnswer>(8, ScriptedAnswer{500, {}, "down"}));
  // Atomic because the successful retry calls on-ready on the I/O thread while this thread polls
  // the value.
  std::atomic<int> ready{0};
  manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool ok) { ready += ok ? 1 : 100; });
  // The scaled waits add up to 1+2+4+8+16+32+60+60 = 183 ms, so the 20 s limit only matters when
  // something hangs.
  ASSERT_TRUE(WaitFor([&] { return ready.load() != 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(ready.load(), 1);
  // One immediate attempt and eight retries.
  EXPECT_EQ(portal_.Requests(kConfigPath).size(), 9u);
  // The delay doubles from 1000 ms; retry 7 would reach 64000 and is cut to 60000, where it stays.
  const std::vector<std::pair<int, int>> expected = {{1, 1000},  {2, 2000},  {3, 4000}, {4, 8000},
                                                     {5, 16000}, {6, 32000}, {7, 60000}, {8, 60000}};
  for (const auto& [n, ms] : expected) {
    EXPECT_TRUE(log.Contains("info TelemetryConfigManager: Scheduling telemetry URL retry " + std::to_string(n) +
                             " in " + std::to_string(ms) + "ms for workspace: " + kWorkspace))
        << n;
  }
  EXPECT_TRUE(log.Contains("warning TelemetryConfigManager: Telemetry URL fetch failed (attempt 8) for workspace: " +
                           kWorkspace));
  EXPECT_TRUE(manager->HasValidConfig(kWorkspace));
}

TEST_F(TelemetryConfigTest, SecondChainEndsStaleWithoutCallingItsOnReady) {
  OpenDatabaseOnly();
  LogCapture log;
  auto manager = MakeManager();
  // Both chains share the workspace's retry count: A's failure schedules retry 1 (1000 ms nominal)
  // and B's retry 2 (2000 ms), which is why B comes due later.
  manager->SetRetryDelayScale(0.05);  // chain A retries after 50 ms, chain B after 100 ms
  ASSERT_TRUE(manager->Initialize());
  portal_.Script(kConfigPath, {{503, {}, "down"}, {503, {}, "down"}});
  // The I/O thread runs no retry before both chains have started.
  std::promise<void> started;
  // This handler occupies the I/O thread until set_value. Without it, A's retry could store a
  // configuration before B starts, and B would then succeed at once instead of becoming stale.
  asio::post(io_.io(), [done = started.get_future().share()] { done.wait(); });
  std::atomic<int> readyA{0}, readyB{0};
  manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool) { ++readyA; });
  manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool) { ++readyB; });
  started.set_value();
  // The stale line is written when B's retry comes due, after A's has succeeded, so the counts
  // below are final.
  ASSERT_TRUE(WaitFor([&] { return log.ContainsText("Skipping stale retry for workspace: " + kWorkspace); }));
  EXPECT_EQ(readyA.load(), 1);
  EXPECT_EQ(readyB.load(), 0);
  // Both first attempts and A's retry; B's stale retry does not reach the portal.
  EXPECT_EQ(portal_.Requests(kConfigPath).size(), 3u);
}

TEST_F(TelemetryConfigTest, ThrowingResolverStillFetchesDirectly) {
  OpenDatabaseOnly();
  LogCapture log;
  auto manager = MakeManager(std::make_unique<ThrowingResolver>());
  ASSERT_TRUE(manager->Initialize());
  bool ready = false;
  manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool ok) { ready = ok; });
  EXPECT_TRUE(ready);
  // The exception's text ends up in the warning, and the fetch goes on without a proxy.
  EXPECT_TRUE(log.Contains("warning TelemetryConfigManager: Failed to get proxy for URL " + portal_.Url(kConfigPath) +
                           ": resolver broke"));
}

TEST_F(TelemetryConfigTest, RowsAreExactPerWorkspaceAndAnEmptyKeyIsFetchedAgain) {
  OpenDatabaseOnly();
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Initialize());
  // A row the manager would never write itself: its key is empty.
  ASSERT_TRUE(DbService::GetInstance()
                  ->ExecuteParameterized("INSERT INTO telemetry_config (workspace_id, url, instrumentation_id) "
                                         "VALUES (?, ?, '')",
                                         {kWorkspace, "http://127.0.0.1:1"})
                  .success);
  // A row exists, but without a key it does not count as a configuration.
  EXPECT_FALSE(manager->HasValidConfig(kWorkspace));
  bool ready = false;
  manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool ok) { ready = ok; });
  EXPECT_TRUE(ready);
  EXPECT_EQ(portal_.Requests(kConfigPath).size(), 1u);
  // The fetched key shows that saving replaces the workspace's existing row instead of failing on
  // it or leaving the old one.
  EXPECT_EQ(manager->LoadConfig(kWorkspace)->instrumentation_id, "ikey-1");

  // Letter case: valid for the id, but the table matches exactly.
  EXPECT_TRUE((TelemetryConfig{"ws-A", "u", "k", ""}.IsValid("WS-a")));
  ASSERT_TRUE(manager->SaveConfig({"ws-A", "http://a", "k-a", ""}));
  EXPECT_FALSE(manager->LoadConfig("WS-A").has_value());
  EXPECT_FALSE(manager->SaveConfig({"ws-B", "http://b", "", ""}));  // invalid: no key

  // Clearing a workspace that has no row is a success, not an error.
  EXPECT_TRUE(manager->ClearConfig("no-such-workspace"));
  EXPECT_TRUE(manager->ClearConfig("ws-A"));
  EXPECT_FALSE(manager->LoadConfig("ws-A").has_value());
  // The row fetched for kWorkspace is still there at this point, as the calls above cleared other
  // ids.
  EXPECT_TRUE(manager->ClearAll());
  EXPECT_FALSE(manager->LoadConfig(kWorkspace).has_value());
}

// Without the queue database the configuration cannot be stored. The portal is asked once:
// the configuration is kept for the run instead of being fetched again every minute.
TEST_F(TelemetryConfigTest, WithoutDatabaseThePortalIsAskedOnceNotPolled) {
  LogCapture log;
  auto manager = MakeManager();
  // A failed Initialize leaves the manager usable: it can still fetch and answer from memory.
  EXPECT_FALSE(manager->Initialize());
  EXPECT_TRUE(log.Contains("error TelemetryConfigManager: Database service not available"));
  int ready = 0;
  manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool ok) { ready += ok ? 1 : 100; });
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(manager->HasValidConfig(kWorkspace));
  // Served from the configuration kept in memory: on-ready is called again, bringing the total to
  // 2, while the portal's count stays at 1.
  manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool ok) { ready += ok ? 1 : 100; });
  EXPECT_EQ(ready, 2);
  // Failing to store the configuration must not count as a failed fetch, or the retries would ask
  // the portal again and again.
  EXPECT_FALSE(log.ContainsText("Scheduling telemetry URL retry"));
  EXPECT_EQ(portal_.Requests(kConfigPath).size(), 1u);
}

// Without the queue database too, an answer without a collector URL or key is no
// configuration: it is not kept for the run, on-ready is not called and the retries go on.
TEST_F(TelemetryConfigTest, WithoutDatabaseAnIncompleteAnswerIsNotKept) {
  // Both fields are present but one is empty, unlike the case above where the key is missing
  // altogether.
  const std::vector<std::string> answers = {R"({"code":"SUCCESS","data":{"proxyUrl":"","appInsightsKey":"k"}})",
                                            R"({"code":"SUCCESS","data":{"proxyUrl":"u","appInsightsKey":""}})"};
  for (const auto& body : answers) {
    SCOPED_TRACE(body);
    LogCapture log;
    auto manager = MakeManager();
    manager->SetRetryDelayScale(1000.0);  // the retry stays pending during the check
    EXPECT_FALSE(manager->Initialize());
    portal_.Script(kConfigPath, {{200, {}, body}});
    bool called = false;
    manager->EnsureTelemetryUrl(kWorkspace, EnvironmentType::Prod, [&](bool) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_FALSE(manager->HasValidConfig(kWorkspace));
    // Memory must not become a way around the validity check that SaveConfig applies to rows.
    EXPECT_FALSE(log.ContainsText("keeping telemetry configuration")) << log.Text();
    // The first retry is scheduled with the same 1000 ms delay as when the database is open.
    EXPECT_TRUE(log.Contains(
        "info TelemetryConfigManager: Scheduling telemetry URL retry 1 in 1000ms for workspace: " + kWorkspace))
        << log.Text();
  }
}

}  // namespace
}  // namespace vader::test

// The process-wide retry service (each test runs in its own process).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <thread>
#include <vector>

#include "sdk/net/db_service.h"
#include "sdk/net/retry_service.h"
#include "sdk/telemetry/telemetry_promotion.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_util.h"

namespace vader {
namespace {

using namespace std::chrono_literals;

class NetRetryServiceTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::WriteNetSettings({});
    dir = (tmp() / "requests_cache").string();
    service = RetryService::GetInstance();
  }
  void TearDown() override { RetryService::Shutdown(); }
  std::string dir;
  RetryService* service = nullptr;
  test::HttpTestServer server;
};

// Concurrent first calls make one instance (each test runs in a process of its own, so
// these are the process's first calls).
TEST(NetRetryServiceInstance, ConcurrentFirstCallsMakeOneInstance) {
  test::LogCapture log;
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<RetryService*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[static_cast<size_t>(i)] = RetryService::GetInstance();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (RetryService* s : seen) EXPECT_EQ(s, seen[0]);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("RetryService created") != std::string::npos; }),
            1);
  RetryService::Shutdown();
}

TEST_F(NetRetryServiceTest, RefusesWorkBeforeStorageDir) {
  EXPECT_FALSE(service->RegisterClient("telemetry_service", nullptr));
  EXPECT_FALSE(service->SubmitRequest("telemetry_service", test::PostRequest(server.Url("/v2/track"), "x")));
  EXPECT_EQ(service->ProcessDeadQueue("telemetry_service_dead_queue", TelemetryPromotion("u", "k")), 0);
  EXPECT_FALSE(service->UnregisterClient("telemetry_service"));
  EXPECT_EQ(RetryService::GetInstance(), service);
}

TEST_F(NetRetryServiceTest, SubmittedRequestsAreDeliveredAndClientsNotified) {
  ASSERT_TRUE(service->SetStorageDir(dir));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<bool, bool>> results;  // success, with response
  auto callback = [&](bool ok, const std::optional<http::Response>& r) {
    std::lock_guard lock(m);
    results.emplace_back(ok, r.has_value());
    cv.notify_all();
  };
  ASSERT_TRUE(service->RegisterClient("telemetry_service", nullptr));
  ASSERT_TRUE(service->RegisterClient("telemetry_service", callback));  // its callback replaces the first
  service->SetRateLimitDelay(0);
  service->SetSleepDuration(50);  // the request kept after the 503 is retried by the next cycle
  server.Script("/v2/track", {test::ScriptedAnswer{503, {}, "busy"}});
  ASSERT_TRUE(service->SubmitRequest("telemetry_service", test::PostRequest(server.Url("/v2/track"), "first")));
  ASSERT_TRUE(service->SubmitRequest("telemetry_service", test::PostRequest(server.Url("/v2/track"), "second")));
  // An unregistered client's request is sent all the same.
  ASSERT_TRUE(service->SubmitRequest("stranger", test::PostRequest(server.Url("/other"), "third")));
  ASSERT_TRUE(server.WaitForRequests(4));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return results.size() >= 3; }));
    EXPECT_EQ(results[0], std::make_pair(false, true));  // 503: kept, with the response
    EXPECT_EQ(results[1], std::make_pair(true, false));
    EXPECT_EQ(results[2], std::make_pair(true, false));
  }
  std::vector<std::string> bodies;
  for (const auto& r : server.Requests("/v2/track")) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "first", "second"}));
  EXPECT_EQ(server.Requests("/other").size(), 1u);
  // Registered twice, so two unregistrations end it.
  EXPECT_TRUE(service->UnregisterClient("telemetry_service"));
  EXPECT_TRUE(service->UnregisterClient("telemetry_service"));
  EXPECT_FALSE(service->UnregisterClient("telemetry_service"));
}

// Two owners of one id (two SDK objects in one process): when one unregisters, the other's
// requests still reach their callback; no "Client not found" appears.
TEST_F(NetRetryServiceTest, AnIdStaysRegisteredUntilEachOwnerUnregisters) {
  ASSERT_TRUE(service->SetStorageDir(dir));
  test::LogCapture log;
  std::mutex m;
  std::condition_variable cv;
  int outcomes = 0;
  ASSERT_TRUE(service->RegisterClient("agent_service", nullptr));  // the first owner
  ASSERT_TRUE(service->RegisterClient("agent_service", [&](bool, const std::optional<http::Response>&) {
    std::lock_guard lock(m);
    ++outcomes;
    cv.notify_all();
  }));
  EXPECT_TRUE(service->UnregisterClient("agent_service"));  // one owner goes
  service->SetRateLimitDelay(0);
  ASSERT_TRUE(service->SubmitRequest("agent_service", test::PostRequest(server.Url("/api/x"), "body")));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return outcomes == 1; }));
  }
  EXPECT_FALSE(log.ContainsText("Client not found")) << log.Text();
  EXPECT_TRUE(service->UnregisterClient("agent_service"));
  EXPECT_FALSE(service->UnregisterClient("agent_service"));
}

TEST_F(NetRetryServiceTest, DeadQueuePromotionDeliversToTheCollector) {
  ASSERT_TRUE(service->SetStorageDir(dir));
  service->SetRateLimitDelay(0);
  EXPECT_EQ(service->ProcessDeadQueue("telemetry_service_dead_queue", TelemetryPromotion(server.Url(""), "K")), 0);
  ASSERT_TRUE(service->RegisterClient("telemetry_service", nullptr));
  // Parked while no collector is known; the worker's visits to the dead queue fail and keep them.
  for (int i = 0; i < 3; ++i) {
    RetryRequest r = test::PostRequest("", nlohmann::json{{"iKey", "none"}, {"n", i}}.dump());
    ASSERT_TRUE(service->SubmitRequest("telemetry_service_dead_queue", r));
  }
  EXPECT_EQ(service->ProcessDeadQueue("telemetry_service_dead_queue", TelemetryPromotion(server.Url(""), "K")), 3);
  ASSERT_TRUE(server.WaitForRequests(3));
  const auto seen = server.Requests("/v2/track");
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto body = nlohmann::json::parse(seen[i].body);
    EXPECT_EQ(body["iKey"], "K");
    EXPECT_EQ(body["n"], i);
  }
}

TEST_F(NetRetryServiceTest, RateLimitSetEarlyReachesTheWorker) {
  service->SetRateLimitDelay(-5);   // refused
  service->SetRateLimitDelay(1500);  // kept for the worker made later
  service->SetSleepDuration(0);     // no worker yet: no effect
  ASSERT_TRUE(service->SetStorageDir(dir));
  ASSERT_TRUE(service->SubmitRequest("telemetry_service", test::PostRequest(server.Url("/v2/track"), "one")));
  ASSERT_TRUE(service->SubmitRequest("telemetry_service", test::PostRequest(server.Url("/v2/track"), "two")));
  ASSERT_TRUE(server.WaitForRequests(2));
  const auto seen = server.Requests("/v2/track");
  // Far above the default 100 ms: the first request's arrival may lag its departure on a
  // loaded machine, which shortens the gap seen here.
  EXPECT_GE(seen[1].at - seen[0].at, 1000ms);
}

// A collector that takes a request and never answers does not hold the shutdown: the request
// under way is abandoned and stays queued for the next run.
TEST_F(NetRetryServiceTest, ShutdownAbandonsTheRequestUnderWayAndKeepsIt) {
  server.SetDefault("/v2/track", test::ScriptedAnswer{200, {}, "late", 60000});
  ASSERT_TRUE(service->SetStorageDir(dir));
  RetryRequest request = test::PostRequest(server.Url("/v2/track"), "kept");
  request.timeout_ms = 30000;
  ASSERT_TRUE(service->SubmitRequest("telemetry_service", request));
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto begin = std::chrono::steady_clock::now();
  RetryService::Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  const auto pending = DbService::GetInstance()->Query("SELECT COUNT(*) FROM messages WHERE status = 'pending'");
  ASSERT_TRUE(pending.success);
  EXPECT_EQ(pending.rows.at(1).values.at(0), "1");
}

TEST_F(NetRetryServiceTest, ShutdownIsFinal) {
  ASSERT_TRUE(service->SetStorageDir(dir));
  RetryService::Shutdown();
  try {
    RetryService::GetInstance();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RetryService instance is null - initialization failed");
  }
  RetryService::Shutdown();  // no instance: nothing happens
}

}  // namespace
}  // namespace vader

// The retry worker over the real queue manager, with a scripted executor for the outcome
// table and the loopback server for the real path.
#include <gtest/gtest.h>

#include <condition_variable>

#include "sdk/net/db_service.h"
#include "sdk/net/net_settings.h"
#include "sdk/net/retry_service.h"
#include "sdk/net/retry_worker.h"
#include "sdk/net/xor_encryption.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_test_util.h"

namespace vader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the scripted executor answers for a request body: a response, no response (method
// refused), or an exception.
struct Outcome {
  std::optional<http::Response> response;
  bool throws = false;
};

http::Response Status(long status, http::Header header = {}, std::string text = "") {
  http::Response r;
  r.status_code = status;
  r.header = std::move(header);
  r.text = std::move(text);
  if (status == 0) r.error = {http::ErrorCode::COULDNT_CONNECT, "refused"};
  return r;
}

class ScriptedExecutor : public IHttpExecutor {
 public:
  struct Call {
    std::string url;
    std::string body;
    Clock::time_point at;
  };
  explicit ScriptedExecutor(std::map<std::string, Outcome> script, std::function<Clock::time_point()> now = Clock::now)
      : script_(std::move(script)), now_(std::move(now)) {}
  std::optional<http::Response> Execute(RetryRequest& request) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({request.url, request.body, now_()});
    cv_.notify_all();
    const auto it = script_.find(request.body);
    const Outcome o = it == script_.end() ? Outcome{Status(200)} : it->second;
    request.body.clear();
    if (o.throws) throw std::runtime_error("executor failure");
    return o.response;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  std::map<std::string, Outcome> script_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

struct Notice {
  std::string client;
  bool success;
  bool withResponse;
};

class NetRetryWorkerTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::WriteNetSettings({});
    dir = (tmp() / "requests_cache").string();
    qm = std::make_unique<QueueManager>(dir, nullptr);
    ASSERT_TRUE(qm->Initialize(dir));
  }
  void TearDown() override {
    if (worker) worker->Stop();
  }
  RetryRequest Req(const std::string& body, int64_t timestamp = -1) {
    RetryRequest r = test::PostRequest("http://collector/v2/track", body);
    if (timestamp >= 0) r.timestamp = timestamp;
    return r;
  }
  // The worker's sleep between cycles and its pause between requests.
  struct Timing {
    int sleepMs;
    int rateLimitMs;
  };
  // A cycle every 100 ms, requests 10 ms apart: several cycles fit in a test.
  static constexpr Timing kQuick{100, 10};
  // The production sleep of half an hour: another cycle comes only when triggered or when a
  // hold-back ends. Requests 5 ms apart.
  static constexpr Timing kTriggered{RetryService::kWorkerSleepDurationMs, 5};

  void Make(std::map<std::string, Outcome> script, Timing timing = kQuick,
            std::function<Clock::time_point()> now = Clock::now) {
    auto exec = std::make_unique<ScriptedExecutor>(std::move(script), std::move(now));
    executor = exec.get();
    worker = std::make_unique<RetryWorker>(
        qm.get(), [this](const std::string& c, const std::optional<http::Response>& r) { Note(c, true, r); },
        [this](const std::string& c, const std::optional<http::Response>& r) { Note(c, false, r); }, timing.sleepMs,
        std::move(exec),
        [this](const std::string& c) {
          std::lock_guard lock(mutex);
          truncated.push_back(c);
        },
        timing.rateLimitMs);
  }
  // A worker with the real HTTP executor, no rate limit and the given sleep.
  void MakeReal(int sleepMs) {
    worker = std::make_unique<RetryWorker>(
        qm.get(), [this](const std::string& c, const std::optional<http::Response>& x) { Note(c, true, x); },
        [this](const std::string& c, const std::optional<http::Response>& x) { Note(c, false, x); }, sleepMs, nullptr,
        nullptr, 0);
  }
  void Note(const std::string& c, bool ok, const std::optional<http::Response>& r) {
    std::lock_guard lock(mutex);
    notices.push_back({c, ok, r.has_value()});
    cv.notify_all();
  }
  bool WaitForNotices(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return notices.size() >= n; });
  }

  std::string dir;
  std::unique_ptr<QueueManager> qm;
  ScriptedExecutor* executor = nullptr;
  std::unique_ptr<RetryWorker> worker;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Notice> notices;
  std::vector<std::string> truncated;
};

TEST(NetRetryAfter, ParsesSecondsDatesAndFallsBack) {
  const auto now = Clock::now();
  const auto sys = std::chrono::system_clock::from_time_t(2139722850);  // Wed, 21 Oct 2037 07:27:30 GMT
  const auto in = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::seconds>(t - now).count(); };
  EXPECT_EQ(in(RetryWorker::ParseRetryAfter("120", now, sys)), 120);
  EXPECT_EQ(in(RetryWorker::ParseRetryAfter(" 5 seconds", now, sys)), 5);
  EXPECT_EQ(in(RetryWorker::ParseRetryAfter("86400", now, sys)), 86400);  // as long as the server asks
  for (const char* fallback : {"0", "-5", "soon", "", "99999999999"}) {
    EXPECT_EQ(in(RetryWorker::ParseRetryAfter(fallback, now, sys)), 60) << fallback;
  }
  for (const char* date : {"Wed, 21 Oct 2037 07:28:00 GMT", "Wed, 21 Oct 2037 07:28:00 UTC",
                           "Wed, 21 Oct 2037 07:28:00"}) {
    EXPECT_EQ(in(RetryWorker::ParseRetryAfter(date, now, sys)), 30) << date;
  }
  EXPECT_LE(in(RetryWorker::ParseRetryAfter("Wed, 21 Oct 2037 07:00:00 GMT", now, sys)), 0);  // past: not held
}

// Only complete dates of the HTTP forms are read; years that no date can hold and partial
// texts fall back to 60 s; dates in the past hold nothing back, far ones never overflow.
TEST(NetRetryAfter, HttpDatesAreReadWholeOrNotAtAll) {
  const auto now = Clock::now();
  const auto sys = std::chrono::system_clock::from_time_t(2139722850);  // Wed, 21 Oct 2037 07:27:30 GMT
  const auto in = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::seconds>(t - now).count(); };
  struct Case {
    const char* value;
    long long seconds;
  };
  const Case cases[] = {
      {"Sun,6Nov7", 60},                                // was read as the year 7
      {"Sun, 6 Nov 1994 08:49:37 GMT", 60},             // one-digit day
      {"Wed, 21 Oct 37 07:28:00 GMT", 60},              // two-digit year
      {"Wed, 21 Oct 99999 07:28:00 GMT", 60},           // five-digit year
      {"Wed, 21 Oct 2037 07:28 GMT", 60},               // no seconds
      {"Wed, 21 Oct 2037 24:00:00 GMT", 60},            // no such hour
      {"Wed, 31 Feb 2037 07:28:00 GMT", 60},            // no such day
      {"Wed, 21 Okt 2037 07:28:00 GMT", 60},            // no such month
      {"Wed, 21 Oct 2037 07:28:00 CET", 60},            // another zone
      {"Wed, 21 Oct 2037 07:28:00 GMT trailing", 60},
      {"Wed, 21 Oct 1058 07:28:00 UTC", 0},             // far past: overflowed before, now not held
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {" Wed, 21 Oct 2037 07:28:00 GMT ", 30},
      {"Wed, 21 Oct 2037 08:27:30 GMT", 3600},
      {"Fri, 31 Dec 9999 23:59:59 GMT", RetryWorker::kMaxRetryAfter.count()},  // held to the bound
      {"2147483647", 2147483647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in(RetryWorker::ParseRetryAfter(c.value, now, sys)), c.seconds) << c.value;
  }
}

TEST(NetRetryAfter, RateLimitDetection) {
  EXPECT_TRUE(RetryWorker::IsRateLimited(Status(429)));
  EXPECT_TRUE(RetryWorker::IsRateLimited(Status(400, {{"retry-after", "3"}})));
  EXPECT_TRUE(RetryWorker::IsRateLimited(Status(404, {}, "Too MANY requests")));
  EXPECT_TRUE(RetryWorker::IsRateLimited(Status(403, {}, "quota exceeded for key")));
  EXPECT_FALSE(RetryWorker::IsRateLimited(Status(404, {}, "not found")));
}

TEST_F(NetRetryWorkerTest, ClientsAreServedRoundRobinAndPaced) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(qm->Enqueue("a_client", Req("a" + std::to_string(i))));
    ASSERT_TRUE(qm->Enqueue("b_client", Req("b" + std::to_string(i))));
  }
  // Pacing runs on a clock of the test's own: waiting for the next slot moves it forward,
  // so the gaps seen are exactly what the worker asked for, whatever the machine's load.
  std::mutex clockMutex;
  Clock::time_point fakeNow = Clock::now();
  const auto now = [&] {
    std::lock_guard lock(clockMutex);
    return fakeNow;
  };
  Make({}, kQuick, now);
  worker->SetClockForTesting(now, [&](Clock::time_point due) {
    std::lock_guard lock(clockMutex);
    fakeNow = std::max(fakeNow, due);
  });
  worker->Start();
  const bool served = executor->WaitForCalls(6) && WaitForNotices(6);
  worker->Stop();  // before the clock it reads goes out of scope
  ASSERT_TRUE(served);
  const auto calls = executor->Calls();
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].body[0], calls[i - 1].body[0]) << "clients alternate";
    EXPECT_EQ(calls[i].at - calls[i - 1].at, 10ms) << "rate limit of the quick timing";
  }
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].body[1] - '0', static_cast<int>(i / 2));
  EXPECT_EQ(qm->PendingCount(), 0);
}

TEST_F(NetRetryWorkerTest, OutcomeTable) {
  struct Case {
    const char* name;
    Outcome outcome;
    bool stays;
    bool success;
    bool withResponse;
    bool truncates;
  };
  const Case cases[] = {
      {"s100", {Status(100)}, false, true, false, false},
      {"s204", {Status(204)}, false, true, false, false},
      {"s302", {Status(302)}, false, true, false, false},
      {"s429", {Status(429, {{"Retry-After", "120"}})}, true, false, true, false},
      {"s404tmr", {Status(404, {}, "Too Many Requests")}, true, false, true, false},
      {"s404", {Status(404, {}, "missing")}, false, false, false, false},
      {"s503", {Status(503, {{"Retry-After", "120"}})}, true, false, true, true},
      {"s0", {Status(0)}, true, false, false, true},
      {"throws", {std::nullopt, true}, true, false, false, true},
      {"refused", {std::nullopt}, false, false, false, false},
  };
  std::map<std::string, Outcome> script;
  for (const auto& c : cases) {
    script[c.name] = c.outcome;
    ASSERT_TRUE(qm->Enqueue(std::string("c_") + c.name, Req(c.name)));
  }
  Make(script, kTriggered);
  worker->Start();
  ASSERT_TRUE(WaitForNotices(std::size(cases)));
  worker->Stop();
  std::lock_guard lock(mutex);
  for (const auto& c : cases) {
    const std::string client = std::string("c_") + c.name;
    const auto n = std::find_if(notices.begin(), notices.end(), [&](const Notice& x) { return x.client == client; });
    ASSERT_NE(n, notices.end()) << c.name;
    EXPECT_EQ(n->success, c.success) << c.name;
    EXPECT_EQ(n->withResponse, c.withResponse) << c.name;
    qm->MarkCountsStale();
    EXPECT_EQ(qm->ClientPendingCount(client), c.stays ? 1 : 0) << c.name;
    EXPECT_EQ(std::count(truncated.begin(), truncated.end(), client), c.truncates ? 1 : 0) << c.name;
  }
  // One attempt each: rate-limited clients are held back, failed ones wait for the next cycle.
  EXPECT_EQ(executor->Calls().size(), std::size(cases));
}

TEST_F(NetRetryWorkerTest, ServerErrorEndsOnlyThatClientsTurn) {
  ASSERT_TRUE(qm->Enqueue("a_client", Req("a-fails")));
  ASSERT_TRUE(qm->Enqueue("a_client", Req("a-second")));
  ASSERT_TRUE(qm->Enqueue("b_client", Req("b0")));
  ASSERT_TRUE(qm->Enqueue("b_client", Req("b1")));
  Make({{"a-fails", {Status(503)}}}, kTriggered);
  worker->Start();
  ASSERT_TRUE(executor->WaitForCalls(3));
  ASSERT_TRUE(WaitForNotices(3));
  worker->Stop();
  std::vector<std::string> bodies;
  for (const auto& c : executor->Calls()) bodies.push_back(c.body);
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "a-fails"), 1);
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "a-second"), 0);
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "b1"), 1);
  EXPECT_EQ(qm->ClientPendingCount("a_client"), 2);
}

TEST_F(NetRetryWorkerTest, ExpiredRequestsAreRemovedUnsent) {
  RetryRequest old = Req("old", 0);
  RetryRequest forever = Req("forever", 0);
  forever.ttl_sec = 0;
  ASSERT_TRUE(qm->Enqueue("a_client", old));
  ASSERT_TRUE(qm->Enqueue("a_client", forever));
  Make({}, kTriggered);
  worker->Start();
  ASSERT_TRUE(WaitForNotices(2));
  worker->Stop();
  const auto calls = executor->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "forever");
  EXPECT_FALSE(notices[0].success);
  EXPECT_TRUE(notices[1].success);
}

TEST_F(NetRetryWorkerTest, HeldClientSleepsUntilDueInsteadOfSpinning) {
  ASSERT_TRUE(qm->Enqueue("a_client", Req("limited")));
  Make({{"limited", {Status(429, {{"Retry-After", "1"}})}}}, kTriggered);
  worker->Start();
  ASSERT_TRUE(executor->WaitForCalls(1));
  // Held for one second: no attempt in between, then one by itself although the regular
  // sleep is half an hour.
  ASSERT_TRUE(executor->WaitForCalls(2, 5s));
  const auto calls = executor->Calls();
  EXPECT_GE(calls[1].at - calls[0].at, 900ms);
  EXPECT_LT(calls[1].at - calls[0].at, 3s);
}

// A clock of the test's own that records every pause the worker takes for pacing.
class FakeWorkerClock {
 public:
  Clock::time_point Now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  void SleepUntil(Clock::time_point due) {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, due);
    pauses_.push_back(due);
    cv_.notify_all();
  }
  bool WaitForPauses(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return pauses_.size() >= n; });
  }
  std::vector<Clock::time_point> Pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point now_ = Clock::now();
  std::vector<Clock::time_point> pauses_;
};

// A hold longer than an hour is kept whole: the request is not sent again before it ends.
TEST_F(NetRetryWorkerTest, RetryAfterHoldIsKeptToTheSecondTheServerAsks) {
  ASSERT_TRUE(qm->Enqueue("a_client", Req("limited")));
  FakeWorkerClock clock;
  const auto now = [&] { return clock.Now(); };
  Make({{"limited", {Status(429, {{"Retry-After", "7200"}})}}}, kTriggered, now);
  worker->SetClockForTesting(now, [&](Clock::time_point due) { clock.SleepUntil(due); });
  worker->Start();
  ASSERT_TRUE(executor->WaitForCalls(1));
  ASSERT_TRUE(WaitForNotices(1));

  // 7100 s later another client has work: it is served, the held one is not.
  clock.Advance(7100s);
  ASSERT_TRUE(qm->Enqueue("b_client", Req("other")));
  worker->Trigger();
  ASSERT_TRUE(executor->WaitForCalls(2));
  ASSERT_TRUE(WaitForNotices(2));

  // Once the hold has ended the request goes again.
  clock.Advance(101s);
  worker->Trigger();
  const bool resent = executor->WaitForCalls(3);
  worker->Stop();
  ASSERT_TRUE(resent);
  const auto calls = executor->Calls();
  EXPECT_EQ(calls[1].body, "other");
  EXPECT_EQ(calls[2].body, "limited");
  EXPECT_GE(calls[2].at - calls[0].at, 7200s);
}

// The pacing mark moves after every pause, also when what follows sends nothing: a cycle
// that only finds a held client still waits one delay after the previous pause.
TEST_F(NetRetryWorkerTest, RateLimitMarkIsSetAfterEveryPause) {
  ASSERT_TRUE(qm->Enqueue("a_client", Req("limited")));
  FakeWorkerClock clock;
  const auto now = [&] { return clock.Now(); };
  Make({{"limited", {Status(429, {{"Retry-After", "7200"}})}}}, kTriggered, now);
  worker->SetClockForTesting(now, [&](Clock::time_point due) { clock.SleepUntil(due); });
  worker->Start();
  // Cycle 1: a pause before the client, the send, a pause after it.
  ASSERT_TRUE(clock.WaitForPauses(2));
  ASSERT_TRUE(WaitForNotices(1));
  // Cycle 2 only meets the held client; its opening pause still counts from the last one.
  worker->Trigger();
  const bool paused = clock.WaitForPauses(3);
  worker->Stop();
  ASSERT_TRUE(paused);
  const auto pauses = clock.Pauses();
  EXPECT_EQ(pauses[2] - pauses[1], 5ms);
  EXPECT_EQ(executor->Calls().size(), 1u);
}

TEST_F(NetRetryWorkerTest, UnreadableMessagesDoNotKeepTheWorkerBusy) {
  XorEncryption other("another-machine", DefaultQueueScrambleSalt());
  ASSERT_TRUE(qm->EnsureClientQueue("a_client"));
  auto db = DbService::GetInstance();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(qm->Enqueue("a_client", Req("x")));
    ASSERT_TRUE(db->Execute("UPDATE messages SET message_data = '" +
                            other.EncryptMessage(nlohmann::json(Req("x")).dump()) + "' WHERE id = (SELECT MAX(id) FROM messages)")
                    .success);
  }
  ASSERT_TRUE(qm->Enqueue("a_client", Req("readable")));
  Make({}, kTriggered);
  worker->Start();
  ASSERT_TRUE(executor->WaitForCalls(1));
  ASSERT_TRUE(WaitForNotices(1));
  // The readable message was sent; everything else was marked failed and the worker went to
  // sleep: nothing is pending and nothing more is attempted (a worker still busy with the
  // queue would send again within this time; its regular sleep is half an hour).
  EXPECT_FALSE(executor->WaitForCalls(2, 500ms)) << "attempted again: " << executor->Calls().back().body;
  EXPECT_EQ(executor->Calls()[0].body, "readable");
  qm->MarkCountsStale();
  EXPECT_EQ(qm->PendingCount(), 0);
}

TEST_F(NetRetryWorkerTest, StopDuringSleepReturnsAtOnce) {
  Make({}, kTriggered);
  worker->Start();
  EXPECT_TRUE(worker->IsRunning());
  const auto t0 = Clock::now();
  worker->Stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(worker->IsRunning());
  worker->Stop();  // a stopped worker: nothing happens
}

TEST_F(NetRetryWorkerTest, SettingsTakeTheGivenValuesAndRefuseNegativeOnes) {
  Make({}, kQuick);
  EXPECT_EQ(worker->SleepDurationMs(), 100);
  EXPECT_EQ(worker->RateLimitDelayMs(), 10);
  worker->SetRateLimitDelay(-1);
  worker->SetSleepDuration(-1);
  EXPECT_EQ(worker->SleepDurationMs(), 100);
  worker->SetRateLimitDelay(0);
  EXPECT_EQ(worker->RateLimitDelayMs(), 0);
}

TEST_F(NetRetryWorkerTest, RealServerRetriesAfterServerErrorAndRefusal) {
  test::HttpTestServer server;
  server.Script("/v2/track", {test::ScriptedAnswer{500, {}, "down"}});
  RetryRequest r = Req("{\"event\":1}");
  r.url = server.Url("/v2/track");
  RetryRequest refused = Req("{\"event\":2}");
  refused.url = "http://127.0.0.1:" + std::to_string(test::UnusedLocalPort()) + "/v2/track";
  refused.connect_timeout_ms = 1000;
  ASSERT_TRUE(qm->Enqueue("a_client", r));
  ASSERT_TRUE(qm->Enqueue("b_client", refused));
  MakeReal(0);
  worker->Start();
  ASSERT_TRUE(server.WaitForRequests(2));  // the 500, then the retry answered 200
  ASSERT_TRUE(WaitForNotices(3));
  worker->Stop();
  const auto seen = server.Requests("/v2/track");
  EXPECT_EQ(seen[0].body, "{\"event\":1}");
  EXPECT_EQ(seen[1].body, "{\"event\":1}");
  EXPECT_EQ(qm->ClientPendingCount("a_client"), 0);
  EXPECT_EQ(qm->ClientPendingCount("b_client"), 1);  // refused: kept for later
}

TEST_F(NetRetryWorkerTest, RefusedRequestIsDeliveredOnceTheServerIsBack) {
  auto down = std::make_unique<test::HttpTestServer>();
  const int port = down->Port();
  RetryRequest r = Req("{\"event\":3}");
  r.url = down->Url("/v2/track");
  r.connect_timeout_ms = 1000;
  down.reset();  // nothing listens there now: connections are refused
  ASSERT_TRUE(qm->Enqueue("a_client", r));
  MakeReal(1800000);
  worker->Start();
  ASSERT_TRUE(WaitForNotices(1));
  EXPECT_EQ(qm->ClientPendingCount("a_client"), 1);

  test::HttpTestServer back(port);
  worker->Trigger();
  ASSERT_TRUE(WaitForNotices(2));
  ASSERT_EQ(back.Requests("/v2/track").size(), 1u);
  EXPECT_EQ(back.Requests("/v2/track")[0].body, "{\"event\":3}");
  std::lock_guard lock(mutex);
  EXPECT_FALSE(notices[0].success);
  EXPECT_FALSE(notices[0].withResponse);
  EXPECT_TRUE(notices[1].success);
  qm->MarkCountsStale();
  EXPECT_EQ(qm->PendingCount(), 0);
}

TEST_F(NetRetryWorkerTest, RealServerRetryAfterIsRespected) {
  test::HttpTestServer server;
  server.Script("/v2/track", {test::ScriptedAnswer{429, {{"Retry-After", "1"}}, "slow down"}});
  RetryRequest r = Req("{\"event\":1}");
  r.url = server.Url("/v2/track");
  ASSERT_TRUE(qm->Enqueue("a_client", r));
  MakeReal(1800000);
  worker->Start();
  ASSERT_TRUE(WaitForNotices(2));
  const auto seen = server.Requests("/v2/track");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1].at - seen[0].at, 950ms);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(notices[0].success);
  EXPECT_TRUE(notices[0].withResponse);
  EXPECT_TRUE(notices[1].success);
}

}  // namespace
}  // namespace vader

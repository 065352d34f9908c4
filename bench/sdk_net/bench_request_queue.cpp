// Enqueue N requests and deliver them through the queue manager and the retry worker to a
// loopback server answering 200, against plain SQLite inserts and deletes of the same
// payloads with the same synchronous settings, measured in the same run.
//   bench_request_queue [N]   (default 10000)
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_log.h"
#include "bench/bench_report.h"
#include "sdk/net/net_settings.h"
#include "sdk/net/retry_worker.h"
#include "sdk/net/xor_encryption.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_test_util.h"

using namespace vader;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Each body carries its own index, so no two payloads are the same: with n = 3 the event names end
// in 0, 1 and 2.
std::vector<RetryRequest> MakeRequests(int n, const std::string& url) {
  std::vector<RetryRequest> out;
  for (int i = 0; i < n; ++i) {
    RetryRequest r = test::PostRequest(
        url, R"({"name":"Microsoft.ApplicationInsights.Event","iKey":"00000000-0000-0000-0000-000000000000",)"
             R"("data":{"baseData":{"name":"event )" + std::to_string(i) + R"("}}})");
    r.headers = {{"Content-Type", "application/json"}};
    out.push_back(std::move(r));
  }
  return out;
}

// Plain SQLite: one autocommit insert per payload, then one delete per row, with the queue
// connection's settings (SQLite's defaults: rollback journal, FULL synchronous).
double BaselineRate(const std::string& file, const std::vector<std::string>& payloads) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE m (id INTEGER PRIMARY KEY AUTOINCREMENT, data TEXT NOT NULL)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m (data) VALUES (?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM m WHERE id = ?", -1, &del, nullptr);
  // The clock starts once the table exists and both statements are prepared, so only the work per
  // row is counted.
  const auto t0 = Clock::now();
  for (const auto& p : payloads) {
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the payload must
    // stay unchanged until the step is done; the vector outlives the loop.
    sqlite3_bind_text(ins, 1, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    // A stepped statement must be reset before it can take the next binding.
    sqlite3_reset(ins);
  }
  // AUTOINCREMENT numbers the rows of a new table from 1, so ids 1 to payloads.size() match the
  // inserts; this needs a database file that did not exist before.
  for (size_t i = 1; i <= payloads.size(); ++i) {
    sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(i));
    sqlite3_step(del);
    sqlite3_reset(del);
  }
  const auto t1 = Clock::now();
  // Both statements go before the connection, since sqlite3_close refuses to close while one is
  // still open.
  sqlite3_finalize(ins);
  sqlite3_finalize(del);
  sqlite3_close(db);
  return payloads.size() / Seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 10000;
  vader::bench::LogToStderr();
  test::IsolatedLocations locations;
  test::WriteNetSettings({});
  test::HttpTestServer server;
  const std::string dir = (locations.root() / "requests_cache").string();

  auto requests = MakeRequests(n, server.Url("/v2/track"));
  XorEncryption scrambler;
  std::vector<std::string> payloads;
  // The baseline's payloads are serialized and scrambled ahead of its clock, so its rate holds
  // SQLite work alone.
  for (const auto& r : requests) payloads.push_back(scrambler.EncryptMessage(nlohmann::json(r).dump()));

  QueueManager qm(dir, nullptr);
  qm.Initialize(dir);
  std::mutex m;
  std::condition_variable cv;
  int delivered = 0;
  // The worker holds a pointer to qm, and its callback refers to m, cv and delivered; declared
  // after them, it is destroyed first.
  RetryWorker worker(
      &qm,
      [&](const std::string&, const std::optional<http::Response>&) {
        std::lock_guard lock(m);
        ++delivered;
        cv.notify_all();
      },
      nullptr, 1800000, nullptr, nullptr, 0);

  const auto t0 = Clock::now();
  // Everything is queued before the worker starts, so t0 to t1 is enqueueing alone and t1 to t2
  // delivery alone.
  for (const auto& r : requests) qm.Enqueue("telemetry_service", r);
  const auto t1 = Clock::now();
  worker.Start();
  worker.Trigger();
  {
    std::unique_lock lock(m);
    // The predicate is tested before the first wait, so deliveries that finish earlier are not
    // missed.
    cv.wait_for(lock, std::chrono::minutes(10), [&] { return delivered >= n; });
  }
  const auto t2 = Clock::now();
  worker.Stop();
  if (delivered < n) {
    std::fprintf(stderr, "only %d of %d delivered\n", delivered, n);
    return 1;
  }

  // Covers both phases: 10000 requests with 4 s of enqueueing and 6 s of delivery give 1000/s
  // here, against 2500/s and 1667/s on stderr.
  const double queueRate = n / Seconds(t0, t2);
  const double baseline = BaselineRate((locations.root() / "baseline.db").string(), payloads);
  std::fprintf(stderr, "%d requests: enqueue %.0f/s, delivery %.0f/s\n", n, n / Seconds(t0, t1), n / Seconds(t1, t2));
  vader::bench::Report("request_queue_enqueue_deliver_per_s", queueRate, baseline);
  return 0;
}

// Telemetry on top of the request queue: events per second from the event call to their
// arrival at a loopback collector answering 200, against the request queue's own rate for
// the same envelopes submitted directly (enqueue and deliver), measured in the same run.
//   bench_telemetry [N]   (default 500)
#include <spdlog/spdlog.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/bench_log.h"
#include "bench/bench_report.h"
#include "sdk/agent/agent_details.h"
#include "sdk/net/retry_service.h"
#include "sdk/telemetry/telemetry_service.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_test_util.h"
#include "tests/support/temp_dir.h"

using namespace vader;
using Clock = std::chrono::steady_clock;

namespace {

// Times two delivery paths over loopback, one after the other, so they don't compete. Copies of
// one captured telemetry envelope first go straight into the request queue towards their own
// collector; then the same number of events goes through the telemetry service to another. The
// captured envelope comes from the set-up events, so telemetry must be started and an agent
// activated before either clock runs. A set-up or delivery that times out turns the exit code to
// 1.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 500;
  vader::bench::LogToStderr();
  test::IsolatedLocations locations;
  test::WriteNetSettings({});
  test::HttpTestServer portal;
  test::HttpTestServer collector;
  test::HttpTestServer queueCollector;  // the baseline's
  test::ScopedEnv portalUrl("VADER_PORTAL_URL", portal.Url(""));
  // The portal's answer names the collector as proxyUrl, which is how the telemetry traffic ends
  // up on loopback.
  portal.SetDefault("/api/workspaces/1/proxy-config",
                    {200, {}, nlohmann::json{{"code", "SUCCESS"},
                                             {"data", {{"proxyUrl", collector.Url("")}, {"appInsightsKey", "k"}}}}
                                  .dump()});

  RetryService* queue = RetryService::GetInstance();
  // A plain return is fine here because the io thread has not started yet; later failures go
  // through rc so the thread is still joined.
  if (!queue->SetStorageDir((locations.root() / "requests_cache").string())) return 1;
  queue->SetRateLimitDelay(0);
  queue->SetSleepDuration(50);

  asio::io_context io;
  // Without the guard, io.run() would return as soon as it had no work, possibly before telemetry
  // posts any.
  auto guard = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  SystemInfo info("1.0.0");
  int rc = 0;
  {
    // The inner scope destroys telemetry while io is still running and before the queue is shut
    // down.
    TelemetryService telemetry(io, EnvironmentType::Prod, info);
    telemetry.Start();
    AgentDetails agent("bench", locations.configDir().string(), EnvironmentType::Prod);
    agent.userContext.LoginId = "bench";
    agent.userContext.Agent.workspaceId = 1;
    telemetry.AgentActivated(agent, "");
    if (!collector.WaitForRequests(2, std::chrono::seconds(30))) {  // start and login events
      std::fprintf(stderr, "telemetry set-up did not reach the collector\n");
      rc = 1;
    }
    const std::string sample = collector.Requests("/v2/track").back().body;

    // Baseline: the same envelopes submitted to the request queue directly.
    queue->RegisterClient("bench_queue", nullptr);
    const auto b0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      RetryRequest r = test::PostRequest(queueCollector.Url("/v2/track"), sample);
      r.headers = {{"Content-Type", "application/json"}, {"X-Retry-Count", "0"}};
      queue->SubmitRequest("bench_queue", r);
    }
    const bool baselineDone = queueCollector.WaitForRequests(n, std::chrono::minutes(10));
    const auto b1 = Clock::now();

    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) telemetry.SendCustomEvent("BenchEvent", R"({"i":)" + std::to_string(i) + "}");
    // Taken before the wait, so the first rate covers only what the calls cost the caller.
    const auto calls = Clock::now();
    // The two set-up events are already counted at this collector: with n = 500 the wait is for
    // 502 requests.
    const bool telemetryDone = collector.WaitForRequests(n + 2, std::chrono::minutes(10));
    const auto t1 = Clock::now();
    if (!baselineDone || !telemetryDone) {
      std::fprintf(stderr, "not everything was delivered\n");
      rc = 1;
    } else {
      std::fprintf(stderr, "%d events: calls %.0f/s, event call to delivery %.0f/s; queue alone %.0f/s\n", n,
                  n / Seconds(t0, calls), n / Seconds(t0, t1), n / Seconds(b0, b1));
      vader::bench::Report("telemetry_event_to_delivery_per_s", n / Seconds(t0, t1), n / Seconds(b0, b1));
    }
  }
  guard.reset();
  io.stop();
  // The thread must be joined before its destructor runs, as destroying a joinable std::thread
  // ends the program.
  ioThread.join();
  RetryService::Shutdown();
  return rc;
}

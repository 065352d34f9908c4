// Helper program for the network tests that need a second process:
//   queue_tool enqueue-loop <dir>        enqueues "n=<i>" forever, printing i after each success
//   queue_tool submit <dir> <url> <n>    submits n requests through the retry service, then shuts down
//   queue_tool deliver <dir> <n>         runs the retry service until n requests were delivered

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "sdk/net/queue_manager.h"
#include "sdk/net/retry_service.h"
#include "tests/support/net_test_util.h"

using namespace vader;

namespace {

RetryRequest Request(const std::string& url, const std::string& body) {
  RetryRequest r = test::PostRequest(url, body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

int EnqueueLoop(const std::string& dir) {
  spdlog::set_level(spdlog::level::off);  // stdout carries only the acknowledgements
  QueueManager qm(dir, nullptr);
  if (!qm.Initialize(dir)) return 2;
  for (int i = 0; i < 1000000; ++i) {
    if (!qm.Enqueue("crash_client", Request("http://127.0.0.1:1/", "n=" + std::to_string(i)))) return 3;
    // Flushed at once: a line is in the pipe the moment the enqueue has returned.
    if (std::printf("ack %d\n", i) < 0 || std::fflush(stdout) != 0) return 4;
  }
  return 0;
}

int Submit(const std::string& dir, const std::string& url, int n) {
  auto* service = RetryService::GetInstance();
  if (!service->SetStorageDir(dir)) return 2;
  for (int i = 0; i < n; ++i) {
    if (!service->SubmitRequest("telemetry_service", Request(url, "r" + std::to_string(i)))) return 3;
  }
  RetryService::Shutdown();
  return 0;
}

int Deliver(const std::string& dir, int n) {
  std::mutex m;
  std::condition_variable cv;
  int delivered = 0;
  auto* service = RetryService::GetInstance();
  service->SetRateLimitDelay(0);
  if (!service->SetStorageDir(dir)) return 2;
  service->RegisterClient("telemetry_service", [&](bool ok, const std::optional<http::Response>&) {
    std::lock_guard lock(m);
    if (ok) ++delivered;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return delivered >= n; });
  }
  RetryService::Shutdown();
  return delivered >= n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "enqueue-loop" && argc == 3) return EnqueueLoop(argv[2]);
  if (mode == "submit" && argc == 5) return Submit(argv[2], argv[3], std::stoi(argv[4]));
  if (mode == "deliver" && argc == 4) return Deliver(argv[2], std::stoi(argv[3]));
  std::fprintf(stderr, "usage: queue_tool enqueue-loop <dir> | submit <dir> <url> <n> | deliver <dir> <n>\n");
  return 64;
}

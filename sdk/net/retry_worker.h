#pragma once
// The one thread that sends queued requests: round-robin over the clients with pending
// requests, one request per client per pass, rate-limited, with Retry-After hold-backs and
// expiry.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "sdk/net/http_executor.h"
#include "sdk/net/queue_manager.h"

namespace vader {

using RetryResultCallback = std::function<void(const std::string& clientId, const std::optional<http::Response>&)>;
using RetryTruncateCallback = std::function<void(const std::string& clientId)>;

class IRetryWorker {
 public:
  virtual ~IRetryWorker() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Trigger() = 0;
  virtual bool IsRunning() = 0;
  virtual void SetRateLimitDelay(int ms) = 0;
  virtual void SetSleepDuration(int ms) = 0;
};

// Threads:
//  - Run, every cycle, the executor and the three callbacks (success, failure, truncate): the
//    worker's own thread. A callback must not Stop this worker (it would join itself), and
//    every other client waits while one runs.
//  - Start and Stop: the owner (the retry service: started by the thread that sets its storage
//    folder, stopped by the one that shuts it down), one call at a time. Stop waits for the
//    request in flight: up to its time-out, unless the executor's cancel token ends it first.
//  - Trigger, IsRunning, the two setters and their getters: any thread. They wait for nothing
//    but mutex_, which the worker holds only to read a setting or around its waits on cv_.
// mutex_ guards the sleep duration, the rate-limit delay and the waits. running_ and trigger_
// are atomic so a cycle sees a stop between two clients without the lock; Stop clears
// running_ and Trigger sets trigger_ under mutex_, so a worker about to wait cannot miss them.
// The Retry-After table, the round-robin offset, the pacing mark and the executor belong to
// the worker's thread alone.
class RetryWorker : public IRetryWorker {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest Retry-After hold-back: the numeric form's 32-bit range of seconds (about 68
  // years). A later date is held to this bound, so no time point arithmetic can overflow.
  static constexpr std::chrono::seconds kMaxRetryAfter{2147483647};
  // The hold-back of a rate-limited answer that names no time, or one that cannot be read (the
  // log lines say "60 second"): long enough for a per-minute quota to reach its next window,
  // short next to the worker's sleep; the other clients are served meanwhile.
  static constexpr std::chrono::seconds kDefaultRetryAfter{60};
  // The production pause between two requests of the worker: a backlog (a long offline spell
  // of telemetry) reaches the server at ten requests a second at most rather than in one
  // burst, so a queue of n requests takes n/10 s or more to drain. The agent's local
  // preferences may set another.
  static constexpr int kDefaultRateLimitDelayMs = 100;

  RetryWorker(IQueueManager* queueManager, RetryResultCallback onSuccess, RetryResultCallback onFailure,
              int sleepDurationMs, std::unique_ptr<IHttpExecutor> executor = nullptr,
              RetryTruncateCallback onTruncate = nullptr, int rateLimitDelayMs = kDefaultRateLimitDelayMs);
  ~RetryWorker() override;

  void Start() override;
  void Stop() override;
  void Trigger() override;
  bool IsRunning() override { return running_; }
  void SetRateLimitDelay(int ms) override;
  void SetSleepDuration(int ms) override;

  // Tests: a monotonic clock of their own for hold-backs and pacing, and, for pacing, what
  // waiting until a time point of that clock means (without it the worker waits in real time).
  // Set before Start.
  void SetClockForTesting(std::function<Clock::time_point()> now,
                          std::function<void(Clock::time_point)> sleepUntil = nullptr) {
    now_ = std::move(now);
    sleepUntil_ = std::move(sleepUntil);
  }

  static bool IsRateLimited(const http::Response& response);
  // When a client may be served again after a Retry-After value: a positive number of
  // seconds, or a complete HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", also with "UTC" or
  // no zone; a past date holds nothing back); anything else holds the client
  // kDefaultRetryAfter.
  static Clock::time_point ParseRetryAfter(const std::string& value, Clock::time_point now,
                                           std::chrono::system_clock::time_point systemNow);

  int SleepDurationMs();
  int RateLimitDelayMs();

 private:
  enum class Served { kServed, kEarlyExit, kNotServed };
  struct Counters {
    uint64_t processed = 0, requeued = 0, successful = 0, failed = 0, expired = 0;
  };

  void Run();
  void ProcessQueues();
  Served ProcessClient(const std::string& client);
  bool ProcessRequest(const std::string& client, RetryRequest& request, int64_t messageId, Counters& counters);
  void HandleResponse(const std::string& client, const RetryRequest& request, int64_t messageId,
                      const http::Response& response, Counters& counters);
  bool RemoveAsFailed(const std::string& client, int64_t messageId, Counters& counters);
  void ApplyRateLimit();
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  IQueueManager* queueManager_;
  RetryResultCallback onSuccess_;
  RetryResultCallback onFailure_;
  RetryTruncateCallback onTruncate_;
  std::unique_ptr<IHttpExecutor> executor_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> trigger_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  int sleepDurationMs_;
  int rateLimitDelayMs_;
  size_t offset_ = 0;
  Clock::time_point lastRequest_;
  std::unordered_map<std::string, Clock::time_point> retryAfter_;
  std::function<Clock::time_point()> now_;
  std::function<void(Clock::time_point)> sleepUntil_;
};

}  // namespace vader

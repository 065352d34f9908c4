#pragma once
// The process-wide entry point of the persistent request queue: clients register, submit
// requests and hear of each request's outcome.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "sdk/core/export.h"
#include "sdk/net/queue_manager.h"
#include "sdk/net/retry_request.h"
#include "sdk/net/retry_worker.h"

namespace vader {

using RetryClientCallback = std::function<void(bool success, const std::optional<http::Response>& response)>;

class IRetryService {
 public:
  virtual ~IRetryService() = default;
  virtual bool RegisterClient(const std::string& clientId, RetryClientCallback callback) = 0;
  virtual bool UnregisterClient(const std::string& clientId) = 0;
  virtual bool SubmitRequest(const std::string& clientId, const RetryRequest& request) = 0;
  virtual bool SetStorageDir(const std::string& directory) = 0;
  virtual int64_t ProcessDeadQueue(const std::string& queueName, const DeadQueuePromotion& promotion) = 0;
};

// Threads:
//  - Every operation but Shutdown: any thread. In the SDK, SetStorageDir, RegisterClient and
//    the two setters come from the thread that creates the SDK, UnregisterClient from the one
//    that releases it; SubmitRequest from the telemetry worker (and the releasing thread, for
//    the exit event); ProcessDeadQueue from the telemetry worker and from whichever thread
//    reports the sign-in that brings the collector's address (mostly the SDK's I/O thread);
//    WakeWorker from the I/O thread's heartbeat.
//  - Shutdown: the thread that releases the last SDK, once no other thread uses the instance.
//  - The worker's success, failure and truncate callbacks, and through them each client's
//    RetryClientCallback: the retry worker's thread, without mutex_ held. A client callback
//    may call back into the service; every queued request waits while it runs.
// mutex_ guards the client tables, the initialized flag, the worker and manager pointers and
// the rate-limit delay kept for a later worker. SetStorageDir and ProcessDeadQueue run whole
// under it, so the other operations may wait for their database work (opening the queue, a
// promotion's transaction). The worker and the manager are made once, by the first
// successful SetStorageDir, and kept until destruction: the other operations take the
// pointers under the lock and do their storage work after releasing it (the truncate
// callback reads the manager without it; the worker is stopped before the service goes).
class RetryService : public IRetryService {
 public:
  // The worker's sleep between cycles when nothing wakes it. Each accepted submission, each
  // promoted dead queue and each heartbeat the portal answers starts a cycle at once, so the
  // sleep only paces the retries of requests that failed for want of network or server (no
  // answer, a 5xx) while the SDK is otherwise quiet: two attempts an hour rather than a
  // steady poll of a network that is down. The agent's local preferences may set another.
  static constexpr int kWorkerSleepDurationMs = 30 * 60 * 1000;

  // Never null: throws std::runtime_error once the instance is gone.
  static RetryService* GetInstance();
  // Abandons the request in flight (it stays queued, as after any transport failure), stops
  // the worker and destroys the instance; it does not wait for the network.
  static void Shutdown();

  ~RetryService() override;
  // Several owners may register one id (each SDK object in the process registers its services'
  // ids): the last registration's callback is the one called, and the id stays registered
  // until each registration has been undone by its own UnregisterClient.
  bool RegisterClient(const std::string& clientId, RetryClientCallback callback) override;
  bool UnregisterClient(const std::string& clientId) override;
  bool SubmitRequest(const std::string& clientId, const RetryRequest& request) override;
  bool SetStorageDir(const std::string& directory) override;
  int64_t ProcessDeadQueue(const std::string& queueName, const DeadQueuePromotion& promotion) override;

  void SetRateLimitDelay(int ms);
  void SetSleepDuration(int ms);
  // Starts a cycle of the worker now: the network answers again, so requests that failed for
  // want of it need not wait for the worker's sleep to end. Nothing when not initialized.
  void WakeWorker();

 private:
  RetryService();
  void NotifyClient(const std::string& clientId, bool success, const std::optional<http::Response>& response);
  // The worker and the manager as they stand; the caller holds mutex_. A refusal logs
  // `refusal` with the client's id.
  bool Components(IRetryWorker*& worker, IQueueManager*& manager, const char* refusal, const std::string& clientId);

  std::mutex mutex_;
  int rateLimitDelayMs_ = RetryWorker::kDefaultRateLimitDelayMs;
  std::unique_ptr<IRetryWorker> worker_;
  std::unique_ptr<IQueueManager> queueManager_;
  std::unordered_map<std::string, RetryClientCallback> clients_;
  std::unordered_map<std::string, int> registrations_;  // per id in clients_
  bool initialized_ = false;
  // Given to the worker's executor; cancelled by Shutdown.
  const std::shared_ptr<http::CancelToken> abandon_ = std::make_shared<http::CancelToken>();
};

}  // namespace vader

/*
 * Keeps the process's single retry service, which stores requests through a queue manager and lets
 * a worker thread send them. The first successful SetStorageDir builds both parts; until then
 * registration, submission and dead-queue work are refused. A submission is stored first and the
 * worker triggered afterwards, and the outcome comes back on the worker's thread through
 * NotifyClient to the callback in the client table. NotifyClient takes mutex_, so Shutdown and the
 * destructor stop the worker without holding it.
 */
#include "sdk/net/retry_service.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <stdexcept>

namespace vader {

namespace {

// Guards the two variables below. It is separate from the instance's own mutex_, and Shutdown
// takes the two one after the other, not nested.
std::mutex gInstanceMutex;
RetryService* gInstance = nullptr;
bool gShutDown = false;  // no second instance after a shutdown

}  // namespace

RetryService::RetryService() = default;

RetryService* RetryService::GetInstance() {
  std::lock_guard lock(gInstanceMutex);
  if (gInstance == nullptr && !gShutDown) {
    try {
      gInstance = new RetryService();
      spdlog::debug("RetryService created - components will be initialized when SetStorageDir is called");
    } catch (const std::exception& e) {
      spdlog::error("Failed to create RetryService instance: {}", e.what());
      throw;
    }
  }
  // Reached after a shutdown: the flag has barred creation above, so the pointer is still null. A
  // constructor that threw has already left through the rethrow.
  if (gInstance == nullptr) throw std::runtime_error("RetryService instance is null - initialization failed");
  return gInstance;
}

void RetryService::Shutdown() {
  RetryService* instance = nullptr;
  {
    std::lock_guard lock(gInstanceMutex);
    instance = gInstance;
    // Detaching the pointer under the lock makes a second Shutdown find null and return. The flag
    // is set even if no instance was ever made, so a later GetInstance throws in that case too.
    gInstance = nullptr;
    gShutDown = true;
  }
  if (instance == nullptr) return;
  // A request held up by an unresponsive server would keep the thread (and the process's
  // exit) for up to its 30 s time-out.
  instance->abandon_->Cancel();
  IRetryWorker* worker = nullptr;
  {
    // Held just long enough to read the pointer. Stop joins the worker's thread, which may be
    // waiting for this same mutex in NotifyClient, so calling it under the lock could deadlock.
    std::lock_guard lock(instance->mutex_);
    worker = instance->worker_.get();
  }
  if (worker != nullptr) worker->Stop();
  delete instance;
}

// After Shutdown the worker's thread is already joined, and the Stop below returns at once. The
// parts are moved into locals so that Stop runs without mutex_ here as well.
RetryService::~RetryService() {
  std::unique_ptr<IRetryWorker> worker;
  std::unique_ptr<IQueueManager> manager;
  {
    std::lock_guard lock(mutex_);
    worker = std::move(worker_);
    manager = std::move(queueManager_);
    clients_.clear();
    registrations_.clear();
  }
  // The worker's thread stops before the manager it uses goes away.
  if (worker) worker->Stop();
  // The manager can go before the worker object because, once stopped, the worker's destructor
  // uses its executor and callbacks but not its queue pointer.
  manager.reset();
  worker.reset();
}

// Sets both pointers only when it returns true. `refusal` is a format string with one placeholder
// for the id, chosen at run time, hence fmt::runtime.
bool RetryService::Components(IRetryWorker*& worker, IQueueManager*& manager, const char* refusal,
                              const std::string& clientId) {
  if (!initialized_) {
    spdlog::debug("RetryService not initialized - call SetStorageDir first");
    spdlog::error(fmt::runtime(refusal), clientId);
    return false;
  }
  if (!worker_ || !queueManager_) {
    spdlog::error(fmt::runtime(refusal), clientId);
    return false;
  }
  worker = worker_.get();
  manager = queueManager_.get();
  return true;
}

bool RetryService::RegisterClient(const std::string& clientId, RetryClientCallback callback) {
  IRetryWorker* worker = nullptr;
  IQueueManager* manager = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!Components(worker, manager, "RetryService not initialized - cannot register client: {}", clientId)) {
      return false;
    }
  }
  // Storage work, done between two short holds of mutex_. It comes before the table changes, so a
  // failure leaves an earlier callback and its count as they were.
  if (!manager->EnsureClientQueue(clientId)) {
    spdlog::error("Failed to initialize queue for client: {}", clientId);
    return false;
  }
  std::lock_guard lock(mutex_);
  clients_[clientId] = std::move(callback);
  ++registrations_[clientId];
  spdlog::debug("Client registered: {}", clientId);
  return true;
}

// Leaves the stored queue alone, so the worker may still send this client's requests; NotifyClient
// then logs that the client is not found and drops the outcome.
bool RetryService::UnregisterClient(const std::string& clientId) {
  std::lock_guard lock(mutex_);
  const auto it = registrations_.find(clientId);
  if (it == registrations_.end()) return false;
  // Two registrations of one id give a count of 2: the first call lowers it to 1 and keeps the
  // callback, the second reaches 0 and erases both entries.
  if (--it->second > 0) return true;  // another owner still uses the id
  registrations_.erase(it);
  clients_.erase(clientId);
  spdlog::debug("Client unregistered: {}", clientId);
  return true;
}

// True means the request was stored, not that it was sent. The client need not be registered for
// this to succeed.
bool RetryService::SubmitRequest(const std::string& clientId, const RetryRequest& request) {
  IRetryWorker* worker = nullptr;
  IQueueManager* manager = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!Components(worker, manager, "RetryService not initialized - cannot submit request for client: {}",
                    clientId)) {
      return false;
    }
  }
  (void)manager->EnsureClientQueue(clientId);
  if (!manager->Enqueue(clientId, request)) {
    spdlog::error("Failed to persist request for client: {}", clientId);
    return false;
  }
  // Triggered after the request is stored, so the cycle this starts can find it. With a stopped
  // worker the submission still counts as accepted.
  if (worker->IsRunning()) worker->Trigger();
  return true;
}

// The first success builds the parts; later calls move the existing manager to the new directory
// and keep the worker. Exceptions are logged and become false.
bool RetryService::SetStorageDir(const std::string& directory) {
  std::lock_guard lock(mutex_);
  try {
    if (!initialized_) {
      spdlog::debug("Initializing RetryService components with storage directory: {}", directory);
      auto manager = std::make_unique<QueueManager>(directory, nullptr);
      // The manager stays a local until it has initialized, so a failure here changes no member
      // and a later call can try again.
      if (!manager->Initialize(directory)) {
        spdlog::error("Failed to initialize QueueManager with storage directory: {}", directory);
        return false;
      }
      // Must be in place before the worker is built and started: the worker keeps the raw pointer,
      // and the truncate callback reads this member.
      queueManager_ = std::move(manager);
      auto executor = std::make_unique<HttpExecutor>(abandon_);
      auto worker = std::make_unique<RetryWorker>(
          queueManager_.get(),
          [this](const std::string& id, const std::optional<http::Response>& r) { NotifyClient(id, true, r); },
          [this](const std::string& id, const std::optional<http::Response>& r) { NotifyClient(id, false, r); },
          kWorkerSleepDurationMs, std::move(executor),
          [this](const std::string& id) {
            // Runs on the worker's thread while the service exists; the manager outlives the worker.
            IQueueManager* current = queueManager_.get();
            if (current == nullptr) {
              spdlog::error("QueueManager not available for truncation of client: {}", id);
              return;
            }
            if (!current->TruncateQueue(id)) spdlog::error("Failed to truncate queue for client: {}", id);
          },
          rateLimitDelayMs_);
      if (worker_) worker_->Stop();
      worker_ = std::move(worker);
      worker_->Start();
      // Set last, so an exception from building or starting the worker leaves the service refusing
      // work.
      initialized_ = true;
      spdlog::debug("RetryService fully initialized with storage directory: {}", directory);
      return true;
    }
    if (!queueManager_) {
      spdlog::error("QueueManager not available for storage directory change");
      return false;
    }
    if (!queueManager_->ChangeStorageDir(directory)) {
      spdlog::error("Failed to change storage directory to: {}", directory);
      return false;
    }
    // Counts taken in the previous directory must not decide the check below, so they are marked
    // stale and refreshed before HasPending is asked.
    queueManager_->MarkCountsStale();
    queueManager_->RefreshCounts();
    if (queueManager_->HasPending() && worker_ && worker_->IsRunning()) {
      spdlog::debug("Found pending requests after storage directory change, triggering retry worker");
      worker_->Trigger();
    }
    spdlog::debug("RetryService storage directory updated to: {}", directory);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Failed to set storage directory: {}", e.what());
    return false;
  }
}

// Returns 0 for a refusal, an empty dead queue and an exception alike, so the caller can tell them
// apart only in the log.
int64_t RetryService::ProcessDeadQueue(const std::string& queueName, const DeadQueuePromotion& promotion) {
  std::lock_guard lock(mutex_);
  try {
    IRetryWorker* worker = nullptr;
    IQueueManager* manager = nullptr;
    if (!Components(worker, manager, "RetryService not initialized - cannot process dead queue for client: {}",
                    queueName)) {
      return 0;
    }
    const int64_t n = manager->PromoteDeadQueue(queueName, promotion);
    if (n > 0) {
      spdlog::info("RetryService: Promoted {} dead queue requests for client: {}", n, queueName);
      // Takes the worker's own mutex while mutex_ is held. The worker runs its callbacks without
      // holding its mutex, so the two are not taken in the opposite order.
      worker->Trigger();
    } else {
      spdlog::debug("RetryService: No dead queue requests found for client: {}", queueName);
    }
    return n;
  } catch (const std::exception& e) {
    spdlog::error("RetryService: Exception while processing dead queue for client {}: {}", queueName, e.what());
    return 0;
  }
}

void RetryService::SetRateLimitDelay(int ms) {
  if (ms < 0) {
    spdlog::error("Invalid rate limit delay: {} (must be >= 0)", ms);
    return;
  }
  try {
    std::lock_guard lock(mutex_);
    // Kept even without a worker, because SetStorageDir passes it to the one it builds.
    rateLimitDelayMs_ = ms;
    if (worker_) worker_->SetRateLimitDelay(ms);
    spdlog::debug("RetryService rate limit delay updated to: {}ms", ms);
  } catch (const std::exception& e) {
    spdlog::error("Failed to set rate limit delay: {}", e.what());
  }
}

void RetryService::WakeWorker() {
  std::lock_guard lock(mutex_);
  if (!initialized_ || !worker_ || !worker_->IsRunning()) return;
  spdlog::debug("RetryService: waking the retry worker");
  worker_->Trigger();
}

void RetryService::SetSleepDuration(int ms) {
  if (ms < 0) {
    spdlog::error("Invalid sleep duration: {} (must be >= 0)", ms);
    return;
  }
  try {
    std::lock_guard lock(mutex_);
    // Reaches an existing worker only, so call it after SetStorageDir has succeeded; a new worker
    // starts with kWorkerSleepDurationMs.
    if (worker_) worker_->SetSleepDuration(ms);
    spdlog::debug("RetryService sleep duration updated to: {}ms", ms);
  } catch (const std::exception& e) {
    spdlog::error("Failed to set sleep duration: {}", e.what());
  }
}

void RetryService::NotifyClient(const std::string& clientId, bool success,
                                const std::optional<http::Response>& response) {
  RetryClientCallback callback;
  {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(clientId);
    if (it == clients_.end()) {
      spdlog::error("Client not found for {} notification: {}", success ? "success" : "failure", clientId);
      return;
    }
    // Copied so that the call below runs without mutex_: the client may call back into the
    // service, and another thread may unregister the id meanwhile.
    callback = it->second;
  }
  // An empty callback may have been registered; calling it would throw std::bad_function_call.
  if (callback) callback(success, response);
}

}  // namespace vader

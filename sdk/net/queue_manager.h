#pragma once
// Per-client FIFO queues of requests (and dead queues) under one storage folder, with a
// cache of pending counts so the retry worker can poll cheaply.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sdk/net/persistent_storage.h"
#include "sdk/net/retry_request.h"

namespace vader {

class IQueueManager {
 public:
  virtual ~IQueueManager() = default;
  virtual bool Initialize(const std::string& directory) = 0;
  virtual bool EnsureClientQueue(const std::string& name) = 0;
  virtual std::vector<std::string> ClientsWithPending() = 0;
  virtual bool PeekRequest(const std::string& name, RetryRequest& out) = 0;
  virtual bool DequeueRequest(const std::string& name, RetryRequest& out) = 0;
  virtual bool Enqueue(const std::string& name, const RetryRequest& request) = 0;
  virtual std::vector<RetryRequest> PendingRequests(const std::string& name) = 0;
  virtual bool IsQueueEmpty(const std::string& name) = 0;
  virtual std::string StorageDir() = 0;
  virtual bool ChangeStorageDir(const std::string& directory) = 0;
  virtual int64_t PendingCount() = 0;
  virtual int64_t ClientPendingCount(const std::string& name) = 0;
  virtual bool HasPending() = 0;
  virtual void MarkCountsStale() = 0;
  virtual bool CountsStale() = 0;
  virtual void RefreshCounts() = 0;
  virtual int64_t PromoteDeadQueue(const std::string& name, const DeadQueuePromotion& promotion) = 0;
  virtual bool TruncateQueue(const std::string& name) = 0;

  // The oldest pending request with the id of the message that holds it.
  virtual bool PeekMessage(const std::string& name, RetryRequest& out, int64_t& messageId) = 0;
  // Marks exactly the peeked message sent (success) or failed; false when it is no longer
  // pending.
  virtual bool CompleteMessage(const std::string& name, int64_t messageId, bool success) = 0;
};

// Threads: every operation may run on any thread, and calls overlap. In the SDK the retry
// worker's thread polls the counts (PendingCount, ClientsWithPending, ClientPendingCount),
// reads and completes messages (PeekMessage, CompleteMessage) and truncates queues; the retry
// service's callers ensure queues (registration), enqueue (the telemetry worker), promote dead
// queues and set the storage folder; whoever triggers the worker marks the counts stale.
// Locks, taken in this order: dequeueMutex_ serialises CompleteMessage and DequeueRequest over
// all queues and is held across their storage calls, so a message's mark and its count change
// go together; directoryLock_ (shared to read, exclusive to write) guards the folder, the
// per-queue counts, the list of queues with pending requests and the set of known queues.
// Storage calls are made without the directory lock, except the metadata reads of a count
// rebuild (Initialize, RefreshCounts): a rebuild holds it exclusively for one folder listing
// and one database read per queue, and readers of the counts wait that long. The storage
// serialises its own database work; any call that reaches it may wait for the database.
// totalPending_ is atomic so the worker's poll (PendingCount) reads it without the lock;
// countsStale_ is set without the lock by any thread that changed a queue or suspects the
// counts, and it and countsBuilt_ are read without it to decide whether a reader rebuilds.
class QueueManager : public IQueueManager {
 public:
  QueueManager(const std::string& directory, std::unique_ptr<IPersistentStorage> storage);
  ~QueueManager() override;

  static bool IsDeadQueueName(const std::string& name);

  bool Initialize(const std::string& directory) override;
  bool EnsureClientQueue(const std::string& name) override;
  std::vector<std::string> ClientsWithPending() override;
  bool PeekRequest(const std::string& name, RetryRequest& out) override;
  bool DequeueRequest(const std::string& name, RetryRequest& out) override;
  bool Enqueue(const std::string& name, const RetryRequest& request) override;
  std::vector<RetryRequest> PendingRequests(const std::string& name) override;
  bool IsQueueEmpty(const std::string& name) override;
  std::string StorageDir() override;
  bool ChangeStorageDir(const std::string& directory) override;
  int64_t PendingCount() override;
  int64_t ClientPendingCount(const std::string& name) override;
  bool HasPending() override;
  void MarkCountsStale() override;
  bool CountsStale() override;
  void RefreshCounts() override;
  int64_t PromoteDeadQueue(const std::string& name, const DeadQueuePromotion& promotion) override;
  bool TruncateQueue(const std::string& name) override;
  bool PeekMessage(const std::string& name, RetryRequest& out, int64_t& messageId) override;
  bool CompleteMessage(const std::string& name, int64_t messageId, bool success) override;

 private:
  std::string QueuePath(const std::string& name);
  void BuildCountCache();  // caller holds the exclusive directory lock
  void AdjustCount(const std::string& name, int32_t delta);
  static std::string ToMessageText(const RetryRequest& request);

  std::string directory_;
  std::shared_mutex directoryLock_;
  std::mutex dequeueMutex_;
  std::atomic<int64_t> totalPending_{0};
  std::atomic<bool> countsStale_{false};
  std::atomic<bool> countsBuilt_{false};
  std::unordered_map<std::string, std::unique_ptr<std::atomic<int64_t>>> pendingPerQueue_;
  std::vector<std::string> queuesWithPending_;
  std::unordered_set<std::string> initialisedQueues_;
  std::unique_ptr<IPersistentStorage> storage_;
};

}  // namespace vader

#pragma once
// The request queue's storage in one SQLite file, "queue.db", beside the queue folders.
// Every operation that changes more than one row or a row and its counters runs in one
// transaction that holds the connection from BEGIN to COMMIT.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sdk/net/db_service.h"
#include "sdk/net/persistent_storage.h"
#include "sdk/net/xor_encryption.h"

namespace vader {

// Threads: called from several threads at once through the queue manager (the retry worker,
// the telemetry worker, the threads that register clients, promote dead queues or set the
// storage folder). Each operation that reads or changes a queue's messages holds that queue's
// lock (one mutex per queue path, from queueLocks) from start to end, so operations on one
// queue follow each other and those on different queues interleave. CreateQueue,
// RecoverLockedMessages, RefreshMetadata and PromoteDeadQueue take no queue lock; their
// statements interleave with a locked operation's, except inside a DbService::Transaction,
// which holds the connection from BEGIN to COMMIT.
// Locks, taken in this order: a queue lock, tablesMutex_ (held across the CREATE statements),
// the connection's lock. queueIdsMutex_ and queueLocksMutex_ guard their maps for one look-up
// or insert and take nothing else, so they may be taken under any of the others. tablesReady
// is atomic so that once the tables exist EnsureTables is one load; it is set under
// tablesMutex_. The scrambler and dbService are not changed after construction.
// Any call may wait for the connection: another thread's transaction or VACUUM holds it for
// its whole run, another process for up to the database's busy time-out.
class SQLiteOperations : public IPersistentStorage {
 public:
  SQLiteOperations();
  // With a given scrambler (tests).
  explicit SQLiteOperations(std::unique_ptr<XorEncryption> scrambler);
  ~SQLiteOperations() override;

  bool CreateQueue(const std::string& path) override;
  bool AppendToQueue(const std::string& path, const std::string& text) override;
  std::vector<std::string> ReadFromQueue(const std::string& path, uint64_t count) override;
  bool UpdateMessageStatus(const std::string& path, uint64_t count, bool success) override;
  std::optional<QueueMetadataRecord> QueueMetadata(const std::string& path) override;
  bool IsQueueEmpty(const std::string& path) override;
  bool TruncateQueue(const std::string& path) override;
  bool ManageQueueSize(const std::string& path, uint64_t maxMessages) override;
  bool RecoverLockedMessages(const std::string& path) override;
  bool DeleteQueue(const std::string& path) override;
  bool LockQueue(const std::string& path, uint64_t count) override;
  bool UnlockQueue(const std::string& path, uint64_t count) override;
  uint64_t PromoteDeadQueue(const std::string& deadPath, const std::string& retryPath,
                            const DeadQueuePromotion& promotion) override;
  std::vector<StoredMessage> ReadMessages(const std::string& path, uint64_t count) override;
  bool UpdateMessageStatusById(const std::string& path, int64_t id, bool success) override;

  // Shared helpers.
  std::string QueueIdForPath(const std::string& path);
  std::shared_ptr<std::mutex> QueueMutexForPath(const std::string& path);
  bool EnsureDatabase(const std::string& path);
  bool EnsureTables();
  std::optional<QueueMetadataRecord> GetQueueMetadataFromDb(const std::string& queueId);
  bool UpdateMetadata(const std::string& queueId, const QueueMetadataRecord& record);
  static bool RunVacuum(DbService* db);

  std::string EncodeForStorage(const std::string& text);
  std::string DecodeStoredMessage(const std::string& stored);
  bool RefreshMetadata(const std::string& path);

 private:
  bool Preamble(const std::string& path, std::string& queueId);
  // The database file and its tables, made when missing; false (logged) when either fails.
  bool DatabaseReady(const std::string& path);
  // Runs body(queueId) with the queue's lock held and the database ready; a failure of
  // either, or an exception ("Failed to <what> <path>: ..." in the log), gives `failed`.
  template <typename T, typename Body>
  T WithQueue(const std::string& path, const char* what, T failed, Body&& body);
  // Marks the rows `where` selects in one transaction and vacuums when the queue emptied.
  // The queue's id is the first parameter of `where`, `extraParams` follow. With
  // `needChange`, no row changed is a failure.
  bool MarkAndVacuum(const std::string& path, const std::string& where, const std::vector<std::string>& extraParams,
                     bool success, bool needChange);
  bool MarkMessageFailed(const std::string& queueId, int64_t rowId, size_t position, const std::string& reason);
  // Inside an open transaction: marks the given rows' status and keeps the counters; when
  // no pending message is left, deletes the queue's finished messages. Returns the number
  // of rows changed, or -1 on a failure.
  int64_t MarkInTransaction(const std::string& queueId, const std::string& where,
                            const std::vector<std::string>& params, bool success, bool& deleted);
  std::string RewriteForPromotion(const std::string& messageId, const std::string& stored,
                                  const DeadQueuePromotion& promotion);
  bool MoveMessageToQueue(const std::string& messageId, const std::string& retryId, const std::string& text);

  std::shared_ptr<DbService> dbService;
  std::mutex queueIdsMutex_;
  std::unordered_map<std::string, std::string> queueIds;
  std::mutex tablesMutex_;
  std::atomic<bool> tablesReady{false};
  std::mutex queueLocksMutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> queueLocks;
  std::unique_ptr<XorEncryption> scrambler;
};

}  // namespace vader

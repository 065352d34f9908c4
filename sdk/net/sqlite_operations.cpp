/*
 * Stores message queues as rows of an SQLite file: a queues row holds a queue's serialized
 * counters, and messages rows hold its encoded texts with a status. Most operations run through
 * WithQueue, which takes the mutex of the queue's path, opens the database, creates the tables on
 * first use and then runs the operation's body. A body changes rows and counters in one
 * transaction and compacts the file after the commit. Messages are appended as pending, read
 * without changing their status, then marked successful or failed by order or by row id. Texts
 * pass through the scrambler on the way in and out, and a text that cannot be decoded is marked
 * failed during the read.
 */
#include "sdk/net/sqlite_operations.h"

#include <spdlog/spdlog.h>

#include <string_view>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/locations.h"

namespace fs = std::filesystem;

namespace vader {

namespace {

// The counters sit inside the metadata text, so SQL cannot add to them in place. A change has to
// read the record, alter it and write it back, which is why those steps share a transaction with
// the row changes they count.
constexpr const char* kCreateQueuesTable =
    "CREATE TABLE IF NOT EXISTS queues (queue_id TEXT PRIMARY KEY, metadata TEXT NOT NULL, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)";
// CURRENT_TIMESTAMP has a resolution of one second, so messages appended in the same second tie on
// created_at; the queries order by id as well to keep their arrival order. AUTOINCREMENT does not
// hand out the id of a deleted row again, so an id kept by a caller cannot come to mean a newer
// message.
constexpr const char* kCreateMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, queue_id TEXT NOT NULL, "
    "message_data TEXT NOT NULL, status TEXT DEFAULT 'pending' CHECK (status IN ('pending', 'processing', "
    "'successful', 'failed')), created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, FOREIGN KEY (queue_id) REFERENCES queues(queue_id) ON DELETE CASCADE)";
// EnsureTables runs the whole list the first time it succeeds, also on an existing file, so an
// index added here reaches old databases too. Each statement needs IF NOT EXISTS for that.
constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_messages_queue_id ON messages(queue_id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_status ON messages(status)",
    "CREATE INDEX IF NOT EXISTS idx_messages_created_at ON messages(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_messages_queue_status ON messages(queue_id, status)",
    // Serves "the oldest pending messages of a queue" without sorting the whole queue.
    "CREATE INDEX IF NOT EXISTS idx_messages_queue_order ON messages(queue_id, status, created_at, id)",
};

// The first value of the first data row as an unsigned count; 0 without one.
uint64_t ReadCount(const DbResult& r) {
  // Row 0 of a result is not data: the first data row is rows[1], hence the minimum size of 2.
  if (r.rows.size() < 2 || r.rows[1].values.empty()) return 0;
  const std::string& v = r.rows[1].values[0];
  size_t used = 0;
  const unsigned long long n = std::stoull(v, &used);
  // std::stoull stops at the first character it cannot use and accepts a minus sign, wrapping the
  // value: "12x" would pass as 12 and "-1" as 18446744073709551615. Both are refused here. The
  // exception, like the one std::stoull throws for text without digits, becomes a plain failure in
  // the callers' catch blocks.
  if (used != v.size() || (!v.empty() && v[0] == '-')) throw std::invalid_argument("count is not a number: " + v);
  return n;
}

// Subtraction that stops at zero: 5 and 2 give 3, but 2 and 5 give 0, where plain unsigned
// arithmetic would wrap to a huge counter. It lets a counter that has drifted too low survive a
// decrement.
uint64_t FloorSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A LIMIT clause from a count (SQLite's limits are signed 64-bit).
std::string Limit(uint64_t count) {
  // A count above 9223372036854775807 is cut to that value, since SQLite could not take the larger
  // number as an integer limit.
  return " LIMIT " + std::to_string(std::min<uint64_t>(count, static_cast<uint64_t>(INT64_MAX)));
}

}  // namespace

SQLiteOperations::SQLiteOperations() : SQLiteOperations(std::make_unique<XorEncryption>()) {}

// The scrambler is owned by this object and must not be null: encoding and decoding call it
// without a check. The database service, in contrast, is tested for null before use.
SQLiteOperations::SQLiteOperations(std::unique_ptr<XorEncryption> s)
    : dbService(DbService::GetInstance()), scrambler(std::move(s)) {}

SQLiteOperations::~SQLiteOperations() = default;

// Builds the id from the last component of the path: "/data/retry" gives "queue_retry". The path
// must not end in a separator, because the file name would then be empty. The id says nothing of
// the folder; the folder decides which database file is used, see EnsureDatabase.
std::string SQLiteOperations::QueueIdForPath(const std::string& path) {
  {
    std::lock_guard lock(queueIdsMutex_);
    if (const auto it = queueIds.find(path); it != queueIds.end()) return it->second;
  }
  // Computed outside the lock. Two threads may both get here for a new path, but they derive the
  // same id, so the second write changes nothing.
  const std::string id = "queue_" + fs::path(path).filename().string();
  std::lock_guard lock(queueIdsMutex_);
  queueIds[path] = id;
  return id;
}

// Returns the one mutex that stands for this path. The key is the path's text as given, so callers
// must spell a queue's path the same way to exclude each other.
std::shared_ptr<std::mutex> SQLiteOperations::QueueMutexForPath(const std::string& path) {
  {
    std::lock_guard lock(queueLocksMutex_);
    if (const auto it = queueLocks.find(path); it != queueLocks.end()) return it->second;
  }
  auto fresh = std::make_shared<std::mutex>();
  std::lock_guard lock(queueLocksMutex_);
  // emplace keeps an entry that another thread put in since the first lookup, and the mutex made
  // here is then dropped. Assigning with operator[] instead would hand two threads different
  // mutexes for one queue.
  const auto [it, inserted] = queueLocks.emplace(path, fresh);
  return it->second;
}

// Opens the database file that lies beside the queue's own folder: "/data/retry" and "/data/dead"
// both lead to "/data/queue.db". Queues in one folder therefore share one file, which
// PromoteDeadQueue needs to move rows between them.
bool SQLiteOperations::EnsureDatabase(const std::string& path) {
  if (!dbService) {
    spdlog::error("SQLiteOperations: DbService not available");
    return false;
  }
  const fs::path dir = fs::path(path).parent_path();
  const std::string file = dir.string() + "/queue.db";
  // The error_code form of exists() reports a failed lookup as "not there" instead of throwing, so
  // such a folder goes on to EnsureDir, and the reason is kept for the log line.
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // The queue holds personal data: its folder is the owner's only.
    if (!platform::EnsureDir(dir, true)) {
      spdlog::error("SQLiteOperations: Failed to create storage directory {}: {}", dir.string(),
                    ec ? ec.message() : "cannot create directory");
      return false;
    }
  }
  // This runs before nearly every operation, so the usual case, the right file already open, has
  // to be cheap. A path in another folder gives another file name and initializes the service
  // again.
  if (dbService->IsInitialized() && dbService->GetDatabasePath() == file) return true;
  if (!dbService->Initialize(file)) {
    spdlog::error("SQLiteOperations: Failed to initialize DbService with path: {}", file);
    return false;
  }
  return true;
}

bool SQLiteOperations::EnsureTables() {
  if (tablesReady) return true;
  std::lock_guard lock(tablesMutex_);
  // Looked at again under the lock: another thread may have finished the tables while this one
  // waited for the mutex. The check before the lock spares later calls the wait.
  if (tablesReady) return true;
  if (!dbService) {
    spdlog::error("SQLiteOperations: Database service not initialized");
    return false;
  }
  auto r = dbService->Execute(kCreateQueuesTable);
  if (!r.success) {
    spdlog::error("SQLiteOperations: Failed to create queues table: {}", r.errorMessage);
    return false;
  }
  r = dbService->Execute(kCreateMessagesTable);
  if (!r.success) {
    spdlog::error("SQLiteOperations: Failed to create messages table: {}", r.errorMessage);
    return false;
  }
  for (const char* sql : kCreateIndexes) {
    r = dbService->Execute(sql);
    if (!r.success) {
      spdlog::error("SQLiteOperations: Failed to create index: {}", r.errorMessage);
      return false;
    }
  }
  // Set only after every statement has succeeded. After a failure half way it stays false, and the
  // next call repeats the list; the statements that worked before do nothing then.
  tablesReady = true;
  spdlog::info("SQLiteOperations: Database tables initialized successfully");
  return true;
}

// The order matters: the CREATE statements run on the open database, so the file comes before the
// tables.
bool SQLiteOperations::DatabaseReady(const std::string& path) {
  if (!EnsureDatabase(path)) {
    spdlog::error("SQLiteOperations: Failed to initialize DbService");
    return false;
  }
  if (!EnsureTables()) {
    spdlog::error("SQLiteOperations: Failed to initialize database tables");
    return false;
  }
  return true;
}

// Fills in the queue id first, so queueId is set even when the result is false.
bool SQLiteOperations::Preamble(const std::string& path, std::string& queueId) {
  queueId = QueueIdForPath(path);
  if (!dbService) {
    spdlog::error("SQLiteOperations: Database service not initialized");
    return false;
  }
  return DatabaseReady(path);
}

// Runs body(id) with the queue's mutex held and returns "failed" when the database is not ready or
// something throws. The mutex is not recursive, so a body must not call another method that takes
// it for the same path, such as QueueMetadata or ReadMessages: the thread would block on itself.
// Bodies use GetQueueMetadataFromDb, CreateQueue and RefreshMetadata, which take no queue mutex.
template <typename T, typename Body>
T SQLiteOperations::WithQueue(const std::string& path, const char* what, T failed, Body&& body) {
  try {
    auto qlock = QueueMutexForPath(path);
    std::lock_guard guard(*qlock);
    std::string id;
    if (!Preamble(path, id)) return failed;
    return body(id);
  } catch (const std::exception& e) {
    // The append's failure has a text of its own, which readers of the log search for.
    if (std::string_view(what) == "append to queue") {
      spdlog::error("SQLiteOperations: Exception in AppendToQueue: {}", e.what());
    } else {
      spdlog::error("SQLiteOperations: Failed to {} {}: {}", what, path, e.what());
    }
    return failed;
  }
}

// Gives no value for a missing service, a failed query and a queue without a row alike, so a
// caller cannot tell them apart. AppendToQueue takes any of them as "no queue yet" and lets
// CreateQueue look again.
std::optional<QueueMetadataRecord> SQLiteOperations::GetQueueMetadataFromDb(const std::string& queueId) {
  if (!dbService) return std::nullopt;
  const auto r = dbService->QueryParameterized("SELECT metadata FROM queues WHERE queue_id = ?", {queueId});
  if (!r.success) {
    spdlog::error("SQLiteOperations: Failed to get metadata: {}", r.errorMessage);
    return std::nullopt;
  }
  if (r.rows.size() < 2 || r.rows[1].values.empty()) {
    spdlog::debug("SQLiteOperations: GetQueueMetadataFromDb - No data rows found for queue_id: {}", queueId);
    return std::nullopt;
  }
  return DeserializeMetadata(r.rows[1].values[0]);
}

// Overwrites the whole record, so the caller should have read it in the same transaction;
// otherwise it could undo another change. Success means that the statement ran: a queue id without
// a row matches nothing and still returns true.
bool SQLiteOperations::UpdateMetadata(const std::string& queueId, const QueueMetadataRecord& record) {
  if (!dbService) return false;
  const auto r = dbService->ExecuteParameterized(
      "UPDATE queues SET metadata = ?, updated_at = CURRENT_TIMESTAMP WHERE queue_id = ?",
      {SerializeMetadata(record), queueId});
  if (!r.success) {
    spdlog::error("SQLiteOperations: Failed to update metadata: {}", r.errorMessage);
    return false;
  }
  return true;
}

// SQLite refuses VACUUM inside a transaction, which is why the callers close their Transaction in
// an inner block first. They also ignore the result: by then their change is committed, and a
// failed VACUUM only leaves the file larger than it needs to be.
bool SQLiteOperations::RunVacuum(DbService* db) {
  if (db == nullptr) {
    spdlog::error("SQLiteOperations: Cannot run VACUUM - database service is null");
    return false;
  }
  const auto r = db->Execute("VACUUM");
  if (!r.success) {
    spdlog::warn("SQLiteOperations: VACUUM failed: {}", r.errorMessage);
    return false;
  }
  return true;
}

// Makes the folders, the database and the queue's row where they are missing, and returns true
// when the queue exists already. It takes no queue mutex, so AppendToQueue can call it while
// holding one.
bool SQLiteOperations::CreateQueue(const std::string& path) {
  try {
    // A missing storage folder is made owner-only before the queue's folder goes inside it.
    const fs::path parent = fs::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::exists(parent, ec) && !platform::EnsureDir(parent, true)) {
      throw std::runtime_error("cannot create directory " + parent.string());
    }
    if (!fs::exists(path, ec) && !platform::EnsureDir(path)) throw std::runtime_error("cannot create directory " + path);
    if (!DatabaseReady(path)) return false;
    const std::string id = QueueIdForPath(path);
    if (!dbService) {
      spdlog::error("SQLiteOperations: Database service not initialized");
      return false;
    }
    // queue_id is the primary key, so the count is 0 or 1, and of two threads inserting the same
    // queue one gets an error, not a second row. The same question is then asked again to tell
    // that race from a real failure.
    const char* kCount = "SELECT COUNT(*) FROM queues WHERE queue_id = ?";
    auto r = dbService->QueryParameterized(kCount, {id});
    if (!r.success) {
      spdlog::error("SQLiteOperations: Failed to check queue existence: {}", r.errorMessage);
      return false;
    }
    if (ReadCount(r) >= 1) {
      spdlog::debug("SQLiteOperations: Queue already exists: {}", id);
      return true;
    }
    // A new queue starts with the counters of a default-constructed record.
    const auto ins = dbService->ExecuteParameterized("INSERT INTO queues (queue_id, metadata) VALUES (?, ?)",
                                                     {id, SerializeMetadata(QueueMetadataRecord{})});
    if (!ins.success) {
      // Another thread may have made the row in the meantime.
      r = dbService->QueryParameterized(kCount, {id});
      if (r.success && ReadCount(r) >= 1) return true;
      spdlog::error("SQLiteOperations: Failed to insert queue record: {}", ins.errorMessage);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Failed to initialize queue {}: {}", path, e.what());
    return false;
  }
}

// Removes the finished messages of a queue, and refuses while its counter shows pending ones. The
// row in queues and the folder stay, so a later append finds the queue without creating it again.
bool SQLiteOperations::DeleteQueue(const std::string& path) {
  return WithQueue(path, "delete queue", false, [&](const std::string& id) {
    {
      DbService::Transaction txn(*dbService);
      if (!txn.Ok()) return false;
      const auto meta = GetQueueMetadataFromDb(id);
      if (meta && meta->pending_messages != 0) {
        spdlog::error("SQLiteOperations: Cannot delete queue with pending messages");
        return false;
      }
      // Pending rows are never deleted, whatever the counters say.
      const auto r = dbService->ExecuteParameterized(
          "DELETE FROM messages WHERE queue_id = ? AND status <> 'pending'", {id});
      if (!r.success) {
        spdlog::error("SQLiteOperations: Failed to delete messages: {}", r.errorMessage);
        return false;
      }
      if (!txn.Commit()) return false;
    }
    RunVacuum(dbService.get());
    return true;
  });
}

// Locks for itself instead of using WithQueue, so an exception from the layers below reaches the
// caller.
std::optional<QueueMetadataRecord> SQLiteOperations::QueueMetadata(const std::string& path) {
  auto qlock = QueueMutexForPath(path);
  std::lock_guard guard(*qlock);
  const std::string id = QueueIdForPath(path);
  if (!DatabaseReady(path)) return std::nullopt;
  return GetQueueMetadataFromDb(id);
}

// Answers from the pending counter, not from the table: finished messages do not count. A queue
// whose metadata cannot be read is reported as empty too, so true is no proof that nothing is
// stored.
bool SQLiteOperations::IsQueueEmpty(const std::string& path) {
  const auto meta = QueueMetadata(path);
  return !(meta && meta->pending_messages != 0);
}

// Does not let a scrambler failure stop an append or a promotion: the text is then stored as it
// came, and the log tells of it.
std::string SQLiteOperations::EncodeForStorage(const std::string& text) {
  try {
    return scrambler->EncryptMessage(text);
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Failed to encrypt message for storage: {}", e.what());
    spdlog::warn("SQLiteOperations: Falling back to plaintext storage due to encryption failure");
    return text;
  }
}

// Turns a stored text back into the message, and throws std::runtime_error when that fails. The
// callers, ReadMessages and RewriteForPromotion, catch it per message, so one unreadable row does
// not end the whole pass.
std::string SQLiteOperations::DecodeStoredMessage(const std::string& stored) {
  try {
    std::string text = scrambler->ProcessMixedData(stored);
    // Only text that looks like a JSON object or array is checked, as a sign that decoding went
    // well: {"a": is refused, while hello is returned as it is. The parsed value itself is not
    // used.
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
      try {
        [[maybe_unused]] const auto parsed = nlohmann::json::parse(text);
      } catch (const nlohmann::json::parse_error& e) {
        spdlog::error("SQLiteOperations: Decrypted message failed JSON validation: {}", e.what());
        // This is thrown inside the outer try, so the general handler below catches it and wraps
        // it once more: the caller sees "Failed to process stored message: Decrypted message is
        // not valid JSON ...".
        throw std::runtime_error(std::string("Decrypted message is not valid JSON (possible key mismatch): ") +
                                 e.what());
      }
    }
    return text;
  } catch (const crypto::DecryptionException& e) {
    spdlog::error("SQLiteOperations: Failed to decrypt stored message: {}", e.what());
    throw std::runtime_error(std::string("Message decryption failed: ") + e.what());
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Unexpected error processing stored message: {}", e.what());
    throw std::runtime_error(std::string("Failed to process stored message: ") + e.what());
  }
}

// Creates the queue on first use, then adds the message as pending and raises both counters. A
// false result means that nothing was committed for this message, though the queue itself may have
// been created.
bool SQLiteOperations::AppendToQueue(const std::string& path, const std::string& text) {
  return WithQueue(path, "append to queue", false, [&](const std::string& id) {
    if (!GetQueueMetadataFromDb(id)) {
      if (!CreateQueue(path)) {
        spdlog::error("SQLiteOperations: Failed to initialize queue: {}", path);
        return false;
      }
      if (!GetQueueMetadataFromDb(id)) {
        spdlog::error("SQLiteOperations: Failed to get metadata after initialization: {}", path);
        return false;
      }
    }
    // Encoded before the transaction opens, so the transaction spans database work only.
    const std::string stored = EncodeForStorage(text);
    // The row and its counters are written together or not at all.
    DbService::Transaction txn(*dbService);
    if (!txn.Ok()) {
      spdlog::error("SQLiteOperations: Failed to insert message: {}", "cannot begin transaction");
      return false;
    }
    // Read again although it was read above: the numbers to be raised must come from inside the
    // transaction. With total 5 and pending 2, the record written back says 6 and 3.
    auto meta = GetQueueMetadataFromDb(id);
    if (!meta) {
      spdlog::error("SQLiteOperations: Failed to get metadata after initialization: {}", path);
      return false;
    }
    const auto r =
        dbService->ExecuteParameterized("INSERT INTO messages (queue_id, message_data) VALUES (?, ?)", {id, stored});
    if (!r.success) {
      spdlog::error("SQLiteOperations: Failed to insert message: {}", r.errorMessage);
      return false;
    }
    meta->total_messages += 1;
    meta->pending_messages += 1;
    if (!UpdateMetadata(id, *meta)) {
      spdlog::error("SQLiteOperations: Failed to update metadata after append: {}", path);
      return false;
    }
    if (!txn.Commit()) {
      spdlog::error("SQLiteOperations: Failed to insert message: {}", "commit failed");
      return false;
    }
    spdlog::debug("SQLiteOperations: Appended message to queue: {} (total={}, pending={})", id, meta->total_messages,
                  meta->pending_messages);
    return true;
  });
}

// Drops the row ids, so these messages can afterwards be marked only by order, with
// UpdateMessageStatus, which picks the oldest pending rows in the same order as this read.
std::vector<std::string> SQLiteOperations::ReadFromQueue(const std::string& path, uint64_t count) {
  std::vector<std::string> texts;
  for (auto& m : ReadMessages(path, count)) texts.push_back(std::move(m.text));
  return texts;
}

// Returns up to count of the oldest pending messages and leaves them pending, so a message read
// but not marked afterwards is read again next time. The result can be shorter than the number of
// rows found: of three rows with the second undecodable, two are returned.
std::vector<StoredMessage> SQLiteOperations::ReadMessages(const std::string& path, uint64_t count) {
  return WithQueue(path, "read from queue", std::vector<StoredMessage>{}, [&](const std::string& id) {
    std::vector<StoredMessage> result;
    // Returns before the drift check at the end, which would otherwise take this empty result for
    // a wrong counter.
    if (count == 0) return result;
    const auto r = dbService->QueryParameterized(
        "SELECT id, message_data FROM messages WHERE queue_id = ? AND status = 'pending' "
        "ORDER BY created_at ASC, id ASC" + Limit(count),
        {id});
    if (!r.success) {
      spdlog::error("SQLiteOperations: Failed to read messages: {}", r.errorMessage);
      return result;
    }
    // p counts data rows from 0 for the log, and the row itself is p + 1. Comparing p + 1 with the
    // size also holds for an empty result, where size() - 1 would wrap around.
    for (size_t p = 0; p + 1 < r.rows.size(); ++p) {
      const auto& row = r.rows[p + 1];
      if (row.values.size() < 2) continue;
      const int64_t rowId = std::stoll(row.values[0]);
      try {
        result.push_back({rowId, DecodeStoredMessage(row.values[1])});
      } catch (const std::exception& e) {
        spdlog::error("SQLiteOperations: Failed to decrypt message at index {}: {}", p, e.what());
        // Marking the row failed takes it out of the pending set. Left pending, it would come back
        // at the head of each read and use up part of the count.
        try {
          MarkMessageFailed(id, rowId, p, std::string("Decryption failed: ") + e.what());
        } catch (const std::exception& e2) {
          spdlog::error("SQLiteOperations: Failed to mark message as failed: {}", e2.what());
        }
      }
    }
    // Nothing readable although the counter says otherwise, for example 4 counted and no pending
    // row: the recount sets it to 0, and IsQueueEmpty is right again. If the batch was merely
    // undecodable and more rows wait behind it, the recount gives their number.
    if (result.empty()) {
      const auto meta = GetQueueMetadataFromDb(id);
      if (meta && meta->pending_messages != 0) {
        spdlog::warn(
            "SQLiteOperations: Metadata shows {} pending messages but read 0 messages, refreshing metadata for "
            "queue: {}",
            meta->pending_messages, id);
        RefreshMetadata(path);
      }
    }
    return result;
  });
}

// Called by ReadMessages under the queue's mutex, with a transaction of its own per message. The
// position serves the log only; the row id selects the message.
bool SQLiteOperations::MarkMessageFailed(const std::string& queueId, int64_t rowId, size_t position,
                                         const std::string& reason) {
  try {
    if (!dbService) return false;
    DbService::Transaction txn(*dbService);
    if (!txn.Ok()) return false;
    const auto r = dbService->ExecuteParameterized(
        "UPDATE messages SET status = 'failed', updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND queue_id = ? AND status = 'pending'",
        {std::to_string(rowId), queueId});
    if (!r.success) {
      spdlog::error("SQLiteOperations: Failed to mark message as failed: {}", r.errorMessage);
      return false;
    }
    // The UPDATE matches pending rows only, so marking the same message twice changes no row the
    // second time and the counter is lowered once.
    if (r.changes > 0) {
      // A counter that cannot be read or written does not undo the mark: the status is committed
      // anyway. The counter is then one too high until ReadMessages comes back empty and recounts.
      if (auto meta = GetQueueMetadataFromDb(queueId)) {
        meta->pending_messages = FloorSub(meta->pending_messages, 1);
        if (UpdateMetadata(queueId, *meta)) {
          spdlog::debug(
              "SQLiteOperations: Updated metadata after marking message as failed - pending_messages now: {}",
              meta->pending_messages);
        } else {
          spdlog::error("SQLiteOperations: Failed to update metadata after marking message as failed");
        }
      } else {
        spdlog::error("SQLiteOperations: Failed to get metadata for updating after marking message as failed");
      }
    }
    if (!txn.Commit()) return false;
    spdlog::warn("SQLiteOperations: Marked message {} as failed in queue {}: {}", position, queueId, reason);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Exception marking message as failed: {}", e.what());
    return false;
  }
}

// Sets the status of the rows that "where" selects, adjusts the counters and, once nothing is
// pending, deletes the finished rows. It returns the number of rows changed, or -1 on failure. The
// caller must have opened the transaction and must not commit after -1, since some statements may
// have run already. "where" becomes part of the SQL, so values belong in params.
int64_t SQLiteOperations::MarkInTransaction(const std::string& queueId, const std::string& where,
                                            const std::vector<std::string>& params, bool success, bool& deleted) {
  deleted = false;
  // Placeholders are filled from left to right: the new status is the first one in the statement,
  // and those in "where" follow.
  std::vector<std::string> all{success ? "successful" : "failed"};
  all.insert(all.end(), params.begin(), params.end());
  const auto r = dbService->ExecuteParameterized(
      "UPDATE messages SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE " + where, all);
  if (!r.success) {
    spdlog::error("SQLiteOperations: Failed to update message status: {}", r.errorMessage);
    return -1;
  }
  const auto changed = static_cast<uint64_t>(r.changes);
  auto meta = GetQueueMetadataFromDb(queueId);
  if (!meta) {
    spdlog::error("SQLiteOperations: Failed to get metadata for status update");
    return -1;
  }
  // The counters follow the rows actually changed, not the number asked for.
  meta->pending_messages = FloorSub(meta->pending_messages, changed);
  // A failed message only lowers the pending counter; it is not counted anywhere else here.
  if (success) meta->successful_messages += changed;
  // Whether any message is still pending, from the table itself (the counters may drift).
  const auto anyPending = dbService->QueryParameterized(
      "SELECT EXISTS (SELECT 1 FROM messages WHERE queue_id = ? AND status = 'pending')", {queueId});
  if (!anyPending.success) return -1;
  const uint64_t pendingRows = ReadCount(anyPending);
  // Repairs a counter that ran out too early: with 1 counted but 3 rows pending, marking one gives
  // 0 while 2 rows remain, so 2 is written. The full count is made in this case only, as EXISTS
  // can stop at the first row it finds.
  if (meta->pending_messages == 0 && pendingRows != 0) {
    const auto count = dbService->QueryParameterized(
        "SELECT COUNT(*) FROM messages WHERE queue_id = ? AND status = 'pending'", {queueId});
    if (!count.success) return -1;
    meta->pending_messages = ReadCount(count);  // drift repaired
  }
  if (!UpdateMetadata(queueId, *meta)) {
    spdlog::error("SQLiteOperations: Failed to update metadata after status change");
    return -1;
  }
  // The last pending message is done, so the finished rows go. The row in queues stays, with the
  // counters written just above, and "deleted" tells the caller that a VACUUM is worthwhile after
  // the commit.
  if (pendingRows == 0) {
    spdlog::info("SQLiteOperations: No pending messages left, deleting queue: {}", queueId);
    const auto del =
        dbService->ExecuteParameterized("DELETE FROM messages WHERE queue_id = ? AND status <> 'pending'", {queueId});
    if (!del.success) {
      spdlog::error("SQLiteOperations: Failed to delete messages: {}", del.errorMessage);
      return -1;
    }
    deleted = true;
  } else {
    spdlog::debug("SQLiteOperations: Updated message status for queue {}: count={}, successful={}, pending={}",
                  queueId, changed, success, meta->pending_messages);
  }
  return static_cast<int64_t>(changed);
}

// Shared by the two status updates. The queue id is put in front of extraParams, so the first
// placeholder in "where" has to be the one for queue_id.
bool SQLiteOperations::MarkAndVacuum(const std::string& path, const std::string& where,
                                     const std::vector<std::string>& extraParams, bool success, bool needChange) {
  return WithQueue(path, "update message status for queue", false, [&](const std::string& id) {
    std::vector<std::string> all{id};
    all.insert(all.end(), extraParams.begin(), extraParams.end());
    bool deleted = false;
    {
      DbService::Transaction txn(*dbService);
      if (!txn.Ok()) return false;
      const auto changed = MarkInTransaction(id, where, all, success, deleted);
      // The commit comes last in the condition and is reached only when the result is acceptable.
      // With needChange set, zero changed rows leave without a commit and count as failure.
      if (changed < 0 || (needChange && changed == 0) || !txn.Commit()) return false;
    }
    if (deleted) RunVacuum(dbService.get());
    return true;
  });
}

// Marks the count oldest pending messages. Fewer pending rows than asked for is no error: asking
// for 10 with 3 pending marks 3 and returns true. The inner SELECT supplies order and limit, which
// a plain UPDATE takes only in specially built SQLite libraries.
bool SQLiteOperations::UpdateMessageStatus(const std::string& path, uint64_t count, bool success) {
  return MarkAndVacuum(
      path,
      "id IN (SELECT id FROM messages WHERE queue_id = ? AND status = 'pending' ORDER BY created_at ASC, id ASC" +
          Limit(count) + ")",
      {}, success, false);
}

// Marks one message by the row id that ReadMessages returned, so the result does not depend on
// what else was marked in between.
bool SQLiteOperations::UpdateMessageStatusById(const std::string& path, int64_t rowId, bool success) {
  // Not pending in this queue any more: nothing is marked, and that is a failure.
  return MarkAndVacuum(path, "queue_id = ? AND id = ? AND status = 'pending'", {std::to_string(rowId)}, success, true);
}

// Deletes the finished messages and keeps the others. With 4 pending, 5 successful and 1 failed, 4
// rows remain: the total becomes 4, the successful counter 0, and the pending counter needs no
// change.
bool SQLiteOperations::TruncateQueue(const std::string& path) {
  return WithQueue(path, "truncate queue", false, [&](const std::string& id) {
    {
      DbService::Transaction txn(*dbService);
      if (!txn.Ok()) return false;
      const auto r = dbService->ExecuteParameterized(
          "DELETE FROM messages WHERE queue_id = ? AND status IN ('successful', 'failed')", {id});
      if (!r.success) {
        spdlog::error("SQLiteOperations: Failed to truncate queue: {}", r.errorMessage);
        return false;
      }
      if (auto meta = GetQueueMetadataFromDb(id)) {
        const auto c = dbService->QueryParameterized("SELECT COUNT(*) FROM messages WHERE queue_id = ?", {id});
        // If the rows cannot be counted, the old counters are written back unchanged and the
        // deletion still goes through.
        if (c.success && c.rows.size() >= 2 && !c.rows[1].values.empty()) {
          meta->total_messages = ReadCount(c);
          meta->successful_messages = 0;
        }
        if (!UpdateMetadata(id, *meta)) {
          spdlog::error("SQLiteOperations: Failed to update metadata after truncation");
          return false;
        }
      }
      if (!txn.Commit()) return false;
    }
    RunVacuum(dbService.get());
    spdlog::info("SQLiteOperations: Successfully truncated queue: {}", id);
    return true;
  });
}

// Limits the number of rows by deleting the oldest, whatever their status, so messages not yet
// sent can be lost too. A limit of 0 empties the queue.
bool SQLiteOperations::ManageQueueSize(const std::string& path, uint64_t maxMessages) {
  return WithQueue(path, "manage queue size for", false, [&](const std::string& id) {
    uint64_t excess = 0;
    {
      DbService::Transaction txn(*dbService);
      if (!txn.Ok()) return false;
      const auto c = dbService->QueryParameterized("SELECT COUNT(*) FROM messages WHERE queue_id = ?", {id});
      if (!c.success) {
        spdlog::error("SQLiteOperations: Failed to count messages: {}", c.errorMessage);
        return false;
      }
      const uint64_t count = ReadCount(c);
      // Leaves without a commit because nothing was written, and skips the VACUUM as well. Beyond
      // this point the subtraction cannot wrap: 120 rows with a limit of 100 give an excess of 20.
      if (count <= maxMessages) return true;
      spdlog::info("SQLiteOperations: Queue {} has {} messages, max allowed: {}", id, count, maxMessages);
      excess = count - maxMessages;
      const auto d = dbService->ExecuteParameterized(
          "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE queue_id = ? ORDER BY created_at ASC, id "
          "ASC" + Limit(excess) + ")",
          {id});
      if (!d.success) {
        spdlog::error("SQLiteOperations: Failed to delete oldest messages: {}", d.errorMessage);
        return false;
      }
      if (auto meta = GetQueueMetadataFromDb(id)) {
        const uint64_t removed = std::min(excess, meta->total_messages);
        meta->total_messages = FloorSub(meta->total_messages, removed);
        meta->pending_messages = FloorSub(meta->pending_messages, removed);
        meta->successful_messages = FloorSub(meta->successful_messages, removed);
        if (!UpdateMetadata(id, *meta)) {
          spdlog::error("SQLiteOperations: Failed to update metadata after size management");
          return false;
        }
      }
      if (!txn.Commit()) return false;
    }
    RunVacuum(dbService.get());
    spdlog::info("SQLiteOperations: Successfully managed queue size: removed {} messages", excess);
    return true;
  });
}

// Returns messages left as "processing" to the pending state. It does not take the queue's mutex;
// the status change and the counters are held together by the transaction alone.
bool SQLiteOperations::RecoverLockedMessages(const std::string& path) {
  try {
    std::string id;
    if (!Preamble(path, id)) return false;
    DbService::Transaction txn(*dbService);
    if (!txn.Ok()) return false;
    // No operation leaves a message "processing"; should one be found, it is pending again.
    const auto r = dbService->ExecuteParameterized(
        "UPDATE messages SET status = 'pending', updated_at = CURRENT_TIMESTAMP "
        "WHERE queue_id = ? AND status = 'processing'",
        {id});
    if (!r.success) {
      spdlog::error("SQLiteOperations: Failed to unlock messages during recovery: {}", r.errorMessage);
      return false;
    }
    // The record is written only when there is something to correct: leftover lock entries or rows
    // that changed state. Two rows set back raise a pending counter of 3 to 5.
    if (auto meta = GetQueueMetadataFromDb(id); meta && (!meta->locked_messages.empty() || r.changes > 0)) {
      meta->locked_messages.clear();
      if (r.changes > 0) meta->pending_messages += static_cast<uint64_t>(r.changes);
      if (!UpdateMetadata(id, *meta)) {
        spdlog::error("SQLiteOperations: Failed to update metadata during recovery");
        return false;
      }
    }
    if (!txn.Commit()) return false;
    spdlog::info("SQLiteOperations: Successfully recovered from interrupted operations for queue: {}", id);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Failed to recover from interrupted operations for queue {}: {}", path, e.what());
    return false;
  }
}

// Both calls succeed without doing anything, so holding a "lock" keeps nobody out. Exclusion comes
// from the mutex inside WithQueue, for the length of one operation.
bool SQLiteOperations::LockQueue(const std::string&, uint64_t) { return true; }
bool SQLiteOperations::UnlockQueue(const std::string&, uint64_t) { return true; }

// Sets the pending counter to the number of pending rows in the table; the other counters keep
// their values. It takes no queue mutex, so ReadMessages can call it while holding one, and
// PromoteDeadQueue from within its transaction.
bool SQLiteOperations::RefreshMetadata(const std::string& path) {
  try {
    const std::string id = QueueIdForPath(path);
    if (!dbService) {
      spdlog::error("SQLiteOperations: Database service not initialized for metadata refresh");
      return false;
    }
    DbService::Transaction txn(*dbService);  // joins the caller's transaction when one is open
    const auto c = dbService->QueryParameterized(
        "SELECT COUNT(*) FROM messages WHERE queue_id = ? AND status = 'pending'", {id});
    if (!c.success) {
      spdlog::error("SQLiteOperations: Failed to count pending messages for metadata refresh: {}", c.errorMessage);
      return false;
    }
    const uint64_t pending = ReadCount(c);
    // A queue without a row starts from a default record here; the UPDATE then matches nothing,
    // and the refresh still counts as done.
    auto meta = GetQueueMetadataFromDb(id).value_or(QueueMetadataRecord{});
    const uint64_t old = meta.pending_messages;
    meta.pending_messages = pending;
    if (!UpdateMetadata(id, meta)) {
      spdlog::error("SQLiteOperations: Failed to update metadata during refresh for queue: {}", id);
      return false;
    }
    // Unlike in the other operations, a transaction that did not open is no failure: there is a
    // single UPDATE to write, and it needs no other statement to go with it.
    if (txn.Ok() && !txn.Commit()) return false;
    spdlog::debug("SQLiteOperations: Refreshed metadata for queue '{}' - pending count: {} -> {}", id, old, pending);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Exception during metadata refresh for queue '{}': {}", path, e.what());
    return false;
  }
}

// Moves messages by changing their queue_id, so both queues must live in the same database file.
// That file must be open already: only the tables are ensured here, not the database. A moved row
// keeps its id, status and creation time, and so is read ahead of messages appended to the retry
// queue later. The result is the number moved, and 0 when the move as a whole fails.
uint64_t SQLiteOperations::PromoteDeadQueue(const std::string& deadPath, const std::string& retryPath,
                                            const DeadQueuePromotion& promotion) {
  if (!dbService) {
    spdlog::error("SQLiteOperations: Database service not initialized for promoting dead queue");
    return 0;
  }
  if (!EnsureTables()) {
    spdlog::error("SQLiteOperations: Failed to initialize database tables for promoting dead queue");
    return 0;
  }
  const std::string deadId = QueueIdForPath(deadPath);
  const std::string retryId = QueueIdForPath(retryPath);
  spdlog::debug("SQLiteOperations: Promoting messages from dead queue '{}' to retry queue '{}'", deadId, retryId);
  uint64_t moved = 0;
  try {
    // The whole move, and the recount of both queues, is one transaction that no other
    // thread's statement can join.
    DbService::Transaction txn(*dbService);
    if (!txn.Ok()) {
      spdlog::error("SQLiteOperations: Failed to start transaction for promoting dead queue");
      return 0;
    }
    const auto rows = dbService->QueryParameterized(
        "SELECT id, message_data FROM messages WHERE queue_id = ? ORDER BY id ASC", {deadId});
    if (rows.success && rows.rows.size() > 1) {
      spdlog::info("SQLiteOperations: Found {} messages in dead queue to promote", rows.rows.size() - 1);
      for (size_t i = 1; i < rows.rows.size(); ++i) {
        const auto& row = rows.rows[i];
        if (row.values.size() < 2) continue;
        const std::string fresh = RewriteForPromotion(row.values[0], row.values[1], promotion);
        // A message that is refused, unreadable or not updated stays in the dead queue, and the
        // loop goes on: of 5 messages with one refused and one undecodable, 3 are moved.
        if (!fresh.empty() && MoveMessageToQueue(row.values[0], retryId, fresh)) ++moved;
      }
    }
    // The pending counters are recounted, not added up, since the rows moved need not all have
    // been pending. Both calls join the transaction above, so rows and counters are committed
    // together.
    if (moved > 0) {
      RefreshMetadata(deadPath);
      RefreshMetadata(retryPath);
    }
    if (!txn.Commit()) {
      spdlog::error("SQLiteOperations: Failed to commit transaction for promoting dead queue");
      return 0;
    }
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Exception during dead queue promotion: {}", e.what());
    return 0;
  }
  if (moved > 0) {
    spdlog::info("SQLiteOperations: Successfully promoted {} messages from dead queue '{}' to retry queue '{}'", moved,
                 deadId, retryId);
  }
  return moved;
}

// Decodes the message, lets the rewrite hook change it and encodes it again for storage. An empty
// result tells PromoteDeadQueue to leave the message where it is.
std::string SQLiteOperations::RewriteForPromotion(const std::string& messageId, const std::string& stored,
                                                  const DeadQueuePromotion& promotion) {
  try {
    const std::string text = DecodeStoredMessage(stored);
    // Stricter than the decoding step, which lets plain text through: a message that is not JSON
    // throws here and is not promoted.
    auto value = nlohmann::json::parse(text);
    // The hook is optional; without one the message is stored again with its content unchanged. A
    // hook that returns false holds the message back.
    if (promotion.rewrite && !promotion.rewrite(value, messageId)) return "";
    return EncodeForStorage(value.dump());
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Error processing message {} during promotion: {}", messageId, e.what());
    return "";
  }
}

// Expects text already encoded for storage. Queue and text change in one statement, so a row
// cannot end up in the retry queue with its old content.
bool SQLiteOperations::MoveMessageToQueue(const std::string& messageId, const std::string& retryId,
                                          const std::string& text) {
  try {
    const auto r = dbService->ExecuteParameterized("UPDATE messages SET queue_id = ?, message_data = ? WHERE id = ?",
                                                   {retryId, text, messageId});
    if (!r.success) {
      spdlog::warn("SQLiteOperations: Failed to promote message {} from dead queue", messageId);
      return false;
    }
    spdlog::debug("SQLiteOperations: Promoted message {} from dead queue to retry queue {}", messageId, retryId);
    // Exceptions are turned into false in this method because the handler in PromoteDeadQueue
    // gives up the whole move, not just this message.
    return true;
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Error updating message {} queue ID: {}", messageId, e.what());
    return false;
  }
}

}  // namespace vader

/*
 * Stores requests in named queues on persistent storage and caches how many messages each queue
 * still has pending. A request goes in as JSON text through Enqueue, and comes out either in one
 * step through DequeueRequest or through PeekMessage followed by CompleteMessage with the id that
 * the peek gave. Storage calls that change a queue come first, then the cached counts are adjusted
 * or marked stale, and the next reader of the counts rebuilds them from the storage's metadata.
 * Exceptions from the storage are caught here, so callers see only return values.
 */
#include "sdk/net/queue_manager.h"

#include <spdlog/spdlog.h>

#include <filesystem>

#include "platform/locations.h"
#include "sdk/net/sqlite_operations.h"

namespace fs = std::filesystem;

namespace vader {

namespace {

// IsDeadQueueName looks for this at the end of a name and PromoteDeadQueue cuts it off to find the
// client, so "app_dead_queue" belongs to "app".
const std::string kDeadSuffix = "_dead_queue";

// Creates the storage folder when missing and logs "<created>: <dir>". The queue holds
// personal data: a storage folder we create is the owner's only.
void EnsureStorageDir(const std::string& dir, const char* created) {
  // A folder that already exists is taken as it is, with its permissions unchanged.
  if (fs::exists(dir)) return;
  // Thrown rather than returned, so that the callers' try blocks stop before they go on to use the
  // folder.
  if (!platform::EnsureDir(dir, true)) throw std::runtime_error("cannot create directory " + dir);
  spdlog::info("{}: {}", created, dir);
}

}  // namespace

// A null storage selects SQLiteOperations. A folder that cannot be created is logged and the
// object is still constructed. No counts are read here: countsBuilt_ stays false until Initialize
// or the first reader of the counts builds them.
QueueManager::QueueManager(const std::string& directory, std::unique_ptr<IPersistentStorage> storage)
    : directory_(directory), storage_(storage ? std::move(storage) : std::make_unique<SQLiteOperations>()) {
  try {
    EnsureStorageDir(directory_, "Created storage directory");
    spdlog::info("QueueManager initialized with storage directory: {}", directory_);
  } catch (const std::exception& e) {
    spdlog::error("Failed to initialize QueueManager: {}", e.what());
  }
}

QueueManager::~QueueManager() = default;

bool QueueManager::IsDeadQueueName(const std::string& name) {
  // The length test comes first because the subtraction would wrap around for a shorter name. For
  // "a_dead_queue" the comparison starts at 12 - 11 = 1. A name that is nothing but the suffix
  // also counts as dead.
  return name.size() >= kDeadSuffix.size() &&
         name.compare(name.size() - kDeadSuffix.size(), kDeadSuffix.size(), kDeadSuffix) == 0;
}

// Takes the directory lock itself, so it must not be called by a thread that already holds it. The
// result is a copy: a later ChangeStorageDir does not alter paths already handed out.
std::string QueueManager::QueuePath(const std::string& name) {
  std::shared_lock lock(directoryLock_);
  return directory_ + "/" + name;
}

// The strict handler throws, and Enqueue's catch turns that into false with nothing appended.
std::string QueueManager::ToMessageText(const RetryRequest& request) {
  // Invalid UTF-8 is an error, never silently replaced.
  return nlohmann::json(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool QueueManager::Initialize(const std::string& directory) {
  std::unique_lock lock(directoryLock_);
  directory_ = directory;
  try {
    EnsureStorageDir(directory_, "Created storage directory");
    // Called directly, not through RefreshCounts, which would try to take the lock this function
    // already holds. It logs its own errors, so a failed count does not make Initialize return
    // false.
    BuildCountCache();
    countsBuilt_ = true;
    spdlog::info("QueueManager initialized with storage directory: {}", directory_);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Failed to initialize QueueManager: {}", e.what());
    return false;
  }
}

// Each subfolder's name is a queue name. With three queues whose metadata says 3, 0 and 2 pending,
// the total becomes 5 and only two queues enter the map and the list.
void QueueManager::BuildCountCache() {
  totalPending_ = 0;
  pendingPerQueue_.clear();
  queuesWithPending_.clear();
  try {
    for (const auto& entry : fs::directory_iterator(directory_)) {
      if (!entry.is_directory()) continue;
      const std::string name = entry.path().filename().string();
      // Names found on disk count as known, so EnsureClientQueue does not create them again.
      initialisedQueues_.insert(name);
      const auto meta = storage_->QueueMetadata(entry.path().string());
      // A queue without metadata or without pending messages gets no entry, which is why
      // ClientPendingCount reads a missing one as 0.
      if (meta && meta->pending_messages != 0) {
        const auto n = static_cast<int64_t>(meta->pending_messages);
        pendingPerQueue_[name] = std::make_unique<std::atomic<int64_t>>(n);
        totalPending_ += n;
        queuesWithPending_.push_back(name);
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to build queue state: {}", e.what());
  }
}

void QueueManager::RefreshCounts() {
  std::unique_lock lock(directoryLock_);
  // Tested again under the lock: several readers may have seen the stale flag at once, and after
  // the first has rebuilt, the others find nothing left to do.
  if (countsStale_ || !countsBuilt_) {
    // Cleared before the build: a change made during it marks the cache stale again.
    countsStale_ = false;
    BuildCountCache();
    countsBuilt_ = true;
  }
}

// Keeps the numbers current until the next rebuild. It does not touch queuesWithPending_, so
// callers must also mark the counts stale, or a queue that just got its first message would be
// missing from ClientsWithPending.
void QueueManager::AdjustCount(const std::string& name, int32_t delta) {
  std::unique_lock lock(directoryLock_);
  if (const auto it = pendingPerQueue_.find(name); it != pendingPerQueue_.end()) {
    // An entry that reaches zero is dropped, as a rebuild keeps none for an empty queue: a count
    // of 1 with a delta of -1 disappears.
    if ((*it->second += delta) == 0) pendingPerQueue_.erase(it);
  } else if (delta > 0) {
    pendingPerQueue_[name] = std::make_unique<std::atomic<int64_t>>(delta);
  }
  totalPending_ += delta;
}

// The storage is called without the lock, so two threads may both miss the name and both call
// CreateQueue. The code relies on that call accepting a queue that exists, as Enqueue does for
// dead queues.
bool QueueManager::EnsureClientQueue(const std::string& name) {
  try {
    {
      // This scope ends before QueuePath and the exclusive lock below, since the same mutex cannot
      // be taken again by the thread that holds it.
      std::shared_lock lock(directoryLock_);
      if (initialisedQueues_.count(name) != 0) return true;
    }
    const bool ok = storage_->CreateQueue(QueuePath(name));
    // Only a success is remembered, so a queue that could not be created is tried again on the
    // next call.
    if (ok) {
      std::unique_lock lock(directoryLock_);
      initialisedQueues_.insert(name);
    }
    return ok;
  } catch (const std::exception& e) {
    spdlog::error("Failed to initialize queue for client {}: {}", name, e.what());
    return false;
  }
}

std::vector<std::string> QueueManager::ClientsWithPending() {
  // Must run before the shared lock is taken, because RefreshCounts needs the same lock
  // exclusively.
  if (CountsStale() || !countsBuilt_) RefreshCounts();
  std::shared_lock lock(directoryLock_);
  return queuesWithPending_;
}

int64_t QueueManager::PendingCount() {
  if (CountsStale() || !countsBuilt_) RefreshCounts();
  return totalPending_;
}

int64_t QueueManager::ClientPendingCount(const std::string& name) {
  if (CountsStale() || !countsBuilt_) RefreshCounts();
  std::shared_lock lock(directoryLock_);
  const auto it = pendingPerQueue_.find(name);
  return it == pendingPerQueue_.end() ? 0 : it->second->load();
}

bool QueueManager::HasPending() { return PendingCount() != 0; }
// Only sets a flag. The cost falls on the next reader of the counts, so many changes between two
// polls lead to one rebuild.
void QueueManager::MarkCountsStale() { countsStale_ = true; }
bool QueueManager::CountsStale() { return countsStale_; }
std::string QueueManager::StorageDir() {
  std::shared_lock lock(directoryLock_);
  return directory_;
}

bool QueueManager::Enqueue(const std::string& name, const RetryRequest& request) {
  const bool dead = IsDeadQueueName(name);
  const char* kind = dead ? "dead" : "retry";
  try {
    const std::string path = QueuePath(name);
    if (dead) {
      // Dead queues bypass EnsureClientQueue, so this call is made at each append and the name is
      // not added to the known queues here.
      if (!storage_->CreateQueue(path)) {
        spdlog::error("QueueManager: Failed to initialize dead queue for client: {}", name);
        return false;
      }
    } else if (!EnsureClientQueue(name)) {
      spdlog::error("Failed to initialize client queue for: {}", name);
      return false;
    }
    const bool ok = storage_->AppendToQueue(path, ToMessageText(request));
    if (ok) {
      // The count rises only after the storage took the message, and only for retry queues, so an
      // append to a dead queue does not wake the cached total.
      if (!dead) {
        AdjustCount(name, +1);
        MarkCountsStale();
      }
      spdlog::debug("QueueManager: Request enqueued to {} queue for client: {}", kind, name);
    } else {
      spdlog::error("QueueManager: Failed to append request to {} queue for client: {}", kind, name);
    }
    return ok;
  } catch (const std::exception& e) {
    spdlog::error("QueueManager: Exception while enqueuing for client {}: {}", name, e.what());
    return false;
  }
}

// Drops the message id, so a caller that means to finish the request needs PeekMessage instead.
bool QueueManager::PeekRequest(const std::string& name, RetryRequest& out) {
  int64_t id = 0;
  return PeekMessage(name, out, id);
}

// The message stays pending until CompleteMessage is called with its id, so a second peek before
// that can return it again. When the result is false, out and messageId keep their old values.
bool QueueManager::PeekMessage(const std::string& name, RetryRequest& out, int64_t& messageId) {
  if (!EnsureClientQueue(name)) {
    spdlog::error("Failed to initialize client queue for: {}", name);
    return false;
  }
  const std::string path = QueuePath(name);
  // Declared outside the try so that the catch can tell the cases apart: set when the text was
  // read but did not parse, empty when the metadata or the read itself threw.
  std::optional<StoredMessage> head;
  try {
    const auto meta = storage_->QueueMetadata(path);
    if (!meta || meta->pending_messages == 0) {
      // The cache believed otherwise: have it rebuilt so the worker does not come back.
      if (ClientPendingCount(name) != 0) MarkCountsStale();
      return false;
    }
    auto messages = storage_->ReadMessages(path, 1);
    if (messages.empty()) {
      // Unreadable messages were marked failed (or the counters were repaired): the cached
      // count is wrong now, so the worker must not keep polling this queue.
      MarkCountsStale();
      return false;
    }
    head = std::move(messages.front());
    out = nlohmann::json::parse(head->text).get<RetryRequest>();
    messageId = head->id;
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Failed to peek request for client {}: {}", name, e.what());
    try {
      spdlog::warn("Marking corrupted message as failed for client {}", name);
      // With an id, exactly the unreadable message is marked. Were it left pending, it would be
      // the head again at the next peek and block those behind it.
      if (head) {
        storage_->UpdateMessageStatusById(path, head->id, false);
      } else {
        storage_->UpdateMessageStatus(path, 1, false);
      }
    } catch (const std::exception& e2) {
      spdlog::error("Failed to mark corrupted message as failed for client {}: {}", name, e2.what());
    }
    MarkCountsStale();
    return false;
  }
}

bool QueueManager::CompleteMessage(const std::string& name, int64_t messageId, bool success) {
  std::lock_guard dequeue(dequeueMutex_);
  try {
    const std::string path = QueuePath(name);
    // When the mark is refused the count is not lowered, since the message was not finished by
    // this call. The stale flag has the true number read again.
    if (!storage_->UpdateMessageStatusById(path, messageId, success)) {
      spdlog::error("Failed to mark message as processed for client {}", name);
      MarkCountsStale();
      return false;
    }
    // Sent and failed messages both stop being pending, so the count drops by one whatever success
    // says.
    AdjustCount(name, -1);
    MarkCountsStale();
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Failed to dequeue request for client {}: {}", name, e.what());
    return false;
  }
}

// Marks the request as sent before the caller has it, so a caller that then cannot deliver it must
// enqueue it again. PeekMessage with CompleteMessage keeps it pending during the attempt.
bool QueueManager::DequeueRequest(const std::string& name, RetryRequest& out) {
  if (!EnsureClientQueue(name)) {
    spdlog::error("Failed to initialize client queue for: {}", name);
    return false;
  }
  const std::string path = QueuePath(name);
  std::lock_guard dequeue(dequeueMutex_);
  try {
    // From here on each way out has to release this lock with the same arguments, the outer catch
    // included, or later dequeues of this queue would be refused.
    if (!storage_->LockQueue(path, 1)) {
      spdlog::debug("Message already locked for client {}", name);
      return false;
    }
    const auto meta = storage_->QueueMetadata(path);
    if (!meta || meta->pending_messages == 0) {
      storage_->UnlockQueue(path, 1);
      return false;
    }
    auto messages = storage_->ReadMessages(path, 1);
    if (messages.empty()) {
      storage_->UnlockQueue(path, 1);
      MarkCountsStale();
      return false;
    }
    const StoredMessage& head = messages.front();
    // Parsed in its own try because a bad message has to be marked failed by its id, while the
    // outer catch only unlocks and leaves the message pending.
    try {
      out = nlohmann::json::parse(head.text).get<RetryRequest>();
    } catch (const std::exception& e) {
      spdlog::error("Failed to parse message for client {}: {}", name, e.what());
      spdlog::warn("Marking corrupted message as failed for client {}", name);
      try {
        storage_->UpdateMessageStatusById(path, head.id, false);
      } catch (const std::exception& e2) {
        spdlog::error("Failed to mark corrupted message as failed for client {}: {}", name, e2.what());
      }
      storage_->UnlockQueue(path, 1);
      MarkCountsStale();
      return false;
    }
    // The message that was read is the one marked, whatever else arrived meanwhile.
    if (!storage_->UpdateMessageStatusById(path, head.id, true)) {
      spdlog::error("Failed to mark message as processed for client {}", name);
      storage_->UnlockQueue(path, 1);
      return false;
    }
    storage_->UnlockQueue(path, 1);
    AdjustCount(name, -1);
    MarkCountsStale();
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Failed to dequeue request for client {}: {}", name, e.what());
    // The result is already false, and a second failure while unlocking must not escape to the
    // caller.
    try {
      storage_->UnlockQueue(path, 1);
    } catch (...) {
    }
    return false;
  }
}

// Reads without marking anything. A text that does not parse is logged and skipped, so 5 pending
// messages with one unreadable give 4 requests.
std::vector<RetryRequest> QueueManager::PendingRequests(const std::string& name) {
  std::vector<RetryRequest> out;
  if (!EnsureClientQueue(name)) {
    spdlog::error("Failed to initialize client queue for: {}", name);
    return out;
  }
  try {
    const std::string path = QueuePath(name);
    const auto meta = storage_->QueueMetadata(path);
    if (!meta || meta->pending_messages == 0) return out;
    for (const auto& text : storage_->ReadFromQueue(path, meta->pending_messages)) {
      try {
        out.push_back(nlohmann::json::parse(text).get<RetryRequest>());
      } catch (const std::exception& e) {
        spdlog::error("Failed to deserialize request: {}", e.what());
      }
    }
    return out;
  } catch (const std::exception& e) {
    spdlog::error("Error getting pending requests for client {}: {}", name, e.what());
    return {};
  }
}

// Errors answer true, the same as having no work, so false means the storage really reported
// messages.
bool QueueManager::IsQueueEmpty(const std::string& name) {
  if (!EnsureClientQueue(name)) {
    spdlog::error("Failed to initialize client queue for: {}", name);
    return true;
  }
  try {
    return storage_->IsQueueEmpty(QueuePath(name));
  } catch (const std::exception& e) {
    spdlog::error("Failed to check if queue is empty for client {}: {}", name, e.what());
    return true;
  }
}

bool QueueManager::TruncateQueue(const std::string& name) {
  try {
    const bool ok = storage_->TruncateQueue(QueuePath(name));
    if (ok) {
      spdlog::debug("Successfully truncated queue file for client: {}", name);
      // The cached numbers are left alone here and are counted again by the next reader.
      MarkCountsStale();
    } else {
      spdlog::error("Failed to truncate queue file for client: {}", name);
    }
    return ok;
  } catch (const std::exception& e) {
    spdlog::error("Exception while truncating queue file for client {}: {}", name, e.what());
    return false;
  }
}

int64_t QueueManager::PromoteDeadQueue(const std::string& name, const DeadQueuePromotion& promotion) {
  try {
    // For "app_dead_queue" the messages come from that queue's path and are promoted into the one
    // for "app".
    const std::string client = IsDeadQueueName(name) ? name.substr(0, name.size() - kDeadSuffix.size()) : name;
    const std::string deadPath = QueuePath(name);
    const std::string clientPath = QueuePath(client);
    spdlog::info("QueueManager: Promoting dead queue messages for client '{}' with URL '{}' and instrumentation ID",
                 name, promotion.url);
    const auto n = static_cast<int64_t>(storage_->PromoteDeadQueue(deadPath, clientPath, promotion));
    if (n != 0) {
      // Credited to the client's queue, not to the dead one: 3 promoted messages raise the
      // client's count and the total by 3.
      AdjustCount(client, static_cast<int32_t>(n));
      MarkCountsStale();
      spdlog::info("QueueManager: Successfully promoted {} messages from dead queue '{}' to retry queue for client '{}'",
                   n, name, client);
    } else {
      spdlog::debug("QueueManager: No messages found in dead queue for client '{}'", name);
    }
    return n;
  } catch (const std::exception& e) {
    spdlog::error("QueueManager: Exception while promoting dead queue for client '{}': {}", name, e.what());
    return 0;
  }
}

// The order keeps a failure harmless to the running state: the new folder is created and the
// queues are set up in it before directory_ changes, so each early false leaves the old folder in
// use.
bool QueueManager::ChangeStorageDir(const std::string& directory) {
  try {
    std::string oldDir;
    {
      std::shared_lock lock(directoryLock_);
      oldDir = directory_;
    }
    // Compared as text, so the same folder written with a trailing slash goes through the whole
    // change.
    if (directory == oldDir) {
      spdlog::info("Storage directory is already set to: {}", directory);
      return true;
    }
    try {
      EnsureStorageDir(directory, "Created new storage directory");
    } catch (const std::exception& e) {
      spdlog::error("Failed to create new storage directory {}: {}", directory, e.what());
      return false;
    }
    // Queues that gained their first message since the last rebuild are missing from the list
    // until this runs, and would not be set up in the new folder.
    if (CountsStale()) RefreshCounts();
    std::vector<std::string> queues;
    {
      // Copied so that the lock is not held during the CreateQueue calls below.
      std::shared_lock lock(directoryLock_);
      queues = queuesWithPending_;
    }
    if (!queues.empty()) {
      spdlog::info("Migrating requests for {} clients from {} to {}", queues.size(), oldDir, directory);
      // No copy: the process has one database, which keys a queue by its folder's name.
      for (const auto& name : queues) {
        if (!storage_->CreateQueue(directory + "/" + name)) {
          spdlog::error("Failed to initialize client queue for migration: {}", name);
          return false;
        }
      }
    }
    {
      // Locked just for the assignment. An operation that built its path earlier still reaches the
      // same queue, since the folder name at its end is unchanged.
      std::unique_lock lock(directoryLock_);
      directory_ = directory;
    }
    // The old folder is left on disk: it may hold the database that stays open, and it is
    // not ours to delete by a name test.
    spdlog::info("Successfully changed storage directory from {} to {}", oldDir, directory);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Failed to change storage directory: {}", e.what());
    return false;
  }
}

}  // namespace vader

#pragma once
// Persistent storage of the request queue: ordered text messages per queue path, with a
// metadata record of counters beside each queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/net/queue_metadata.h"

namespace vader {

// A pending message with the row that holds it, so the message that was read is the one
// that is later marked sent or failed.
struct StoredMessage {
  int64_t id = 0;
  std::string text;
};

// How the requests of a dead queue are made fit for their client's queue. The client gives
// it: only the client knows what its requests hold; the queue just moves them.
struct DeadQueuePromotion {
  // Where the promoted requests now go; named in the log only.
  std::string url;
  // Rewrites one stored request record in place, on the promoting thread inside the
  // storage's transaction (`messageId` names the message in the log). False leaves that
  // message in the dead queue. Empty: the requests move as they are.
  std::function<bool(nlohmann::json& request, const std::string& messageId)> rewrite;
};

// Called from several threads at once (the queue manager adds no lock around most calls):
// an implementation serialises its own work.
class IPersistentStorage {
 public:
  virtual ~IPersistentStorage() = default;
  virtual bool CreateQueue(const std::string& path) = 0;
  virtual bool AppendToQueue(const std::string& path, const std::string& text) = 0;
  virtual std::vector<std::string> ReadFromQueue(const std::string& path, uint64_t count) = 0;
  virtual bool UpdateMessageStatus(const std::string& path, uint64_t count, bool success) = 0;
  virtual std::optional<QueueMetadataRecord> QueueMetadata(const std::string& path) = 0;
  virtual bool IsQueueEmpty(const std::string& path) = 0;
  virtual bool TruncateQueue(const std::string& path) = 0;
  virtual bool ManageQueueSize(const std::string& path, uint64_t maxMessages) = 0;
  virtual bool RecoverLockedMessages(const std::string& path) = 0;
  virtual bool DeleteQueue(const std::string& path) = 0;
  virtual bool LockQueue(const std::string& path, uint64_t count) = 0;
  virtual bool UnlockQueue(const std::string& path, uint64_t count) = 0;
  virtual uint64_t PromoteDeadQueue(const std::string& deadPath, const std::string& retryPath,
                                    const DeadQueuePromotion& promotion) = 0;

  // Up to count of the oldest pending messages with their row ids, oldest first.
  virtual std::vector<StoredMessage> ReadMessages(const std::string& path, uint64_t count) = 0;
  // Marks exactly that message, when it is still pending in that queue; false otherwise.
  virtual bool UpdateMessageStatusById(const std::string& path, int64_t id, bool success) = 0;
};

}  // namespace vader

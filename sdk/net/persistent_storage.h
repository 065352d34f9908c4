#pragma once
// Persistent storage of the request queue: ordered text messages per queue path, with a
// metadata record of counters beside each queue.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/net/queue_metadata.h"

namespace vader {

// A pending message with the row that holds it, so the message that was read is the one
// that is later marked sent or failed.
struct StoredMessage {
  int64_t id = 0;
  std::string text;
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
                                    const std::string& url, const std::string& instrumentationKey) = 0;

  // Up to count of the oldest pending messages with their row ids, oldest first.
  virtual std::vector<StoredMessage> ReadMessages(const std::string& path, uint64_t count) = 0;
  // Marks exactly that message, when it is still pending in that queue; false otherwise.
  virtual bool UpdateMessageStatusById(const std::string& path, int64_t id, bool success) = 0;
};

}  // namespace vader

#pragma once
// Counters kept beside each queue's messages, stored as compact JSON in the queue's row.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vader {

struct QueueMetadataRecord {
  uint64_t total_messages = 0;
  uint64_t pending_messages = 0;
  uint64_t successful_messages = 0;
  uint64_t read_position = 0;
  std::unordered_map<uint64_t, bool> locked_messages;

  bool operator==(const QueueMetadataRecord&) const = default;
};

void to_json(nlohmann::json& j, const QueueMetadataRecord& r);
// Needs all five keys; numbers must be JSON numbers, signed ones converted to unsigned
// (reals truncated first). Anything else throws, so a record is never read in part.
void from_json(const nlohmann::json& j, QueueMetadataRecord& r);

// Compact text; "{}" (logged) when serialisation fails.
std::string SerializeMetadata(const QueueMetadataRecord& r);
// Empty (logged) when the text is not a complete record.
std::optional<QueueMetadataRecord> DeserializeMetadata(const std::string& text);

}  // namespace vader

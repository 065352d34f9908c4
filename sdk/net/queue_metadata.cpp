#include "sdk/net/queue_metadata.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace vader {

namespace {

// Written by hand: the library's own conversion would take a boolean as a number. A signed
// value converts to unsigned as C++ converts it (-1 reads as 2^64 - 1), so a record with a
// negative count still shows its queue's pending work; a real is truncated the same way, and
// one that no 64-bit integer holds makes the record unreadable.
uint64_t ReadCount(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
    if (d >= 0.0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
    throw std::invalid_argument("count out of range");
  }
  throw std::invalid_argument("count is not a number");
}

}  // namespace

void to_json(nlohmann::json& j, const QueueMetadataRecord& r) {
  nlohmann::json locked = nlohmann::json::array();
  for (const auto& [n, flag] : r.locked_messages) locked.push_back(nlohmann::json::array({n, flag}));
  j = nlohmann::json{{"total_messages", r.total_messages},
                     {"pending_messages", r.pending_messages},
                     {"successful_messages", r.successful_messages},
                     {"read_position", r.read_position},
                     {"locked_messages", std::move(locked)}};
}

void from_json(const nlohmann::json& j, QueueMetadataRecord& r) {
  if (!j.is_object()) throw std::invalid_argument("metadata is not an object");
  QueueMetadataRecord out;
  out.total_messages = ReadCount(j.at("total_messages"));
  out.pending_messages = ReadCount(j.at("pending_messages"));
  out.successful_messages = ReadCount(j.at("successful_messages"));
  out.read_position = ReadCount(j.at("read_position"));
  const auto& locked = j.at("locked_messages");
  if (!locked.is_array()) throw std::invalid_argument("locked_messages is not an array");
  for (const auto& e : locked) {
    if (!e.is_array() || e.size() != 2 || !e[1].is_boolean()) {
      throw std::invalid_argument("locked_messages entry is not a [number, boolean] pair");
    }
    out.locked_messages.emplace(ReadCount(e[0]), e[1].get<bool>());  // a duplicate is skipped
  }
  r = std::move(out);
}

std::string SerializeMetadata(const QueueMetadataRecord& r) {
  try {
    return nlohmann::json(r).dump();
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Failed to serialize metadata: {}", e.what());
    return "{}";
  }
}

std::optional<QueueMetadataRecord> DeserializeMetadata(const std::string& text) {
  try {
    return nlohmann::json::parse(text).get<QueueMetadataRecord>();
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Failed to deserialize metadata: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace vader

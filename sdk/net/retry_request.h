#pragma once
// The queued HTTP request record and its JSON form.
#include <cstdint>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vader {

struct RetryRequest {
  std::string method;
  std::string url;
  std::string body;
  std::unordered_map<std::string, std::string> headers;
  int32_t timeout_ms = 30000;
  int32_t connect_timeout_ms = 5000;
  std::string client_id;
  int32_t retry_count = 0;
  int32_t ttl_sec = 2592000;  // 30 days; 0 or less: never expires
  int32_t retry_delay_ms = 1000;
  int64_t timestamp = 0;  // seconds since 1970 (UTC)
  bool use_ssl = true;

  bool operator==(const RetryRequest&) const = default;
};

void to_json(nlohmann::json& j, const RetryRequest& r);
// Absent keys keep their defaults; a present key of the wrong type (null included), or a
// value that is neither null nor an object, throws the JSON library's type error.
void from_json(const nlohmann::json& j, RetryRequest& r);

}  // namespace vader

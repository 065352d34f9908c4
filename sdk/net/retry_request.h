#pragma once
// The queued HTTP request record and its JSON form.
#include <cstdint>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vader {

struct RetryRequest {
  // Defaults of a request that sets none, and of keys missing from a stored record.
  // An attempt without a complete answer by then counts as a transport failure and stays
  // queued; the worker sends one request at a time, so this also bounds how long an
  // unresponsive server holds up every other client's requests.
  static constexpr int32_t kDefaultTimeoutMs = 30000;
  // A host that does not take the connection is given up on after this much of the total, so
  // an unreachable server costs a cycle seconds per client, not the whole time-out.
  static constexpr int32_t kDefaultConnectTimeoutMs = 5000;
  // A request still undelivered at this age is dropped unsent at its next attempt, so a
  // machine that stays offline does not keep an ever-growing queue. 30 days.
  static constexpr int32_t kDefaultTtlSec = 30 * 24 * 3600;
  // Kept in the stored form for the sender; the worker paces by its own settings and never
  // reads it.
  static constexpr int32_t kDefaultRetryDelayMs = 1000;

  std::string method;
  std::string url;
  std::string body;
  std::unordered_map<std::string, std::string> headers;
  int32_t timeout_ms = kDefaultTimeoutMs;
  int32_t connect_timeout_ms = kDefaultConnectTimeoutMs;
  std::string client_id;
  int32_t retry_count = 0;
  int32_t ttl_sec = kDefaultTtlSec;  // 0 or less: never expires
  int32_t retry_delay_ms = kDefaultRetryDelayMs;
  int64_t timestamp = 0;  // seconds since 1970 (UTC)
  bool use_ssl = true;

  bool operator==(const RetryRequest&) const = default;
};

void to_json(nlohmann::json& j, const RetryRequest& r);
// Absent keys keep their defaults; a present key of the wrong type (null included), or a
// value that is neither null nor an object, throws the JSON library's type error.
void from_json(const nlohmann::json& j, RetryRequest& r);

}  // namespace vader

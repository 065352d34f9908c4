#include "sdk/net/retry_request.h"

#include <cstdint>
#include <limits>
#include <string>

namespace vader {

namespace {

// Integer fields accept any JSON number; reals are truncated. A value outside the field's
// range makes the record unreadable (the library's out_of_range error) instead of being
// converted into some other number. Other types (null included) raise the library's type
// error through get<>().
template <typename T>
void ReadInt(const nlohmann::json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end()) return;
  const auto outOfRange = [&] {
    return nlohmann::json::out_of_range::create(406, std::string("number overflow reading ") + key, &*it);
  };
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The range is [-2^k, 2^k) with both ends exact in a double (NaN fails too).
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    if (!(d >= lo && d < -lo)) throw outOfRange();
    out = static_cast<T>(d);
  } else if (it->is_number_unsigned()) {
    const uint64_t n = it->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) throw outOfRange();
    out = static_cast<T>(n);
  } else if (it->is_number_integer()) {
    const int64_t n = it->get<int64_t>();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) throw outOfRange();
    out = static_cast<T>(n);
  } else {
    out = it->get<T>();
  }
}

void ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end()) return;
  out = it->get<std::string>();
}

}  // namespace

void to_json(nlohmann::json& j, const RetryRequest& r) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  j = nlohmann::json{{"method", r.method},
                     {"url", r.url},
                     {"body", r.body},
                     {"headers", std::move(headers)},
                     {"timeout_ms", r.timeout_ms},
                     {"connect_timeout_ms", r.connect_timeout_ms},
                     {"client_id", r.client_id},
                     {"retry_count", r.retry_count},
                     {"ttl_sec", r.ttl_sec},
                     {"retry_delay_ms", r.retry_delay_ms},
                     {"timestamp", r.timestamp},
                     {"use_ssl", r.use_ssl}};
}

void from_json(const nlohmann::json& j, RetryRequest& r) {
  r = RetryRequest{};
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
  }
  ReadString(j, "method", r.method);
  ReadString(j, "url", r.url);
  ReadString(j, "body", r.body);
  if (const auto it = j.find("headers"); it != j.end()) {
    r.headers = it->get<std::unordered_map<std::string, std::string>>();
  }
  ReadInt(j, "timeout_ms", r.timeout_ms);
  ReadInt(j, "connect_timeout_ms", r.connect_timeout_ms);
  ReadString(j, "client_id", r.client_id);
  ReadInt(j, "retry_count", r.retry_count);
  ReadInt(j, "ttl_sec", r.ttl_sec);
  ReadInt(j, "retry_delay_ms", r.retry_delay_ms);
  ReadInt(j, "timestamp", r.timestamp);
  if (const auto it = j.find("use_ssl"); it != j.end()) r.use_ssl = it->get<bool>();
}

}  // namespace vader

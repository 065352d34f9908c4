#include "sdk/net/retry_request.h"

#include "sdk/core/json_read.h"

namespace vader {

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
  // Null is a wrong type in a stored request; integers accept any JSON number (reals are
  // truncated toward zero), but one outside the field's range makes the record unreadable
  // rather than a request sent or dropped at the wrong time.
  constexpr auto strict = json_read::Null::kIsTypeError;
  constexpr auto inRange = json_read::OutOfRange::kIsError;
  json_read::Read(j, "method", r.method, strict);
  json_read::Read(j, "url", r.url, strict);
  json_read::Read(j, "body", r.body, strict);
  json_read::Read(j, "headers", r.headers, strict);
  json_read::Read(j, "timeout_ms", r.timeout_ms, strict, inRange);
  json_read::Read(j, "connect_timeout_ms", r.connect_timeout_ms, strict, inRange);
  json_read::Read(j, "client_id", r.client_id, strict);
  json_read::Read(j, "retry_count", r.retry_count, strict, inRange);
  json_read::Read(j, "ttl_sec", r.ttl_sec, strict, inRange);
  json_read::Read(j, "retry_delay_ms", r.retry_delay_ms, strict, inRange);
  json_read::Read(j, "timestamp", r.timestamp, strict, inRange);
  json_read::Read(j, "use_ssl", r.use_ssl, strict);
}

}  // namespace vader

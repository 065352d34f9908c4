/*
 * Rewrites parked telemetry requests so that they can go to a workspace's collector.
 * TelemetryPromotion pairs the collector's URL with a callback that edits one request's JSON in
 * place and returns whether that worked. The callback owns copies of URL and key, so it may
 * outlive the caller's strings.
 */
#include "sdk/telemetry/telemetry_promotion.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

namespace vader {

namespace {

// The log lines keep the "SQLiteOperations:" prefix: the rewrite runs as a step of the
// storage's promotion, inside its transaction, and is looked for beside its other lines.
bool InjectTelemetryData(nlohmann::json& value, const std::string& url, const std::string& key,
                         const std::string& messageId) {
  try {
    if (value.is_object() && value.contains("url")) value["url"] = url + "/v2/track";
    // An empty key leaves the body untouched and still counts as success.
    if (value.is_object() && value.contains("body") && !key.empty()) {
      const auto& body = value["body"];
      const bool emptyBody = body.is_null() || (body.is_object() && body.empty()) || (body.is_array() && body.empty());
      if (!emptyBody) {
        // The body is JSON held in a string, so it is parsed, changed and dumped back. A body that
        // is no string or does not parse throws and gives false, with "url" already replaced in
        // value by then.
        auto parsed = nlohmann::json::parse(body.get<std::string>());
        if (parsed.is_object() && parsed.contains("iKey")) {
          const std::string old = parsed["iKey"].get<std::string>();
          parsed["iKey"] = key;
          value["body"] = parsed.dump();
          spdlog::debug("SQLiteOperations: Updated instrumentation ID from '{}' to '{}' in message {}", old, key,
                        messageId);
        }
      }
    }
    return true;
  } catch (const nlohmann::json::exception& e) {
    spdlog::warn("SQLiteOperations: Failed to parse/update JSON body in message {}: {}", messageId, e.what());
    return false;
  } catch (const std::exception& e) {
    spdlog::error("SQLiteOperations: Error injecting telemetry data into message {}: {}", messageId, e.what());
    return false;
  }
}

}  // namespace

DeadQueuePromotion TelemetryPromotion(const std::string& url, const std::string& key) {
  return {url, [url, key](nlohmann::json& request, const std::string& messageId) {
            return InjectTelemetryData(request, url, key, messageId);
          }};
}

}  // namespace vader

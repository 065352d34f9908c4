#pragma once
// The agent's machine-local settings, mirrored in preferences.json of the configuration
// folder: chosen devices, heartbeat interval, request pacing and local overrides of portal
// preferences kept while a change could not be sent.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vader {

struct LocalPreferences {
  std::string preferredMicId;
  std::string preferredSpkId;
  int32_t heartbeatIntervalMinutes = 30;
  std::optional<bool> isSynthesisEnabled;
  std::optional<bool> isIncomingSynthesisEnabled;
  std::optional<std::string> modelType;  // "NC", "AT"; "" marks a cleared choice
  std::optional<int32_t> gender;         // VoiceType number
  int32_t retryRateLimitMs = 100;
  int32_t retryWorkerSleepDurationMinutes = 30;
  std::optional<std::string> speakerEmbedding;
  std::optional<std::string> speakerEmbeddingModelVersion;
  bool operator==(const LocalPreferences&) const = default;
};

// Plain keys always; optional keys only when present.
void to_json(nlohmann::json& j, const LocalPreferences& v);
void from_json(const nlohmann::json& j, LocalPreferences& v);

// The file text: 4-space indent, sorted keys, UTF-8 unescaped, no final line break.
std::string SerializeLocalPreferences(const LocalPreferences& v);

}  // namespace vader

#include "sdk/agent/local_preferences.h"

#include "sdk/core/json_read.h"

namespace vader {
using nlohmann::json;

void to_json(json& j, const LocalPreferences& v) {
  j = json{{"preferredMicId", v.preferredMicId},
           {"preferredSpkId", v.preferredSpkId},
           {"heartbeatIntervalMinutes", v.heartbeatIntervalMinutes},
           {"retryRateLimitMs", v.retryRateLimitMs},
           {"retryWorkerSleepDurationMinutes", v.retryWorkerSleepDurationMinutes}};
  if (v.isSynthesisEnabled) j["isSynthesisEnabled"] = *v.isSynthesisEnabled;
  if (v.isIncomingSynthesisEnabled) j["isIncomingSynthesisEnabled"] = *v.isIncomingSynthesisEnabled;
  if (v.modelType) j["modelType"] = *v.modelType;
  if (v.gender) j["gender"] = *v.gender;
  if (v.speakerEmbedding) j["speakerEmbedding"] = *v.speakerEmbedding;
  if (v.speakerEmbeddingModelVersion)
    j["speakerEmbeddingModelVersion"] = *v.speakerEmbeddingModelVersion;
}

// Plain keys keep their default on null; optional keys become absent.
VADER_JSON_READER(LocalPreferences, preferredMicId, preferredSpkId, heartbeatIntervalMinutes,
                  isSynthesisEnabled, isIncomingSynthesisEnabled, modelType, gender, retryRateLimitMs,
                  retryWorkerSleepDurationMinutes, speakerEmbedding, speakerEmbeddingModelVersion)

std::string SerializeLocalPreferences(const LocalPreferences& v) {
  // Texts such as device ids are UTF-8 from the system; replace rather than throw on a
  // malformed one so the rest of the settings still persist.
  return json(v).dump(4, ' ', false, json::error_handler_t::replace);
}

}  // namespace vader

#include "sdk/agent/local_preferences.h"

#include "sdk/agent/json_read.h"

namespace vader {
using nlohmann::json;
using agent_json::Read;
using agent_json::ReadOptional;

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

void from_json(const json& j, LocalPreferences& v) {
  if (!j.is_object()) return;
  Read(j, "preferredMicId", v.preferredMicId);
  Read(j, "preferredSpkId", v.preferredSpkId);
  Read(j, "heartbeatIntervalMinutes", v.heartbeatIntervalMinutes);
  ReadOptional(j, "isSynthesisEnabled", v.isSynthesisEnabled);
  ReadOptional(j, "isIncomingSynthesisEnabled", v.isIncomingSynthesisEnabled);
  ReadOptional(j, "modelType", v.modelType);
  ReadOptional(j, "gender", v.gender);
  Read(j, "retryRateLimitMs", v.retryRateLimitMs);
  Read(j, "retryWorkerSleepDurationMinutes", v.retryWorkerSleepDurationMinutes);
  ReadOptional(j, "speakerEmbedding", v.speakerEmbedding);
  ReadOptional(j, "speakerEmbeddingModelVersion", v.speakerEmbeddingModelVersion);
}

std::string SerializeLocalPreferences(const LocalPreferences& v) {
  // Texts such as device ids are UTF-8 from the system; replace rather than throw on a
  // malformed one so the rest of the settings still persist.
  return json(v).dump(4, ' ', false, json::error_handler_t::replace);
}

}  // namespace vader

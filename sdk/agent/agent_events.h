#pragma once
// The heartbeat answer the agent account hands to the SDK facade, and the derivation of the
// sign-in result's preferences and feature flags from the stored configuration (the result
// records themselves are public: vader/vader_sdk.h).
#include <cstdint>
#include <string>

#include "sdk/agent/agent_records.h"
#include "sdk/agent/local_preferences.h"
#include "sdk/core/enums.h"
#include "vader/vader_sdk.h"

namespace vader {

struct HeartbeatResponse {
  AppConfig appConfig;
  bool isDisabled = false;
  bool isLoginExpired = false;
  bool success = false;
  bool operator==(const HeartbeatResponse&) const = default;
};

// Fills voiceType, prefMicId, prefSpkId, synthEnabled, modelType, incSynthEnabled,
// feedbackEnabled, the two toggles, the widget, volume and personalisation flags and
// isSpeakerVoicePersonalised from the stored agent information and the local preferences.
// Reads `productType`, which the caller sets first.
void DeriveActivationPreferences(ActivationEventData& result, const AgentInfo& agent,
                                 const LocalPreferences& local);

}  // namespace vader

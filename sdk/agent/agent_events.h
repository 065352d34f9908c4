#pragma once
// Results the agent account hands to the SDK facade, and the derivation of the sign-in
// result's preferences and feature flags from the stored configuration.
#include <cstdint>
#include <string>

#include "sdk/agent/agent_records.h"
#include "sdk/agent/local_preferences.h"
#include "sdk/core/enums.h"

namespace vader {

struct ActivationEventData {
  bool success = false;
  bool existingSession = false;
  bool userDisabled = false;
  std::string message;
  std::string machineName;
  std::string prefMicId;
  std::string prefSpkId;
  std::string userId;
  std::string workspaceId;
  ProductType productType = ProductType::AT;
  VoiceType voiceType = VoiceType::Masculine;
  bool synthEnabled = false;
  bool synthToggle = false;
  bool incSynthToggle = false;
  bool incSynthEnabled = false;
  ProductType modelType = ProductType::NC;
  bool feedbackEnabled = false;
  bool isVaderDeviceFound = false;
  bool isWidgetEnabled = false;
  bool isWidgetCloseable = false;
  bool isVolumeOptimizationEnabled = false;
  bool isVolumeChangeEnabled = true;
  bool isVoicePersonalisationEnabled = false;
  bool isSpeakerVoicePersonalised = false;
  bool operator==(const ActivationEventData&) const = default;
};

struct DeactivationEventData {
  bool success = false;
  bool loginExpired = false;
  bool userDisabled = false;
  bool userNotFound = false;
  std::string reason;
  bool operator==(const DeactivationEventData&) const = default;
};

struct FeedbackEventData {
  bool success = false;
  bool operator==(const FeedbackEventData&) const = default;
};

struct GroupInfoEventData {
  bool success = false;
  bool isInstallerIdValid = false;
  std::string groupId;
  std::string workspaceKey;
  std::string idpConnectionString;
  ActivateMechanism activationMechanism = ActivateMechanism::Unrecognised;
  UserProfileType userProfileType = UserProfileType::Unknown;
  bool operator==(const GroupInfoEventData&) const = default;
};

struct AutoUpdateEventData {
  bool is_enabled = false;
  std::string version;
  std::string last_modified_time;
  std::string download_url;
  std::string sha_256_hash;
  int32_t force_update_days = 0;
  int32_t network_throttling_speed_in_kbps = 0;
  std::string update_start_time;
  std::string update_end_time;
  bool isScreenUnlockEvent = false;
  bool operator==(const AutoUpdateEventData&) const = default;
};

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

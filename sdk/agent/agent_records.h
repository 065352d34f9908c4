/*
 * Plain value records that nest into AgentInfo, which travels from a portal answer into the stored
 * user context and back out when activation preferences are derived. The member defaults matter as
 * much as the types, since a record nobody has filled is still read for its flags. Equality
 * compares member by member throughout.
 */
#pragma once
// The portal's description of a signed-in agent: identity, workspace configuration and the
// agent's own preferences, with the one JSON mapping used for portal answers, the stored
// user context and preference updates.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vader {

// Held by AppConfig as plain data; the times stay text and are not parsed here.
struct AutoUpdateInfo {
  bool isEnabled = false;
  std::string latestVersion;
  std::string lastModifiedTime;
  bool operator==(const AutoUpdateInfo&) const = default;
};

// Survey limits and progress in one record, so replacing the AppConfig replaces the counters as
// well.
struct NpsConfig {
  bool isSkippable = false;
  std::string lastSkipTime;
  int32_t timesSkipped = 0;
  int32_t maxSkips = 0;
  int32_t latestSurveyId = 0;
  bool isSubmitted = false;
  std::string startDate;
  std::string endDate;
  int32_t maxAppearancePerDay = 0;
  int32_t minAppearanceGapInHours = 0;
  bool operator==(const NpsConfig&) const = default;
};

struct WidgetConfiguration {
  bool isWidgetEnabled = false;
  bool isWidgetCloseable = false;
  bool operator==(const WidgetConfiguration&) const = default;
};

// Workspace-level settings. UpdateAppConfig swaps the whole record, so a caller changing one flag
// has to start from the current values.
struct AppConfig {
  bool autoConfiguration = false;
  // Set-false by default; only an explicit JSON null makes these unset.
  std::optional<bool> isSynthesisToggleAbilityEnabled = false;
  bool isIncomingSynthAbilityEnabledV2 = false;
  // Three states: true or false is a request that wins while toggling is forbidden, and unset
  // means no request, so the agent's own preference applies.
  std::optional<bool> requestedSynthState = false;
  std::optional<bool> requestedIncomingSynthState = false;
  bool showIncompatibilityMessages = false;
  bool isVolumeOptimizationEnabled = false;
  // The one flag here that starts as true.
  bool isVolumeChangeEnabled = true;
  bool isVoicePersonalisationEnabled = false;
  AutoUpdateInfo autoUpdate;
  NpsConfig npsConfig;
  WidgetConfiguration widgetConfiguration;
  bool operator==(const AppConfig&) const = default;
};

struct SpeakerEnrollmentInfo {
  std::string speakerEmbedding;  // base64 of little-endian float32 values; empty: none
  std::string speakerEmbeddingModelVersion;
  bool operator==(const SpeakerEnrollmentInfo&) const = default;
};

// The portal's side of the agent's choices. Voice, both synthesis flags and the embedding serve as
// fallbacks for values not set in the local preferences.
struct AgentPreferenceConfig {
  int32_t agentPreferenceId = 0;
  int32_t agentAccent = 0;
  int32_t agentVad = 0;
  int32_t agentVoice = 0;  // VoiceType number: 0 Feminine, anything else Masculine
  bool isAlcEnabled = false;
  bool isAutoLoginEnabled = false;
  bool isFeedbackSubmissionEnabled = false;
  bool isSynthesisEnabled = false;
  bool isIncomingSynthesisEnabled = false;
  SpeakerEnrollmentInfo speakerEnrollment;
  bool operator==(const AgentPreferenceConfig&) const = default;
};

// Replaced whole at sign-in, while preference and configuration updates each replace their own
// nested record.
struct AgentInfo {
  AppConfig appConfig;
  AgentPreferenceConfig agentPreferences;
  int32_t agentId = 0;
  int32_t isDisabled = 0;  // a number: true reads as 1
  int32_t teamId = 0;
  int32_t workspaceId = 0;
  std::string agentName;
  std::string createdAtUtc;
  std::string lastSeenUtc;
  // SaveAgentDetails copies this into the user context's LoginId, from which the unique id is
  // built.
  std::string loginId;
  bool isPasswordTemporary = false;
  bool operator==(const AgentInfo&) const = default;
};

// The JSON library finds these by argument-dependent lookup, so they must stay in the same
// namespace as the records.
void to_json(nlohmann::json& j, const AutoUpdateInfo& v);
void from_json(const nlohmann::json& j, AutoUpdateInfo& v);
void to_json(nlohmann::json& j, const NpsConfig& v);
void from_json(const nlohmann::json& j, NpsConfig& v);
void to_json(nlohmann::json& j, const WidgetConfiguration& v);
void from_json(const nlohmann::json& j, WidgetConfiguration& v);
void to_json(nlohmann::json& j, const AppConfig& v);
void from_json(const nlohmann::json& j, AppConfig& v);
void to_json(nlohmann::json& j, const SpeakerEnrollmentInfo& v);
void from_json(const nlohmann::json& j, SpeakerEnrollmentInfo& v);
void to_json(nlohmann::json& j, const AgentPreferenceConfig& v);
void from_json(const nlohmann::json& j, AgentPreferenceConfig& v);
void to_json(nlohmann::json& j, const AgentInfo& v);
void from_json(const nlohmann::json& j, AgentInfo& v);

}  // namespace vader

#include "sdk/agent/agent_records.h"

#include "sdk/agent/json_read.h"

namespace vader {
using nlohmann::json;
using agent_json::Read;
using agent_json::ReadOptional;
using agent_json::WriteOptional;

void to_json(json& j, const AutoUpdateInfo& v) {
  j = json{{"isEnabled", v.isEnabled},
           {"latestVersion", v.latestVersion},
           {"lastModifiedTime", v.lastModifiedTime}};
}

void from_json(const json& j, AutoUpdateInfo& v) {
  if (!j.is_object()) return;
  Read(j, "isEnabled", v.isEnabled);
  Read(j, "latestVersion", v.latestVersion);
  Read(j, "lastModifiedTime", v.lastModifiedTime);
}

void to_json(json& j, const NpsConfig& v) {
  j = json{{"isSkippable", v.isSkippable},
           {"lastSkipTime", v.lastSkipTime},
           {"timesSkipped", v.timesSkipped},
           {"maxSkips", v.maxSkips},
           {"latestSurveyId", v.latestSurveyId},
           {"isSubmitted", v.isSubmitted},
           {"startDate", v.startDate},
           {"endDate", v.endDate},
           {"maxAppearancePerDay", v.maxAppearancePerDay},
           {"minAppearanceGapInHours", v.minAppearanceGapInHours}};
}

void from_json(const json& j, NpsConfig& v) {
  if (!j.is_object()) return;
  Read(j, "isSkippable", v.isSkippable);
  Read(j, "lastSkipTime", v.lastSkipTime);
  Read(j, "timesSkipped", v.timesSkipped);
  Read(j, "maxSkips", v.maxSkips);
  Read(j, "latestSurveyId", v.latestSurveyId);
  Read(j, "isSubmitted", v.isSubmitted);
  Read(j, "startDate", v.startDate);
  Read(j, "endDate", v.endDate);
  Read(j, "maxAppearancePerDay", v.maxAppearancePerDay);
  Read(j, "minAppearanceGapInHours", v.minAppearanceGapInHours);
}

void to_json(json& j, const WidgetConfiguration& v) {
  j = json{{"isWidgetEnabled", v.isWidgetEnabled}, {"isWidgetCloseable", v.isWidgetCloseable}};
}

void from_json(const json& j, WidgetConfiguration& v) {
  if (!j.is_object()) return;
  Read(j, "isWidgetEnabled", v.isWidgetEnabled);
  Read(j, "isWidgetCloseable", v.isWidgetCloseable);
}

void to_json(json& j, const AppConfig& v) {
  j = json{{"autoConfiguration", v.autoConfiguration},
           {"isSynthesisToggleAbilityEnabled", WriteOptional(v.isSynthesisToggleAbilityEnabled)},
           {"isIncomingSynthAbilityEnabledV2", v.isIncomingSynthAbilityEnabledV2},
           {"requestedSynthState", WriteOptional(v.requestedSynthState)},
           {"requestedIncomingSynthState", WriteOptional(v.requestedIncomingSynthState)},
           {"showIncompatibilityMessages", v.showIncompatibilityMessages},
           {"isVolumeOptimizationEnabled", v.isVolumeOptimizationEnabled},
           {"isVolumeChangeEnabled", v.isVolumeChangeEnabled},
           {"isVoicePersonalisationEnabled", v.isVoicePersonalisationEnabled},
           {"autoUpdate", v.autoUpdate},
           {"npsConfig", v.npsConfig},
           {"widgetConfiguration", v.widgetConfiguration}};
}

void from_json(const json& j, AppConfig& v) {
  if (!j.is_object()) return;
  Read(j, "autoConfiguration", v.autoConfiguration);
  ReadOptional(j, "isSynthesisToggleAbilityEnabled", v.isSynthesisToggleAbilityEnabled);
  Read(j, "isIncomingSynthAbilityEnabledV2", v.isIncomingSynthAbilityEnabledV2);
  ReadOptional(j, "requestedSynthState", v.requestedSynthState);
  ReadOptional(j, "requestedIncomingSynthState", v.requestedIncomingSynthState);
  Read(j, "showIncompatibilityMessages", v.showIncompatibilityMessages);
  Read(j, "isVolumeOptimizationEnabled", v.isVolumeOptimizationEnabled);
  Read(j, "isVolumeChangeEnabled", v.isVolumeChangeEnabled);
  Read(j, "isVoicePersonalisationEnabled", v.isVoicePersonalisationEnabled);
  Read(j, "autoUpdate", v.autoUpdate);
  Read(j, "npsConfig", v.npsConfig);
  Read(j, "widgetConfiguration", v.widgetConfiguration);
}

void to_json(json& j, const SpeakerEnrollmentInfo& v) {
  j = json{{"speakerEmbedding", v.speakerEmbedding},
           {"speakerEmbeddingModelVersion", v.speakerEmbeddingModelVersion}};
}

void from_json(const json& j, SpeakerEnrollmentInfo& v) {
  if (!j.is_object()) return;
  Read(j, "speakerEmbedding", v.speakerEmbedding);
  Read(j, "speakerEmbeddingModelVersion", v.speakerEmbeddingModelVersion);
}

void to_json(json& j, const AgentPreferenceConfig& v) {
  j = json{{"agentPreferenceId", v.agentPreferenceId},
           {"agentAccent", v.agentAccent},
           {"agentVad", v.agentVad},
           {"agentVoice", v.agentVoice},
           {"isAlcEnabled", v.isAlcEnabled},
           {"isAutoLoginEnabled", v.isAutoLoginEnabled},
           {"isFeedbackSubmissionEnabled", v.isFeedbackSubmissionEnabled},
           {"isSynthesisEnabled", v.isSynthesisEnabled},
           {"isIncomingSynthesisEnabled", v.isIncomingSynthesisEnabled},
           {"speakerEnrollment", v.speakerEnrollment}};
}

void from_json(const json& j, AgentPreferenceConfig& v) {
  if (!j.is_object()) return;
  Read(j, "agentPreferenceId", v.agentPreferenceId);
  Read(j, "agentAccent", v.agentAccent);
  Read(j, "agentVad", v.agentVad);
  Read(j, "agentVoice", v.agentVoice);
  Read(j, "isAlcEnabled", v.isAlcEnabled);
  Read(j, "isAutoLoginEnabled", v.isAutoLoginEnabled);
  Read(j, "isFeedbackSubmissionEnabled", v.isFeedbackSubmissionEnabled);
  Read(j, "isSynthesisEnabled", v.isSynthesisEnabled);
  Read(j, "isIncomingSynthesisEnabled", v.isIncomingSynthesisEnabled);
  Read(j, "speakerEnrollment", v.speakerEnrollment);
}

void to_json(json& j, const AgentInfo& v) {
  j = json{{"appConfig", v.appConfig},
           {"agentPreferences", v.agentPreferences},
           {"agentId", v.agentId},
           {"isDisabled", v.isDisabled},
           {"teamId", v.teamId},
           {"workspaceId", v.workspaceId},
           {"agentName", v.agentName},
           {"createdAtUtc", v.createdAtUtc},
           {"lastSeenUtc", v.lastSeenUtc},
           {"loginId", v.loginId},
           {"isPasswordTemporary", v.isPasswordTemporary}};
}

void from_json(const json& j, AgentInfo& v) {
  if (!j.is_object()) return;
  Read(j, "appConfig", v.appConfig);
  Read(j, "agentPreferences", v.agentPreferences);
  Read(j, "agentId", v.agentId);
  Read(j, "isDisabled", v.isDisabled);
  Read(j, "teamId", v.teamId);
  Read(j, "workspaceId", v.workspaceId);
  Read(j, "agentName", v.agentName);
  Read(j, "createdAtUtc", v.createdAtUtc);
  Read(j, "lastSeenUtc", v.lastSeenUtc);
  Read(j, "loginId", v.loginId);
  Read(j, "isPasswordTemporary", v.isPasswordTemporary);
}

}  // namespace vader

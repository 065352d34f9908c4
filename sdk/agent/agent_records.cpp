#include "sdk/agent/agent_records.h"

#include "sdk/core/json_read.h"

namespace vader {

// Members in table order: a type error stops the read there.
VADER_JSON_RECORD(AutoUpdateInfo, isEnabled, latestVersion, lastModifiedTime)

VADER_JSON_RECORD(NpsConfig, isSkippable, lastSkipTime, timesSkipped, maxSkips, latestSurveyId,
                  isSubmitted, startDate, endDate, maxAppearancePerDay, minAppearanceGapInHours)

VADER_JSON_RECORD(WidgetConfiguration, isWidgetEnabled, isWidgetCloseable)

// The three optional flags are written as null when unset and become unset on null.
VADER_JSON_RECORD(AppConfig, autoConfiguration, isSynthesisToggleAbilityEnabled,
                  isIncomingSynthAbilityEnabledV2, requestedSynthState, requestedIncomingSynthState,
                  showIncompatibilityMessages, isVolumeOptimizationEnabled, isVolumeChangeEnabled,
                  isVoicePersonalisationEnabled, autoUpdate, npsConfig, widgetConfiguration)

VADER_JSON_RECORD(SpeakerEnrollmentInfo, speakerEmbedding, speakerEmbeddingModelVersion)

VADER_JSON_RECORD(AgentPreferenceConfig, agentPreferenceId, agentAccent, agentVad, agentVoice,
                  isAlcEnabled, isAutoLoginEnabled, isFeedbackSubmissionEnabled, isSynthesisEnabled,
                  isIncomingSynthesisEnabled, speakerEnrollment)

VADER_JSON_RECORD(AgentInfo, appConfig, agentPreferences, agentId, isDisabled, teamId, workspaceId,
                  agentName, createdAtUtc, lastSeenUtc, loginId, isPasswordTemporary)

}  // namespace vader

/*
 * Merges three sources into the activation result: the workspace's configuration, the agent's
 * portal preferences and the choices made on this machine. A local choice normally beats the
 * portal preference, and a workspace request beats both while toggling is forbidden. Outgoing
 * synthesis is settled first, because the model type depends on it and may in turn switch it back
 * on.
 */
#include "sdk/agent/agent_events.h"

namespace vader {

void DeriveActivationPreferences(ActivationEventData& result, const AgentInfo& agent,
                                 const LocalPreferences& local) {
  const AppConfig& config = agent.appConfig;
  const AgentPreferenceConfig& prefs = agent.agentPreferences;
  // The workspace's requested state wins only while it forbids the agent to toggle.
  const bool toggleForbidden = config.isSynthesisToggleAbilityEnabled.has_value() &&
                               !*config.isSynthesisToggleAbilityEnabled;

  result.voiceType = NormalizeVoiceType(local.gender.value_or(prefs.agentVoice));
  result.prefMicId = local.preferredMicId;
  result.prefSpkId = local.preferredSpkId;

  // Forbidden with a request of false gives false even if the local choice is true; with a null
  // request the usual fallback applies.
  if (toggleForbidden && config.requestedSynthState.has_value()) {
    result.synthEnabled = *config.requestedSynthState;
  } else {
    result.synthEnabled = local.isSynthesisEnabled.value_or(prefs.isSynthesisEnabled);
  }

  if (result.productType == ProductType::NC) {
    result.modelType = ProductType::NC;
  } else if (result.synthEnabled) {
    result.modelType = ProductType::AT;
  } else {
    const bool requested = config.requestedSynthState.value_or(true);
    // Synthesis is off here and the product is not NC. An unset local type turns it on with the NC
    // model; local "AT" with a request of true leaves it off. A null request counts as true.
    if (!local.modelType.has_value() || *local.modelType == "NC" || !requested) {
      result.synthEnabled = true;
    }
    result.modelType = ProductType::NC;
  }

  if (toggleForbidden && config.requestedIncomingSynthState.has_value()) {
    result.incSynthEnabled = *config.requestedIncomingSynthState;
  } else {
    result.incSynthEnabled =
        local.isIncomingSynthesisEnabled.value_or(prefs.isIncomingSynthesisEnabled);
  }

  result.feedbackEnabled = prefs.isFeedbackSubmissionEnabled;
  result.synthToggle = config.isSynthesisToggleAbilityEnabled.value_or(true);
  result.incSynthToggle = config.isIncomingSynthAbilityEnabledV2;
  result.isWidgetEnabled = config.widgetConfiguration.isWidgetEnabled;
  result.isWidgetCloseable = config.widgetConfiguration.isWidgetCloseable;
  result.isVolumeOptimizationEnabled = config.isVolumeOptimizationEnabled;
  result.isVolumeChangeEnabled = config.isVolumeChangeEnabled;
  result.isVoicePersonalisationEnabled = config.isVoicePersonalisationEnabled;
  // A local embedding that is set but empty still hides the portal's one, giving false.
  const std::string& embedding =
      local.speakerEmbedding ? *local.speakerEmbedding : prefs.speakerEnrollment.speakerEmbedding;
  result.isSpeakerVoicePersonalised = !embedding.empty();
}

}  // namespace vader

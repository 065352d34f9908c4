#pragma once
// Plain records of the sign-in: the agent's settings handed to the synthesis model and the
// screens, and the route argument of the existing-session screen.
#include <string>

#include "apps/native_api/types.h"

namespace vader::ui {

struct AgentPreferences {
  vader_api::ProductType productType{};
  vader_api::GenderVoiceType gender{};
  bool synthEnabled = false;
  bool synthToggle = false;
  bool incSynthEnabled = false;
  bool incSynthToggle = false;
  bool isFeedbackEnabled = false;
  std::string prefMicId;
  std::string prefSpkId;
  vader_api::ProductType modelType{};

  static AgentPreferences fromActivation(const vader_api::ActivationEventData& e) {
    return AgentPreferences{e.productType,    e.voiceType,       e.synthEnabled, e.synthToggle,
                            e.incSynthEnabled, e.incSynthToggle, e.feedbackEnabled,
                            e.prefMicId,       e.prefSpkId,      e.modelType};
  }
  bool operator==(const AgentPreferences&) const = default;
};

struct AgentExistingSession {
  std::string workspaceId = "-";
  std::string userId = "-";
};

}  // namespace vader::ui

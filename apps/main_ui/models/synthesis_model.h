#pragma once
// The state of voice conversion on the microphone and on incoming audio. Every change goes to
// the native side as one synthesisToggle call; the flags change only when it answers true.
#include <functional>
#include <optional>
#include <string>

#include "apps/main_ui/models/agent_preferences.h"
#include "apps/main_ui/models/audio_devices_model.h"
#include "apps/main_ui/models/change_notifier.h"
#include "apps/native_api/types.h"

namespace vader::ui {

class SynthesisModel : public ChangeNotifier {
 public:
  // Installs itself as the device model's selection hook.
  SynthesisModel(ModelServices services, AudioDevicesModel& audioDevices);

  bool isMicSynthEnabled = false;
  bool _isSynthToggleAbilityEnabled = true;
  bool _isIncomingSynthAbilityEnabled = false;
  bool isIncomingSynthEnabled = false;
  bool isMicATMode = true;
  bool isATSynthEnabled = false;
  bool isNCSynthEnabled = false;
  std::optional<bool> requestedMicState;
  std::optional<bool> requestedIncomingState;
  vader_api::GenderVoiceType gender = vader_api::GenderVoiceType::kMasculine;
  std::optional<AgentPreferences> agentPrefs;
  std::function<void(bool)> onSynthStateChanged;  // set by the app state
  vader_api::TaskbarOverlayType taskbarOverlay = vader_api::TaskbarOverlayType::kNone;

  void onActivated(const AgentPreferences& prefs);
  void onDeActivated();
  void onHeartbeat(const vader_api::HeartbeatEventData& h);

  void enableATSynthesis(bool isMic);
  void enableNCSynthesis(bool isMic);
  void disableATSynthesis(bool isMic, const std::string& reason);
  void disableNCSynthesis(bool isMic, const std::string& reason);
  void setGenderVoiceType(vader_api::GenderVoiceType g);

  bool isSynthAllowedByDev(bool isMic) const;
  bool showSynthDisabledWarning() const;
  void updateTaskbarOverlay();
  void updSynthOnHeartbeat(bool newEnabled, bool isMic);

  // The one path to the native side.
  void _toggleSynthesis(const DeviceId& deviceId, bool enabled, bool isATMode,
                        vader_api::GenderVoiceType g, bool isMic,
                        vader_api::SynthesisContext context = vader_api::SynthesisContext::kUser,
                        const std::string& reason = "");
  void _onAudioDeviceSelectionChanged(const DeviceId& deviceId, bool selByUser, bool isMic);
  void _updSynthOnActivate(bool synthEnabled, bool isATMode, bool isMic);

 private:
  ModelServices s_;
  AudioDevicesModel& audio_;
};

}  // namespace vader::ui

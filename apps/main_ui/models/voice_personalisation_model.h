#pragma once
// The main UI's side of voice personalisation: decides when it is offered, opens and closes
// the personalisation window, runs the speaker enrolment on the window's requests and reports
// capture and validation results back to it (inter-app messages 400-605, 800-806).
#include <chrono>
#include <optional>
#include <string>

#include "apps/main_ui/channel/ipc_mgr.h"
#include "apps/main_ui/models/audio_devices_model.h"
#include "apps/main_ui/models/change_notifier.h"
#include "apps/main_ui/utils/scheduler.h"
#include "apps/native_api/types.h"

namespace vader::ui {

class VoicePersonalisationModel : public ChangeNotifier {
 public:
  static constexpr std::chrono::milliseconds kOfferDelay{3000};
  static constexpr std::chrono::milliseconds kCloseWindowDelay{500};

  // Listens to inter-app messages, the device model's mic changes and the channel's
  // personalisation events.
  VoicePersonalisationModel(ModelServices services, AudioDevicesModel& audioDevices);
  ~VoicePersonalisationModel() override;

  bool isPersonalised() const { return isPersonalised_; }
  bool isPersonalisationEnabled() const { return isPersonalisationEnabled_; }
  bool shouldShowPersnSuccessLabel() const { return shouldShowPersnSuccessLabel_; }
  // Setters notify on every assignment.
  void setIsPersonalised(bool v);
  void setIsPersonalisationEnabled(bool v);
  void setShouldShowPersnSuccessLabel(bool v);

  vader_api::ProductType agentProductType = vader_api::ProductType::kNC;
  DeviceId selectedMic;
  bool _isEnrollmentInProgress = false;

  void onActivated(const vader_api::ActivationEventData& e);
  void onDeactivated();
  void onHeartbeat(const vader_api::HeartbeatEventData& h);
  void showPersonalisationWindow();     // 600
  void bringPersonalisationToFront();   // 605
  void startSpeakerEnrollment(const std::string& deviceId);
  void stopSpeakerEnrollment();
  void onPersonalisationDisabled();
  // Removes the listeners it installed; the destructor does it too.
  void dispose();

  void _cancelEnrolment();
  void _handleIpcMessage(const IpcMessage& message);
  void _handleMicDeviceChanged(const DeviceId& id);
  void _handleVoicePersonalisationEvent(const vader_api::VoicePersonalisationResult& r);

 private:
  void hideTriggers();
  std::vector<MicDevice> micDevices() const;

  ModelServices s_;
  AudioDevicesModel& audio_;
  bool isPersonalised_ = false;
  bool isPersonalisationEnabled_ = false;
  bool shouldShowPersnSuccessLabel_ = false;
  std::optional<IpcMgr::ListenerId> ipcListener_;
  TimerHandle offerTimer_;
  bool disposed_ = false;
};

}  // namespace vader::ui

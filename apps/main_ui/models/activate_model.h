#pragma once
// The agent's sign-in state: runs the start-up sign-in sequence (group id, group information
// with retries, cached sign-in, one automatic sign-in), forwards the screens' sign-in and
// sign-out requests, and fans the activation, deactivation, heartbeat and group-information
// events out to the neighbour models.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/main_ui/models/agent_preferences.h"
#include "apps/main_ui/models/change_notifier.h"
#include "apps/main_ui/models/retry_mechanism.h"
#include "apps/native_api/envelope.h"
#include "apps/native_api/types.h"

namespace vader::ui {

class SynthesisModel;
class VoicePersonalisationModel;

// What sign-in and sign-out tell the update model. The app wires its AutoUpdateModel here:
//   AutoUpdateHooks{[&] { autoUpdate.onActivated(); }, [&] { autoUpdate.onDeActivated(); }}
struct AutoUpdateHooks {
  std::function<void()> onActivated;
  std::function<void()> onDeActivated;
};

class ActivateModel : public ChangeNotifier {
 public:
  static constexpr const char* kAutoActivationUnsupported =
      "Auto activation unsupported for this user";
  // Shown on the start screen when the native side could not be started.
  static constexpr const char* kInitFailedMessage =
      "The voice engine could not be started. Please restart the application.";
  static const std::vector<int>& groupInfoRetryIntervals();  // 5, 10, ... 60 s

  // readGroupId: the installation's group id ("" when none); the registry value by default.
  // Registers the activation and group-information listeners in the channel's slots.
  ActivateModel(ModelServices services, SynthesisModel& synthesis, AutoUpdateHooks autoUpdate,
                VoicePersonalisationModel& voicePersonalisation,
                std::function<std::string()> readGroupId = {});
  ~ActivateModel() override;

  std::string userId;
  std::string groupId;
  bool isActivated = false;
  bool isCachedActivation = true;
  bool isAutoActivationSupported = false;
  bool isWidgetEnabled = false;
  bool isWidgetCloseable = false;
  bool isBusy() const { return isBusy_; }
  bool isAutoActivationAttempted = false;
  vader_api::ActivationMechanism activationMechanism = vader_api::ActivationMechanism::kUnknown;
  vader_api::UserProfileType userProfileType = vader_api::UserProfileType::kUnknown;
  // None when it could not be created (logged).
  RetryMechanism* retryMechanism() { return retry_.get(); }
  // Set when the native side failed to start; the start screen shows it.
  std::optional<std::string> initError;

  std::function<void(const vader_api::ActivationEventData&)> onPageActivated;
  std::function<void(const vader_api::DeactivationEventData&)> onPageDeactivated;
  std::function<void(const std::string&)> onShowMessage;
  std::function<void()> onActivatedChanged;
  std::function<void()> onCloseWidget;
  std::function<void()> onResetWindowSize;
  // Set by the app state: starts the native side again after initialize failed (the start
  // screen's retry while initError is set). Empty until the app runs.
  std::function<void()> onRetryInitialize;

  // Starts the sign-in sequence; called once the native side is initialised.
  void initState();
  void tryFetchGroupInfo();
  void activateUser(const std::string& workspaceId, const std::string& userId,
                    bool skipLoginCheck = false);
  void deactivateUser();
  void tryAutoActivate();
  void tryCachedActivateUser();
  void showNotification();
  // The native side answered initialize with false or an error: nothing will ever sign in,
  // so the busy indicator goes and the start screen gets initError to show.
  void onInitializeFailed(const std::string& detail);
  void dispose();

  void _handleActivatedEvent(vader_api::ActivationEventData e);
  void _handleDeactivatedEvent(const vader_api::DeactivationEventData& e);
  void _handleHeartbeatEvent(const vader_api::HeartbeatEventData& h);
  void _handleGroupInfoEvent(const vader_api::GroupInfoEventData& e);
  void _retryGroupInfoFetch();
  void _updateWidgetPreferences(const vader_api::HeartbeatEventData& h);
  void _setBusyIndicatorVisible(bool visible);

 private:
  // A sign-in call whose activation event has not arrived yet; none while idle.
  enum class SignIn { kNone, kCached, kAgent, kAuto };
  std::function<void(vader_api::ErrorOr<bool>)> requestReply(const char* call, SignIn kind);

  ModelServices s_;
  SynthesisModel& synthesis_;
  AutoUpdateHooks autoUpdate_;
  VoicePersonalisationModel& voicePersonalisation_;
  std::function<std::string()> readGroupId_;
  std::unique_ptr<RetryMechanism> retry_;
  bool isBusy_ = true;
  SignIn pending_ = SignIn::kNone;
  bool disposed_ = false;
};

}  // namespace vader::ui

#pragma once
// The UI side's client of the native API: `NativeApi` makes the 16 calls on the messenger,
// `Channel` holds it together with the listener slots that receive the 8 events.
//
// Everything runs on the UI thread. A call's answer arrives as a continuation on a later turn
// of the loop; an event is answered at once and handed to its slot one turn later, so a
// delivery never runs inside the host's send.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/main_ui/utils/scheduler.h"
#include "apps/native_api/envelope.h"
#include "apps/native_api/types.h"
#include "apps/ui_engine/messenger.h"

namespace vader::ui {

using vader_api::ActivationEventData;
using vader_api::AudioDevice;
using vader_api::AutoUpdateEventData;
using vader_api::DeactivationEventData;
using vader_api::ErrorOr;
using vader_api::FeedbackEventData;
using vader_api::GroupInfoEventData;
using vader_api::HeartbeatEventData;
using vader_api::InitParams;
using vader_api::NativeApiError;
using vader_api::SpeakerEnrollmentResult;
using vader_api::SynthesisParams;
using vader_api::TaskbarOverlayType;
using vader_api::VoicePersonalisationResult;
using vader_api::WidgetDisplayData;

// The continuation of a call: the host's answer or the error that replaced it.
template <typename T> using Reply = std::function<void(ErrorOr<T>)>;
// stopSpeakerEnrollment has no result: nothing, or the error.
using VoidReply = std::function<void(std::optional<NativeApiError>)>;

// The generated client: channel prefix + "vader_app.NativeApi." + call name, UI codec.
class NativeApi {
 public:
  NativeApi(ui_engine::Messenger& messenger, IScheduler& scheduler, std::string suffix = {});

  void initialize(const InitParams& params, Reply<bool> reply);
  void getDevices(Reply<std::vector<AudioDevice>> reply);
  void synthesisToggle(const SynthesisParams& params, Reply<bool> reply);
  void getGroupInfo(const std::string& groupId, Reply<bool> reply);
  void cachedActivateUser(Reply<bool> reply);
  void activateUser(const std::string& workspaceId, const std::string& userId, bool skipLastLogin,
                    Reply<bool> reply);
  void autoActivateUser(Reply<bool> reply);
  void deactivateUser(Reply<bool> reply);
  void submitFeedback(bool isGoodSentiment, const std::string& description, Reply<bool> reply);
  void getModelVersion(Reply<std::string> reply);
  void sendTelemetryEvent(const std::string& eventName, const std::string& eventAttributes,
                          Reply<bool> reply);
  void getProxyForUrl(const std::string& url, Reply<std::string> reply);
  void shouldDisplayWidget(Reply<WidgetDisplayData> reply);
  void setTaskbarOverlay(TaskbarOverlayType overlayType, Reply<bool> reply);
  void startSpeakerEnrollment(const std::string& deviceId, Reply<SpeakerEnrollmentResult> reply);
  void stopSpeakerEnrollment(VoidReply reply);

 private:
  // Sends the request (null for a call without arguments) and hands the read reply to done
  // on a later turn of the loop.
  void Call(const char* operation, vader_api::Value request, bool hasResult,
            std::function<void(ErrorOr<vader_api::Value>)> done);
  template <typename T> void CallFor(const char* operation, vader_api::Value request,
                                     Reply<T> reply);

  ui_engine::Messenger& messenger_;
  IScheduler& scheduler_;
  std::string suffix_;
};

// Listener records: plain holders of callbacks; an empty callback drops its event.
struct ActivateListener {
  std::function<void(const ActivationEventData&)> onActivated;
  std::function<void(const DeactivationEventData&)> onDeactivated;
  std::function<void(const HeartbeatEventData&)> onHeartbeat;
};
struct GroupInfoListener {
  std::function<void(const GroupInfoEventData&)> onGroupInfo;
};
struct AudioDevicesListener {
  std::function<void(const std::vector<AudioDevice>&)> onDevicesChanged;
};
struct FeedbackListener {
  std::function<void(const FeedbackEventData&)> onFeedback;
};
struct AutoUpdateListener {
  std::function<void(const AutoUpdateEventData&)> onAutoUpdate;
};
struct VoicePersonalisationListener {
  std::function<void(const VoicePersonalisationResult&)> onVoicePersonalisation;
};

class Channel {
 public:
  // Registers the eight event receivers on the messenger (in the order updateDevices,
  // activationEvent, deactivationEvent, feedbackEvent, autoUpdateEvent, heartbeatEvent,
  // groupInfoEvent, voicePersonalisationEvent). Both must outlive the channel.
  Channel(ui_engine::Messenger& messenger, IScheduler& scheduler, std::string suffix = {});
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The process's one channel. createInstance makes it (the host does, before the models);
  // instance() before that is a programming error and throws std::logic_error.
  static Channel& createInstance(ui_engine::Messenger& messenger, IScheduler& scheduler);
  static Channel& instance();
  static bool hasInstance();
  // Tests only: drops the process's channel.
  static void resetInstance();

  NativeApi nativeApi;

  // Slots: a later store replaces the earlier listener.
  std::optional<AudioDevicesListener> audioDevicesListener;
  std::optional<ActivateListener> activateListener;
  std::optional<FeedbackListener> feedbackListener;
  std::optional<AutoUpdateListener> autoUpdateListener;
  std::optional<GroupInfoListener> groupInfoListener;
  std::optional<VoicePersonalisationListener> voicePersonalisationListener;

  // The 16 calls, forwarded to nativeApi one to one.
  void initialize(const InitParams& p, Reply<bool> r) { nativeApi.initialize(p, std::move(r)); }
  void getDevices(Reply<std::vector<AudioDevice>> r) { nativeApi.getDevices(std::move(r)); }
  void synthesisToggle(const SynthesisParams& p, Reply<bool> r) {
    nativeApi.synthesisToggle(p, std::move(r));
  }
  void getGroupInfo(const std::string& id, Reply<bool> r) {
    nativeApi.getGroupInfo(id, std::move(r));
  }
  void cachedActivateUser(Reply<bool> r) { nativeApi.cachedActivateUser(std::move(r)); }
  void activateUser(const std::string& w, const std::string& u, bool skip, Reply<bool> r) {
    nativeApi.activateUser(w, u, skip, std::move(r));
  }
  void autoActivateUser(Reply<bool> r) { nativeApi.autoActivateUser(std::move(r)); }
  void deactivateUser(Reply<bool> r) { nativeApi.deactivateUser(std::move(r)); }
  void submitFeedback(bool good, const std::string& d, Reply<bool> r) {
    nativeApi.submitFeedback(good, d, std::move(r));
  }
  void getModelVersion(Reply<std::string> r) { nativeApi.getModelVersion(std::move(r)); }
  void sendTelemetryEvent(const std::string& n, const std::string& a, Reply<bool> r) {
    nativeApi.sendTelemetryEvent(n, a, std::move(r));
  }
  void getProxyForUrl(const std::string& url, Reply<std::string> r) {
    nativeApi.getProxyForUrl(url, std::move(r));
  }
  void shouldDisplayWidget(Reply<WidgetDisplayData> r) {
    nativeApi.shouldDisplayWidget(std::move(r));
  }
  void setTaskbarOverlay(TaskbarOverlayType t, Reply<bool> r) {
    nativeApi.setTaskbarOverlay(t, std::move(r));
  }
  void startSpeakerEnrollment(const std::string& id, Reply<SpeakerEnrollmentResult> r) {
    nativeApi.startSpeakerEnrollment(id, std::move(r));
  }
  void stopSpeakerEnrollment(VoidReply r) { nativeApi.stopSpeakerEnrollment(std::move(r)); }

 private:
  template <typename T>
  void Receive(const char* event, std::function<void(Channel&, const T&)> deliver);

  ui_engine::Messenger& messenger_;
  IScheduler& scheduler_;
  std::string suffix_;
  std::vector<std::string> channels_;
  // Deliveries still queued hold this weakly, so a destroyed channel delivers nothing.
  std::shared_ptr<Channel*> self_;
};

}  // namespace vader::ui

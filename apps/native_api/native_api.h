#pragma once
// The host side of the native API: the 16 operations the UI code calls (NativeApi), their
// request handlers on the UI engine's messenger, and the sender of the 8 events the host
// raises towards the UI code (NativeEvents).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/native_api/envelope.h"
#include "apps/native_api/types.h"
#include "apps/ui_engine/messenger.h"

namespace vader_api {

namespace ui_engine = vader::ui_engine;

// Implemented by the SDK bridge. Called on the messenger's owner thread, one call at a time;
// each returns its result or the error that the UI code receives.
class NativeApi {
 public:
  virtual ~NativeApi() = default;
  virtual ErrorOr<bool> initialize(const InitParams& params) = 0;
  virtual ErrorOr<std::vector<AudioDevice>> getDevices() = 0;
  virtual ErrorOr<bool> synthesisToggle(const SynthesisParams& params) = 0;
  virtual ErrorOr<bool> getGroupInfo(const std::string& groupId) = 0;
  virtual ErrorOr<bool> cachedActivateUser() = 0;
  virtual ErrorOr<bool> activateUser(const std::string& workspaceId, const std::string& userId,
                                     bool skipLastLogin) = 0;
  virtual ErrorOr<bool> autoActivateUser() = 0;
  virtual ErrorOr<bool> deactivateUser() = 0;
  virtual ErrorOr<bool> submitFeedback(bool isGoodSentiment, const std::string& description) = 0;
  virtual ErrorOr<std::string> getModelVersion() = 0;
  virtual ErrorOr<bool> sendTelemetryEvent(const std::string& eventName,
                                           const std::string& eventAttributes) = 0;
  virtual ErrorOr<std::string> getProxyForUrl(const std::string& url) = 0;
  virtual ErrorOr<WidgetDisplayData> shouldDisplayWidget() = 0;
  virtual ErrorOr<bool> setTaskbarOverlay(const TaskbarOverlayType& overlayType) = 0;
  virtual ErrorOr<SpeakerEnrollmentResult> startSpeakerEnrollment(const std::string& deviceId) = 0;
  virtual std::optional<NativeApiError> stopSpeakerEnrollment() = 0;

  // Sets the request handlers of all 16 channels (api not owned; it must outlive the
  // dispatch of requests), or removes them when api is null: requests then get an empty reply,
  // which the UI code reports as a connection error. A request the codec cannot decode is
  // answered empty after a line on stderr, without calling the operation.
  static void RegisterHandlers(ui_engine::Messenger* messenger, NativeApi* api,
                               std::string_view suffix = {});

  // The 16 operation names, in the order of the interface (also the channels' last part).
  static const std::vector<std::string>& OperationNames();
};

// Sends the host's events. Threads: every event operation may be called from any thread and
// returns at once; on-success or on-error (never both, at most once) runs later on the thread
// that delivers the reply. Either callback may be empty.
class NativeEvents {
 public:
  using SuccessCallback = std::function<void()>;
  using ErrorCallback = std::function<void(const NativeApiError&)>;

  // messenger not owned; it must outlive this sender.
  explicit NativeEvents(ui_engine::Messenger* messenger, std::string suffix = {});

  void updateDevices(const std::vector<AudioDevice>& devices, SuccessCallback onSuccess,
                     ErrorCallback onError);
  void activationEvent(const ActivationEventData& data, SuccessCallback onSuccess,
                       ErrorCallback onError);
  void deactivationEvent(const DeactivationEventData& data, SuccessCallback onSuccess,
                         ErrorCallback onError);
  void feedbackEvent(const FeedbackEventData& data, SuccessCallback onSuccess,
                     ErrorCallback onError);
  void autoUpdateEvent(const AutoUpdateEventData& data, SuccessCallback onSuccess,
                       ErrorCallback onError);
  void heartbeatEvent(const HeartbeatEventData& data, SuccessCallback onSuccess,
                      ErrorCallback onError);
  void groupInfoEvent(const GroupInfoEventData& data, SuccessCallback onSuccess,
                      ErrorCallback onError);
  void voicePersonalisationEvent(const VoicePersonalisationResult& data,
                                 SuccessCallback onSuccess, ErrorCallback onError);

 private:
  void Send(std::string_view event, Value argument, SuccessCallback onSuccess,
            ErrorCallback onError);
  ui_engine::Messenger* const messenger_;
  const std::string suffix_;
};

}  // namespace vader_api

#pragma once
// The SDK bridge: the native API's 16 operations answered by the SDK, and the SDK's callbacks
// sent to the UI code as events. The SDK is made on the first `initialize` through a factory
// (the real one calls CreateVaderAppSdk), so tests can bring their own.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>

#include "apps/main_host/taskbar_overlay.h"
#include "apps/native_api/native_api.h"
#include "apps/ui_engine/engine.h"
#include "vader/vader_sdk.h"

namespace vader::host {

using SdkFactory = std::function<std::shared_ptr<vader::IVaderAppSdk>(const vader::AppInitParams&)>;

// Conversions between the SDK's records and the native API's.
vader::EnvironmentType ToSdkEnvironment(vader_api::AppEnvironment env);
vader::SynthesisParams ToSdkSynthesis(const vader_api::SynthesisParams& params);
vader_api::AudioDevice ToApi(const vader::AudioDevice& device);
vader_api::ActivationEventData ToApi(const vader::ActivationEventData& data);
vader_api::DeactivationEventData ToApi(const vader::DeactivationEventData& data);
vader_api::FeedbackEventData ToApi(const vader::FeedbackEventData& data);
vader_api::HeartbeatEventData ToApi(const vader::HeartbeatEventData& data);
vader_api::GroupInfoEventData ToApi(const vader::GroupInfoEventData& data);
vader_api::AutoUpdateEventData ToApi(const vader::AutoUpdateEventData& data);
vader_api::VoicePersonalisationResult ToApi(const vader::VoicePersonalisationResult& data);
vader_api::SpeakerEnrollmentResult ToApi(vader::SpeakerEnrollmentResult result);

class Channel {
 public:
  // Registers the 16 operations on the engine's messenger. engine not owned; when it goes
  // away first, events are dropped from then on. foreground may be null (no foreground
  // window can then be found).
  Channel(ui_engine::Engine* engine, QWidget* window, SdkFactory factory,
          std::shared_ptr<ForegroundSource> foreground, const std::string& iconFolder);
  // Unregisters the operations (when the messenger still exists) and releases the SDK.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // From now on SDK callbacks are dropped. Called before the engine is destroyed.
  void DetachEngine();
  // Drops the SDK (its destructor stops its threads); later operations answer defaults.
  void ReleaseSdk();
  bool HasSdk() const;
  vader_api::NativeApi& api();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vader::host

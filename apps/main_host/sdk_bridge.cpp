/*
 * Joins the UI's native API to the SDK and converts the types of one to those of the other. Calls
 * from the UI arrive at Channel::Impl, which passes them to the SDK object that initialize
 * creates; before that, calls such as synthesisToggle just answer false. Events travel the other
 * way, from the SDK's callbacks through the ToApi conversions and an EventSink to the UI.
 * Detaching closes the sink and withdraws the handlers before the engine's messenger goes, while
 * the SDK itself is released in a separate step.
 */
#include "apps/main_host/sdk_bridge.h"

#include <cstdio>
#include <exception>

namespace vader::host {

using vader_api::ErrorOr;
using vader_api::NativeApiError;

// Each enumeration is converted by a switch over the side it comes from, without a default: a
// member added to either side's enumeration without its case here draws -Wswitch (an error
// for this file). A value outside the enumeration falls through to the answer after the switch.
namespace {

vader::ProductType ToSdk(vader_api::ProductType t) {
  switch (t) {
    case vader_api::ProductType::kNC: return vader::ProductType::NC;
    case vader_api::ProductType::kAT: return vader::ProductType::AT;
  }
  return vader::ProductType::NC;
}

vader::VoiceType ToSdk(vader_api::GenderVoiceType g) {
  switch (g) {
    case vader_api::GenderVoiceType::kFeminine: return vader::VoiceType::Feminine;
    case vader_api::GenderVoiceType::kMasculine: return vader::VoiceType::Masculine;
  }
  return vader::VoiceType::Feminine;
}

vader::SynthesisContext ToSdk(vader_api::SynthesisContext c) {
  switch (c) {
    case vader_api::SynthesisContext::kUser: return vader::SynthesisContext::User;
    case vader_api::SynthesisContext::kUserPreference: return vader::SynthesisContext::UserPreference;
    case vader_api::SynthesisContext::kAdmin: return vader::SynthesisContext::Admin;
    case vader_api::SynthesisContext::kApplication: return vader::SynthesisContext::Application;
    case vader_api::SynthesisContext::kCache: return vader::SynthesisContext::Cache;
    case vader_api::SynthesisContext::kDeactivation: return vader::SynthesisContext::Deactivation;
    case vader_api::SynthesisContext::kNone: return vader::SynthesisContext::None;
  }
  return vader::SynthesisContext::None;
}

vader_api::ProductType ToApi(vader::ProductType t) {
  switch (t) {
    case vader::ProductType::NC: return vader_api::ProductType::kNC;
    case vader::ProductType::AT: return vader_api::ProductType::kAT;
    // The API side has no unknown product, so the UI sees NC here and cannot tell the two apart.
    case vader::ProductType::Unknown: return vader_api::ProductType::kNC;
  }
  return vader_api::ProductType::kNC;
}

vader_api::GenderVoiceType ToApi(vader::VoiceType v) {
  switch (v) {
    case vader::VoiceType::Feminine: return vader_api::GenderVoiceType::kFeminine;
    case vader::VoiceType::Masculine: return vader_api::GenderVoiceType::kMasculine;
  }
  return vader_api::GenderVoiceType::kFeminine;
}

vader_api::DeviceType ToApi(vader::DeviceType t) {
  switch (t) {
    case vader::DeviceType::Capture: return vader_api::DeviceType::kCapture;
    case vader::DeviceType::Render: return vader_api::DeviceType::kRender;
  }
  return vader_api::DeviceType::kCapture;
}

vader_api::ActivationMechanism ToApi(vader::ActivateMechanism m) {
  switch (m) {
    case vader::ActivateMechanism::UAK: return vader_api::ActivationMechanism::kUAK;
    case vader::ActivateMechanism::AA: return vader_api::ActivationMechanism::kAA;
    case vader::ActivateMechanism::SSO: return vader_api::ActivationMechanism::kSSO;
    case vader::ActivateMechanism::Unrecognised: return vader_api::ActivationMechanism::kUnknown;
  }
  return vader_api::ActivationMechanism::kUnknown;
}

vader_api::UserProfileType ToApi(vader::UserProfileType p) {
  switch (p) {
    case vader::UserProfileType::Unknown: return vader_api::UserProfileType::kUnknown;
    case vader::UserProfileType::AAD: return vader_api::UserProfileType::kAAD;
    case vader::UserProfileType::AD: return vader_api::UserProfileType::kAD;
    case vader::UserProfileType::LocalOrWorkgroup: return vader_api::UserProfileType::kLocalOrWorkgroup;
  }
  return vader_api::UserProfileType::kUnknown;
}

vader_api::VoicePersonalisationType ToApi(vader::VoicePersonalisationType t) {
  switch (t) {
    case vader::VoicePersonalisationType::Manual: return vader_api::VoicePersonalisationType::kManual;
    case vader::VoicePersonalisationType::Auto: return vader_api::VoicePersonalisationType::kAuto;
  }
  // A value outside the enumeration is reported as automatic, not manual.
  return vader_api::VoicePersonalisationType::kAuto;
}

}  // namespace

vader::EnvironmentType ToSdkEnvironment(vader_api::AppEnvironment env) {
  switch (env) {
    case vader_api::AppEnvironment::kDev: return vader::EnvironmentType::Dev;
    case vader_api::AppEnvironment::kStaging: return vader::EnvironmentType::Staging;
    case vader_api::AppEnvironment::kUat: return vader::EnvironmentType::Uat;
    case vader_api::AppEnvironment::kProd: return vader::EnvironmentType::Prod;
  }
  // An unlisted number selects production, so it never ends up on one of the test environments.
  return vader::EnvironmentType::Prod;
}

// Only the product, gender and context need a conversion; the rest is copied as it is. A field
// added to the API's struct is lost without any compiler warning until it gets a line here.
vader::SynthesisParams ToSdkSynthesis(const vader_api::SynthesisParams& p) {
  vader::SynthesisParams out;
  out.enabled = p.enabled;
  out.productType = ToSdk(p.productType);
  out.deviceId = p.deviceId;
  out.gender = ToSdk(p.gender);
  out.context = ToSdk(p.context);
  out.reason = p.reason;
  out.isMic = p.isMic;
  return out;
}

vader_api::AudioDevice ToApi(const vader::AudioDevice& d) {
  // The values are matched by position, so their order must follow the members of
  // vader_api::AudioDevice.
  return {d.deviceUid, d.deviceName, ToApi(d.type), d.isDefault};
}

// Assigned by name, so the two structs may order their fields differently. A new field keeps its
// default in the UI's copy until it is assigned here as well.
vader_api::ActivationEventData ToApi(const vader::ActivationEventData& d) {
  vader_api::ActivationEventData o;
  o.success = d.success;
  o.existingSession = d.existingSession;
  o.userDisabled = d.userDisabled;
  o.message = d.message;
  o.machineName = d.machineName;
  o.prefMicId = d.prefMicId;
  o.prefSpkId = d.prefSpkId;
  o.userId = d.userId;
  o.workspaceId = d.workspaceId;
  o.productType = ToApi(d.productType);
  o.voiceType = ToApi(d.voiceType);
  o.synthEnabled = d.synthEnabled;
  o.synthToggle = d.synthToggle;
  o.incSynthEnabled = d.incSynthEnabled;
  o.incSynthToggle = d.incSynthToggle;
  o.feedbackEnabled = d.feedbackEnabled;
  o.isVaderDeviceFound = d.isVaderDeviceFound;
  o.isWidgetEnabled = d.isWidgetEnabled;
  o.isWidgetCloseable = d.isWidgetCloseable;
  o.isVoicePersonalisationEnabled = d.isVoicePersonalisationEnabled;
  o.isSpeakerVoicePersonalised = d.isSpeakerVoicePersonalised;
  o.modelType = ToApi(d.modelType);
  return o;
}

vader_api::DeactivationEventData ToApi(const vader::DeactivationEventData& d) {
  // Matched by position: swapping two values of the same type would still compile and give the UI
  // the wrong reason for a deactivation.
  return {d.success, d.loginExpired, d.userDisabled, d.userNotFound, d.reason};
}

vader_api::FeedbackEventData ToApi(const vader::FeedbackEventData& d) { return {d.success}; }

vader_api::HeartbeatEventData ToApi(const vader::HeartbeatEventData& d) {
  vader_api::HeartbeatEventData o;
  o.isSynthesisToggleAbilityEnabled = d.isSynthesisToggleAbilityEnabled;
  o.isIncomingSynthesisAbilityEnabled = d.isIncomingSynthesisAbilityEnabled;
  o.requestedSynthState = d.requestedSynthState;
  o.requestedIncomingSynthState = d.requestedIncomingSynthState;
  o.isWidgetEnabled = d.isWidgetEnabled;
  o.isWidgetCloseable = d.isWidgetCloseable;
  o.isVoicePersonalisationEnabled = d.isVoicePersonalisationEnabled;
  return o;
}

vader_api::GroupInfoEventData ToApi(const vader::GroupInfoEventData& d) {
  vader_api::GroupInfoEventData o;
  o.success = d.success;
  o.isInstallerIdValid = d.isInstallerIdValid;
  o.groupId = d.groupId;
  o.workspaceKey = d.workspaceKey;
  o.idpConnectionString = d.idpConnectionString;
  o.activationMechanism = ToApi(d.activationMechanism);
  o.userProfileType = ToApi(d.userProfileType);
  return o;
}

// The values pass through unchanged; the two structs differ mainly in how they spell the field
// names, so each pair has to be matched by hand.
vader_api::AutoUpdateEventData ToApi(const vader::AutoUpdateEventData& d) {
  vader_api::AutoUpdateEventData o;
  o.isEnabled = d.is_enabled;
  o.version = d.version;
  o.lastModifiedTime = d.last_modified_time;
  o.downloadUrl = d.download_url;
  o.sha256Hash = d.sha_256_hash;
  o.forceUpdateDays = d.force_update_days;
  o.networkThrottlingSpeedInKbps = d.network_throttling_speed_in_kbps;
  o.updateStartTime = d.update_start_time;
  o.updateEndTime = d.update_end_time;
  o.isScreenUnlockEvent = d.isScreenUnlockEvent;
  return o;
}

vader_api::SpeakerEnrollmentResult ToApi(vader::SpeakerEnrollmentResult r) {
  switch (r) {
    case vader::SpeakerEnrollmentResult::Success: return vader_api::SpeakerEnrollmentResult::kSuccess;
    case vader::SpeakerEnrollmentResult::DeviceNotFound: return vader_api::SpeakerEnrollmentResult::kDeviceNotFound;
    case vader::SpeakerEnrollmentResult::Error: return vader_api::SpeakerEnrollmentResult::kError;
  }
  // An unexpected result counts as an error, so it can never look like a finished enrollment to
  // the UI.
  return vader_api::SpeakerEnrollmentResult::kError;
}

vader_api::VoicePersonalisationResult ToApi(const vader::VoicePersonalisationResult& d) {
  return {ToApi(d.result), ToApi(d.type)};
}

namespace {

// Where the SDK's callbacks send their events. Closed before the engine's messenger goes, so
// a callback on the SDK's thread never reaches a destroyed messenger.
struct EventSink {
  // Guards events, and is held for the whole of a send, so Close cannot destroy the object while a
  // callback is using it.
  std::mutex mutex;
  // Null once the sink is closed; events that arrive after that are dropped without a report.
  std::unique_ptr<vader_api::NativeEvents> events;

  // Runs f on the caller's thread with the lock held. The mutex is not recursive, so f must not
  // call With or Close on the same sink.
  template <typename F> void With(F&& f) {
    std::lock_guard lock(mutex);
    if (events) f(*events);  // Send posts and never blocks, so holding the lock is short
  }
  // Waits for a send that is under way. When it returns, no callback is using the messenger
  // through this sink and no later one will, so the messenger may go. Calling it again does
  // nothing.
  void Close() {
    std::lock_guard lock(mutex);
    events.reset();
  }
};

// Used where the reply's own type has no value that could say the SDK is missing.
NativeApiError NotInitialized() { return NativeApiError("sdk-not-initialized", "The SDK is not initialized"); }

}  // namespace

// Lives between two owners it does not control: the engine, which may go first and is then
// forgotten through Detach, and the SDK, whose callbacks run on its own threads. Those callbacks
// never hold a pointer to this object, only a weak one to the sink, so they stay harmless during
// and after teardown.
class Channel::Impl : public vader_api::NativeApi {
 public:
  Impl(ui_engine::Engine* engine, QWidget* window, SdkFactory factory,
       std::shared_ptr<ForegroundSource> foreground, const std::string& iconFolder)
      : engine_(engine),
        factory_(std::move(factory)),
        foreground_(std::move(foreground)),
        overlay_(window, iconFolder),
        sink_(std::make_shared<EventSink>()) {
    // The sink is filled before the handlers are registered, so an initialize call always finds
    // somewhere for its events to go.
    sink_->events = std::make_unique<vader_api::NativeEvents>(&engine->messenger());
    // The handlers work on this raw pointer, which is why Detach has to register null before the
    // object is destroyed.
    vader_api::NativeApi::RegisterHandlers(&engine->messenger(), this);
    // The engine announces its end before its messenger goes.
    QObject::connect(engine, &ui_engine::Engine::shuttingDown, engine, [this] { Detach(); },
                     Qt::DirectConnection);
  }

  ~Impl() override {
    // The sink is closed first, so callbacks that still run while the SDK shuts down find it empty
    // instead of reaching the messenger.
    Detach();
    sdk_.reset();
  }

  // May run more than once, from the engine's signal, from the host's teardown and from the
  // destructor. The sink accepts a second Close, and the null engine_ skips the rest. The SDK is
  // left running; Release ends it.
  void Detach() {
    sink_->Close();
    if (engine_) {
      vader_api::NativeApi::RegisterHandlers(&engine_->messenger(), nullptr);
      QObject::disconnect(engine_, &ui_engine::Engine::shuttingDown, engine_, nullptr);
      engine_ = nullptr;
    }
  }

  // Ends the SDK and may block until its threads have finished. With no SDK it does nothing.
  void Release() {
    // Copy out first: the SDK's destructor joins its threads, whose callbacks only touch the sink.
    std::shared_ptr<vader::IVaderAppSdk> sdk = std::move(sdk_);
    // The member is already empty while the destructor below runs, so HasSdk answers false and API
    // calls take their path for a missing SDK.
    sdk_.reset();
    sdk.reset();
  }

  bool HasSdk() const { return sdk_ != nullptr; }

  ErrorOr<bool> initialize(const vader_api::InitParams& params) override {
    // A repeated call keeps the running SDK and ignores the new parameters; another environment or
    // folder takes effect only after Release.
    if (sdk_) return true;
    vader::AppInitParams init;
    init.env_type = ToSdkEnvironment(params.appEnvironment);
    init.config_dir = params.configDirectory;
    init.model_dir = params.modelsDirectory;
    // Weak, so the callbacks do not keep the sink alive: once this object is gone, lock() fails
    // and the event is dropped.
    std::weak_ptr<EventSink> weak = sink_;
    // An event passes two checks: the sink must still exist, and With must find it open. The
    // locked pointer keeps the sink alive until fn has returned.
    auto send = [weak](auto&& fn) {
      if (auto sink = weak.lock()) sink->With(fn);
    };
    // Does not go through forward because a list has to be converted element by element. The list
    // is complete before the sink's lock is taken.
    init.devices_callback = [send](const std::vector<vader::AudioDevice>& devices) {
      std::vector<vader_api::AudioDevice> list;
      for (const auto& d : devices) list.push_back(ToApi(d));
      // Capturing the local list by reference is fine, since With calls the function before it
      // returns.
      send([&](vader_api::NativeEvents& e) { e.updateDevices(list, {}, {}); });
    };
    // An SDK callback that hands its data, converted, to `event` of the UI's events.
    auto forward = [send](auto event) {
      // The type of d comes from the callback this is assigned to and selects the ToApi overload,
      // so one wrapper serves all seven events below. Another event needs a ToApi overload for its
      // data and one more assignment.
      return [send, event](const auto& d) {
        send([&](vader_api::NativeEvents& e) { (e.*event)(ToApi(d), {}, {}); });
      };
    };
    using vader_api::NativeEvents;
    init.activation_callback = forward(&NativeEvents::activationEvent);
    init.deactivation_callback = forward(&NativeEvents::deactivationEvent);
    init.heartbeat_callback = forward(&NativeEvents::heartbeatEvent);
    init.feedback_callback = forward(&NativeEvents::feedbackEvent);
    init.voice_personalisation_callback = forward(&NativeEvents::voicePersonalisationEvent);
    init.auto_update_callback = forward(&NativeEvents::autoUpdateEvent);
    init.group_info_callback = forward(&NativeEvents::groupInfoEvent);
    // Without a factory no SDK can be made, so each call ends here with false.
    if (!factory_) return false;
    // A throw reaches the handler wrapper, which answers the handler-error reply; a later call
    // tries again.
    sdk_ = factory_(init);
    // A factory that returns null also gives false and leaves sdk_ empty, so the next initialize
    // starts afresh.
    return sdk_ != nullptr;
  }

  ErrorOr<std::vector<vader_api::AudioDevice>> getDevices() override {
    std::vector<vader_api::AudioDevice> out;
    // The UI gets the same empty list for a missing SDK as for a machine without devices.
    if (!sdk_) return out;
    for (const auto& d : sdk_->GetDevices()) out.push_back(ToApi(d));
    return out;
  }
  ErrorOr<bool> synthesisToggle(const vader_api::SynthesisParams& params) override {
    if (!sdk_) return false;
    // The answer is the SDK's own, so false can mean a refusal as well as a missing SDK.
    return sdk_->Synthesis(ToSdkSynthesis(params));
  }
  ErrorOr<bool> getGroupInfo(const std::string& groupId) override {
    if (!sdk_) return false;
    sdk_->GetGroupInfo(groupId);
    // True says only that the request was handed to the SDK, not how it ended. The activation,
    // deactivation and feedback calls below answer in the same way.
    return true;
  }
  ErrorOr<bool> cachedActivateUser() override {
    if (!sdk_) return false;
    sdk_->CachedActivateUser();
    return true;
  }
  ErrorOr<bool> activateUser(const std::string& workspaceId, const std::string& userId,
                             bool skipLastLogin) override {
    if (!sdk_) return false;
    sdk_->ActivateUser(workspaceId, userId, skipLastLogin);
    return true;
  }
  ErrorOr<bool> autoActivateUser() override {
    if (!sdk_) return false;
    sdk_->AutoActivateUser();
    return true;
  }
  ErrorOr<bool> deactivateUser() override {
    if (!sdk_) return false;
    sdk_->DeactivateUser();
    return true;
  }
  ErrorOr<bool> submitFeedback(bool isGoodSentiment, const std::string& description) override {
    if (!sdk_) return false;
    sdk_->SubmitFeedback(isGoodSentiment, description);
    return true;
  }
  ErrorOr<std::string> getModelVersion() override {
    // An empty string stands for a missing SDK here and in getProxyForUrl; neither reports an
    // error.
    if (!sdk_) return std::string();
    return sdk_->GetModelVersion();
  }
  ErrorOr<bool> sendTelemetryEvent(const std::string& eventName, const std::string& attributes) override {
    if (!sdk_) return false;
    return sdk_->SendTelemetryEvent(eventName, attributes);
  }
  ErrorOr<std::string> getProxyForUrl(const std::string& url) override {
    if (!sdk_) return std::string();
    return sdk_->GetProxyForUrl(url);
  }
  ErrorOr<vader_api::WidgetDisplayData> shouldDisplayWidget() override {
    // Needs no SDK, so it can be asked before initialize and after Release. The pointer may be
    // null, as the host's configuration allows.
    return CheckForegroundWindow(foreground_.get());
  }
  ErrorOr<bool> setTaskbarOverlay(const vader_api::TaskbarOverlayType& type) override {
    return overlay_.SetOverlay(type);
  }
  ErrorOr<vader_api::SpeakerEnrollmentResult> startSpeakerEnrollment(const std::string& deviceId) override {
    // A separate error rather than kError, so the UI can tell a missing SDK from an enrollment
    // that failed.
    if (!sdk_) return NotInitialized();
    return ToApi(sdk_->StartSpeakerEnrollment(deviceId));
  }
  std::optional<NativeApiError> stopSpeakerEnrollment() override {
    // With no SDK there is nothing to stop, so this counts as success.
    if (sdk_) sdk_->StopSpeakerEnrollment();
    return std::nullopt;
  }

 private:
  // Not owned; null after Detach, which is also how a second Detach knows there is nothing left to
  // withdraw.
  ui_engine::Engine* engine_;
  SdkFactory factory_;
  std::shared_ptr<ForegroundSource> foreground_;
  TaskbarOverlay overlay_;
  // Shared only so that the callbacks can hold it weakly; apart from a callback in progress, this
  // is the one reference that keeps it alive.
  std::shared_ptr<EventSink> sink_;
  // Empty before initialize, after a failed one and after Release; the calls that need the SDK
  // test it first.
  std::shared_ptr<vader::IVaderAppSdk> sdk_;
};

Channel::Channel(ui_engine::Engine* engine, QWidget* window, SdkFactory factory,
                 std::shared_ptr<ForegroundSource> foreground, const std::string& iconFolder)
    : impl_(std::make_unique<Impl>(engine, window, std::move(factory), std::move(foreground), iconFolder)) {}

// Defined here because unique_ptr can delete Impl only where its full definition is known.
Channel::~Channel() = default;
void Channel::DetachEngine() { impl_->Detach(); }
// Kept apart from DetachEngine so that the host can cut off the UI and drop the engine first, and
// only then wait for the SDK's threads.
void Channel::ReleaseSdk() { impl_->Release(); }
bool Channel::HasSdk() const { return impl_->HasSdk(); }
// Gives direct access to the same object the messenger's handlers call; the reference is good only
// as long as the Channel lives.
vader_api::NativeApi& Channel::api() { return *impl_; }

}  // namespace vader::host

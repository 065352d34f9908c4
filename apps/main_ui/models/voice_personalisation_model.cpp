/*
 * Links the personalisation window, reached through inter-app messages, with native speaker
 * enrolment. Capture requests arrive as messages and become channel calls; the answer to a start
 * goes back as capture status, and the outcome comes later as a voice personalisation event that
 * goes back as validation. Activation, heartbeats and deactivation decide whether the feature is
 * offered. _isEnrollmentInProgress ties these paths together: a successful start sets it, and the
 * event, a cancel or a fresh start clears it. dispose() undoes the registrations made in the
 * constructor.
 */
#include "apps/main_ui/models/voice_personalisation_model.h"

#include <nlohmann/json.hpp>

#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/utils/log_text.h"
#include "apps/main_ui/utils/logger.h"

namespace vader::ui {

using vader_api::ProductType;
using vader_api::SpeakerEnrollmentResult;

namespace {
const std::string kTag = "VoicePersonalisationModel:";
// "eMainAppStartCapture"
std::string memberName(IpcMessageType type) {
  const std::string text = ipcMessageTypeText(type);
  const auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}
}  // namespace

VoicePersonalisationModel::VoicePersonalisationModel(ModelServices services,
                                                     AudioDevicesModel& audioDevices)
    : s_(services), audio_(audioDevices) {
  ipcListener_ = s_.ipc.addListener(guarded([this](const IpcMessage& m) { _handleIpcMessage(m); }));
  audio_.onMicDeviceChanged = guarded([this](const DeviceId& id) { _handleMicDeviceChanged(id); });
  s_.channel.voicePersonalisationListener = VoicePersonalisationListener{
      guarded([this](const vader_api::VoicePersonalisationResult& r) {
        _handleVoicePersonalisationEvent(r);
      })};
}

VoicePersonalisationModel::~VoicePersonalisationModel() { dispose(); }

// Can be called ahead of the destructor, which calls it again; disposed_ makes the second run do
// nothing.
void VoicePersonalisationModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  offerTimer_.cancel();
  if (ipcListener_) s_.ipc.removeListener(*ipcListener_);
  ipcListener_.reset();
  audio_.onMicDeviceChanged = nullptr;
  s_.channel.voicePersonalisationListener.reset();
}

void VoicePersonalisationModel::setIsPersonalised(bool v) {
  isPersonalised_ = v;
  notifyListeners();
}
void VoicePersonalisationModel::setIsPersonalisationEnabled(bool v) {
  isPersonalisationEnabled_ = v;
  notifyListeners();
}
void VoicePersonalisationModel::setShouldShowPersnSuccessLabel(bool v) {
  shouldShowPersnSuccessLabel_ = v;
  notifyListeners();
}

void VoicePersonalisationModel::hideTriggers() {
  setIsPersonalised(false);
  setIsPersonalisationEnabled(false);
  setShouldShowPersnSuccessLabel(false);
}

// Reads the audio model on each call, so a message carries the devices known at that moment.
std::vector<MicDevice> VoicePersonalisationModel::micDevices() const {
  std::vector<MicDevice> out;
  for (size_t i = 0; i < audio_.length(true); ++i) {
    const auto& d = audio_.item(true, i);
    out.push_back(MicDevice{d.deviceUid, d.deviceName, d.isDefault});
  }
  return out;
}

void VoicePersonalisationModel::onActivated(const vader_api::ActivationEventData& e) {
  // An offer still pending from an earlier activation is dropped first, so it cannot apply its old
  // values after this one.
  offerTimer_.cancel();
  // The offer needs a successful activation, the AT product and a found device together. If one is
  // missing, the triggers are hidden and no offer is scheduled.
  if (!(e.success && e.productType == ProductType::kAT && e.isVaderDeviceFound)) {
    s_.log.info(kTag + " OnActivated called. Disabling voice personalisation triggers and "
                       "returning. Activation success: " +
                boolText(e.success) + ", Product type: " + enumText(e.productType));
    hideTriggers();
    return;
  }
  s_.log.info(kTag + " OnActivated called with isVoicePersonalisationEnabled: " +
              boolText(e.isVoicePersonalisationEnabled) + ", isSpeakerVoicePersonalised: " +
              boolText(e.isSpeakerVoicePersonalised) +
              ", Product type: " + enumText(e.productType));
  agentProductType = e.productType;
  const bool enabled = e.isVoicePersonalisationEnabled;
  const bool personalised = e.isSpeakerVoicePersonalised;
  // Cancelled by a sign-out in between, so a signed-out agent is never offered it.
  offerTimer_ = s_.scheduler.singleShot(kOfferDelay, guarded([this, enabled, personalised] {
    offerTimer_ = {};
    setIsPersonalisationEnabled(enabled);
    setIsPersonalised(personalised);
    // The label needs both flags, so it is worked out after the two setters above have stored
    // them.
    setShouldShowPersnSuccessLabel(isPersonalised_ && isPersonalisationEnabled_);
    s_.log.info(kTag + " Voice personalisation enabled: " + boolText(enabled) +
                ", personalised: " + boolText(personalised));
    if (!enabled) return;
    s_.log.info(kTag + " Voice personalisation is enabled, showing personalisation window");
    // An agent who is already personalised gets the flags but no window.
    if (!isPersonalised_) showPersonalisationWindow();
  }));
}

void VoicePersonalisationModel::onHeartbeat(const vader_api::HeartbeatEventData& h) {
  s_.log.info(kTag + " OnHeartbeat called with isVoicePersonalisationEnabled: " +
              boolText(h.isVoicePersonalisationEnabled));
  // Lets through just a change of the enabled state. Without this check a heartbeat repeating the
  // same state would show the toast or close the window again.
  if (h.isVoicePersonalisationEnabled == isPersonalisationEnabled_ ||
      agentProductType != ProductType::kAT)
    return;
  setIsPersonalisationEnabled(h.isVoicePersonalisationEnabled);
  if (!h.isVoicePersonalisationEnabled) {
    s_.log.info(kTag + " Voice personalisation is disabled, hiding personalisation triggers");
    onPersonalisationDisabled();
  } else if (!isPersonalised_) {
    s_.log.info(kTag + " Personalisation is enabled but not personalised, showing "
                       "personalisation toast");
    s_.log.info(kTag + " Showing voice personalisation toast");
    // A heartbeat offers the feature with a toast, unlike activation, which opens the window
    // itself.
    s_.ipc.sendShowPersnToastWnd();
  }
}

void VoicePersonalisationModel::showPersonalisationWindow() {
  s_.log.info(kTag + " Launching personalisation window");
  // With no selected microphone the id goes out as empty text; the last argument says separately
  // whether there is any microphone at all.
  s_.ipc.sendShowPersnWndWithDevices(audio_.selDeviceId(true).value_or(""), micDevices(),
                                     audio_.isNotEmpty(true));
}

void VoicePersonalisationModel::bringPersonalisationToFront() { s_.ipc.sendBringPersnToFront(); }

// Withdraws the feature from the screen: the toast is closed at once and the window after
// kCloseWindowDelay. The enrolment is cancelled first, so that a window waiting for a result is
// sent its failed validation before the request to close.
void VoicePersonalisationModel::onPersonalisationDisabled() {
  s_.log.info(kTag + " OnPersonalisationDisabled called");
  _cancelEnrolment();
  s_.ipc.sendToastWindowClose();
  s_.scheduler.singleShot(kCloseWindowDelay, guarded([this] { s_.ipc.sendClosePersnWnd(); }));
}

void VoicePersonalisationModel::_cancelEnrolment() {
  s_.log.info(kTag + " Cancelling the enrolment");
  // Without an enrolment in progress no result is awaited, so no failed validation is sent.
  if (!_isEnrollmentInProgress) return;
  _isEnrollmentInProgress = false;
  s_.ipc.sendPersnValidation(false);
}

void VoicePersonalisationModel::onDeactivated() {
  s_.log.info(kTag + " OnDeactivated called");
  // The pending offer is cancelled before the triggers are hidden, because its callback would set
  // them again.
  offerTimer_.cancel();
  offerTimer_ = {};
  hideTriggers();
  onPersonalisationDisabled();
}

void VoicePersonalisationModel::_handleIpcMessage(const IpcMessage& message) {
  s_.log.info(kTag + " Received IPC message: " + memberName(message.type));
  switch (message.type) {
    case IpcMessageType::eMainAppStartCapture: {
      s_.log.info(kTag + " Handling start capture IPC message");
      // The microphone is looked up in order: the one named in the message, the one remembered in
      // selectedMic, then the audio model's selection. An empty id counts as missing, so "" in the
      // message with selectedMic "mic1" starts on mic1.
      DeviceId device = PersonalisationBody::FromJson(message.body).selectedMic;
      if (!device || device->empty()) device = selectedMic;
      if (!device || device->empty()) device = audio_.selDeviceId(true);
      if (device && !device->empty()) {
        startSpeakerEnrollment(*device);
      } else {
        s_.log.warning(kTag + " No mic device available for speaker enrollment");
      }
      break;
    }
    case IpcMessageType::eMainAppStopCapture:
      s_.log.info(kTag + " Handling stop capture IPC message");
      stopSpeakerEnrollment();
      break;
    case IpcMessageType::eMainAppMicChanged: {
      s_.log.info(kTag + " Handling mic changed IPC message");
      if (message.body.empty()) break;
      const DeviceId device = PersonalisationBody::FromJson(message.body).selectedMic;
      // Comparing with the remembered id keeps a repeated message from cancelling an enrolment on
      // the same microphone.
      if (device == selectedMic) break;
      selectedMic = device;
      s_.log.info(kTag + " Mic device changed to: " + idText(device));
      // An enrolment begun on the previous microphone no longer matches the choice, so it is
      // cancelled; a message that names no device just updates selectedMic.
      if (_isEnrollmentInProgress && device && !device->empty()) {
        s_.log.info(kTag + " Cancelling enrollment as mic changed");
        _cancelEnrolment();
      }
      break;
    }
    case IpcMessageType::eMainAppShowPersnWnd:
      showPersonalisationWindow();
      break;
    case IpcMessageType::eMainAppPersonalisationSkipped: {
      s_.log.info(kTag + " Handling personalisation skipped IPC message");
      const auto body = PersonalisationSkippedBody::FromJson(message.body);
      // Without a parsed body there is no source to report, so no telemetry is sent.
      if (!body) break;
      s_.log.info(kTag + " Sending VoicePersonalisationEvent telemetry with Action: Skipped, "
                         "Source: " +
                  body->source);
      nlohmann::ordered_json attributes{{"Source", body->source}, {"Action", "Skipped"}};
      s_.channel.sendTelemetryEvent(
          "VoicePersonalisationEvent",
          attributes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          guarded([this](ErrorOr<bool> r) {
            if (r.has_error())
              s_.log.error(kTag + " Error sending VoicePersonalisationEvent telemetry: " +
                           nativeErrorText(r.error()));
          }));
      break;
    }
    default:
      break;
  }
}

void VoicePersonalisationModel::startSpeakerEnrollment(const std::string& deviceId) {
  // A start during an enrolment is not refused: the flag drops here and is set again from the new
  // answer.
  if (_isEnrollmentInProgress) {
    _isEnrollmentInProgress = false;
    s_.log.warning(kTag + " Speaker enrollment already in progress, resetting "
                          "_isEnrollmentInProgress flag to false");
  }
  s_.log.info(kTag + " Starting speaker enrollment with device: " + deviceId);
  selectedMic = deviceId;
  s_.channel.startSpeakerEnrollment(
      deviceId, guarded([this](ErrorOr<SpeakerEnrollmentResult> r) {
        // Starting from kError means that a channel error, which brings no result, leaves the flag
        // false at the end.
        SpeakerEnrollmentResult result = SpeakerEnrollmentResult::kError;
        if (r.has_error()) {
          s_.log.error(kTag + " Platform channel error in startSpeakerEnrollment: " +
                       nativeErrorText(r.error()));
          s_.log.info(kTag + " Sending capture failure to personalisation app due to error");
          s_.ipc.sendPersnCaptureStatus(false);
        } else {
          result = r.value();
          const bool ok = result == SpeakerEnrollmentResult::kSuccess;
          s_.log.info(kTag + " Sending capture status to personalisation app: " + boolText(ok));
          s_.ipc.sendPersnCaptureStatus(ok);
          s_.log.info(kTag + " Start speaker enrollment result: " + enumText(result));
        }
        _isEnrollmentInProgress = result == SpeakerEnrollmentResult::kSuccess;
      }));
}

void VoicePersonalisationModel::stopSpeakerEnrollment() {
  if (!_isEnrollmentInProgress) {
    s_.log.warning(kTag + " No speaker enrollment in progress to stop");
    return;
  }
  s_.log.info(kTag + " Stopping speaker enrollment");
  // The answer is ignored because it does not end the enrolment here: the flag stays set until the
  // personalisation event arrives and clears it.
  s_.channel.stopSpeakerEnrollment([](std::optional<vader_api::NativeApiError>) {});
  s_.log.info(kTag + " Stop speaker enrollment called, waiting for async event");
}

void VoicePersonalisationModel::_handleVoicePersonalisationEvent(
    const vader_api::VoicePersonalisationResult& r) {
  // Results of type kAuto change no flags, send nothing to the window and do not end an enrolment
  // in progress.
  if (r.type == vader_api::VoicePersonalisationType::kAuto) {
    s_.log.info(kTag + " Received voice personalisation event: result=" + enumText(r.result) +
                ", type=kAuto. Returning early");
    return;
  }
  s_.log.info(kTag + " Received voice personalisation event: result=" + enumText(r.result) +
              ", type=" + enumText(r.type));
  const bool ok = r.result == SpeakerEnrollmentResult::kSuccess;
  // An agent who is already personalised stays so when a later enrolment fails, since the result
  // is taken over just while isPersonalised_ is false. The fields are written directly instead of
  // through the setters, so the single notification at the end covers them together.
  if (!isPersonalised_) {
    isPersonalised_ = ok;
    shouldShowPersnSuccessLabel_ = ok;
  }
  s_.log.info(kTag + " Sending validation result to personalisation app: " + boolText(ok));
  s_.ipc.sendPersnValidation(ok);
  _isEnrollmentInProgress = false;
  notifyListeners();
}

void VoicePersonalisationModel::_handleMicDeviceChanged(const DeviceId& id) {
  s_.log.info(kTag + " Handling mic device changed from AudioDevicesModel: " + idText(id));
  if (id != selectedMic) {
    selectedMic = id;
    s_.log.info(kTag + " Mic device changed to: " + idText(id));
  }
  // A null id falls back to the audio model's selection, and to empty text if that is missing too.
  // The message goes out even when the microphone is unchanged, since it also carries the device
  // list.
  const DeviceId shown = id ? id : audio_.selDeviceId(true);
  s_.ipc.sendMicChangedToPersnWndWithDevices(shown.value_or(""), micDevices(),
                                             audio_.isNotEmpty(true));
}

}  // namespace vader::ui

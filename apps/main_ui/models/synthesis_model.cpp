/*
 * Decides what conversion the microphone and incoming audio should run and sends each decision to
 * the native side through _toggleSynthesis(). Requests come from the user, a device change,
 * activation preferences or a heartbeat; the context passed along tells the native side which kind
 * it is and decides whether the remembered requested state is written, dropped or kept. A true
 * answer updates the flags, then the taskbar overlay and the listeners. agentPrefs marks an
 * activated agent, and without it no switch is sent. The microphone has two modes, AT and NC,
 * while incoming audio has a single on/off flag.
 */
#include "apps/main_ui/models/synthesis_model.h"

#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/utils/log_text.h"
#include "apps/main_ui/utils/logger.h"

namespace vader::ui {

using vader_api::ProductType;
using vader_api::SynthesisContext;
using vader_api::TaskbarOverlayType;

namespace {
const std::string kTag = "SynthesisModel:";
}  // namespace

SynthesisModel::SynthesisModel(ModelServices services, AudioDevicesModel& audioDevices)
    : s_(services), audio_(audioDevices) {
  audio_.onAudioDeviceSelectionChanged = [this](const DeviceId& id, bool selByUser, bool isMic) {
    _onAudioDeviceSelectionChanged(id, selByUser, isMic);
  };
}

// Sends the switch again for a changed device. A change made by the user keeps the state now in
// force; an automatic one restores the remembered request if there is one. With the microphone off
// but requestedMicState true, an automatic change asks for enabled = true.
void SynthesisModel::_onAudioDeviceSelectionChanged(const DeviceId& deviceId, bool selByUser,
                                                    bool isMic) {
  const bool current = isMic ? isMicSynthEnabled : isIncomingSynthEnabled;
  const std::optional<bool>& requested = isMic ? requestedMicState : requestedIncomingState;
  const bool enabled = selByUser ? current : requested.value_or(current);
  const auto context = selByUser ? SynthesisContext::kUser : SynthesisContext::kApplication;
  _toggleSynthesis(deviceId, enabled, isMic ? isMicATMode : false, gender, isMic, context, "");
}

void SynthesisModel::_toggleSynthesis(const DeviceId& deviceId, bool enabled, bool isATMode,
                                      vader_api::GenderVoiceType g, bool isMic,
                                      SynthesisContext context, const std::string& reason) {
  // Incoming audio is not switched while its ability is off; the microphone has no such gate here.
  if (!isMic && !_isIncomingSynthAbilityEnabled) return;
  s_.log.debug(kTag + " _toggleSynthesis:",
               logText(LogMap{{"device_id", deviceId ? LogValue(*deviceId) : LogValue()},
                              {"enabled", enabled},
                              {"isATMode", isATMode},
                              {"gender", enumText(g)},
                              {"reason", reason},
                              {"context", enumText(context)},
                              {"isMic", isMic}}));
  if (!agentPrefs) {
    s_.log.debug(kTag + " Skipping synthesis toggle - not activated");
    return;
  }
  std::optional<bool>& requested = isMic ? requestedMicState : requestedIncomingState;
  // A user choice is remembered for later automatic device changes, an admin choice wipes that
  // memory so such changes keep the current state, and other contexts leave it alone. This happens
  // before the answer, so a refused switch is still remembered as a request.
  if (context == SynthesisContext::kUser) requested = enabled;
  if (context == SynthesisContext::kAdmin) requested.reset();
  std::string device;
  if (deviceId) {
    device = *deviceId;
  } else {
    // The request still goes out, carrying an empty device id.
    s_.log.info(kTag + " audio device not selected/unplugged");
  }
  vader_api::SynthesisParams params{enabled, isATMode ? ProductType::kAT : ProductType::kNC,
                                    device, g, context, reason, isMic};
  // Each answer applies its own switch, so overlapping switches each land as answered.
  s_.channel.synthesisToggle(
      params, guarded([this, device, enabled, isATMode, g, isMic](ErrorOr<bool> r) {
        if (r.has_error()) {
          s_.log.error(kTag + " Native synthesis toggle failed", nativeErrorText(r.error()));
          return;
        }
        // A false answer is a refusal and is handled like an error: flags, gender and the
        // confirmed device stay as they were.
        if (!r.value()) {
          s_.log.error(kTag + " Native synthesis toggle failed");
          return;
        }
        audio_.confirmSelectedDevice(isMic, device);
        if (isMic) {
          // isNCSynthEnabled follows the microphone switch in both modes, while isATSynthEnabled
          // also needs AT mode. Switching on in AT mode gives AT true and NC true, in NC mode
          // false and true; switching off gives false for both.
          isATSynthEnabled = enabled && isATMode;
          isNCSynthEnabled = enabled;
          isMicATMode = isATMode;
          isMicSynthEnabled = enabled;
        } else {
          isIncomingSynthEnabled = enabled;
        }
        gender = g;
        // The overlay is worked out from the flags set above, so it has to come after them.
        updateTaskbarOverlay();
        notifyListeners();
        if (onSynthStateChanged) onSynthStateChanged(isSynthAllowedByDev(isMic));
      }));
}

void SynthesisModel::enableATSynthesis(bool isMic) {
  if (audio_.isEmpty(isMic)) {
    audio_.showNoDevicesToastNotif(isMic);
    return;
  }
  if (isMic && isATSynthEnabled) return;
  _toggleSynthesis(audio_.selDeviceId(isMic), true, true, gender, isMic);
}

void SynthesisModel::enableNCSynthesis(bool isMic) {
  if (audio_.isEmpty(isMic)) {
    audio_.showNoDevicesToastNotif(isMic);
    return;
  }
  if (isMic ? isNCSynthEnabled : isIncomingSynthEnabled) return;
  _toggleSynthesis(audio_.selDeviceId(isMic), true, false, gender, isMic);
}

// Leaving AT mode is a switch to NC with conversion still on, not a switch off. It applies to the
// microphone alone and sends nothing when AT is already off or there is no microphone.
void SynthesisModel::disableATSynthesis(bool isMic, const std::string& reason) {
  s_.log.info(kTag + " disableATSynthesis: isMic:" + boolText(isMic));
  if (isMic && isATSynthEnabled && audio_.isNotEmpty(true))
    _toggleSynthesis(audio_.selDeviceId(true), true, false, gender, true,
                     SynthesisContext::kUser, reason);
}

void SynthesisModel::disableNCSynthesis(bool isMic, const std::string& reason) {
  s_.log.info(kTag + " disableNCSynthesis: isMic:" + boolText(isMic));
  const bool on = isMic ? isMicSynthEnabled : isIncomingSynthEnabled;
  if (on && audio_.isNotEmpty(isMic))
    _toggleSynthesis(audio_.selDeviceId(isMic), false, false, gender, isMic,
                     SynthesisContext::kUser, reason);
}

void SynthesisModel::setGenderVoiceType(vader_api::GenderVoiceType g) {
  if (g == gender) return;
  // The new voice travels with the current microphone state; gender itself changes when the native
  // side answers true.
  _toggleSynthesis(audio_.selDeviceId(true), isMicSynthEnabled, isMicATMode, g, true);
}

void SynthesisModel::onActivated(const AgentPreferences& prefs) {
  // Set first because _toggleSynthesis() sends nothing while agentPrefs is empty. The fields below
  // must also be in place before the two switches at the end read them.
  agentPrefs = prefs;
  audio_.onActivated(prefs.prefMicId, prefs.prefSpkId);
  gender = prefs.gender;
  isMicATMode = prefs.modelType == ProductType::kAT;
  _isSynthToggleAbilityEnabled = prefs.synthToggle;
  _isIncomingSynthAbilityEnabled = prefs.incSynthToggle;
  requestedMicState = prefs.synthEnabled;
  requestedIncomingState = prefs.incSynthEnabled;
  _updSynthOnActivate(prefs.synthEnabled, isMicATMode, true);
  _updSynthOnActivate(prefs.incSynthEnabled, false, false);
  updateTaskbarOverlay();
  notifyListeners();
}

void SynthesisModel::_updSynthOnActivate(bool synthEnabled, bool isATMode, bool isMic) {
  s_.log.info(kTag + " _updSynthOnActivate: synthEnabled:" + boolText(synthEnabled) +
              " isMic:" + boolText(isMic) + " isATMode:" + boolText(isATMode));
  // The flags are set ahead of the answer, by this switch's own mode (for the microphone that
  // is isMicATMode; incoming audio is never accent translation). Incoming flags are left alone
  // when the incoming switch will not be sent, so they never claim a conversion that is off.
  const bool willSend = isMic || _isIncomingSynthAbilityEnabled;
  if (willSend && (isATMode || synthEnabled)) {
    if (isMic) {
      isATSynthEnabled = isATMode && synthEnabled;
      isNCSynthEnabled = true;
      isMicSynthEnabled = true;
      isMicATMode = isATMode;
    } else {
      isIncomingSynthEnabled = true;
    }
  }
  // kUserPreference leaves the requested states as onActivated() has just stored them.
  _toggleSynthesis(audio_.selDeviceId(isMic), synthEnabled, isATMode, gender, isMic,
                   SynthesisContext::kUserPreference);
}

void SynthesisModel::onHeartbeat(const vader_api::HeartbeatEventData& h) {
  if (h.isSynthesisToggleAbilityEnabled != _isSynthToggleAbilityEnabled) {
    _isSynthToggleAbilityEnabled = h.isSynthesisToggleAbilityEnabled;
    s_.log.info(kTag + " onHeartbeat: _isSynthToggleAbilityEnabled:" +
                boolText(_isSynthToggleAbilityEnabled));
    notifyListeners();
  }
  bool incomingAbilityChanged = false;
  if (h.isIncomingSynthesisAbilityEnabled != _isIncomingSynthAbilityEnabled) {
    _isIncomingSynthAbilityEnabled = h.isIncomingSynthesisAbilityEnabled;
    s_.log.info(kTag + " onHeartbeat: _isIncomingSynthAbilityEnabled:" +
                boolText(_isIncomingSynthAbilityEnabled));
    notifyListeners();
    incomingAbilityChanged = true;
  }
  if (h.requestedSynthState) updSynthOnHeartbeat(*h.requestedSynthState, true);
  std::optional<bool> incoming = h.requestedIncomingSynthState;
  // When the ability flips and the heartbeat brings no explicit request, the new ability value
  // stands in for one, so newly allowed incoming audio is asked to turn on.
  if (!incoming && incomingAbilityChanged) incoming = _isIncomingSynthAbilityEnabled;
  if (incoming) updSynthOnHeartbeat(*incoming, false);
}

void SynthesisModel::updSynthOnHeartbeat(bool newEnabled, bool isMic) {
  const std::string state =
      std::string("newEnabledState:") + boolText(newEnabled) + " isMic:" + boolText(isMic);
  // Outside an AT workspace newEnabled means plain on or off. Inside one it picks the microphone's
  // mode: true asks for AT, false for NC.
  if (!agentPrefs || agentPrefs->productType != ProductType::kAT) {
    s_.log.info(kTag + " updSynthOnHeartbeat and AT is off: " + state);
    _toggleSynthesis(audio_.selDeviceId(isMic), newEnabled, false, gender, isMic,
                     SynthesisContext::kAdmin, "");
    return;
  }
  s_.log.info(kTag + " updSynthOnHeartbeat and workspace is AT: " + state);
  // An accent-translation workspace keeps conversion on and only moves between modes.
  _toggleSynthesis(audio_.selDeviceId(isMic), true, isMic && newEnabled, gender, isMic,
                   SynthesisContext::kAdmin, "");
}

bool SynthesisModel::isSynthAllowedByDev(bool isMic) const {
  return (isMic ? isMicSynthEnabled : isIncomingSynthEnabled) && audio_.isNotEmpty(isMic);
}

// An AT workspace warns whenever AT is not running, even with NC on. Past that check the
// microphone must be on and have a device, and so must incoming audio while its ability is on.
bool SynthesisModel::showSynthDisabledWarning() const {
  if (agentPrefs && agentPrefs->productType == ProductType::kAT && !isATSynthEnabled) return true;
  if (!_isIncomingSynthAbilityEnabled) return !isSynthAllowedByDev(true);
  return !(isSynthAllowedByDev(true) && isSynthAllowedByDev(false));
}

void SynthesisModel::updateTaskbarOverlay() {
  TaskbarOverlayType wanted = TaskbarOverlayType::kOff;
  if (agentPrefs) {
    const bool on =
        agentPrefs->productType == ProductType::kAT ? isATSynthEnabled : isNCSynthEnabled;
    if (on && audio_.isNotEmpty(true)) wanted = TaskbarOverlayType::kOn;
  }
  // taskbarOverlay starts as kNone, so the first call sends an overlay even when it is kOff; later
  // calls send one when the wanted value changes.
  if (wanted == taskbarOverlay) return;
  const std::string name = enumName(wanted);
  s_.log.info(kTag + " updateTaskbarOverlay: overlay changed, updating to " + name);
  taskbarOverlay = wanted;
  s_.channel.setTaskbarOverlay(wanted, guarded([this, name](ErrorOr<bool> r) {
    if (r.has_error()) {
      s_.log.error(kTag + " Error setting taskbar overlay: " + nativeErrorText(r.error()));
      return;
    }
    s_.log.info(kTag + " Set Taskbar overlay to: " + name + " result:" + boolText(r.value()));
  }));
}

void SynthesisModel::onDeActivated() {
  audio_.onDeActivated();
  // Cleared before the overlay update, which falls back to kOff when there are no preferences.
  // From here on switches are skipped until the next activation.
  agentPrefs.reset();
  updateTaskbarOverlay();
}

}  // namespace vader::ui

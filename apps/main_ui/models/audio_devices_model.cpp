/*
 * Filters each device list by direction, picks a device, and reports the pick through callbacks. A
 * list from loadDevices() or the channel listener goes through the model's _handleNewDevices into
 * both direction lists, and then checkNoInput() and the change notification follow. An automatic
 * pick sets selectedDeviceId at once, while a pick made through selectDevice() is only announced
 * and takes effect when confirmSelectedDevice() is called. The agent's preferred device is kept
 * separately from the selection, so it can win again when it reappears in a later list.
 */
#include "apps/main_ui/models/audio_devices_model.h"

#include <algorithm>

#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/utils/log_text.h"
#include "apps/main_ui/utils/logger.h"

namespace vader::ui {

namespace {
constexpr const char* kTag = "AudioDevicesModel:";
}  // namespace

std::string idText(const DeviceId& id) { return id ? *id : "null"; }

bool AudioDevicesList::contains(const DeviceId& id) const {
  if (!id) return false;
  return std::any_of(devices.begin(), devices.end(),
                     [&](const vader_api::AudioDevice& d) { return d.deviceUid == *id; });
}

void AudioDevicesList::_handleNewDevices(const std::vector<vader_api::AudioDevice>& all,
                                         vader_api::DeviceType type, Logger& log) {
  // Taken before the clear, because the growth test below compares against the previous list.
  const size_t oldCount = devices.size();
  devices.clear();
  for (const auto& d : all)
    if (d.type == type) devices.push_back(d);
  log.info(std::string(kTag) + " New list of " + enumName(type) +
           " length:" + std::to_string(devices.size()));
  // Example without a preferred device: going from 1 to 2 devices selects the first one even if
  // the old selection is still there, while going from 3 to 2 keeps a selection that survived.
  if (contains(_agentPrefDevId)) {
    selectedDeviceId = _agentPrefDevId;
  } else if (!contains(selectedDeviceId) || devices.size() > oldCount) {
    selectedDeviceId = devices.empty() ? DeviceId{} : DeviceId{devices.front().deviceUid};
  }
  // Announced for each new list, even when the pick is unchanged. Passing false keeps an automatic
  // pick from overwriting _agentPrefDevId.
  selectDevice(selectedDeviceId, false, log);
}

// Leaves selectedDeviceId alone: it records a user's preference and passes the request on.
void AudioDevicesList::selectDevice(const DeviceId& id, bool selByUser, Logger& log) {
  if (selByUser) _agentPrefDevId = id;
  log.info(std::string(kTag) + " selectDevice devId:" + idText(id) +
           " selByUser:" + boolText(selByUser) + " _agentPrefDevId:" + idText(_agentPrefDevId));
  if (onSelectionChanged) onSelectionChanged(id, selByUser);
}

AudioDevicesModel::AudioDevicesModel(ModelServices services, NotificationsModel& notifications)
    : s_(services), notifications_(notifications) {
  // Both lists share one outgoing callback, and the last argument tells the directions apart. The
  // callback is looked up at call time, so it may be set after construction.
  inputDevices.onSelectionChanged = [this](const DeviceId& id, bool selByUser) {
    if (onAudioDeviceSelectionChanged) onAudioDeviceSelectionChanged(id, selByUser, true);
  };
  outputDevices.onSelectionChanged = [this](const DeviceId& id, bool selByUser) {
    if (onAudioDeviceSelectionChanged) onAudioDeviceSelectionChanged(id, selByUser, false);
  };
  s_.channel.audioDevicesListener = AudioDevicesListener{guarded(
      [this](const std::vector<vader_api::AudioDevice>& d) { _handleDevicesChangedEvent(d); })};
}

void AudioDevicesModel::loadDevices() {
  s_.channel.getDevices(guarded([this](ErrorOr<std::vector<vader_api::AudioDevice>> r) {
    if (r.has_error()) {
      s_.log.error(std::string(kTag) + " getDevices failed: " + nativeErrorText(r.error()));
      return;
    }
    _handleNewDevices(r.value());
  }));
}

// Stays silent until an agent is activated; onActivated() calls it again to catch a microphone
// that was already missing.
void AudioDevicesModel::checkNoInput() {
  if (isEmpty(true) && isAgentActivated) showNoDevicesToastNotif(true);
}

void AudioDevicesModel::_handleNewDevices(const std::vector<vader_api::AudioDevice>& devices) {
  inputDevices._handleNewDevices(devices, vader_api::DeviceType::kCapture, s_.log);
  outputDevices._handleNewDevices(devices, vader_api::DeviceType::kRender, s_.log);
  checkNoInput();
  notifyListeners();
}

void AudioDevicesModel::_handleDevicesChangedEvent(
    const std::vector<vader_api::AudioDevice>& devices) {
  // The lists are updated first so that selDeviceId(true) below gives the new microphone.
  // loadDevices() does not take this path and so does not call onMicDeviceChanged.
  _handleNewDevices(devices);
  if (isAgentActivated && onMicDeviceChanged) onMicDeviceChanged(selDeviceId(true));
}

void AudioDevicesModel::onActivated(const std::string& prefMicId, const std::string& prefSpkId) {
  isAgentActivated = true;
  for (auto [l, pref] : {std::pair{&inputDevices, &prefMicId}, std::pair{&outputDevices, &prefSpkId}}) {
    l->_agentPrefDevId = *pref;
    // A preferred device that is absent leaves the selection as it is; the stored preference is
    // tried again with the next list.
    if (l->contains(l->_agentPrefDevId)) l->selectedDeviceId = l->_agentPrefDevId;
    s_.log.info(std::string(kTag) + " onActivated agentPrefDevId:'" + *pref + "' selDevId:'" +
                idText(l->selectedDeviceId) + "'");
  }
  checkNoInput();
}

std::string AudioDevicesModel::selDeviceName(bool isMic) const {
  const auto& l = list(isMic);
  if (!l.selectedDeviceId) return "";
  for (const auto& d : l.devices)
    if (d.deviceUid == *l.selectedDeviceId) return d.deviceName;
  return "";
}

void AudioDevicesModel::selectDevice(const DeviceId& id, bool isMic, bool selByUser) {
  // Compares with the confirmed device, so repeating a request that is still unconfirmed sends it
  // again.
  if (id == selDeviceId(isMic)) return;
  list(isMic).selectDevice(id, selByUser, s_.log);
  if (isMic && isAgentActivated && selByUser && onMicDeviceChanged) onMicDeviceChanged(id);
}

void AudioDevicesModel::confirmSelectedDevice(bool isMic, const DeviceId& id) {
  list(isMic).selectedDeviceId = id;
  notifyListeners();
}

void AudioDevicesModel::showNoDevicesToastNotif(bool isMic) {
  notifications_.showMessage(std::string(isMic ? "Input" : "Output") + " device not found");
}

}  // namespace vader::ui

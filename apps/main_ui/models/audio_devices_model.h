#pragma once
// The device lists of both directions as the native side reports them, with the selected
// device of each; a new list picks a device automatically. isMic true is the microphone
// (capture) direction, false the speaker (render, incoming audio).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/main_ui/models/change_notifier.h"
#include "apps/main_ui/models/notifications_model.h"
#include "apps/native_api/types.h"

namespace vader::ui {

using DeviceId = std::optional<std::string>;

// One direction's list.
struct AudioDevicesList {
  std::vector<vader_api::AudioDevice> devices;
  DeviceId _agentPrefDevId;   // the device the agent prefers (sign-in or own choice)
  DeviceId selectedDeviceId;  // the device in use
  std::function<void(const DeviceId& id, bool selByUser)> onSelectionChanged;

  bool contains(const DeviceId& id) const;
  // Keeps the devices of type, then picks: the preferred device when present; else the first
  // device when the selection vanished or the list grew; else the selection stays.
  void _handleNewDevices(const std::vector<vader_api::AudioDevice>& all,
                         vader_api::DeviceType type, Logger& log);
  void selectDevice(const DeviceId& id, bool selByUser, Logger& log);
};

class AudioDevicesModel : public ChangeNotifier {
 public:
  // Puts the device-list listener into the channel's slot.
  AudioDevicesModel(ModelServices services, NotificationsModel& notifications);

  AudioDevicesList inputDevices;
  AudioDevicesList outputDevices;
  bool isAgentActivated = false;
  // Set by the voice personalisation model.
  std::function<void(const DeviceId& id)> onMicDeviceChanged;
  // Set by the synthesis model.
  std::function<void(const DeviceId& id, bool selByUser, bool isMic)>
      onAudioDeviceSelectionChanged;

  // Asks the native side for the devices and applies them.
  void loadDevices();
  void onActivated(const std::string& prefMicId, const std::string& prefSpkId);
  void onDeActivated() { isAgentActivated = false; }

  bool isEmpty(bool isMic) const { return list(isMic).devices.empty(); }
  bool isNotEmpty(bool isMic) const { return !isEmpty(isMic); }
  size_t length(bool isMic) const { return list(isMic).devices.size(); }
  const vader_api::AudioDevice& item(bool isMic, size_t index) const {
    return list(isMic).devices.at(index);
  }
  DeviceId selDeviceId(bool isMic) const { return list(isMic).selectedDeviceId; }
  // "" when the selected device is not in the list.
  std::string selDeviceName(bool isMic) const;

  void selectDevice(const DeviceId& id, bool isMic, bool selByUser = true);
  // The device the native side accepted.
  void confirmSelectedDevice(bool isMic, const DeviceId& id);
  // "Input device not found" / "Output device not found".
  void showNoDevicesToastNotif(bool isMic);

  void _handleNewDevices(const std::vector<vader_api::AudioDevice>& devices);
  void _handleDevicesChangedEvent(const std::vector<vader_api::AudioDevice>& devices);

 private:
  const AudioDevicesList& list(bool isMic) const { return isMic ? inputDevices : outputDevices; }
  AudioDevicesList& list(bool isMic) { return isMic ? inputDevices : outputDevices; }
  void checkNoInput();

  ModelServices s_;
  NotificationsModel& notifications_;
};

// "null" for none.
std::string idText(const DeviceId& id);

}  // namespace vader::ui

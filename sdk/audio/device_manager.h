#pragma once
// The audio engine's picture of the machine's endpoints: device and session records, the
// device manager every platform implements, and the observer it reports to.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pulse_client.h"
#include "sdk/core/enums.h"
#include "vader/vader_sdk.h"

namespace vader {

enum class DeviceKind : int32_t { USB = 0, Bluetooth = 1, Other = 2, HDMI = 3, Virtual = 4 };

// "USB", "Bluetooth", "Other", "HDMI", "Virtual"; any other value "Other".
const char* DeviceKindLabel(DeviceKind kind);

// One entry of a manager's endpoint list.
struct AudioDeviceInfo {
  std::string deviceUid;
  std::string deviceName;
  int32_t index = -1;    // position in the platform's enumeration
  uint16_t auxCount1 = 0;  // only logged
  uint16_t auxCount2 = 0;  // only logged
  double auxValue = 0.0;   // only logged
  DeviceType type = DeviceType::Capture;
  DeviceKind kind = DeviceKind::Other;
  bool isDefault = false;
};

// One application's audio session on the virtual microphone.
struct AudioSessionDetails {
  bool isMic = true;
  AudioDeviceState state = AudioDeviceState::Inactive;
  uint32_t processId = 0;
  std::string processName;  // executable's base name, "unknown", or "" when unreadable
};

// Told of changes by a device manager. Called on the manager's event thread, or, from inside
// EnumerateDevices, on the enumerating thread while the list lock is held: an observer must
// then not call EnumerateDevices or the base operations of IDeviceManager (RefreshDefaultDevices
// and SetVirtualDeviceAsDefault are fine). Calls never overlap each other.
class IDeviceChangeObserver {
 public:
  virtual ~IDeviceChangeObserver() = default;
  // An endpoint other than the virtual ones came or went.
  virtual void OnDevicesChanged() = 0;
  // A followed system default changed, or a virtual endpoint was found under a new id.
  virtual void OnDefaultDeviceChanged() = 0;
  // A session on the virtual microphone became active or inactive; usageCount = the active
  // sessions at that moment.
  virtual void OnAudioSessionChanged(const AudioSessionDetails& details, size_t usageCount) = 0;
  // A session on the virtual microphone ended; the observer later calls EraseSession(pid).
  virtual void OnSessionDestroyed(uint32_t processId) = 0;
  // A virtual endpoint vanished behind the manager's back; the observer later calls the
  // manager's ShowVirtualDevice(isMic).
  virtual void ShowVirtualDevice(bool isMic) = 0;
};

// Threads: Initialize and the destructor run on the owner's start-up and shutdown threads,
// every other virtual operation on one thread at a time (the SDK's audio thread); they may
// block on the sound server (bounded). The base operations below may be called from any
// thread; they take the list lock for their whole run.
class IDeviceManager {
 public:
  explicit IDeviceManager(IDeviceChangeObserver* observer) : observer_(observer) {}
  virtual ~IDeviceManager() = default;
  IDeviceManager(const IDeviceManager&) = delete;
  IDeviceManager& operator=(const IDeviceManager&) = delete;

  // Connects to the platform's device service and enumerates; false when it cannot connect.
  virtual bool Initialize() = 0;
  // Rebuilds the list under the lock, refreshing the defaults first.
  virtual void EnumerateDevices() = 0;
  virtual void RefreshDefaultDevices() = 0;
  // Plugs in the virtual microphone or speaker and starts following it.
  virtual bool ActivateVirtualDevice(DeviceType type) = 0;
  virtual void DeactivateVirtualDevice(DeviceType type) = 0;
  // true: the virtual endpoint becomes the default, the previous default is remembered;
  // false: the remembered default comes back.
  virtual void SetVirtualDeviceAsDefault(bool enable, DeviceType type) = 0;
  // true "adaptive": the virtual endpoints' volume is left to the user; false "locked": 100 %.
  virtual void SetVolumeControlMode(bool adaptive) = 0;
  virtual void EraseSession(uint32_t /*processId*/) {}
  virtual bool ShowVirtualDevice(bool /*isMic*/) { return false; }

  // A copy of the list sorted by kind (USB first); the list itself keeps its order.
  std::vector<AudioDeviceInfo> GetDeviceList();
  // Name of the first default entry of the type, or "UnKnown".
  std::string GetDefDevName(DeviceType type);
  // Whether the device may be stored as the agent's preferred microphone or speaker.
  bool IsCompatibleDevice(const std::string& deviceUid, bool isMic);
  // Capture entries, then render entries, one log line each.
  void LogDevices();

 protected:
  IDeviceChangeObserver* observer_;  // not owned; outlives the manager
  std::mutex mutex_;                 // guards devices_
  std::vector<AudioDeviceInfo> devices_;
};

// The platform's manager (on Linux over PulseAudio) on the sound server `connector` leads to;
// only constructs, the owner then calls Initialize.
std::unique_ptr<IDeviceManager> CreateDeviceManager(IDeviceChangeObserver* observer,
                                                    platform::PulseConnector connector);

}  // namespace vader

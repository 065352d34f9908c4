/*
 * Answers questions about a shared device list: a sorted copy, the default device's name, whether
 * a device suits the pipeline, and a log dump. Each query takes mutex_ itself while it reads
 * devices_, and none of them changes the list.
 */
#include "sdk/audio/device_manager.h"

#include <algorithm>
#include <array>

#include <spdlog/spdlog.h>

#include "sdk/core/string_utils.h"

namespace vader {

const char* DeviceKindLabel(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::USB:
      return "USB";
    case DeviceKind::Bluetooth:
      return "Bluetooth";
    case DeviceKind::HDMI:
      return "HDMI";
    case DeviceKind::Virtual:
      return "Virtual";
    // Values outside the enumerators also end here, so the label is never null.
    case DeviceKind::Other:
    default:
      return "Other";
  }
}

std::vector<AudioDeviceInfo> IDeviceManager::GetDeviceList() {
  std::vector<AudioDeviceInfo> copy;
  {
    // The lock covers just the copy; sorting happens on the caller's own data and leaves the
    // shared order untouched.
    std::lock_guard lock(mutex_);
    copy = devices_;
  }
  // Stable, so entries of one kind keep the enumeration order.
  std::stable_sort(copy.begin(), copy.end(), [](const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
    // The numeric values of DeviceKind are the sort order, so renumbering them reorders the
    // returned list.
    return static_cast<int32_t>(a.kind) < static_cast<int32_t>(b.kind);
  });
  return copy;
}

std::string IDeviceManager::GetDefDevName(DeviceType type) {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_) {
    // The first match wins if several devices of a type are marked default.
    if (d.type == type && d.isDefault) {
      spdlog::debug("IDeviceManager::GetDefDevName: Default device is '{}'", d.deviceName);
      return d.deviceName;
    }
  }
  spdlog::info("IDeviceManager::GetDefDevName: No default device found");
  // Callers get this non-empty text when there is no default, so testing for an empty name does
  // not detect that case.
  return "UnKnown";
}

bool IDeviceManager::IsCompatibleDevice(const std::string& deviceUid, bool isMic) {
  // Built once, thread-safely, and shared by every manager.
  static const std::vector<std::string> kMicKeywords{"array",    "webcam",  "camera",
                                                     "internal", "realtek", "sharing audio"};
  static const std::vector<std::string> kSpeakerKeywords{"array", "realtek", "sharing audio"};
  std::lock_guard lock(mutex_);
  const DeviceType wanted = isMic ? DeviceType::Capture : DeviceType::Render;
  const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const AudioDeviceInfo& d) {
    return d.type == wanted && d.deviceUid == deviceUid;
  });
  // An id that is not listed for the wanted direction counts as compatible; only a known name can
  // rule a device out.
  if (it == devices_.end()) return true;
  std::string lower = it->deviceName;
  StringUtils::ToLower(lower);
  for (const auto& keyword : isMic ? kMicKeywords : kSpeakerKeywords) {
    // Substring match on the lowered name: "Internal Audio" is refused as a microphone through
    // "internal", yet accepted as a speaker, whose list lacks that word.
    if (lower.find(keyword) != std::string::npos) {
      spdlog::info("DevMgr: Not compatible device: {}", it->deviceName);
      return false;
    }
  }
  return true;
}

void IDeviceManager::LogDevices() {
  std::lock_guard lock(mutex_);
  // Two passes, so inputs are logged before outputs even when the list mixes them.
  for (const DeviceType type : {DeviceType::Capture, DeviceType::Render}) {
    for (const auto& d : devices_) {
      if (d.type != type) continue;
      if (type == DeviceType::Capture) {
        spdlog::info("DevMgr: Input Device: {} '{}' '{}' {} {} {} {} {}", d.index, d.deviceUid,
                     d.deviceName, d.auxCount1, d.auxCount2, d.auxValue, DeviceKindLabel(d.kind),
                     d.isDefault);
      } else {
        spdlog::info("DevMgr: Output Device: {} '{}' '{}' {} {} {} {} {}", d.index, d.deviceUid,
                     d.deviceName, d.auxCount1, d.auxCount2, d.auxValue, DeviceKindLabel(d.kind),
                     d.isDefault);
      }
    }
  }
}

}  // namespace vader

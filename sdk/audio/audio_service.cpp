/*
 * Joins the device manager, the host's callbacks and the enrolment recorder on one io_context.
 * Manager reports arrive through the observer methods, are moved to that context, and there
 * refresh the manager's state or reach the host. Recorder reports take a similar path and are
 * matched to the current recorder by number. Because the flags, headset name and recorder are
 * touched without a lock, work that changes them must stay on the context's thread. The queued
 * handlers hold a bare pointer to the service, so it must outlive them.
 */
#include "sdk/audio/audio_service.h"

#include <utility>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include "sdk/core/string_utils.h"

namespace vader {

// The manager receives this object as its observer before the timer and callbacks are built, so it
// must not report until construction has finished.
AudioService::AudioService(asio::io_context& ioContext_, DevicesChangedCallback devicesChanged,
                           SessionChangedCallback sessionChanged, Options options)
    : ioContext(ioContext_),
      deviceManager(options.makeDeviceManager ? options.makeDeviceManager(this)
                                              : CreateDeviceManager(this, options.pulse)),
      deviceChangeTimer((options.clock ? options.clock : SteadyServiceClock())->MakeTimer(ioContext_)),
      devicesChangedCallback(std::move(devicesChanged)),
      sessionChangedCallback(std::move(sessionChanged)),
      makeRecorder(std::move(options.makeRecorder)) {
  // The connector is copied into both lambdas because they outlive the options: the inner one runs
  // at each recorder Start.
  if (!makeRecorder) {
    makeRecorder = [pulse = options.pulse](const std::string& deviceId, int32_t maxSeconds,
                                           AudioRecorder::StopCallback onStop) {
      return std::make_unique<AudioRecorder>(deviceId, maxSeconds, std::move(onStop), [pulse] {
        return GetAudioElement(AudioElementType::PortAudioSource, pulse);
      });
    };
  }
}

AudioService::~AudioService() {
  // Gives back the defaults the virtual devices replaced (no-ops when they replaced none).
  deviceManager->SetVirtualDeviceAsDefault(false, DeviceType::Capture);
  deviceManager->SetVirtualDeviceAsDefault(false, DeviceType::Render);
  audioRecorder.reset();
  currentHeadset.clear();
  devicesChangedCallback = nullptr;
  sessionChangedCallback = nullptr;
  deviceChangeTimer->Cancel();
  // The manager goes last, as the steps above still call it to hand back the defaults.
  deviceManager.reset();
}

bool AudioService::Initialize() {
  // Without a sound server the manager has logged why; the lists stay empty and the virtual
  // devices are not found.
  deviceManager->Initialize();
  deviceManager->LogDevices();
  return true;
}

void AudioService::Dispatch(std::function<void()> work) { asio::dispatch(ioContext, std::move(work)); }

void AudioService::OnDevicesChanged() {
  // The timer is re-armed on the service's thread, where its handler runs, so the two never race;
  // the quiet period counts from the last re-arm.
  asio::post(ioContext, [self = this] {
    // Reports at 0, 40 and 90 ms each restart the wait, so a single update runs at about 340 ms.
    self->deviceChangeTimer->Wait(kDeviceChangeDebounce, [self] { self->DeviceChangeUpdate(); });
  });
}

void AudioService::OnDefaultDeviceChanged() {
  Dispatch([self = this] { self->DefaultDeviceChanged(); });
}

void AudioService::OnAudioSessionChanged(const AudioSessionDetails& details, size_t usageCount) {
  // The details are captured by value, since the queued work may run after the caller's reference
  // has gone.
  Dispatch([self = this, details, usageCount] { self->AudioSessionChanged(details, usageCount); });
}

void AudioService::OnSessionDestroyed(uint32_t processId) {
  Dispatch([self = this, processId] { self->deviceManager->EraseSession(processId); });
}

void AudioService::ShowVirtualDevice(bool isMic) {
  Dispatch([self = this, isMic] { self->deviceManager->ShowVirtualDevice(isMic); });
}

void AudioService::DeviceChangeUpdate() {
  // The list is refreshed even when no host callback is set, because GetDevices and the name
  // lookups read the manager's copy.
  deviceManager->EnumerateDevices();
  if (!devicesChangedCallback) return;
  const std::vector<AudioDevice> devices = GetDevices();
  spdlog::info("AudioService::DeviceChangeUpdate size:{}", devices.size());
  devicesChangedCallback(devices);
}

void AudioService::DefaultDeviceChanged() {
  // The manager's record of the defaults is refreshed whether or not the virtual devices are to be
  // put back.
  deviceManager->RefreshDefaultDevices();
  if (!virtualDevicesDefault) return;
  spdlog::info("AudioService::DefaultDeviceChanged");
  deviceManager->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  deviceManager->SetVirtualDeviceAsDefault(true, DeviceType::Render);
}

void AudioService::AudioSessionChanged(const AudioSessionDetails& details, size_t usageCount) {
  spdlog::info("AudioService::AudioSessionChanged: isMic:{} state:{} processId:{} processName:{} usageCount:{}",
               details.isMic, GetEnumName(details.state), details.processId, details.processName, usageCount);
  if (sessionChangedCallback) sessionChangedCallback(details, usageCount);
}

std::vector<AudioDevice> AudioService::GetDevices() {
  std::vector<AudioDevice> result;
  for (const AudioDeviceInfo& info : deviceManager->GetDeviceList()) {
    // Only a copy is lowered for the test: "Vader Mic" is skipped, while the names that pass keep
    // their original case.
    std::string lower = info.deviceName;
    StringUtils::ToLower(lower);
    if (lower.find("vader") != std::string::npos) continue;
    result.push_back(AudioDevice{info.deviceUid, info.deviceName, info.type, info.isDefault});
  }
  return result;
}

std::string AudioService::GetDeviceName(const std::string& deviceId, DeviceType type) {
  for (const AudioDeviceInfo& info : deviceManager->GetDeviceList()) {
    // The type must match as well as the id, so a speaker's id looked up as Capture gives an empty
    // name. SetCurrentHeadset relies on this to reject anything that is not a microphone.
    if (info.deviceUid == deviceId && info.type == type) return info.deviceName;
  }
  return {};
}

std::string AudioService::GetDefaultDeviceName(DeviceType type) { return deviceManager->GetDefDevName(type); }

bool AudioService::IsCompatibleDevice(const std::string& deviceId, bool isMic) {
  return deviceManager->IsCompatibleDevice(deviceId, isMic);
}

std::string AudioService::GetCurrentHeadset() {
  if (currentHeadset.empty()) return {};
  spdlog::info("AudioService::GetCurrentHeadset: Returning stored headset '{}'", currentHeadset);
  return currentHeadset;
}

void AudioService::SetCurrentHeadset(const std::string& deviceId) {
  if (deviceId.empty()) {
    currentHeadset.clear();
    spdlog::info("AudioService::SetCurrentHeadset: Cleared stored headset");
    return;
  }
  const std::string name = GetDeviceName(deviceId, DeviceType::Capture);
  if (name.empty()) {
    spdlog::warn("AudioService::SetCurrentHeadset: Device ID '{}' not found", deviceId);
    return;
  }
  // The name is stored rather than the id, so it can still be returned after the device has been
  // unplugged.
  currentHeadset = name;
  spdlog::info("AudioService::SetCurrentHeadset: Set to '{}'", currentHeadset);
}

bool AudioService::AcquireVirtualDevice(DeviceType type) {
  // Each direction has a flag, not a count: two acquisitions followed by one release deactivate
  // the device. Any other type has no flag and goes straight to the manager on every call.
  bool* inUse = type == DeviceType::Capture ? &virtualMicInUse
                : type == DeviceType::Render ? &virtualSpeakerInUse
                                             : nullptr;
  if (inUse == nullptr) return deviceManager->ActivateVirtualDevice(type);
  if (*inUse) return true;
  // Marked in use only once active: a failed activation is tried again by the next call
  // instead of being reported as found from then on.
  *inUse = deviceManager->ActivateVirtualDevice(type);
  return *inUse;
}

void AudioService::ReleaseVirtualDevice(DeviceType type) {
  bool* inUse = type == DeviceType::Capture ? &virtualMicInUse
                : type == DeviceType::Render ? &virtualSpeakerInUse
                                             : nullptr;
  if (inUse != nullptr) {
    // A release without a successful acquisition does nothing, so the manager is not asked to
    // deactivate a microphone or speaker this service did not activate.
    if (!*inUse) return;
    *inUse = false;
  }
  deviceManager->DeactivateVirtualDevice(type);
}

void AudioService::SetVirtualDevicesDefault(bool enable, bool includeSpeaker) {
  // Set before the defaults are changed, so that a default-change report handled afterwards
  // already sees the new mode. Turning it off leaves the current defaults in place until the
  // destructor gives them back.
  virtualDevicesDefault = enable;
  if (!enable) return;
  deviceManager->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  if (includeSpeaker) deviceManager->SetVirtualDeviceAsDefault(true, DeviceType::Render);
}

void AudioService::SetVolumeControlMode(bool adaptive) { deviceManager->SetVolumeControlMode(adaptive); }

SpeakerEnrollmentResult AudioService::StartAudioRecorder(const std::string& deviceId) {
  if (deviceId.empty()) return SpeakerEnrollmentResult::DeviceNotFound;
  const uint64_t generation = ++recorderGeneration;
  // The report carries this recorder's number: a report the previous recorder queued before
  // this start must not stop the new recording.
  auto onStop = [self = this, generation](const std::string& reason) {
    // Posted because the report comes from PortAudio's own thread, and stopping there would close
    // the stream from inside its callback.
    asio::post(self->ioContext, [self, generation, reason] { self->ImplicitRecorderStop(generation, reason); });
  };
  audioRecorder.reset();  // ends the previous recording first
  audioRecorder = makeRecorder(deviceId, kRecorderMaxSeconds, std::move(onStop));
  // A device the manager does not list gets an empty name, and the start is still attempted.
  audioRecorder->SetDeviceName(GetDeviceName(deviceId, DeviceType::Capture));
  if (!audioRecorder->Start()) {
    spdlog::error("AudioService::StartAudioRecorder: Failed to start audio recorder");
    return SpeakerEnrollmentResult::DeviceNotFound;
  }
  return SpeakerEnrollmentResult::Success;
}

void AudioService::ImplicitRecorderStop(uint64_t generation, const std::string& reason) {
  spdlog::info("AudioService: Implicit Recorder Stop, Reason: {}", reason);
  // If recorder 1 reports and recorder 2 is started before the handler runs, 1 differs from 2 and
  // the report is dropped. A match only stops the recording: the recorder keeps its samples until
  // StopAudioRecorder collects them. Repeated reports for the same recorder are harmless, as Stop
  // returns early once it is not running.
  if (audioRecorder && generation == recorderGeneration) audioRecorder->Stop();
}

RecordedAudio AudioService::StopAudioRecorder() {
  RecordedAudio result;
  if (!audioRecorder) {
    spdlog::warn("AudioService::StopAudioRecorder: Audio recorder not available");
    return result;
  }
  // The stream must be closed before the samples are moved out, since the callback appends to them
  // while it is open. If an implicit stop came first this call does nothing and the samples are
  // still there.
  audioRecorder->Stop();
  result.ok = true;
  result.samples = audioRecorder->TakeSamples();
  result.deviceName = audioRecorder->DeviceName();
  // One even for a stereo microphone, because the recorder has already mixed the samples to mono.
  result.channelCount = 1;
  audioRecorder.reset();
  return result;
}

}  // namespace vader

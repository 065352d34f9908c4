#pragma once
// The SDK's service between the device manager and the facade: the device list (debounced
// updates for the host), the virtual microphone and speaker and their default switch, the
// agent's headset name and the enrolment recorder.
//
// Threads: every operation runs on the SDK's audio thread (Initialize and the destructor on the
// start-up and shutdown threads, with no work pending), except GetDevices, which the host
// calls on its own thread (it reads only the manager's locked list). The observer reports
// arrive on the manager's event thread and only hand work to the audio thread; the recorder's
// stop report arrives on its audio thread and only queues work. No lock of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/pulse_client.h"
#include "sdk/audio/audio_recorder.h"
#include "sdk/audio/device_manager.h"
#include "sdk/audio/service_clock.h"
#include "sdk/core/service.h"

namespace vader {

class AudioService : public std::enable_shared_from_this<AudioService>,
                     public IService,
                     public IDeviceChangeObserver {
 public:
  using DevicesChangedCallback = std::function<void(const std::vector<AudioDevice>&)>;
  using SessionChangedCallback = std::function<void(const AudioSessionDetails&, size_t)>;
  using DeviceManagerFactory = std::function<std::unique_ptr<IDeviceManager>(IDeviceChangeObserver*)>;
  using RecorderFactory = std::function<std::unique_ptr<AudioRecorder>(
      const std::string& deviceId, int32_t maxSeconds, AudioRecorder::StopCallback onStop)>;

  // Collaborators the SDK leaves at their defaults: the platform's manager, PortAudio
  // recorders and the steady clock. The default manager and recorders work on the sound
  // server `pulse` leads to: the SDK passes the one it chose.
  struct Options {
    platform::PulseConnector pulse;
    DeviceManagerFactory makeDeviceManager;
    RecorderFactory makeRecorder;
    std::shared_ptr<IServiceClock> clock;
  };

  // A burst of device notifications closer together than this gives one update: a device
  // plugged in reports several endpoints within a few tens of milliseconds, and the host
  // redraws its lists once, a quarter second after the last.
  static constexpr std::chrono::milliseconds kDeviceChangeDebounce{250};
  // Longest enrolment recording.
  static constexpr int32_t kRecorderMaxSeconds = 60;

  AudioService(asio::io_context& ioContext, DevicesChangedCallback devicesChangedCallback,
               SessionChangedCallback sessionChangedCallback, Options options = {});
  ~AudioService() override;
  AudioService(const AudioService&) = delete;
  AudioService& operator=(const AudioService&) = delete;

  // Connects the manager and logs its devices; always true (without a sound server the lists
  // stay empty and the manager has logged why).
  bool Initialize();

  // The manager's sorted list without any device whose name contains "vader" (any case).
  std::vector<AudioDevice> GetDevices();
  // "" when no device of that type has the id.
  std::string GetDeviceName(const std::string& deviceId, DeviceType type);
  std::string GetDefaultDeviceName(DeviceType type);
  bool IsCompatibleDevice(const std::string& deviceId, bool isMic);
  std::string GetCurrentHeadset();
  // An empty id clears the headset; an id that is no known microphone keeps the previous one.
  void SetCurrentHeadset(const std::string& deviceId);

  // True when the virtual device is active. A failed activation is not remembered as
  // acquired, so the next acquisition tries again.
  bool AcquireVirtualDevice(DeviceType type);
  void ReleaseVirtualDevice(DeviceType type);
  // true: the virtual microphone (and speaker) become the defaults, and again after every
  // change of a default; false: only stops doing so (restores nothing).
  void SetVirtualDevicesDefault(bool enable, bool includeSpeaker);
  void SetVolumeControlMode(bool adaptive);

  SpeakerEnrollmentResult StartAudioRecorder(const std::string& deviceId);
  RecordedAudio StopAudioRecorder();

  // IDeviceChangeObserver
  void OnDevicesChanged() override;
  void OnDefaultDeviceChanged() override;
  void OnAudioSessionChanged(const AudioSessionDetails& details, size_t usageCount) override;
  void OnSessionDestroyed(uint32_t processId) override;
  void ShowVirtualDevice(bool isMic) override;

  // Work the reports start, on the SDK's audio thread.
  void DeviceChangeUpdate();
  void DefaultDeviceChanged();
  void AudioSessionChanged(const AudioSessionDetails& details, size_t usageCount);

  IDeviceManager& DeviceManager() { return *deviceManager; }

 private:
  // Runs `work` at once when called on the audio thread, otherwise queues it there.
  void Dispatch(std::function<void()> work);
  void ImplicitRecorderStop(uint64_t generation, const std::string& reason);

  asio::io_context& ioContext;
  std::unique_ptr<IDeviceManager> deviceManager;
  std::shared_ptr<IServiceTimer> deviceChangeTimer;
  DevicesChangedCallback devicesChangedCallback;
  SessionChangedCallback sessionChangedCallback;
  bool virtualDevicesDefault = false;
  std::string currentHeadset;
  bool virtualMicInUse = false;
  bool virtualSpeakerInUse = false;
  std::unique_ptr<AudioRecorder> audioRecorder;
  // Counts recorders made; a stop report carries the number of the recorder that sent it.
  uint64_t recorderGeneration = 0;
  RecorderFactory makeRecorder;
};

}  // namespace vader

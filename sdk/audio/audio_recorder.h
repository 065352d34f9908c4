#pragma once
// Records the agent's voice from one microphone for speaker enrolment: 16 kHz mono float
// samples in 20 ms blocks, up to maxSeconds, through a PortAudio capture element. Each
// successful start holds one PortAudio initialisation until the stop (or destruction),
// shared in count with the conversion pipelines.
//
// Threads: the constructor, Start, Stop, TakeSamples and the destructor run on the SDK's audio
// thread; the recording callback and OnStreamFinished run on PortAudio's threads, and so
// does the stop callback (which should only hand the reason to another thread). No lock:
// the samples are written by the recording callback while running and read by the owner
// only after Stop has closed the stream. Start and Stop block while PortAudio opens or
// closes the stream.
#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/audio/audio_element.h"
#include "sdk/audio/portaudio_elements.h"

namespace vader {

// What the audio service hands on when it stops a recording.
struct RecordedAudio {
  bool ok = false;              // a recorder existed and was stopped
  std::vector<float> samples;   // 16 kHz mono
  std::string deviceName;
  int32_t channelCount = 0;     // 1 with a recorder, 0 without
};

class AudioRecorder : public IStreamFinishedCallback {
 public:
  using StopCallback = std::function<void(const std::string& reason)>;
  // Makes the capture element: the audio service's makes a PortAudio source on its sound
  // server; tests pass their own.
  using ElementFactory = std::function<std::unique_ptr<IAudioElement>()>;

  static constexpr int32_t kSampleRate = 16000;
  static constexpr int32_t kBlockFrames = 320;  // 20 ms

  AudioRecorder(const std::string& deviceId, int32_t maxSeconds, StopCallback onStop,
                ElementFactory makeElement);
  // Stops a running recording (as Stop) and releases the element.
  ~AudioRecorder() override;
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Opens the microphone and starts recording (a running recording is stopped first). False
  // when PortAudio, the device or the stream fails; nothing stays open then.
  bool Start();
  // True when a recording was running; the samples stay in the recorder.
  bool Stop();
  // The device was lost: a running recording discards its samples and reports
  // "Device Disconnected".
  void OnStreamFinished(DeviceType type) override;

  // After Stop: the recorded samples, moved out.
  std::vector<float> TakeSamples() { return std::move(samples_); }
  const std::vector<float>& Samples() const { return samples_; }
  size_t Capacity() const { return samples_.capacity(); }

  // The display name, written by the owner before Start.
  void SetDeviceName(const std::string& name) { deviceName_ = name; }
  const std::string& DeviceName() const { return deviceName_; }
  const std::string& DeviceId() const { return deviceId_; }
  int32_t InputChannelCount() const { return inputChannelCount_.load(); }
  bool IsRunning() const { return isRunning_.load(); }

  // PortAudio's stream callback; the user data is the recorder.
  static int RecordingCallback(const void* input, void* output, unsigned long frames,
                               const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags,
                               void* userData);

 private:
  void OnBlock(const float* block, unsigned long frames);
  void Release();

  std::unique_ptr<IAudioElement> element_;
  std::string deviceId_;
  std::string deviceName_;
  std::vector<float> samples_;
  // Read on PortAudio's thread. Set only after the channel count, so the callback records
  // nothing before it knows the block layout; cleared before the stream closes, so a
  // stream-finished notice caused by Stop is ignored.
  std::atomic<bool> isRunning_{false};
  int32_t maxSeconds_;
  StopCallback onStop_;
  std::atomic<int32_t> inputChannelCount_{1};
  ElementFactory makeElement_;
  std::optional<PortAudioInitialization> portAudio_;
};

}  // namespace vader

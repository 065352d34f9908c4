#pragma once
// Capture from and playback to a sound-card device through PortAudio. On Linux each stream
// goes through ALSA's "pulse" plug-in to the PulseAudio device named by the device id; the
// device is chosen per stream, so no process-wide audio setting changes. The device's record
// (channels, latency) is read at each start from the sound server the owner passed in.
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <atomic>
#include <string>
#include <utility>

#include "platform/pulse_client.h"
#include "sdk/audio/audio_element.h"

namespace vader {

class PortAudioElement : public IAudioElement {
 public:
  // Owners Stop first; a stream still open is closed here so that PortAudio never calls into
  // a destroyed element.
  ~PortAudioElement() override;

  int32_t Start(const std::string& deviceId, int32_t sampleRate, int32_t framesPerBuffer,
                PaStreamCallback* callback, void* userData) override;
  void Stop() override;
  int32_t GetChannelCount() override { return channelCount_; }

 protected:
  PortAudioElement(AudioElementType kind, bool output, const char* logName, platform::PulseConnector connector)
      : IAudioElement(kind), output_(output), logName_(logName), connector_(std::move(connector)) {}

 private:
  friend void AbortPortAudioStreamsOnDevice(const std::string& deviceUid);
  friend void ReportEndedPortAudioStreamsOnDevice(const std::string& deviceUid);
  static int StreamCallback(const void* input, void* output, unsigned long frames,
                            const PaStreamCallbackTimeInfo* timeInfo,
                            PaStreamCallbackFlags flags, void* self);
  static void StreamFinished(void* self);

  const bool output_;
  const char* const logName_;
  const platform::PulseConnector connector_;
  PaStream* stream_ = nullptr;
  int32_t channelCount_ = 0;
  std::string deviceUid_;
  std::string alsaDevice_;
  PaAlsaStreamInfo alsaInfo_{};
  PaStreamCallback* callback_ = nullptr;
  void* userData_ = nullptr;
  std::atomic<bool> abort_{false};
  std::atomic<bool> priorityLogged_{false};
  std::atomic<bool> ended_{false};  // the stream ended without a Stop
};

// Ends every running PortAudio stream on the device (its next callback aborts, and the owner
// hears of the end through its stream-finished callback). The sound server moves streams of
// a vanished device to another one instead of ending them, so the device layer calls this
// when it sees a device go.
void AbortPortAudioStreamsOnDevice(const std::string& deviceUid);

// Tells the owner of every stream on the device that ended by itself and was not stopped
// since, once more, that it ended. The device layer calls this when the device is listed
// again by a sound server that was restarted: the owner's restart, tried while the server was
// away, found no device and gave up.
void ReportEndedPortAudioStreamsOnDevice(const std::string& deviceUid);

class PortAudioSource : public PortAudioElement {
 public:
  explicit PortAudioSource(platform::PulseConnector connector)
      : PortAudioElement(AudioElementType::PortAudioSource, false, "PortAudioSource", std::move(connector)) {}
};

class PortAudioSink : public PortAudioElement {
 public:
  explicit PortAudioSink(platform::PulseConnector connector)
      : PortAudioElement(AudioElementType::PortAudioSink, true, "PortAudioSink", std::move(connector)) {}
};

// One PortAudio initialisation, undone when the object goes, so an owner whose start fails
// half-way never leaves PortAudio initialised (which would freeze its device list).
class PortAudioInitialization {
 public:
  PortAudioInitialization() : error_(Pa_Initialize()) {}
  ~PortAudioInitialization() { Terminate(); }
  PortAudioInitialization(const PortAudioInitialization&) = delete;
  PortAudioInitialization& operator=(const PortAudioInitialization&) = delete;

  PaError Error() const { return error_; }
  bool Initialized() const { return error_ == paNoError && !terminated_; }
  void Terminate() {
    if (error_ == paNoError && !terminated_) {
      terminated_ = true;
      Pa_Terminate();
    }
  }

 private:
  PaError error_;
  bool terminated_ = false;
};

}  // namespace vader

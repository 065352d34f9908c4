#pragma once
// Capture from and playback to a sound-card device through PortAudio. On Linux each stream
// goes through ALSA's "pulse" plug-in to the PulseAudio device named by the device id; the
// device is chosen per stream, so no process-wide audio setting changes.
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <string>

#include "sdk/audio/audio_element.h"

namespace vader {

class PortAudioElement : public IAudioElement {
 public:
  ~PortAudioElement() override = default;  // does not close the stream: owners Stop first

  int32_t Start(const std::string& deviceId, int32_t sampleRate, int32_t framesPerBuffer,
                PaStreamCallback* callback, void* userData) override;
  void Stop() override;
  int32_t GetChannelCount() override { return channelCount_; }

 protected:
  PortAudioElement(AudioElementType kind, bool output, const char* logName)
      : IAudioElement(kind), output_(output), logName_(logName) {}

 private:
  const bool output_;
  const char* const logName_;
  PaStream* stream_ = nullptr;
  int32_t channelCount_ = 0;
  std::string alsaDevice_;
  PaAlsaStreamInfo alsaInfo_{};
};

class PortAudioSource : public PortAudioElement {
 public:
  PortAudioSource() : PortAudioElement(AudioElementType::PortAudioSource, false, "PortAudioSource") {}
};

class PortAudioSink : public PortAudioElement {
 public:
  PortAudioSink() : PortAudioElement(AudioElementType::PortAudioSink, true, "PortAudioSink") {}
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

#pragma once
// Audio elements: one audio stream each, driving a PortAudio-style callback with fixed-size
// blocks of float samples. Sources call it with each captured block, sinks call it for each
// block they play or pass on.
#include <portaudio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/pulse_client.h"
#include "sdk/core/enums.h"

namespace vader {

enum class AudioElementType : int32_t {
  PortAudioSource = 0,
  PortAudioSink = 1,
  FifoSource = 2,  // IoctlAudioSource: the virtual speaker
  FifoSink = 3,    // IoctlAudioSink: the virtual microphone
};

// The text used in log lines; "" for any other value.
std::string_view GetEnumName(AudioElementType value);

class IAudioElement {
 public:
  explicit IAudioElement(AudioElementType elementKind) : kind(elementKind) {}
  virtual ~IAudioElement() = default;

  // Opens and starts the stream; 0 when it runs, otherwise a PortAudio error code. Every
  // callback carries exactly `framesPerBuffer` frames. `userData` is the owner, an
  // IStreamFinishedCallback.
  virtual int32_t Start(const std::string& deviceId, int32_t sampleRate, int32_t framesPerBuffer,
                        PaStreamCallback* callback, void* userData) = 0;
  // Closes the stream; the element may be started again.
  virtual void Stop() = 0;
  // Interleaved channels in the blocks the callback sees.
  virtual int32_t GetChannelCount() = 0;

  const AudioElementType kind;
};

class IStreamFinishedCallback {
 public:
  virtual ~IStreamFinishedCallback() = default;
  virtual void OnStreamFinished(DeviceType type) = 0;
};

// Tells the owner (the stream's user data) that a stream of `type` has ended. Ignores null
// user data; nothing thrown by the owner escapes.
void StreamFinishedCallbackProc(void* userData, DeviceType type);

// The factory: null (logged) for a kind outside 0..3. The sound-card elements read their
// device from the sound server `connector` leads to; the virtual device's use the
// process-wide handle.
std::unique_ptr<IAudioElement> GetAudioElement(AudioElementType kind, const platform::PulseConnector& connector);

}  // namespace vader

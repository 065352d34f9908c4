/*
 * Captures one microphone recording into a growing sample buffer. Start initialises PortAudio,
 * then makes and opens the capture element, whose callback passes each block to OnBlock to be
 * mixed to mono and appended. Neither the length limit nor a lost device ends the recording here:
 * both only invoke the stop callback, and the owner must then call Stop. After Stop the samples
 * remain until they are taken or the next Start clears them.
 */
#include "sdk/audio/audio_recorder.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sdk/audio/audio_engine_exception.h"

namespace vader {

// With maxSeconds 60 this reserves 960,000 + 320 = 960,320 floats; a negative limit counts as
// zero.
AudioRecorder::AudioRecorder(const std::string& deviceId, int32_t maxSeconds, StopCallback onStop,
                             ElementFactory makeElement)
    : deviceId_(deviceId), maxSeconds_(maxSeconds), onStop_(std::move(onStop)), makeElement_(std::move(makeElement)) {
  // Room for the whole recording and the block that crosses the limit, so the callback never
  // reallocates.
  samples_.reserve(static_cast<size_t>(std::max(maxSeconds_, 0)) * kSampleRate + kBlockFrames);
}

AudioRecorder::~AudioRecorder() {
  Stop();
  element_.reset();
}

bool AudioRecorder::Start() {
  // The old stream must be closed before samples_ is cleared, because its callback appends to the
  // same vector.
  if (isRunning_.load()) Stop();
  spdlog::info("Starting audio recorder for device: {}", deviceId_);
  samples_.clear();
  try {
    portAudio_.emplace();
    if (portAudio_->Error() != paNoError) {
      const PaError code = portAudio_->Error();
      const std::string message = "Failed to initialize PortAudio";
      spdlog::error("{} errno {}, error msg {}", message, code, Pa_GetErrorText(code));
      throw AudioEngineException(message, code);
    }
    element_ = makeElement_();
    if (!element_) throw AudioEngineException("Failed to create the audio source");
    const int32_t rc = element_->Start(deviceId_, kSampleRate, kBlockFrames, &AudioRecorder::RecordingCallback, this);
    if (rc == paNoError) {
      inputChannelCount_.store(element_->GetChannelCount());
      spdlog::info("AudioRecorder::Started with InputChannelCount:{}", inputChannelCount_.load());
      isRunning_.store(true);
      return true;
    }
    spdlog::error("AudioRecorder::Start failed: {}", Pa_GetErrorText(rc));
    // The stream may be open: release it and the initialisation, as on an exception. A
    // leaked initialisation would freeze PortAudio's device list for the whole process.
    Release();
    return false;
  } catch (const std::exception& e) {
    spdlog::error("AudioRecorder Exception: Start failed: {}", e.what());
    Release();
    return false;
  }
}

void AudioRecorder::Release() {
  // The element goes before PortAudio, since its stream must be closed while the library is still
  // initialised.
  if (element_) {
    element_->Stop();
    element_.reset();
  }
  portAudio_.reset();
}

bool AudioRecorder::Stop() {
  if (!isRunning_.load()) {
    spdlog::debug("AudioRecorder::Stop, Audio recorder is not running");
    return false;
  }
  spdlog::info("Stopping audio recorder for device: {}", deviceId_);
  isRunning_.store(false);
  if (element_) element_->Stop();
  portAudio_.reset();  // Pa_Terminate
  return true;
}

void AudioRecorder::OnStreamFinished(DeviceType) {
  // The running flag stays set here, so the owner's later Stop still closes the element.
  if (!isRunning_.load()) return;
  samples_.clear();
  if (onStop_) onStop_("Device Disconnected");
}

int AudioRecorder::RecordingCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                     PaStreamCallbackFlags, void* userData) {
  auto* self = static_cast<AudioRecorder*>(userData);
  if (self != nullptr && input != nullptr) self->OnBlock(static_cast<const float*>(input), frames);
  return paContinue;  // the stream keeps running after the limit
}

void AudioRecorder::OnBlock(const float* block, unsigned long frames) {
  if (!isRunning_.load()) return;
  const size_t n = samples_.size();
  if (n % 32000 == 0) spdlog::info("Samples Recorded for Personalisation: {}", n);
  // At exactly 960,000 samples one more block is accepted, ending at 960,320. Later blocks are
  // dropped, and each one repeats the stop report until Stop clears the flag.
  if (n <= static_cast<size_t>(maxSeconds_) * kSampleRate) {
    if (inputChannelCount_.load() == 2) {
      // Stereo arrives interleaved, so left 0.2 and right 0.6 become one sample of 0.4.
      for (unsigned long i = 0; i < frames; ++i) samples_.push_back((block[2 * i] + block[2 * i + 1]) * 0.5f);
    } else {
      samples_.insert(samples_.end(), block, block + frames);
    }
  } else if (onStop_) {
    onStop_("Max samples captured");
  }
}

}  // namespace vader

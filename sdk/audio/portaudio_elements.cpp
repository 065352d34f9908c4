#include "sdk/audio/portaudio_elements.h"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "sdk/audio/audio_utils.h"

namespace vader {
namespace {

// Elements with a running stream, for AbortPortAudioStreamsOnDevice.
std::mutex& RunningMutex() {
  static std::mutex m;
  return m;
}
std::vector<PortAudioElement*>& Running() {
  static std::vector<PortAudioElement*> v;
  return v;
}

// The ALSA device string of the plug-in PCM for one server device. The name is quoted, so
// no text in it can add plug-in arguments.
std::string PulsePcmName(const std::string& deviceName) {
  std::string quoted;
  quoted.reserve(deviceName.size() + 2);
  for (const char c : deviceName) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "pulse:DEVICE=\"" + quoted + "\"";
}

}  // namespace

int32_t PortAudioElement::Start(const std::string& deviceId, int32_t sampleRate,
                                int32_t framesPerBuffer, PaStreamCallback* callback,
                                void* userData) {
  Stop();  // a stream left open by an earlier start is never leaked
  const PortAudioDevice device =
      output_ ? AudioUtils::GetOutputDevice(deviceId, connector_) : AudioUtils::GetInputDevice(deviceId, connector_);

  // An empty record (no default device) has no channels; PortAudio's ALSA layer would abort
  // the process on such parameters, so the start fails here with PortAudio's code.
  if (device.deviceUid.empty()) return paInvalidDevice;
  if (device.channelCount == 0) return paInvalidChannelCount;

  alsaDevice_ = PulsePcmName(device.deviceUid);
  PaAlsa_InitializeStreamInfo(&alsaInfo_);
  alsaInfo_.deviceString = alsaDevice_.c_str();

  PaStreamParameters params{};
  params.device = paUseHostApiSpecificDeviceSpecification;
  params.channelCount = device.channelCount;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = device.suggestedLatency;
  params.hostApiSpecificStreamInfo = &alsaInfo_;
  channelCount_ = device.channelCount;

  const PaStreamParameters* in = output_ ? nullptr : &params;
  const PaStreamParameters* out = output_ ? &params : nullptr;
  PaError err = Pa_IsFormatSupported(in, out, sampleRate);
  if (err != paFormatIsSupported) return err;

  // PortAudio calls the element, which calls the owner's callback with the owner's data.
  callback_ = callback;
  userData_ = userData;
  abort_.store(false);
  priorityLogged_.store(false);
  ended_.store(false);
  deviceUid_ = device.deviceUid;
  err = Pa_OpenStream(&stream_, in, out, sampleRate, static_cast<unsigned long>(framesPerBuffer),
                      paClipOff, &PortAudioElement::StreamCallback, this);
  if (err != paNoError) {
    stream_ = nullptr;
    return err;
  }

  Pa_SetStreamFinishedCallback(stream_, &PortAudioElement::StreamFinished);
  {
    std::lock_guard lock(RunningMutex());
    Running().push_back(this);
  }
  // The callback thread stays at normal priority (no PaAlsa_EnableRealtimeScheduling): the
  // sound server's ALSA plug-in moves the audio on its own client thread at normal priority,
  // and the callback thread polls the plug-in, which spins while that thread has not run. A
  // real-time poller keeps it from running: on a busy or single-processor machine the streams
  // starve and break up, and a second stream may not even start.
  err = Pa_StartStream(stream_);
  if (err != paNoError) {
    spdlog::error("{} 'Pa_OpenStream failed' err:{} errStr:{}", logName_, err, Pa_GetErrorText(err));
  }
  return err;
}

PortAudioElement::~PortAudioElement() { Stop(); }

int PortAudioElement::StreamCallback(const void* input, void* output, unsigned long frames,
                                     const PaStreamCallbackTimeInfo* timeInfo,
                                     PaStreamCallbackFlags flags, void* self) {
  auto* element = static_cast<PortAudioElement*>(self);
  if (!element->priorityLogged_.exchange(true)) {
    const bool realtime = sched_getscheduler(0) == SCHED_FIFO;
    spdlog::info("{}: stream thread runs {}", element->logName_,
                 realtime ? "with real-time scheduling" : "at normal priority");
  }
  // Without an owner's callback (a start without one) the stream plays silence and drops
  // what it captures, rather than calling through a null pointer.
  if (element->abort_.load() || element->callback_ == nullptr) {
    if (output != nullptr) {
      std::fill_n(static_cast<float*>(output), frames * static_cast<unsigned long>(element->channelCount_), 0.0f);
    }
    return element->abort_.load() ? paAbort : paContinue;
  }
  return element->callback_(input, output, frames, timeInfo, flags, element->userData_);
}

void PortAudioElement::StreamFinished(void* self) {
  auto* element = static_cast<PortAudioElement*>(self);
  element->ended_.store(true);
  StreamFinishedCallbackProc(element->userData_,
                             element->output_ ? DeviceType::Render : DeviceType::Capture);
}

void AbortPortAudioStreamsOnDevice(const std::string& deviceUid) {
  std::lock_guard lock(RunningMutex());
  for (PortAudioElement* element : Running()) {
    if (element->deviceUid_ == deviceUid) element->abort_.store(true);
  }
}

void ReportEndedPortAudioStreamsOnDevice(const std::string& deviceUid) {
  // Under the lock, so no owner can stop (and free) an element meanwhile.
  std::lock_guard lock(RunningMutex());
  for (PortAudioElement* element : Running()) {
    if (element->deviceUid_ != deviceUid || !element->ended_.load()) continue;
    StreamFinishedCallbackProc(element->userData_,
                               element->output_ ? DeviceType::Render : DeviceType::Capture);
  }
}

void PortAudioElement::Stop() {
  {
    std::lock_guard lock(RunningMutex());
    auto& running = Running();
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
  }
  if (stream_ != nullptr) {
    const PaError err = Pa_CloseStream(stream_);
    if (err != paNoError) {
      spdlog::error("{} 'Pa_CloseStream failed' err:{} errStr:{}", logName_, err,
                    Pa_GetErrorText(err));
    }
  }
  stream_ = nullptr;
}

}  // namespace vader

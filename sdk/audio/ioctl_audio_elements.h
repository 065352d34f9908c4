#pragma once
// Audio elements on the virtual audio device, each moving audio on a thread of its own:
// IoctlAudioSink feeds the virtual microphone, IoctlAudioSource reads the virtual speaker.
// The pipeline sees mono blocks at its own rate; the device side is 16 kHz s16le stereo.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "sdk/audio/audio_element.h"
#include "sdk/audio/vad_device.h"
#include "sdk/core/named_thread.h"

namespace vader {

class IoctlAudioSink : public IAudioElement {
 public:
  // Takes the process-wide device handle as it is now.
  IoctlAudioSink();
  explicit IoctlAudioSink(VadHandle handle);
  ~IoctlAudioSink() override;

  // deviceId is ignored. -9986 when already started or without a callback.
  int32_t Start(const std::string& deviceId, int32_t sampleRate, int32_t framesPerBuffer,
                PaStreamCallback* callback, void* userData) override;
  void Stop() override;
  int32_t GetChannelCount() override { return 1; }

 private:
  void RunMicIoctlThread();

  VadHandle handle_;
  std::unique_ptr<NamedThread> worker_;
  std::atomic<bool> stop_{false};
  int32_t sampleRate_ = 0;
  int32_t framesPerBuffer_ = 0;
  void* userData_ = nullptr;
  PaStreamCallback* callback_ = nullptr;
};

class IoctlAudioSource : public IAudioElement {
 public:
  using SleepFunction = std::function<void(std::chrono::milliseconds)>;

  IoctlAudioSource();
  explicit IoctlAudioSource(VadHandle handle);
  ~IoctlAudioSource() override;

  int32_t Start(const std::string& deviceId, int32_t sampleRate, int32_t framesPerBuffer,
                PaStreamCallback* callback, void* userData) override;
  void Stop() override;
  int32_t GetChannelCount() override { return 1; }

  // How the reader waits after a short answer; tests record the waits instead.
  void SetSleepFunction(SleepFunction sleep) { sleep_ = std::move(sleep); }

  // The wait after an answer whose header is `header` (<= 0), for `wantedBytes` (4N) wanted
  // and blocks of `blockMs`; 0 means "ask again at once".
  static int32_t WaitMsForHeader(int32_t header, int32_t wantedBytes, int32_t blockMs);

 private:
  void RunSpkrIoctlThread();

  VadHandle handle_;
  std::unique_ptr<NamedThread> worker_;
  std::atomic<bool> stop_{false};
  int32_t sampleRate_ = 0;
  int32_t framesPerBuffer_ = 0;
  void* userData_ = nullptr;
  PaStreamCallback* callback_ = nullptr;
  SleepFunction sleep_;
};

}  // namespace vader

#pragma once
// Audio elements on the virtual audio device, each moving audio on a thread of its own:
// IoctlAudioSink feeds the virtual microphone, IoctlAudioSource reads the virtual speaker.
// The pipeline sees mono blocks at its own rate; the device side is 16 kHz s16le stereo.
// The sink writes converted audio as soon as it arrives (a whole conversion frame comes at
// once); the device plays it out on its own clock and gives silence when none came in time.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "sdk/audio/audio_element.h"
#include "sdk/audio/vad_device.h"
#include "sdk/core/named_thread.h"

namespace vader {

// What both elements share: one worker thread that moves blocks between the pipeline and
// the device while started.
class IoctlAudioElement : public IAudioElement {
 public:
  // deviceId is ignored. -9986 when already started or without a callback.
  int32_t Start(const std::string& deviceId, int32_t sampleRate, int32_t framesPerBuffer,
                PaStreamCallback* callback, void* userData) final;
  void Stop() final;
  int32_t GetChannelCount() override { return 1; }

 protected:
  IoctlAudioElement(AudioElementType type, VadHandle handle, const char* name,
                    const char* threadName);
  // The worker runs the derived class's code: derived destructors call Stop() first.
  ~IoctlAudioElement() override = default;
  virtual void RunWorker() = 0;

  VadHandle handle_;
  std::atomic<bool> stop_{false};
  int32_t sampleRate_ = 0;
  int32_t framesPerBuffer_ = 0;
  void* userData_ = nullptr;
  PaStreamCallback* callback_ = nullptr;

 private:
  const char* name_;
  const char* threadName_;
  std::unique_ptr<NamedThread> worker_;
};

class IoctlAudioSink : public IoctlAudioElement {
 public:
  // Takes the process-wide device handle as it is now.
  IoctlAudioSink();
  explicit IoctlAudioSink(VadHandle handle);
  ~IoctlAudioSink() override;

 private:
  void RunWorker() override { RunMicIoctlThread(); }
  void RunMicIoctlThread();
};

class IoctlAudioSource : public IoctlAudioElement {
 public:
  using SleepFunction = std::function<void(std::chrono::milliseconds)>;

  IoctlAudioSource();
  explicit IoctlAudioSource(VadHandle handle);
  ~IoctlAudioSource() override;

  // How the reader waits after a short answer; tests record the waits instead.
  void SetSleepFunction(SleepFunction sleep) { sleep_ = std::move(sleep); }

  // The wait after an answer whose header is `header` (<= 0), for `wantedBytes` (4N) wanted
  // and blocks of `blockMs`; 0 means "ask again at once".
  static int32_t WaitMsForHeader(int32_t header, int32_t wantedBytes, int32_t blockMs);

 private:
  void RunWorker() override { RunSpkrIoctlThread(); }
  void RunSpkrIoctlThread();

  SleepFunction sleep_;
};

}  // namespace vader

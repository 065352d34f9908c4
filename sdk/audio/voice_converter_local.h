#pragma once
// The local voice converter: one engine voice converter for one audio pipeline, fed frame by
// frame on a conversion thread of its own.
//
// The input device callback appends samples (model input rate, mono) to the input queue; the
// conversion thread takes whole frames from it, converts each with the engine outside every
// lock and appends the result to the output queue; the output device callback takes
// converted samples (model output rate) from there. With conversion off the output callback
// takes the unconverted input instead, resampled to the output rate ("pass-through").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infer_core/engine_interfaces.h"
#include "sdk/audio/audio_resampler.h"
#include "sdk/audio/model_discovery.h"
#include "sdk/audio/perf_monitor.h"

namespace vader {

// What a conversion pipeline needs of a local voice converter (the slots in order).
class IVoiceConverterBase {
 public:
  virtual ~IVoiceConverterBase() = default;
  virtual void SetModelsDirectory(const std::string& dir) = 0;
  virtual void SetLogDirectory(const std::string& dir) = 0;
  virtual void ReservedOperation() = 0;
  virtual std::string GetMetadata(const std::string& modelFile) = 0;
  virtual uint32_t TakeFrameDropCount() = 0;
  virtual void LoadUnifiedModel(const std::string& modelFile, const std::string& modelKey, int32_t procBufMS,
                                const SpeakerEmbeddingInfo* info, const ModelConfigOverride* overrides) = 0;
  virtual void Unload() = 0;
  virtual void Write(bool notify, const float* samples, size_t count) = 0;
  virtual bool Read(bool converted, float* out, size_t count, bool noWait) = 0;
  virtual void SetMaxBufferSize(int32_t samples) = 0;
  virtual int32_t GetInputFrequency() = 0;
  virtual int32_t GetOutputFrequency() = 0;
};

// A fixed-capacity ring of float samples. Not synchronised: the owner holds the queue's lock.
class SampleFifo {
 public:
  SampleFifo() = default;
  explicit SampleFifo(size_t capacity) : storage_(capacity, 0.0f), capacity_(capacity) {}

  // All n samples, or none (false) when they do not fit.
  bool Push(const float* src, size_t n);
  // n samples into dst; with fewer queued, dst gets n zeros, the queue stays as it is and
  // the result is false.
  bool Pop(float* dst, size_t n);
  // n samples into buffer (resized to n); with fewer queued both stay unchanged (false).
  bool PopInto(std::vector<float>& buffer, size_t n);
  // Drops the n oldest samples (all of them when fewer are queued).
  void Discard(size_t n);
  void Clear() { count_ = readIndex_ = writeIndex_ = 0; }

  size_t Count() const { return count_; }
  size_t Capacity() const { return capacity_; }

 private:
  std::vector<float> storage_;
  size_t capacity_ = 0;
  size_t count_ = 0;
  size_t readIndex_ = 0;
  size_t writeIndex_ = 0;
};

// Threads, per operation:
//  - Write: the input device callback thread. Holds the input lock for one copy; never waits.
//  - Read: the output device callback thread. Holds one queue lock; a waiting read (noWait
//    false) blocks at most kReadWait (20 ms), a non-waiting one never blocks.
//  - LoadUnifiedModel, Unload, SetModelsDirectory, SetLogDirectory, SetMaxBufferSize,
//    GetMetadata, GetInput/OutputFrequency, TakeFrameDropCount, the destructor: the SDK's
//    audio thread (through the pipeline), one at a time. LoadUnifiedModel, Unload and the
//    destructor join the conversion thread, so they wait for the frame being converted.
//    SetMaxBufferSize only before the first load (the engine reads it while converting).
//  - The conversion thread (started by LoadUnifiedModel, raised to the highest priority the
//    system grants) runs the engine's ProcessSamples with no lock held, so device callbacks
//    never wait for inference.
// Locks: the input lock guards the input queue, the frame size, the rates and the
// pass-through state; the output lock guards the output queue. Only the control operations
// take both (std::scoped_lock: lock one, try the other, back off). The stop flag is written
// with both held and read with either.
//
// While the conversion thread is stopped (during a model load, after a failed one, after
// Unload) every Read serves pass-through audio from the input queue at the rates of the last
// good load, or silence; a waiting Read waits up to its 20 ms for input before it gives
// silence, so the thread that calls it in a loop never spins.
class VoiceConverterLocal : public IVoiceConverterBase {
 public:
  // A waiting Read gives up after one device block (20 ms): the virtual-microphone writer
  // then tries again, so the longest wait costs one block of latency, never a spin.
  static constexpr std::chrono::milliseconds kReadWait{20};
  // One failure line per 5 s at most while every frame fails (10 to 20 frames a second).
  static constexpr std::chrono::seconds kFailureLogInterval{5};

  // The engine's voice converter, created without a private key.
  VoiceConverterLocal();
  // Hosts the given converter (tests pass doubles) with the given monitor sources.
  explicit VoiceConverterLocal(std::unique_ptr<IVoiceConverter> engine, PerfMonitor::Sources monitorSources = {});
  ~VoiceConverterLocal() override;
  VoiceConverterLocal(const VoiceConverterLocal&) = delete;
  VoiceConverterLocal& operator=(const VoiceConverterLocal&) = delete;

  void SetModelsDirectory(const std::string& dir) override { engine_->SetModelsDirectory(dir); }
  void SetLogDirectory(const std::string& dir) override { engine_->SetLogDirectory(dir); }
  void ReservedOperation() override { engine_->ReservedOperation(); }
  std::string GetMetadata(const std::string& modelFile) override { return engine_->GetModelMetadata(modelFile); }
  uint32_t TakeFrameDropCount() override { return monitor_.TakeFrameDropCount(); }

  // Stops the conversion thread, loads the model into the engine, sizes the queues for
  // frames of procBufMS and starts a new conversion thread. info and overrides may be null;
  // overrides win over info (provider 1 asks the engine for OpenVINO, anything else for the
  // CPU; their speaker id is passed as valid). The engine's exceptions pass to the caller,
  // and the thread then stays stopped with the previous queues (pass-through keeps working).
  // std::invalid_argument for a frame of no samples; std::system_error
  // (resource_unavailable_try_again) when the thread cannot be created.
  void LoadUnifiedModel(const std::string& modelFile, const std::string& modelKey, int32_t procBufMS,
                        const SpeakerEmbeddingInfo* info, const ModelConfigOverride* overrides) override;
  // Stops the conversion thread, empties both queues and unloads the engine's model.
  void Unload() override;
  // Appends count samples to the input queue (a block that does not fit is dropped whole).
  // notify: conversion is on; wake the conversion thread once a frame is queued. With notify
  // false the conversion thread takes nothing. The Write that switches conversion back on
  // also takes the output lock once, to drop what was converted before the switch-off.
  void Write(bool notify, const float* samples, size_t count) override;
  // Fills out with count samples at the output rate: converted (converted true) or passed
  // through. False only when a waiting read of a running converter found too few samples
  // within kReadWait (out untouched); otherwise a short queue gives zeros.
  bool Read(bool converted, float* out, size_t count, bool noWait) override;
  void SetMaxBufferSize(int32_t samples) override { engine_->SetMaxBufferSize(samples); }
  // Frames each queue holds (2 unless set; at least 2), taken by the next load that sizes
  // the queues. Control thread, before a load. A source that delivers in bursts longer than
  // a frame needs more: a burst that lands on a partly filled frame, or two frames converted
  // before the reader comes, would not fit in two. It costs no steady latency: the conversion
  // thread takes a frame as soon as it is whole and the reader takes what is converted.
  void SetQueueFrames(size_t frames);
  int32_t GetInputFrequency() override { return engine_->GetInputFrequency(); }
  int32_t GetOutputFrequency() override { return engine_->GetOutputFrequency(); }

  // Views for tests and logs (each takes the lock it needs).
  size_t FrameSize();
  size_t InputCapacity();
  size_t OutputCapacity();
  size_t InputCount();
  size_t OutputCount();
  bool Stopped();

 private:
  void StopThread();
  void RunNNThread();
  void LogFailure(const char* what);
  // Pass-through, with the input lock held.
  bool ReadPassThrough(std::unique_lock<std::mutex>& lock, float* out, size_t count, bool noWait,
                       std::chrono::steady_clock::time_point deadline);
  size_t PassThroughInputNeeded(size_t count) const;
  void DeliverPassThrough(float* out, size_t count, size_t inputCount);

  // Declared first, so it is deleted last, after the thread and everything using it.
  std::unique_ptr<IVoiceConverter> engine_;
  std::thread thread_;
  bool stop_ = false;

  std::mutex inMutex_;
  std::condition_variable inReady_;    // the conversion thread: a frame is queued, or stop
  std::condition_variable passReady_;  // pass-through readers: input arrived
  size_t frameSize_ = 0;
  size_t passWaiters_ = 0;
  // The notify flag of the last Write (conversion on). The conversion thread takes frames
  // only while it is set, so with conversion off every input sample is left to pass-through,
  // even when the thread wakes for another reason. When it is set again, frames converted
  // before the switch-off are dropped from the output queue: they would replay old speech.
  bool convertWanted_ = false;
  PerfMonitor monitor_;
  // Two frames each (queueFrames_): one being filled while one waits, so a frame converted
  // up to about twice its duration late loses no input (200 ms at 100 ms frames).
  size_t queueFrames_ = 2;
  SampleFifo in_;
  SampleFifo out_;
  std::mutex outMutex_;
  std::condition_variable outReady_;

  // Conversion thread only (replaced while it is stopped).
  std::vector<float> work_;
  std::vector<float> frameCopy_;
  std::vector<float> failFrame_;
  std::unique_ptr<AudioResampler> failResampler_;
  std::chrono::steady_clock::time_point lastFailureLog_{};
  uint64_t skippedFailureLogs_ = 0;
  bool failureLogged_ = false;

  // Pass-through (input lock).
  int32_t inRate_ = 0;
  int32_t outRate_ = 0;
  std::unique_ptr<AudioResampler> passResampler_;
  std::vector<float> passBuffer_;
  // Resampled samples not yet delivered: rates such as 11025 -> 48000 give no whole input
  // count for a block, so each read resamples enough input and keeps the rest for the next.
  std::vector<float> passCarry_;
  size_t carryCount_ = 0;
};

}  // namespace vader

/*
 * Carries audio blocks between device callbacks and an engine that converts them on a separate
 * thread. Write queues input, RunNNThread converts one whole frame at a time and queues the
 * result, and Read takes from the output queue. When unconverted audio is asked for, or the thread
 * is stopped, Read draws on the input queue instead and resamples if the rates differ. A load
 * stops the thread, prepares new queues and resamplers, swaps them in under both locks and starts
 * a fresh thread.
 */
#include "sdk/audio/voice_converter_local.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <variant>

#include <spdlog/spdlog.h>

#include "platform/thread_priority.h"

namespace vader {

using Clock = std::chrono::steady_clock;

// --- SampleFifo ---------------------------------------------------------------------------

bool SampleFifo::Push(const float* src, size_t n) {
  // A block is taken whole or not at all, so a full queue never holds part of one. The copy may
  // wrap: with capacity 8, writeIndex_ 6 and n 5, two samples go to the end, three to the start,
  // and writeIndex_ becomes 3.
  if (count_ + n > capacity_) return false;
  if (n == 0) return true;
  const size_t first = std::min(n, capacity_ - writeIndex_);
  std::memcpy(storage_.data() + writeIndex_, src, first * sizeof(float));
  if (n > first) std::memcpy(storage_.data(), src + first, (n - first) * sizeof(float));
  count_ += n;
  writeIndex_ = (writeIndex_ + n) % capacity_;
  return true;
}

bool SampleFifo::Pop(float* dst, size_t n) {
  if (count_ < n) {
    std::fill(dst, dst + n, 0.0f);
    return false;
  }
  // Leaves before the modulo below, which would divide by zero in a queue of capacity 0; Push
  // returns early for the same reason.
  if (n == 0) return true;
  const size_t first = std::min(n, capacity_ - readIndex_);
  std::memcpy(dst, storage_.data() + readIndex_, first * sizeof(float));
  if (n > first) std::memcpy(dst + first, storage_.data(), (n - first) * sizeof(float));
  count_ -= n;
  readIndex_ = (readIndex_ + n) % capacity_;
  return true;
}

bool SampleFifo::PopInto(std::vector<float>& buffer, size_t n) {
  // Checked before the resize, so a short queue leaves the caller's buffer as it was.
  if (count_ < n) return false;
  buffer.resize(n);  // keeps its storage when it does not grow
  return Pop(buffer.data(), n);
}

void SampleFifo::Discard(size_t n) {
  n = std::min(n, count_);
  count_ -= n;
  readIndex_ = capacity_ == 0 ? 0 : (readIndex_ + n) % capacity_;
}

// --- VoiceConverterLocal ------------------------------------------------------------------

VoiceConverterLocal::VoiceConverterLocal()
    : VoiceConverterLocal(std::unique_ptr<IVoiceConverter>(InferCoreVoiceConverter_Create({}))) {}

VoiceConverterLocal::VoiceConverterLocal(std::unique_ptr<IVoiceConverter> engine, PerfMonitor::Sources monitorSources)
    : engine_(std::move(engine)), monitor_(std::move(monitorSources)) {
  // Refused here because the other methods use engine_ without a null check.
  if (!engine_) throw std::invalid_argument("VoiceConverterLocal needs an engine voice converter");
}

// The thread uses the members, and destroying a std::thread that is still joinable ends the
// process.
VoiceConverterLocal::~VoiceConverterLocal() { StopThread(); }

// Does nothing harmful when no thread was ever started or it was already joined, so load, unload
// and the destructor all call it unconditionally. The caller must hold neither queue lock: this
// function takes both, and the thread may need them before it can exit.
void VoiceConverterLocal::StopThread() {
  {
    // Setting the flag under both locks means no waiter, whichever lock it uses, can test its
    // condition and then fall asleep past the notification. The flag stays set after the join,
    // which sends converted reads to pass-through until a load clears it.
    std::scoped_lock both(inMutex_, outMutex_);
    stop_ = true;
  }
  inReady_.notify_all();
  passReady_.notify_all();
  outReady_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void VoiceConverterLocal::LoadUnifiedModel(const std::string& modelFile, const std::string& modelKey,
                                           int32_t procBufMS, const SpeakerEmbeddingInfo* info,
                                           const ModelConfigOverride* overrides) {
  StopThread();

  LoadModelOptions options;
  SpeakerEmbeddingInfo overrideSpeaker;
  // Pointers left null make the engine use the model's defaults. When set they refer to the locals
  // above or to the caller's info, which outlive the engine call.
  const LoadModelOptions* engineOptions = nullptr;
  const SpeakerEmbeddingInfo* engineInfo = nullptr;
  if (overrides != nullptr) {
    options.provider = static_cast<int32_t>(overrides->provider == 1 ? ExecutionProvider::OPENVINO : ExecutionProvider::CPU);
    options.numThreads = overrides->numThreads;
    overrideSpeaker.speaker = overrides->speakerId;
    overrideSpeaker.isValid = true;
    engineOptions = &options;
    engineInfo = &overrideSpeaker;
    spdlog::info("LoadUnifiedModel file:'{}' key:'{}' procBufMS:{} with overrides - provider:{} threads:{} speakerId:{}",
                 modelFile, modelKey, procBufMS, overrides->provider == 1 ? "OV" : "ONNX", overrides->numThreads,
                 overrides->speakerId);
  } else if (info != nullptr) {
    const auto* id = std::get_if<int32_t>(&info->speaker);
    const auto* embedding = std::get_if<std::vector<float>>(&info->speaker);
    // A speaker id of -1 or an empty embedding counts as no choice, and the load falls back to the
    // model defaults.
    if (id != nullptr && *id != -1) {
      engineInfo = info;
      spdlog::info("LoadUnifiedModel file:'{}' key:'{}' procBufMS:{} with {}", modelFile, modelKey, procBufMS,
                   "Speaker Id:" + std::to_string(*id));
    } else if (embedding != nullptr && !embedding->empty()) {
      engineInfo = info;
      spdlog::info("LoadUnifiedModel file:'{}' key:'{}' procBufMS:{} with {}", modelFile, modelKey, procBufMS,
                   "Speaker Embedding");
    }
  }
  if (overrides == nullptr && engineInfo == nullptr) {
    spdlog::info("LoadUnifiedModel file:'{}' key:'{}' procBufMS:{} using model defaults", modelFile, modelKey,
                 procBufMS);
  }

  // Throws on a missing file, a bad key or a bad container: the thread stays stopped.
  engine_->LoadUnifiedModel(modelFile, modelKey, engineInfo, engineOptions);
  monitor_.Configure(procBufMS);

  // The rates are known only once the engine has loaded the model. A frame is a duration, so its
  // size differs per side: 100 ms is 1600 samples at 16000 Hz and 4800 at 48000 Hz.
  const int32_t inRate = engine_->GetInputFrequency();
  const int32_t outRate = engine_->GetOutputFrequency();
  const int32_t inFrame = procBufMS * inRate / 1000;
  const int32_t outFrame = procBufMS * outRate / 1000;
  // Integer division can round a very short frame down to nothing. Throwing here leaves the old
  // queues, rates and pass-through resampler in place.
  if (inFrame <= 0 || outFrame <= 0) {
    throw std::invalid_argument("VoiceConverterLocal::LoadUnifiedModel: procBufMS " + std::to_string(procBufMS) +
                                " gives no samples at " + std::to_string(inRate) + " Hz");
  }
  // Built before the locks are taken, so the device callbacks never wait for an allocation.
  std::unique_ptr<AudioResampler> passResampler;
  std::unique_ptr<AudioResampler> failResampler;
  // Two separate resamplers, because one runs in Read under the input lock and the other on the
  // conversion thread with no lock.
  if (inRate != outRate) {
    passResampler = std::make_unique<AudioResampler>(inRate, 1, outRate, 1, 1);
    failResampler = std::make_unique<AudioResampler>(inRate, 1, outRate, 1, 1);
  }
  const size_t inSize = static_cast<size_t>(inFrame);
  const size_t outSize = static_cast<size_t>(outFrame);
  SampleFifo newIn;
  SampleFifo newOut;
  bool replaceIn = false;
  bool replaceOut = false;
  const size_t frames = queueFrames_;
  {
    // The answer still holds at the swap below: only a load changes the frame size and capacities,
    // and loads run one at a time.
    std::lock_guard lock(inMutex_);
    replaceIn = inSize != frameSize_ || frames * inSize != in_.Capacity();
  }
  {
    std::lock_guard lock(outMutex_);
    // Queues keep their capacity across a reload with the same input frame, unless the new
    // output frame no longer fits as often: then converted frames would be refused.
    replaceOut = replaceIn || frames * outSize > out_.Capacity();
  }
  if (replaceIn) newIn = SampleFifo(frames * inSize);
  if (replaceOut) newOut = SampleFifo(frames * outSize);

  // Reserved now so the conversion thread normally need not allocate while it handles frames.
  work_.reserve(std::max(inSize, outSize));
  frameCopy_.reserve(inSize);
  failFrame_.reserve(outSize + 1);
  failResampler_ = std::move(failResampler);
  failureLogged_ = false;
  skippedFailureLogs_ = 0;
  {
    // Everything a reader depends on changes in one step, so no Read can pair the new rates with
    // the old resampler or queue.
    std::scoped_lock both(inMutex_, outMutex_);
    frameSize_ = inSize;
    if (replaceIn) {
      in_ = std::move(newIn);
    } else {
      in_.Clear();
    }
    if (replaceOut) {
      out_ = std::move(newOut);
    } else {
      out_.Clear();
    }
    inRate_ = inRate;
    outRate_ = outRate;
    passResampler_ = std::move(passResampler);
    // Leftover samples were made at the previous rates and must not play after the switch.
    carryCount_ = 0;
    // Must be cleared before the thread starts, or the thread would exit at its first wait.
    stop_ = false;
  }
  try {
    thread_ = std::thread(&VoiceConverterLocal::RunNNThread, this);
  } catch (const std::system_error&) {
    // With no thread to fill the output queue, the flag goes back up so that converted reads fall
    // through to pass-through.
    std::scoped_lock both(inMutex_, outMutex_);
    stop_ = true;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "VoiceConverterLocal: the conversion thread could not be started");
  }
}

// Reaches the queues at the next load, which compares capacities: at 1600 samples a frame, going
// from 2 to 4 changes 3200 into 6400 and forces new queues.
void VoiceConverterLocal::SetQueueFrames(size_t frames) { queueFrames_ = std::max<size_t>(frames, 2); }

void VoiceConverterLocal::Unload() {
  // The engine's model must not go while a frame is being converted.
  StopThread();
  // Taken only after StopThread returns, since it locks the same mutexes. The frame size, rates
  // and pass-through resampler are kept, so input written later can still be passed through.
  std::scoped_lock both(inMutex_, outMutex_);
  in_.Clear();
  out_.Clear();
  carryCount_ = 0;
  engine_->UnloadModel();
}

// Runs on the conversion thread only, so its counters need no lock. If every frame fails at 10
// frames a second, the first failure is logged at once, the next 49 are counted, and the one at 5
// s is logged with "skipped 49".
void VoiceConverterLocal::LogFailure(const char* what) {
  const Clock::time_point now = Clock::now();
  if (failureLogged_ && now - lastFailureLog_ < kFailureLogInterval) {
    ++skippedFailureLogs_;
    return;
  }
  if (skippedFailureLogs_ > 0) {
    spdlog::critical("VoiceConverterLocal::RunNNThread failed, {} (skipped {} similar logs)", what, skippedFailureLogs_);
  } else {
    spdlog::critical("VoiceConverterLocal::RunNNThread failed, {}", what);
  }
  failureLogged_ = true;
  lastFailureLog_ = now;
  skippedFailureLogs_ = 0;
}

void VoiceConverterLocal::RunNNThread() {
  const platform::ThreadPriority priority = platform::RaiseCurrentThreadToTimeCritical();
  spdlog::info("VoiceConverterLocal::RunNNThread started with {} priority", platform::ThreadPriorityName(priority));
  for (;;) {
    {
      std::unique_lock lock(inMutex_);
      // Stop is tested first and wins over queued input, so frames still waiting at a stop are not
      // converted.
      inReady_.wait(lock, [this] { return stop_ || (convertWanted_ && in_.Count() >= frameSize_); });
      if (stop_) {
        spdlog::info("VoiceConverterLocal::RunNNThread Exiting..");
        return;
      }
      // Cannot come up short: the count was checked under this same lock.
      in_.PopInto(work_, frameSize_);
    }
    // The engine converts work_ in place and may have altered it before throwing, so the fallback
    // needs its own copy of the input.
    frameCopy_.assign(work_.begin(), work_.end());
    const std::vector<float>* result = &work_;
    try {
      // Lives only for the engine call and ends on a throw as well, before the fallback work
      // starts.
      PerfMonitor::FrameTimer timer(monitor_);
      engine_->ProcessSamples(work_);
    } catch (const std::exception& e) {
      LogFailure(e.what());
      // The frame still reaches the output, at the output rate: the unconverted input,
      // resampled when the rates differ (silence if that fails too).
      if (failResampler_) {
        failFrame_.assign(failResampler_->OutputCount(frameCopy_.size()), 0.0f);
        if (!failResampler_->Process(frameCopy_.data(), frameCopy_.size(), failFrame_.data(), failFrame_.size())) {
          std::fill(failFrame_.begin(), failFrame_.end(), 0.0f);
        }
      } else {
        failFrame_.assign(frameCopy_.begin(), frameCopy_.end());
      }
      // The fallback goes through the same push as a converted frame, so one failure neither ends
      // the thread nor leaves a gap in the output.
      result = &failFrame_;
    }
    {
      std::lock_guard lock(outMutex_);
      out_.Push(result->data(), result->size());  // refused whole when it does not fit
    }
    // Notified after the lock is released, so the woken reader does not run straight into it.
    outReady_.notify_one();
  }
}

// Decides what to wake while holding the lock and notifies after releasing it. The flag is updated
// even when the block itself was refused for lack of room.
void VoiceConverterLocal::Write(bool notify, const float* samples, size_t count) {
  bool wakeConversion = false;
  bool wakeReaders = false;
  {
    std::lock_guard lock(inMutex_);
    in_.Push(samples, count);
    // True only on the change from off to on, so ordinary writes never touch the output lock.
    if (notify && !convertWanted_) {
      // Lock order input -> output; no path holds the output lock while it takes the input one.
      std::lock_guard outLock(outMutex_);
      out_.Clear();
    }
    convertWanted_ = notify;
    // Before the first load frameSize_ is 0 and any count would satisfy the comparison, hence the
    // extra test.
    wakeConversion = notify && frameSize_ > 0 && in_.Count() >= frameSize_;
    // Readers count themselves under this lock, so the notification can be skipped when none is
    // waiting.
    wakeReaders = passWaiters_ > 0;
  }
  if (wakeConversion) inReady_.notify_all();
  if (wakeReaders) passReady_.notify_all();
}

bool VoiceConverterLocal::Read(bool converted, float* out, size_t count, bool noWait) {
  // One deadline covers both waits: if 15 ms go by before a stop is seen, pass-through may wait
  // only the remaining 5 ms.
  const Clock::time_point deadline = Clock::now() + kReadWait;
  if (converted) {
    std::unique_lock lock(outMutex_);
    if (!noWait) outReady_.wait_until(lock, deadline, [&] { return stop_ || out_.Count() >= count; });
    if (!stop_) {
      // Tested before Pop, which would overwrite the caller's buffer with zeros.
      if (!noWait && out_.Count() < count) return false;
      out_.Pop(out, count);  // zeros when short
      return true;
    }
    // Stopped: no conversion runs, so serve pass-through within the same wait.
  }
  // The output lock went out of scope above. Holding it here would reverse the order Write uses
  // and could deadlock.
  std::unique_lock lock(inMutex_);
  return ReadPassThrough(lock, out, count, noWait, deadline);
}

// Input samples to take so that, together with the leftover, count output samples are ready. For
// 480 samples from 11025 to 48000 Hz with no leftover, 480 * 11025 / 48000 is 110.25, rounded up
// to 111; the loop then adds more if the resampler would still give too few. The products are
// 64-bit so that they do not overflow.
size_t VoiceConverterLocal::PassThroughInputNeeded(size_t count) const {
  if (!passResampler_) return count;
  if (carryCount_ >= count) return 0;
  const uint64_t want = count - carryCount_;
  // Rounded up in integers: a rounded-down count would give the resampler a block it refuses.
  size_t n = static_cast<size_t>((want * static_cast<uint64_t>(inRate_) + static_cast<uint64_t>(outRate_) - 1) /
                                 static_cast<uint64_t>(outRate_));
  while (passResampler_->OutputCount(n) < want) ++n;  // the resampler's own rounding decides
  return n;
}

bool VoiceConverterLocal::ReadPassThrough(std::unique_lock<std::mutex>& lock, float* out, size_t count, bool noWait,
                                          Clock::time_point deadline) {
  size_t needed = PassThroughInputNeeded(count);
  if (!noWait && in_.Count() < needed) {
    // Raised before the wait releases the lock, so a Write that gets in between sees the waiter
    // and notifies.
    ++passWaiters_;
    // The lock is released while waiting: a model load may swap the resampler and drop the
    // leftover meanwhile, so the need is worked out again at every wake and after the wait.
    passReady_.wait_until(lock, deadline, [&] { return in_.Count() >= PassThroughInputNeeded(count); });
    --passWaiters_;
    needed = PassThroughInputNeeded(count);
  }
  // The need can be 0 when the leftover alone covers the block; the read then succeeds even with
  // an empty input queue.
  if (in_.Count() >= needed) {
    DeliverPassThrough(out, count, needed);
    return true;
  }
  // Too little input. A running converter's waiting read reports it; otherwise (no wait, or
  // no conversion running) the block is silence.
  if (!noWait && !stop_) return false;
  std::fill(out, out + count, 0.0f);
  return true;
}

// The caller holds the input lock and has checked that inputCount samples are queued. New output
// is appended behind the leftover, the oldest samples are served, and the rest is kept. With 3
// left over and 478 produced, a block of 480 leaves 1 for the next read.
void VoiceConverterLocal::DeliverPassThrough(float* out, size_t count, size_t inputCount) {
  if (!passResampler_) {
    in_.Pop(out, count);
    return;
  }
  if (inputCount > 0) {
    in_.PopInto(passBuffer_, inputCount);
    const size_t produced = passResampler_->OutputCount(inputCount);
    // Grows only when needed, so carryCount_ and not the vector's size tells how many samples are
    // valid.
    if (passCarry_.size() < carryCount_ + produced) passCarry_.resize(carryCount_ + produced);
    float* dst = passCarry_.data() + carryCount_;
    std::fill(dst, dst + produced, 0.0f);
    // A refused or failed block leaves zeros, never stale samples.
    passResampler_->Process(passBuffer_.data(), inputCount, dst, produced);
    carryCount_ += produced;
  }
  // Never more than is there: a short leftover gives zeros at the end, not a wrapped count.
  const size_t served = std::min(count, carryCount_);
  std::memcpy(out, passCarry_.data(), served * sizeof(float));
  std::fill(out + served, out + count, 0.0f);
  carryCount_ -= served;
  // The two ranges may overlap, which memcpy does not allow.
  std::memmove(passCarry_.data(), passCarry_.data() + served, carryCount_ * sizeof(float));
}

// This and the views below return a snapshot; the value may change as soon as the lock is
// released.
size_t VoiceConverterLocal::FrameSize() {
  std::lock_guard lock(inMutex_);
  return frameSize_;
}

size_t VoiceConverterLocal::InputCapacity() {
  std::lock_guard lock(inMutex_);
  return in_.Capacity();
}

size_t VoiceConverterLocal::OutputCapacity() {
  std::lock_guard lock(outMutex_);
  return out_.Capacity();
}

size_t VoiceConverterLocal::InputCount() {
  std::lock_guard lock(inMutex_);
  return in_.Count();
}

size_t VoiceConverterLocal::OutputCount() {
  std::lock_guard lock(outMutex_);
  return out_.Count();
}

// Either queue lock would do for reading the flag, because StopThread and the load write it with
// both held.
bool VoiceConverterLocal::Stopped() {
  std::lock_guard lock(inMutex_);
  return stop_;
}

}  // namespace vader

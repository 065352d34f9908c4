/*
 * Requests enter through Ioctl, which picks the answer by control code and keeps what it was
 * given, all under one mutex. Tests prepare speaker answers and errors beforehand, then wait on
 * the condition variable or read copies of the records. Scripted speaker answers are used up in
 * order, after which the default answer repeats. Once closed, requests fail and leave no record.
 */
#pragma once
// An in-memory virtual audio device for unit tests: records microphone writes and jack
// requests, answers speaker reads from a script, and fails requests on demand.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/virtual_audio_transport.h"

namespace vader::test {

class ScriptedVadTransport : public platform::VadTransport {
 public:
  struct SpeakerAnswer {
    bool ok = true;
    int error = 0;                 // when !ok
    // Copied to the first 4 bytes of the output. A value of 0 or less sends the header alone, and
    // frames is ignored.
    int32_t header = 0;
    std::vector<int16_t> frames;   // stereo, interleaved (used when header > 0)
  };
  struct JackRequest {
    uint32_t code;
    int32_t value;
    uint32_t inSize;
  };

  bool Ioctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
             uint32_t* bytesReturned, int* error) override {
    std::lock_guard lock(mutex_);
    *bytesReturned = 0;
    // Notifying before the work is enough: the lock is held until return, so a waiter tests its
    // predicate only after this request has been recorded.
    cv_.notify_all();
    if (closed_) {
      *error = EBADF;
      return false;
    }
    switch (code) {
      case platform::kVadMicWrite: {
        // A refused write is not recorded, so micWrites_ holds accepted blocks only. The error
        // stays in force until it is set back to 0.
        if (failMicWrites_ != 0) {
          *error = failMicWrites_;
          return false;
        }
        const auto* s = static_cast<const int16_t*>(in);
        // inSize is in bytes and samples take two, so 1920 bytes become 960 samples.
        micWrites_.emplace_back(s, s + inSize / 2);
        return true;
      }
      case platform::kVadSpeakerRead: {
        // Counted before the answer is chosen, so failed reads count too.
        ++speakerReads_;
        SpeakerAnswer answer = defaultAnswer_;
        if (!script_.empty()) {
          answer = std::move(script_.front());
          script_.pop_front();
        }
        if (!answer.ok) {
          *error = answer.error;
          return false;
        }
        auto* bytes = static_cast<unsigned char*>(out);
        std::memcpy(bytes, &answer.header, 4);
        // Frames are cut to the room after the header: with outSize 20, ten samples (20 bytes) are
        // cut to 16 bytes. Four samples fill only 8, yet 20 bytes are still reported as returned.
        const size_t n = std::min<size_t>(answer.frames.size() * 2, outSize - 4);
        if (answer.header > 0) std::memcpy(bytes + 4, answer.frames.data(), n);
        *bytesReturned = answer.header > 0 ? outSize : 4;
        return true;
      }
      case platform::kVadRenderJack:
      case platform::kVadCaptureJack: {
        // Stays -1 in the record when the input is too short to hold a value.
        int32_t value = -1;
        if (inSize >= 4) std::memcpy(&value, in, 4);
        // Recorded before the failure check, unlike microphone writes, so a test can see refused
        // jack requests as well.
        jacks_.push_back({code, value, inSize});
        if (failJack_ != 0) {
          *error = failJack_;
          return false;
        }
        if (out != nullptr && outSize >= 4) *bytesReturned = 4;
        return true;
      }
      default:
        *error = EINVAL;
        return false;
    }
  }

  void Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  void Script(std::vector<SpeakerAnswer> answers) {
    std::lock_guard lock(mutex_);
    // Appends to answers still waiting instead of replacing them.
    for (auto& a : answers) script_.push_back(std::move(a));
  }
  void SetDefaultAnswer(SpeakerAnswer a) {
    std::lock_guard lock(mutex_);
    defaultAnswer_ = std::move(a);
  }
  void FailMicWrites(int error) {
    std::lock_guard lock(mutex_);
    failMicWrites_ = error;
  }
  void FailJack(int error) {
    std::lock_guard lock(mutex_);
    failJack_ = error;
  }

  // Waits (bounded) until `pred` holds under the lock.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it must use the Locked accessors; MicWrites(),
    // Jacks() or SpeakerReads() would lock again and deadlock. Returns false if it still does not
    // hold at the timeout.
    return cv_.wait_for(lock, timeout, [&] { return pred(*this); });
  }

  std::vector<std::vector<int16_t>> MicWrites() {
    std::lock_guard lock(mutex_);
    return micWrites_;
  }
  std::vector<JackRequest> Jacks() {
    std::lock_guard lock(mutex_);
    return jacks_;
  }
  size_t SpeakerReads() {
    std::lock_guard lock(mutex_);
    return speakerReads_;
  }

  // For WaitFor predicates (called under the lock).
  size_t speakerReadsLocked() const { return speakerReads_; }
  size_t scriptLeftLocked() const { return script_.size(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  size_t speakerReads_ = 0;
  int failMicWrites_ = 0;
  int failJack_ = 0;
  std::deque<SpeakerAnswer> script_;
  SpeakerAnswer defaultAnswer_{};
  std::vector<std::vector<int16_t>> micWrites_;
  std::vector<JackRequest> jacks_;
};

}  // namespace vader::test

#pragma once
// A source recorded by a separate recording application (vader_test_recorder), as a call
// application's microphone input sees it, with the arrival time of every read: how long the
// source gave no samples, and when a given sample arrived.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader::test {

struct StampedRecording {
  static constexpr int kRate = 16000;
  static constexpr uint64_t kFrameBytes = 4;  // s16le stereo

  struct Stamp {
    int64_t ns = 0;      // CLOCK_MONOTONIC, as std::chrono::steady_clock counts
    uint64_t bytes = 0;  // bytes received up to and including this read
  };
  std::vector<Stamp> stamps;
  std::vector<float> left;  // the left channel, one value per received frame

  static StampedRecording Load(const std::filesystem::path& audio, const std::filesystem::path& stampFile) {
    StampedRecording r;
    std::ifstream in(stampFile);
    Stamp s;
    while (in >> s.ns >> s.bytes) r.stamps.push_back(s);
    const std::vector<int16_t> stereo = ReadS16File(audio);
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) r.left.push_back(stereo[i] / 32768.0f);
    // Only what the stamps account for (the file may have grown since).
    const uint64_t frames = r.stamps.empty() ? 0 : r.stamps.back().bytes / kFrameBytes;
    if (r.left.size() > frames) r.left.resize(static_cast<size_t>(frames));
    return r;
  }

  // The longest stretch of wall time for which the source gave
  // fewer samples than the time it took: a stall shows up as its length; a read the recorder
  // made late does not, as it brings the samples of the wait with it.
  // `endNs`, when given, receives the time that stretch ended.
  double LongestShortfallMs(int64_t* endNs = nullptr) const {
    double lowest = std::numeric_limits<double>::max();
    double longest = 0.0;
    for (const Stamp& s : stamps) {
      // Wall time ahead of the audio received, in ms: grows while the source gives nothing.
      const double ahead = double(s.ns) / 1e6 - double(s.bytes / kFrameBytes) * 1000.0 / kRate;
      lowest = std::min(lowest, ahead);
      if (ahead - lowest > longest) {
        longest = ahead - lowest;
        if (endNs != nullptr) *endNs = s.ns;
      }
    }
    return longest;
  }

  // When sample `k` reached the recorder: the earliest time that every read after it allows
  // (a read made late only gives a later bound).
  int64_t ArrivalNs(size_t k) const {
    int64_t best = std::numeric_limits<int64_t>::max();
    for (const Stamp& s : stamps) {
      const uint64_t frames = s.bytes / kFrameBytes;
      if (frames <= k) continue;
      const int64_t t = s.ns - static_cast<int64_t>(double(frames - 1 - k) * 1e9 / kRate);
      best = std::min(best, t);
    }
    return best;
  }

  // Frames received by `ns`.
  uint64_t FramesBy(int64_t ns) const {
    uint64_t frames = 0;
    for (const Stamp& s : stamps) {
      if (s.ns > ns) break;
      frames = s.bytes / kFrameBytes;
    }
    return frames;
  }
};

inline int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs vader_test_recorder on one source into two files in `dir`; stopped by Stop or the
// destructor (SIGINT, bounded wait).
class StampedRecorder {
 public:
  using Starter = std::function<std::optional<platform::Process>(const std::vector<std::string>&)>;

  StampedRecorder(const Starter& start, const std::string& program, const std::string& source,
                  const std::filesystem::path& dir, const std::string& name)
      : audio_(dir / (name + ".raw")), stampFile_(dir / (name + ".stamps")) {
    std::filesystem::remove(audio_);
    std::filesystem::remove(stampFile_);
    process_ = start({program, source, audio_.string(), stampFile_.string()});
    EXPECT_TRUE(process_.has_value()) << "the recorder did not start";
    // Recording once the first samples are in (generously: a loaded machine starts it late).
    EXPECT_TRUE(WaitFor([&] { return !Load().stamps.empty(); }, std::chrono::seconds(20)))
        << "no samples from " << source;
  }
  ~StampedRecorder() { Stop(); }
  StampedRecorder(const StampedRecorder&) = delete;
  StampedRecorder& operator=(const StampedRecorder&) = delete;

  StampedRecording Load() const { return StampedRecording::Load(audio_, stampFile_); }

  void Stop() {
    if (!process_) return;
    process_->Kill(SIGINT);
    process_->Wait(std::chrono::seconds(5));
    process_.reset();
  }

 private:
  std::filesystem::path audio_;
  std::filesystem::path stampFile_;
  std::optional<platform::Process> process_;
};

}  // namespace vader::test

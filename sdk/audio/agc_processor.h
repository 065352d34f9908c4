#pragma once
// Automatic gain control of the agent's microphone: measures the captured speech in 60 ms
// windows and steers the endpoint volume (never the samples) through a VolumeController:
// down when speech nears clipping, up in small, spaced steps when it is quiet, not at all
// when nobody speaks.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/audio/volume_controller.h"

namespace vader {

class IAGCProcessor {
 public:
  IAGCProcessor(std::string id, int32_t rate, int32_t channels, std::unique_ptr<VolumeController> controller)
      : deviceId(std::move(id)), sampleRate(rate), channelCount(channels), volumeController(std::move(controller)) {}
  virtual ~IAGCProcessor() = default;
  // Analyses `count` mono samples at `sampleRate`; the samples are only read.
  virtual void ProcessAudio(float* samples, size_t count) = 0;

  const std::string deviceId;
  const int32_t sampleRate;
  const int32_t channelCount;  // of the input stream; kept, not used by the analysis
  const std::unique_ptr<VolumeController> volumeController;
};

// Threads: constructed and destroyed on the thread that starts and stops the microphone
// pipeline; ProcessAudio runs on the capture callback thread only, never at the same time
// as either. No lock: everything ProcessAudio touches is allocated at construction, the
// controller's reads come from its cache and its writes are not awaited.
class VaderAGCProcessor : public IAGCProcessor {
 public:
  // Analysis window: 60 ms, three 20 ms device blocks.
  static constexpr int32_t kWindowMs = 60;
  // Windows averaged for the speech level (600 ms).
  static constexpr size_t kHistory = 10;
  static constexpr float kFloorDb = -70.0f;        // level of silence
  static constexpr float kNoSpeakerDb = -55.0f;    // at or below: nobody speaks / quiet speech
  static constexpr float kNormalCeilingDb = -25.0f;  // normal speech at or above needs no raise
  static constexpr float kLimitMarginDb = 3.0f;      // raises stop this close below the limit
  static constexpr float kAutoBoostVolume = 0.25f;   // lowest volume the control leaves in place
  static constexpr float kCeilingVolume = 0.85f;     // raises stop here
  static constexpr float kClipStep = 0.02f;
  static constexpr float kQuietStep = 0.007f;
  static constexpr float kNormalStep = 0.0035f;
  // Calls (20 ms blocks) between two raises: with a window every third call, a raise comes
  // at most every fourth window (about 240 ms), slow enough to hear its effect first.
  static constexpr int32_t kCooldownCalls = 10;

  VaderAGCProcessor(std::string deviceId, int32_t sampleRate, int32_t channelCount,
                    std::unique_ptr<VolumeController> controller);

  void ProcessAudio(float* samples, size_t count) override;

  // The analysis steps, for tests.
  static void applySoftLimiter(std::vector<float>& window);
  static float computeRmsDb(const std::vector<float>& window);
  static float computePeakDb(const std::vector<float>& window);
  float getHeadsetBaseline();
  std::string getSensitivityLabel();
  float getClippingLimitForHeadset();

  // State views for tests (same thread as ProcessAudio).
  int32_t Cooldown() const { return cooldown_; }
  std::vector<float> RmsHistory() const;
  size_t FifoFill() const { return fill_; }
  size_t WindowSize() const { return windowSize_; }

  const uint32_t level = 10;  // printed in the clipping-limit trace only

 private:
  // The label into labelBuffer_ (no allocation on the capture thread).
  const char* FormatLabel(float baseline);
  void Analyse();

  int32_t cooldown_ = 0;
  const size_t windowSize_;
  // Ring of 2 windows: one being filled while a complete one waits.
  std::vector<float> fifo_;
  size_t fill_ = 0;
  size_t readPos_ = 0;
  size_t writePos_ = 0;
  std::vector<float> window_;
  std::array<float, kHistory> history_{};
  size_t historyCount_ = 0;
  size_t historyNext_ = 0;
  std::array<char, 96> labelBuffer_{};
};

// The gain control for the microphone `deviceId`, with a volume controller on the sound
// server `connector` leads to.
std::unique_ptr<IAGCProcessor> CreateAGCProcessor(const std::string& deviceId, int32_t sampleRate,
                                                  int32_t channelCount, platform::PulseConnector connector);
// With a given controller (tests).
std::unique_ptr<IAGCProcessor> CreateAGCProcessor(const std::string& deviceId, int32_t sampleRate,
                                                  int32_t channelCount, std::unique_ptr<VolumeController> controller);

// The four log throttles are process-wide (they outlive the gain controls). Tests replace
// their clock and start them afresh; null restores the steady clock.
using AgcClock = std::chrono::steady_clock::time_point (*)();
void SetAgcLogClock(AgcClock clock);
void ResetAgcLogThrottles();

}  // namespace vader

/*
 * Turns capture blocks into volume decisions. ProcessAudio gathers samples in a ring and hands at
 * most one full window per call to Analyse, which limits it, measures it and then raises, lowers
 * or keeps the volume. The level is an average over recent windows while the peak belongs to the
 * newest one, so a single loud window is enough to lower the volume. The first matching branch
 * ends the analysis, so the order of the checks is their priority. The log throttles are shared by
 * all processors in the process.
 */
#include "sdk/audio/agc_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

namespace vader {
namespace {

constexpr const char* kOp = "ProcessAudio";

// One message kind's throttle: the first message is always written; later ones within the
// window are counted, and the next one written says how many were left out.
struct LogThrottle {
  std::chrono::milliseconds window;
  bool started = false;
  std::chrono::steady_clock::time_point last{};
  uint64_t skipped = 0;
};

std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }

AgcClock g_clock = &SteadyNow;
LogThrottle g_clipping{std::chrono::milliseconds(2000)};
LogThrottle g_quietBlocked{std::chrono::milliseconds(10000)};
LogThrottle g_normalBlocked{std::chrono::milliseconds(10000)};
LogThrottle g_fineTune{std::chrono::milliseconds(10000)};

// True when the message is to be written; *skipped then holds the count left out before it.
bool Pass(LogThrottle& t, uint64_t* skipped) {
  const auto now = g_clock();
  if (!t.started) {
    t.started = true;
    // Backdating by one window makes the difference below equal to the window, so the first
    // message passes.
    t.last = now - t.window;
  }
  // With a 2000 ms window, a message at 0 is written, those at 500 and 1999 are counted, and one
  // at 2000 is written with skipped = 2.
  if (now - t.last < t.window) {
    ++t.skipped;
    return false;
  }
  *skipped = t.skipped;
  t.skipped = 0;
  t.last = now;
  return true;
}

}  // namespace

void SetAgcLogClock(AgcClock clock) { g_clock = clock != nullptr ? clock : &SteadyNow; }

// The stored times can stay, because Pass overwrites them once started is false.
void ResetAgcLogThrottles() {
  for (LogThrottle* t : {&g_clipping, &g_quietBlocked, &g_normalBlocked, &g_fineTune}) {
    t->started = false;
    t->skipped = 0;
  }
}

// At 48000 Hz the window is 48000 * 60 / 1000 = 2880 samples and the ring 5760. A negative rate is
// raised to 0 first, as the cast to size_t would make it huge. windowSize_ must stay declared
// before fifo_ and window_, whose sizes are computed from it.
VaderAGCProcessor::VaderAGCProcessor(std::string id, int32_t rate, int32_t channels,
                                     std::unique_ptr<VolumeController> controller)
    : IAGCProcessor(std::move(id), rate, channels, std::move(controller)),
      windowSize_(static_cast<size_t>(std::max(rate, 0)) * kWindowMs / 1000),
      fifo_(2 * windowSize_, 0.0f),
      window_(windowSize_, 0.0f) {
  const float volume = volumeController ? volumeController->getVolume() : 0.5f;
  spdlog::info("{} Current volume: {:.1f}%", "VaderAGCProcessor", volume * 100.0f);
}

std::vector<float> VaderAGCProcessor::RmsHistory() const {
  std::vector<float> out;
  // Finds the oldest entry, so the result runs from oldest to newest. A full ring with
  // historyNext_ 3 starts at 3; four entries with historyNext_ 4 start at 0. Adding kHistory first
  // keeps the unsigned subtraction from wrapping.
  const size_t first = (historyNext_ + kHistory - historyCount_) % kHistory;
  for (size_t i = 0; i < historyCount_; ++i) out.push_back(history_[(first + i) % kHistory]);
  return out;
}

void VaderAGCProcessor::applySoftLimiter(std::vector<float>& window) {
  for (float& x : window) {
    const float a = std::fabs(x);
    // Compresses what exceeds 0.95 to a tenth: 1.0 becomes 0.955 and -1.0 becomes -0.955. From
    // 1.45 upwards the result reaches full scale and the clamp holds it there.
    if (a > 0.95f) x = std::copysign(0.95f + (a - 0.95f) / 10.0f, x);
    x = std::clamp(x, -1.0f, 1.0f);
  }
}

float VaderAGCProcessor::computeRmsDb(const std::vector<float>& window) {
  if (window.empty()) return kFloorDb;
  float sum = 0.0f;
  for (float x : window) sum += x * x;
  const double rms = std::sqrt(static_cast<double>(sum) / static_cast<double>(window.size()));
  // Digital silence has no logarithm, so it gets the floor. A constant 0.1 gives -20 dB.
  if (rms <= 0.0) return kFloorDb;
  return std::max(static_cast<float>(20.0 * std::log10(rms)), kFloorDb);
}

float VaderAGCProcessor::computePeakDb(const std::vector<float>& window) {
  float peak = 0.0f;
  for (float x : window) peak = std::max(peak, std::fabs(x));
  if (peak <= 0.0f) return kFloorDb;
  return std::max(20.0f * std::log10(peak), kFloorDb);
}

// Takes the current volume as the measure of headset sensitivity: 0.25 gives -5, 0.4 gives -2 and
// 0.6 gives 0. Without a controller, or at volume 0, the result is -1, which leads to the same
// clipping limit as 0.
float VaderAGCProcessor::getHeadsetBaseline() {
  if (!volumeController) return -1.0f;
  const float v = volumeController->getVolume();
  if (v <= 0.0f) return -1.0f;
  if (v < 0.3f) return -5.0f;
  if (v < 0.5f) return -2.0f;
  return 0.0f;
}

// The returned pointer is into labelBuffer_, so the next call overwrites the text.
const char* VaderAGCProcessor::FormatLabel(float b) {
  const char* band = b <= -4.0f ? "Extreme" : (b <= -2.0f ? "Very High" : "High");
  std::snprintf(labelBuffer_.data(), labelBuffer_.size(), "Dynamic %s Sensitivity (%fdB baseline)", band,
                static_cast<double>(b));
  return labelBuffer_.data();
}

std::string VaderAGCProcessor::getSensitivityLabel() { return FormatLabel(getHeadsetBaseline()); }

float VaderAGCProcessor::getClippingLimitForHeadset() {
  const float b = getHeadsetBaseline();
  // The limit follows the volume: 0.25 leads to -13 dB, 0.4 to -9 dB and 0.6 to -5 dB. Raising the
  // volume past 0.3 or 0.5 therefore also loosens the limit.
  const float limit = b <= -4.0f ? -13.0f : (b <= -2.0f ? -9.0f : (b <= 0.0f ? -5.0f : -3.0f));
  spdlog::trace("{}: HEADSET SENSITIVITY DETECTED: {:.1f}dB baseline -> Using {:.1f}dB clipping limit ({})",
                "getClippingLimitForHeadset", b, limit, level);
  return limit;
}

void VaderAGCProcessor::ProcessAudio(float* samples, size_t count) {
  // Counts calls, not windows, so it runs down even when the block is dropped or no window is
  // complete.
  if (cooldown_ > 0) --cooldown_;
  // A block that does not fit is dropped whole: half a block would join audio that is not
  // contiguous into one window.
  if (samples != nullptr && fill_ + count <= fifo_.size()) {
    for (size_t i = 0; i < count; ++i) {
      fifo_[writePos_] = samples[i];
      writePos_ = (writePos_ + 1) % fifo_.size();
    }
    fill_ += count;
  }
  // The window is empty when the rate is zero, negative or too low for one sample in 60 ms; there
  // is then nothing to analyse.
  if (windowSize_ == 0 || fill_ < windowSize_) return;
  // One window per call, even when a second one is complete.
  for (size_t i = 0; i < windowSize_; ++i) {
    window_[i] = fifo_[readPos_];
    readPos_ = (readPos_ + 1) % fifo_.size();
  }
  fill_ -= windowSize_;
  Analyse();
}

void VaderAGCProcessor::Analyse() {
  // Limiting comes before measuring, so the peak cannot exceed 0 dBFS. Only the copy in window_ is
  // changed.
  applySoftLimiter(window_);
  const float rmsDb = computeRmsDb(window_);
  const float peak = computePeakDb(window_);
  history_[historyNext_] = rmsDb;
  historyNext_ = (historyNext_ + 1) % kHistory;
  historyCount_ = std::min(historyCount_ + 1, kHistory);
  float sum = 0.0f;
  // Until the ring is full its entries fill the slots from 0 upwards, so counting from 0 meets
  // valid values only. This averages decibels, not signal power, and includes silent windows.
  for (size_t i = 0; i < historyCount_; ++i) sum += history_[i];
  const float avg = sum / static_cast<float>(historyCount_);

  const float raw = volumeController ? volumeController->getVolume() : 0.5f;
  // Rounding to 0.01% absorbs small errors in the volume read back: 0.24999 becomes 0.25 and does
  // not set off the boost below.
  const float vol = std::round(raw * 10000.0f) / 10000.0f;
  spdlog::trace("{}: RMS={:.2f}dBFS, Peak={:.2f}dBFS, Vol={:.2f}%", kOp, avg, peak, vol * 100.0f);

  auto set = [&](float v) {
    if (volumeController) volumeController->setVolume(v);
  };

  // Checked before speech is looked for, so a volume that is too low is lifted even in a silent
  // room.
  if (vol < kAutoBoostVolume) {
    set(kAutoBoostVolume);
    spdlog::info("{}: AUTO-BOOST: Volume was {:.2f}% -> Boosted to {:.2f}% (RMS={:.2f}dBFS, Peak={:.2f}dBFS)", kOp,
                 vol * 100.0f, 25.0, avg, peak);
    return;
  }
  // Both values must be low. A peak above the threshold with a low average goes on to the quiet
  // speech branch.
  if (avg <= kNoSpeakerDb && peak <= kNoSpeakerDb) {
    spdlog::trace("{}: NO SPEAKER {:.2f}dBFS -> No adjustment", kOp, avg);
    return;
  }
  const char* label = FormatLabel(getHeadsetBaseline());
  const float limit = getClippingLimitForHeadset();
  uint64_t skipped = 0;

  // Lowering neither waits for the cooldown nor starts it, so it can repeat with every window. The
  // floor turns 0.26 into 0.25, not 0.24, and so keeps the boost above from answering it.
  if (peak >= limit || avg >= limit) {
    const float newVol = std::max(vol - kClipStep, kAutoBoostVolume);
    set(newVol);
    // The throttle governs the log line only; the volume has been set by now.
    if (Pass(g_clipping, &skipped)) {
      if (skipped > 0) {
        spdlog::warn("{}: ABSOLUTE CLIPPING LIMIT HIT! Peak:{:.2f}dBFS RMS:{:.2f}dBFS > {:.2f}dBFS ({}) -> AGGRESSIVE "
                     "down {:.2f}% to {:.2f}% (skipped {} similar logs)",
                     kOp, peak, avg, limit, label, 2.0, newVol * 100.0f, skipped);
      } else {
        spdlog::warn("{}: ABSOLUTE CLIPPING LIMIT HIT! Peak:{:.2f}dBFS RMS:{:.2f}dBFS > {:.2f}dBFS ({}) -> AGGRESSIVE "
                     "down {:.2f}% to {:.2f}%",
                     kOp, peak, avg, limit, label, 2.0, newVol * 100.0f);
      }
    }
    return;
  }
  // With a limit of -9 dB, a peak or average above -12 dB blocks a raise.
  const bool nearLimit = peak > limit - kLimitMarginDb || avg > limit - kLimitMarginDb;
  if (avg < kNoSpeakerDb) {
    if (vol < kCeilingVolume) {
      if (nearLimit) {
        if (Pass(g_quietBlocked, &skipped)) {
          if (skipped > 0) {
            spdlog::debug("{}: VOLUME INCREASE BLOCKED - Too close to {:.2f}dB limit! Peak:{:.2f}dBFS RMS:{:.2f}dBFS "
                          "({}) (skipped {} similar logs)",
                          kOp, limit, peak, avg, label, skipped);
          } else {
            spdlog::debug("{}: VOLUME INCREASE BLOCKED - Too close to {:.2f}dB limit! Peak:{:.2f}dBFS RMS:{:.2f}dBFS ({})",
                          kOp, limit, peak, avg, label);
          }
        }
        return;
      }
      if (cooldown_ > 0) {
        spdlog::debug("{}: VOLUME INCREASE COOLDOWN {} frames remaining ({})", kOp, cooldown_, label);
        return;
      }
      const float newVol = std::min(vol + kQuietStep, kCeilingVolume);
      set(newVol);
      // If this is call N, the window at N+9 still finds 1 left and is refused; the one at N+12 is
      // the first that may raise again.
      cooldown_ = kCooldownCalls;
      spdlog::debug("{}: BOOST QUIET SPEECH {:.2f}dBFS ({}) -> Gentle up {:.2f}% to {:.2f}%", kOp, avg, label, 0.7,
                    newVol * 100.0f);
      return;
    }
  } else if (avg < kNormalCeilingDb && vol < kCeilingVolume) {
    if (nearLimit) {
      if (Pass(g_normalBlocked, &skipped)) {
        if (skipped > 0) {
          spdlog::warn("{}: VOLUME INCREASE BLOCKED - Too close to {:.2f}dB limit! Peak:{:.2f}dBFS RMS:{:.2f}dBFS ({}) "
                       "(skipped {} similar logs)",
                       kOp, limit, peak, avg, label, skipped);
        } else {
          spdlog::warn("{}: VOLUME INCREASE BLOCKED - Too close to {:.2f}dB limit! Peak:{:.2f}dBFS RMS:{:.2f}dBFS ({})",
                       kOp, limit, peak, avg, label);
        }
      }
      return;
    }
    if (cooldown_ > 0) return;
    // Half the quiet step, as this speech is already audible: 0.5 becomes 0.5035.
    const float newVol = std::min(vol + kNormalStep, kCeilingVolume);
    set(newVol);
    cooldown_ = kCooldownCalls;
    if (Pass(g_fineTune, &skipped)) {
      if (skipped > 0) {
        spdlog::debug("{}: FINE-TUNE NORMAL {:.2f}dBFS ({}) -> Small up {:.2f}% to {:.2f}% (skipped {} similar logs)", kOp,
                      avg, label, 0.35, newVol * 100.0f, skipped);
      } else {
        spdlog::debug("{}: FINE-TUNE NORMAL {:.2f}dBFS ({}) -> Small up {:.2f}% to {:.2f}%", kOp, avg, label, 0.35,
                      newVol * 100.0f);
      }
    }
    return;
  }
  // Reached when the average is at or above -25 dB but under the limit, or when the volume is
  // already at the ceiling.
  spdlog::trace("{}: OPTIMAL LEVEL {:.2f}dBFS (volume: {:.2f}%)", kOp, avg, vol * 100.0f);
}

std::unique_ptr<IAGCProcessor> CreateAGCProcessor(const std::string& deviceId, int32_t sampleRate,
                                                  int32_t channelCount, platform::PulseConnector connector) {
  return CreateAGCProcessor(deviceId, sampleRate, channelCount,
                            std::make_unique<PulseVolumeController>(deviceId, std::move(connector)));
}

// A null controller is accepted: the analysis then assumes a volume of 0.5 and sets nothing.
std::unique_ptr<IAGCProcessor> CreateAGCProcessor(const std::string& deviceId, int32_t sampleRate,
                                                  int32_t channelCount, std::unique_ptr<VolumeController> controller) {
  return std::make_unique<VaderAGCProcessor>(deviceId, sampleRate, channelCount, std::move(controller));
}

}  // namespace vader

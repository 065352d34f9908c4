#pragma once
// Watches how long each conversion frame takes. A frame that takes longer than its own
// duration fell behind real time and counts as a frame drop; drops are counted for the
// engine service's performance report and logged at most once per 1.001 s with the slow
// times and the machine's processor load.
//
// Threads: RecordFrameTime (and FrameTimer) run on the conversion thread only; Configure
// runs on the SDK's audio thread while the conversion thread is stopped; TakeFrameDropCount runs
// on the SDK's audio thread at any time (the drop count is the only shared field, atomic).
// Nothing here blocks beyond one read of /proc/stat per report.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vader {

class PerfMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  // Where time and processor load come from; tests replace them.
  struct Sources {
    std::function<Clock::time_point()> now;          // the steady clock when empty
    std::function<std::optional<double>()> cpuLoad;  // percent since the previous call;
                                                      // nullopt reads as 0.0
  };

  // The steady clock and the machine's load from /proc/stat.
  PerfMonitor();
  explicit PerfMonitor(Sources sources);

  // The slow-frame threshold: the frame duration in ms (160 until the first call).
  void Configure(int64_t thresholdMs);
  void RecordFrameTime(int64_t elapsedMs);
  // The drops since the previous call; the count restarts at 0.
  uint32_t TakeFrameDropCount();

  int64_t Threshold() const { return threshold_; }

  // Times one conversion: on leaving its scope, normally or by an exception, passes the
  // elapsed whole milliseconds (truncated) to RecordFrameTime.
  class FrameTimer {
   public:
    explicit FrameTimer(PerfMonitor& monitor) : monitor_(monitor), start_(monitor.Now()) {}
    ~FrameTimer();
    FrameTimer(const FrameTimer&) = delete;
    FrameTimer& operator=(const FrameTimer&) = delete;

   private:
    PerfMonitor& monitor_;
    Clock::time_point start_;
  };

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  // A report at most every 1.001 s: slow frames between reports are gathered into the next.
  static constexpr std::chrono::nanoseconds kReportInterval{1'001'000'000};

  int64_t threshold_ = 160;
  std::atomic<uint32_t> dropCount_{0};
  std::vector<int64_t> slowTimes_;
  Clock::time_point lastReport_;
  std::function<Clock::time_point()> now_;
  std::function<std::optional<double>()> cpuLoad_;
};

}  // namespace vader

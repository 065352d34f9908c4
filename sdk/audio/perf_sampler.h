#pragma once
// Load of the whole system and of this process, sampled every 2 s by the engine service for
// an hour, and summed up in a report every 20 minutes when a pipeline dropped frames.
//
// Threads: PerfSampler and the states of CpuTimeSampler are used on the SDK's audio thread only.
// The processor counts are written once by the first CpuTimeSampler and only read after.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace vader {

struct SystemPerformanceInfo {
  int32_t durationMinutes = 0;              // "DurationMinutes"
  int32_t totalFrameDrops = 0;              // "TotalFrameDrops": microphone pipeline
  int32_t totalFrameDropsIncomingFlow = 0;  // "TotalFrameDropsIncomingFlow": speaker pipeline
  int32_t systemCpuP10 = 0;                 // "SystemCpuP10" (percent of the whole machine)
  int32_t systemCpuP50 = 0;                 // "SystemCpuP50"
  int32_t systemCpuP90 = 0;                 // "SystemCpuP90"
  int32_t systemCpuP99 = 0;                 // "SystemCpuP99"
  int32_t processCpuP10 = 0;                // "ProcessCpuP10" (percent of one processor)
  int32_t processCpuP50 = 0;                // "ProcessCpuP50"
  int32_t processCpuP90 = 0;                // "ProcessCpuP90"
  int32_t processCpuP99 = 0;                // "ProcessCpuP99"
  int32_t processMemoryMB = 0;              // "ProcessMemoryMB": private bytes >> 20
  bool systemCpuAvailable = true;           // "SystemCpuAvailable"
  bool processCpuAvailable = true;          // "ProcessCpuAvailable"
  bool systemMemoryAvailable = false;       // "SystemMemoryAvailable"
  bool processMemoryAvailable = false;      // "ProcessMemoryAvailable"
  bool operator==(const SystemPerformanceInfo&) const = default;
};

// One measured quantity; times in 100 ns units.
struct CpuTimeState {
  uint64_t lastTotal = 0;
  uint64_t lastBusy = 0;
  float usage = 0.0f;
  uint64_t lastSampleMs = 0;  // 0 before the first sample
};

// Where the sampler's readings come from: the machine by default, fixed values in tests.
class ICpuTimesSource {
 public:
  struct Times {
    uint64_t total = 0;  // 100 ns units
    uint64_t busy = 0;
  };
  virtual ~ICpuTimesSource() = default;
  // A 32-bit millisecond tick that wraps.
  virtual uint32_t TickMs() = 0;
  // total = the process's age, busy = its processor time; nullopt when unreadable.
  virtual std::optional<Times> ProcessTimes() = 0;
  // total = all processors' time since boot, busy = total minus idle; nullopt when unreadable.
  virtual std::optional<Times> SystemTimes() = 0;
  virtual std::optional<uint64_t> ProcessPrivateBytes() = 0;
};

// The machine's readings through the platform layer.
std::shared_ptr<ICpuTimesSource> MachineCpuTimesSource();

class CpuTimeSampler {
 public:
  explicit CpuTimeSampler(std::shared_ptr<ICpuTimesSource> source = {});

  // Logical processors and physical cores; 0 until the first sampler was made.
  static int32_t ProcessorCount() { return processorCount_.load(std::memory_order_relaxed); }
  static int32_t CoreCount() { return coreCount_.load(std::memory_order_relaxed); }
  static void InitProcessorCounts();

  // Processors' worth this process used since its previous sample (1.0 = one processor).
  float ProcessCpuUsage();
  // Share of all processors the system used since its previous sample (0..1).
  float SystemCpuUsage();
  // Computes and stores one load; a reading that went backwards keeps the previous one.
  static void Update(CpuTimeState& state, uint64_t now, uint64_t total, uint64_t busy);

  // The wrapping tick extended to 64 bits.
  uint64_t NowMs();

  CpuTimeState processTimes;
  CpuTimeState systemTimes;

 private:
  // A sample closer than this to the previous one returns the cached load: shorter windows
  // measure scheduling noise rather than load.
  static constexpr uint64_t kMinIntervalMs = 950;

  std::shared_ptr<ICpuTimesSource> source_;
  // Only this sampler's source feeds its clock, so the wrap state is per object (the
  // system keeps it per process; with one sampler per process that is the same).
  std::atomic<uint32_t> lastTick_{0};
  uint64_t wraps_ = 0;

  static std::atomic<int32_t> processorCount_;
  static std::atomic<int32_t> coreCount_;
};

class PerfSampler {
 public:
  // One hour of 2 s samples.
  static constexpr int32_t kRingSize = 1800;
  // 20 minutes of 2 s samples between due points.
  static constexpr int32_t kReportEvery = 600;
  static constexpr int32_t kSamplePeriodMs = 2000;

  explicit PerfSampler(std::shared_ptr<ICpuTimesSource> source = {});

  // One sample of each kind; true at every 600th call.
  bool Sample();
  SystemPerformanceInfo GetSystemPerformanceInfo(int32_t micDrops, int32_t speakerDrops);
  // P10, P50, P90, P99 of the first n entries, in percent.
  static std::array<int32_t, 4> ComputePercentiles(const float* ring, int32_t n);

  int32_t TotalSamples() const { return totalSamples_; }
  CpuTimeSampler& Sampler() { return cpuTimeSampler_; }

 private:
  std::unique_ptr<std::array<float, kRingSize>> systemCpuSamples_;
  std::unique_ptr<std::array<float, kRingSize>> processCpuSamples_;
  int32_t samplesSinceReport_ = 0;
  int32_t totalSamples_ = 0;
  std::shared_ptr<ICpuTimesSource> source_;
  CpuTimeSampler cpuTimeSampler_;
};

}  // namespace vader

/*
 * Measures processor use by comparing successive readings of running totals, and sums it up as
 * percentiles. PerfSampler::Sample asks CpuTimeSampler for the system and process load, which
 * reads the times source and lets Update turn the growth since the last reading into a ratio. The
 * ratios go into two rings, from which GetSystemPerformanceInfo builds the report. The processor
 * counts are static and so shared by all samplers.
 */
#include "sdk/audio/perf_sampler.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/cpu_usage.h"
#include "platform/platform_info.h"

namespace vader {

std::atomic<int32_t> CpuTimeSampler::processorCount_{0};
std::atomic<int32_t> CpuTimeSampler::coreCount_{0};

namespace {

class MachineSource final : public ICpuTimesSource {
 public:
  uint32_t TickMs() override { return platform::MonotonicTickMs(); }
  // The process's age serves as the total, so the ratio is in processors: two threads busy all the
  // time give about 2.0.
  std::optional<Times> ProcessTimes() override {
    const auto times = platform::ReadProcessCpuTimes();
    if (!times) return std::nullopt;
    return Times{times->age, times->busy};
  }
  std::optional<Times> SystemTimes() override {
    // Jiffies to 100 ns, so both states keep one unit. Steal time counts as busy: the
    // processors were not free for this machine's work.
    const auto times = platform::ReadSystemCpuTimes();
    if (!times) return std::nullopt;
    // At 100 ticks per second one jiffy is 10'000'000 / 100 = 100'000 units.
    const uint64_t scale = 10'000'000ULL / platform::ClockTicksPerSecond();
    return Times{times->total * scale, times->busy * scale};
  }
  std::optional<uint64_t> ProcessPrivateBytes() override { return platform::ReadProcessPrivateBytes(); }
};

}  // namespace

std::shared_ptr<ICpuTimesSource> MachineCpuTimesSource() { return std::make_shared<MachineSource>(); }

CpuTimeSampler::CpuTimeSampler(std::shared_ptr<ICpuTimesSource> source)
    : source_(source ? std::move(source) : MachineCpuTimesSource()) {
  // A count of 0 means not read yet, so later samplers reuse what the first one found.
  if (ProcessorCount() == 0) InitProcessorCounts();
}

void CpuTimeSampler::InitProcessorCounts() {
  int32_t logical = 0;
  int32_t cores = 0;
  try {
    const auto counts = platform::CreateLinuxPlatformInfo()->Processors();
    logical = counts.logical;
    cores = counts.cores;
  } catch (const std::exception&) {
  }
  if (logical <= 0) logical = 1;  // a load is never clamped to 0 processors
  if (cores <= 0) cores = logical;
  coreCount_.store(cores, std::memory_order_relaxed);
  processorCount_.store(logical, std::memory_order_relaxed);
}

uint64_t CpuTimeSampler::NowMs() {
  const uint32_t tick = source_->TickMs();
  const uint32_t previous = lastTick_.exchange(tick);
  // The 32-bit tick starts over after about 49.7 days. Going from 0xFFFFFFF0 to 0x10 adds one wrap
  // and gives 0x100000010, 32 ms later. The two bounds keep a small step backwards from being
  // taken for a wrap.
  if (tick < previous && previous > 0xF0000000u && tick < 0x0FFFFFFFu) ++wraps_;
  return (wraps_ << 32) + tick;
}

// Usage is the growth of busy over the growth of total: 250 over 1000 gives 0.25. A reading below
// the last one keeps the old usage and starting values, but still restarts the minimum interval.
void CpuTimeSampler::Update(CpuTimeState& state, uint64_t now, uint64_t total, uint64_t busy) {
  state.lastSampleMs = now;
  if (total < state.lastTotal || busy < state.lastBusy) {
    spdlog::debug("Inconsistent time values are passed. ignored");
    return;
  }
  float x = 0.0f;
  // Equal totals give usage 0 and avoid a division by zero.
  if (total != state.lastTotal) {
    x = static_cast<float>(busy - state.lastBusy) / static_cast<float>(total - state.lastTotal);
  }
  state.lastTotal = total;
  state.lastBusy = busy;
  state.usage = std::min(x, static_cast<float>(ProcessorCount()));
}

float CpuTimeSampler::ProcessCpuUsage() {
  const uint64_t now = NowMs();
  // Calls that come too soon get the last value, since a very short span makes a poor ratio. A
  // lastSampleMs of 0 turns this off.
  if (processTimes.lastSampleMs != 0 && now - processTimes.lastSampleMs < kMinIntervalMs) return processTimes.usage;
  const auto times = source_->ProcessTimes();
  // A failed read leaves lastSampleMs alone, so the next call may try again at once.
  if (!times) {
    spdlog::debug("::GetProcessTimes() failed: {}", errno);
    return processTimes.usage;
  }
  Update(processTimes, now, times->total, times->busy);
  return processTimes.usage;
}

float CpuTimeSampler::SystemCpuUsage() {
  const uint64_t now = NowMs();
  if (systemTimes.lastSampleMs != 0 && now - systemTimes.lastSampleMs < kMinIntervalMs) return systemTimes.usage;
  const auto times = source_->SystemTimes();
  if (!times) {
    spdlog::debug("::GetSystemTimes() failed {}", errno);
    return systemTimes.usage;
  }
  Update(systemTimes, now, times->total, times->busy);
  return systemTimes.usage;
}

PerfSampler::PerfSampler(std::shared_ptr<ICpuTimesSource> source)
    : systemCpuSamples_(std::make_unique<std::array<float, kRingSize>>()),
      processCpuSamples_(std::make_unique<std::array<float, kRingSize>>()),
      source_(source ? std::move(source) : MachineCpuTimesSource()),
      cpuTimeSampler_(source_) {
  // Throw-away samples set the starting readings; the first real sample then covers the time
  // since construction and is not held back by the minimum interval.
  cpuTimeSampler_.ProcessCpuUsage();
  cpuTimeSampler_.SystemCpuUsage();
  cpuTimeSampler_.processTimes.lastSampleMs = 0;
  cpuTimeSampler_.systemTimes.lastSampleMs = 0;
}

bool PerfSampler::Sample() {
  // Once the ring is full, the newest sample overwrites the oldest.
  const int32_t i = totalSamples_ % kRingSize;
  (*systemCpuSamples_)[i] = cpuTimeSampler_.SystemCpuUsage();
  (*processCpuSamples_)[i] = cpuTimeSampler_.ProcessCpuUsage();
  ++totalSamples_;
  if (++samplesSinceReport_ >= kReportEvery) {
    samplesSinceReport_ = 0;
    return true;
  }
  return false;
}

// Takes the value at rank ceil(n * p / 100) of a sorted copy, leaving the ring untouched. With n =
// 10, p = 50 picks index 4 and p = 99 index 9. A load of 0.25 is returned as 25, and an empty ring
// gives four zeros.
std::array<int32_t, 4> PerfSampler::ComputePercentiles(const float* ring, int32_t n) {
  std::array<int32_t, 4> result{};
  if (n <= 0) return result;
  std::vector<float> sorted(ring, ring + n);
  std::sort(sorted.begin(), sorted.end());
  const int32_t percents[4] = {10, 50, 90, 99};
  for (int i = 0; i < 4; ++i) {
    int32_t k = static_cast<int32_t>(std::ceil(static_cast<float>(n * percents[i]) / 100.0f)) - 1;
    if (n - 1 < k) k = n - 1;
    else if (k < 0) k = 0;
    // nearbyint rounds ties to even under the default rounding mode.
    result[i] = static_cast<int32_t>(std::nearbyint(static_cast<double>(sorted[k]) * 100.0));
  }
  return result;
}

SystemPerformanceInfo PerfSampler::GetSystemPerformanceInfo(int32_t micDrops, int32_t speakerDrops) {
  SystemPerformanceInfo info;
  // Until the ring has filled, only its first n slots hold samples. The duration covers just those
  // n, in whole minutes, so it stops growing once the ring is full.
  const int32_t n = std::min(totalSamples_, kRingSize);
  info.durationMinutes = n * kSamplePeriodMs / 60000;
  info.totalFrameDrops = micDrops;
  info.totalFrameDropsIncomingFlow = speakerDrops;
  const auto system = ComputePercentiles(systemCpuSamples_->data(), n);
  info.systemCpuP10 = system[0];
  info.systemCpuP50 = system[1];
  info.systemCpuP90 = system[2];
  info.systemCpuP99 = system[3];
  const auto process = ComputePercentiles(processCpuSamples_->data(), n);
  info.processCpuP10 = process[0];
  info.processCpuP50 = process[1];
  info.processCpuP90 = process[2];
  info.processCpuP99 = process[3];
  const auto bytes = source_->ProcessPrivateBytes();
  // Whole units of 2^20 bytes, rounded down. A failed read gives 0, which the memory flags below
  // report as not available.
  info.processMemoryMB = bytes ? static_cast<int32_t>(*bytes >> 20) : 0;
  info.systemCpuAvailable = true;
  info.processCpuAvailable = true;
  info.systemMemoryAvailable = info.processMemoryMB != 0;
  info.processMemoryAvailable = info.processMemoryMB != 0;
  return info;
}

}  // namespace vader

/*
 * Counts frames slower than the threshold and gathers their times for a log report. There is no
 * timer: the report is made inside RecordFrameTime, by the first slow frame after the interval has
 * passed.
 */
#include "sdk/audio/perf_monitor.h"

#include <memory>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/cpu_usage.h"

namespace vader {

PerfMonitor::PerfMonitor() : PerfMonitor(Sources{}) {}

PerfMonitor::PerfMonitor(Sources sources) : now_(std::move(sources.now)), cpuLoad_(std::move(sources.cpuLoad)) {
  if (!cpuLoad_) {
    auto load = std::make_shared<platform::SystemCpuLoad>();
    // Like the processor-time counter, the first report has no earlier reading and shows 0.
    cpuLoad_ = [load] { return load->Sample(); };
  }
  slowTimes_.reserve(64);
  // Starts the interval at construction, so the first report comes 1.001 s later at the earliest.
  lastReport_ = Now();
}

void PerfMonitor::Configure(int64_t thresholdMs) {
  threshold_ = thresholdMs;
  spdlog::info("PerfMonitor::Configure threshold:{}ms", thresholdMs);
}

void PerfMonitor::RecordFrameTime(int64_t elapsedMs) {
  // A frame of exactly the threshold is on time: at 160, 160 passes and 161 counts.
  if (elapsedMs <= threshold_) return;
  const uint32_t total = dropCount_.fetch_add(1) + 1;
  slowTimes_.push_back(elapsedMs);

  const Clock::time_point now = Now();
  if (now - lastReport_ < kReportInterval) return;
  lastReport_ = now;

  fmt::memory_buffer list;
  for (const int64_t t : slowTimes_) fmt::format_to(std::back_inserter(list), "{} ", t);
  slowTimes_.clear();
  const double cpu = cpuLoad_().value_or(0.0);
  // TakeFrameDropCount resets the total, so it can be smaller than the number of times listed.
  spdlog::info("PerfMonitor frame drop detected totalDropCount:{} threshold:{}ms procTimes:[{}]ms cpu:{:.2f}%", total,
               threshold_, fmt::to_string(list), cpu);
}

uint32_t PerfMonitor::TakeFrameDropCount() { return dropCount_.exchange(0); }

PerfMonitor::FrameTimer::~FrameTimer() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(monitor_.Now() - start_);
  monitor_.RecordFrameTime(elapsed.count() / 1'000'000);
}

}  // namespace vader

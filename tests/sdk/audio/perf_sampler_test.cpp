// Load sampling on fixed readings (due points, percentiles, the minimum interval, backwards
// readings, memory) and on this machine's real readings (a busy thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include "sdk/audio/perf_sampler.h"
#include "tests/support/log_capture.h"

namespace vader {
namespace {

// Readings set by the test; counts how often each was read.
class FakeTimes : public ICpuTimesSource {
 public:
  uint32_t tick = 1;
  std::optional<Times> process{Times{0, 0}};
  std::optional<Times> system{Times{0, 0}};
  std::optional<uint64_t> privateBytes{uint64_t{64} << 20};
  int processReads = 0;
  int systemReads = 0;

  uint32_t TickMs() override { return tick; }
  std::optional<Times> ProcessTimes() override { ++processReads; return process; }
  std::optional<Times> SystemTimes() override { ++systemReads; return system; }
  std::optional<uint64_t> ProcessPrivateBytes() override { return privateBytes; }
};

TEST(PerfSampler, DueEverySixHundredSamples) {
  auto times = std::make_shared<FakeTimes>();
  PerfSampler sampler(times);
  std::vector<int> due;
  for (int call = 1; call <= 1800; ++call) {
    if (sampler.Sample()) due.push_back(call);
  }
  EXPECT_EQ(due, (std::vector<int>{600, 1200, 1800}));
}

TEST(PerfSampler, DurationCoversAtMostAnHour) {
  auto times = std::make_shared<FakeTimes>();
  PerfSampler sampler(times);
  for (int i = 0; i < 600; ++i) sampler.Sample();
  EXPECT_EQ(sampler.GetSystemPerformanceInfo(1, 0).durationMinutes, 20);
  for (int i = 0; i < 600; ++i) sampler.Sample();
  EXPECT_EQ(sampler.GetSystemPerformanceInfo(1, 0).durationMinutes, 40);
  for (int i = 0; i < 1000; ++i) sampler.Sample();
  const SystemPerformanceInfo info = sampler.GetSystemPerformanceInfo(3, 0);
  EXPECT_EQ(info.durationMinutes, 60);
  EXPECT_EQ(info.totalFrameDrops, 3);
  EXPECT_EQ(info.totalFrameDropsIncomingFlow, 0);
  EXPECT_EQ(info.processMemoryMB, 64);
  EXPECT_TRUE(info.systemMemoryAvailable && info.processMemoryAvailable);
  EXPECT_TRUE(info.systemCpuAvailable && info.processCpuAvailable);
}

TEST(PerfSampler, PercentileIndicesAndTiesToEven) {
  // Entry i holds i / 1000, so the index read is visible in the result.
  std::vector<float> ring(600);
  for (int i = 0; i < 600; ++i) ring[599 - i] = static_cast<float>(i) / 1000.0f;
  const auto p = PerfSampler::ComputePercentiles(ring.data(), 600);
  EXPECT_EQ(p[0], 6);    // index 59: 5.9 -> 6
  EXPECT_EQ(p[1], 30);   // index 299: 29.9 -> 30
  EXPECT_EQ(p[2], 54);   // index 539: 53.9 -> 54
  EXPECT_EQ(p[3], 59);   // index 593: 59.3 -> 59

  const float eighth[1] = {0.125f};
  const float threeEighths[1] = {0.375f};
  EXPECT_EQ(PerfSampler::ComputePercentiles(eighth, 1)[1], 12);
  EXPECT_EQ(PerfSampler::ComputePercentiles(threeEighths, 1)[1], 38);
  EXPECT_EQ(PerfSampler::ComputePercentiles(eighth, 0), (std::array<int32_t, 4>{0, 0, 0, 0}));
}

TEST(PerfSampler, SampleWithinTheMinimumIntervalIsNotRead) {
  auto times = std::make_shared<FakeTimes>();
  CpuTimeSampler sampler(times);
  times->tick = 10'000;
  times->system = ICpuTimesSource::Times{1000, 250};
  EXPECT_FLOAT_EQ(sampler.SystemCpuUsage(), 0.25f);
  const int reads = times->systemReads;
  times->tick = 10'949;
  times->system = ICpuTimesSource::Times{2000, 1250};
  EXPECT_FLOAT_EQ(sampler.SystemCpuUsage(), 0.25f);
  EXPECT_EQ(times->systemReads, reads);
  times->tick = 10'950;
  EXPECT_FLOAT_EQ(sampler.SystemCpuUsage(), 1.0f);
  EXPECT_EQ(times->systemReads, reads + 1);
}

TEST(PerfSampler, BackwardsReadingKeepsThePreviousLoad) {
  CpuTimeSampler counts(std::make_shared<FakeTimes>());  // reads the processor counts
  CpuTimeState state;
  CpuTimeSampler::Update(state, 1000, 1000, 500);
  EXPECT_FLOAT_EQ(state.usage, 0.5f);
  test::LogCapture log;
  CpuTimeSampler::Update(state, 3000, 900, 800);
  EXPECT_FLOAT_EQ(state.usage, 0.5f);
  EXPECT_EQ(state.lastSampleMs, 3000u);
  EXPECT_EQ(state.lastTotal, 1000u);
  EXPECT_TRUE(log.ContainsText("Inconsistent time values are passed. ignored"));
  // The next reading measures from the last accepted one.
  CpuTimeSampler::Update(state, 5000, 2000, 600);
  EXPECT_FLOAT_EQ(state.usage, 0.1f);
  // No time passed: 0.
  CpuTimeSampler::Update(state, 7000, 2000, 600);
  EXPECT_FLOAT_EQ(state.usage, 0.0f);
  // Never more than every processor busy.
  CpuTimeSampler::Update(state, 9000, 2001, 600 + 1000);
  EXPECT_FLOAT_EQ(state.usage, static_cast<float>(CpuTimeSampler::ProcessorCount()));
}

TEST(PerfSampler, UnreadableTimesRepeatTheLastLoad) {
  auto times = std::make_shared<FakeTimes>();
  CpuTimeSampler sampler(times);
  times->tick = 5000;
  times->process = ICpuTimesSource::Times{1000, 300};
  EXPECT_FLOAT_EQ(sampler.ProcessCpuUsage(), 0.3f);
  times->tick = 8000;
  times->process.reset();
  EXPECT_FLOAT_EQ(sampler.ProcessCpuUsage(), 0.3f);
}

TEST(PerfSampler, TickWrapKeepsTheClockGoingForward) {
  auto times = std::make_shared<FakeTimes>();
  CpuTimeSampler sampler(times);
  times->tick = 0xFFFFFF00u;
  const uint64_t before = sampler.NowMs();
  times->tick = 0x100u;
  const uint64_t after = sampler.NowMs();
  EXPECT_EQ(after - before, 0x200u);
}

TEST(PerfSampler, MemoryBelowOneMebibyteIsUnavailable) {
  auto times = std::make_shared<FakeTimes>();
  PerfSampler sampler(times);
  times->privateBytes = (uint64_t{1} << 20) - 1;
  for (int i = 0; i < 600; ++i) sampler.Sample();
  SystemPerformanceInfo info = sampler.GetSystemPerformanceInfo(0, 2);
  EXPECT_EQ(info.processMemoryMB, 0);
  EXPECT_FALSE(info.systemMemoryAvailable);
  EXPECT_FALSE(info.processMemoryAvailable);
  times->privateBytes.reset();
  info = sampler.GetSystemPerformanceInfo(0, 2);
  EXPECT_EQ(info.processMemoryMB, 0);
  EXPECT_FALSE(info.processMemoryAvailable);
}

// The machine's readings: with a thread spinning for a second and a half, the process reading
// matches the processor time this process really got in that window (its own CPU clock, so a
// loaded machine that gives the spinner less moves both alike); the system a share in 0..1.
TEST(PerfSampler, MachineReadingsSeeABusyThread) {
  CpuTimeSampler sampler;
  EXPECT_GE(CpuTimeSampler::ProcessorCount(), 1);
  EXPECT_GE(CpuTimeSampler::CoreCount(), 1);
  EXPECT_LE(CpuTimeSampler::CoreCount(), CpuTimeSampler::ProcessorCount());
  sampler.ProcessCpuUsage();
  sampler.SystemCpuUsage();
  const std::clock_t cpuBefore = std::clock();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the load window itself
  const float process = sampler.ProcessCpuUsage();
  const std::clock_t cpuAfter = std::clock();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;
  const float system = sampler.SystemCpuUsage();
  stop = true;
  spinner.join();
  const double got = static_cast<double>(cpuAfter - cpuBefore) / CLOCKS_PER_SEC / wall.count();
  EXPECT_GT(got, 0.05) << "the spinner never ran";
  // The sampler reads in whole clock ticks (10 ms) over about 1.5 s.
  EXPECT_NEAR(process, got, 0.15);
  EXPECT_GT(system, 0.0f);
  EXPECT_LE(system, 1.0f);
  const auto bytes = MachineCpuTimesSource()->ProcessPrivateBytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(*bytes, uint64_t{1} << 20);
}

}  // namespace
}  // namespace vader

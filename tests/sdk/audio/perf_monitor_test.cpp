// The frame monitor with a fake clock and load source, and the processor-time readers it
// and the converter tests use.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/cpu_usage.h"
#include "sdk/audio/perf_monitor.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;

// Drives PerfMonitor with a clock and a load value set by the test, then checks the processor-time
// readers on made-up stat files and on the real machine. Moving now_ has no effect by itself: a
// frame has to be recorded, directly through RecordFrameTime or by a FrameTimer going out of
// scope. Recording counts the slow frames and writes a report once enough time has passed. The
// sources capture the fixture, so now_ and load_ are declared before monitor_ and outlive it.
class PerfMonitorTest : public ::testing::Test {
 protected:
  PerfMonitor::Clock::time_point now_ = PerfMonitor::Clock::time_point(100s);
  std::optional<double> load_ = 12.345;
  PerfMonitor monitor_{PerfMonitor::Sources{[this] { return now_; }, [this] { return load_; }}};
};

TEST_F(PerfMonitorTest, OnlyFramesAboveTheThresholdCount) {
  test::LogCapture log;
  monitor_.Configure(100);
  EXPECT_TRUE(log.Contains("info PerfMonitor::Configure threshold:100ms"));
  monitor_.RecordFrameTime(100);
  EXPECT_EQ(monitor_.TakeFrameDropCount(), 0u);
  monitor_.RecordFrameTime(101);
  EXPECT_EQ(monitor_.TakeFrameDropCount(), 1u);
  // Taking the count also resets it.
  EXPECT_EQ(monitor_.TakeFrameDropCount(), 0u);
  PerfMonitor fresh(PerfMonitor::Sources{[this] { return now_; }, {}});
  EXPECT_EQ(fresh.Threshold(), 160);
}

TEST_F(PerfMonitorTest, SlowFramesAreGatheredIntoOneReportPerSecond) {
  test::LogCapture log;
  monitor_.Configure(100);
  for (int64_t t : {150, 175, 190}) {
    now_ += 300ms;
    monitor_.RecordFrameTime(t);
  }
  EXPECT_FALSE(log.ContainsText("frame drop detected"));
  // The slow frames came at 300, 600 and 900 ms, within the first second. At 1100 ms the interval
  // is over, so this frame triggers the report and is part of it.
  now_ = PerfMonitor::Clock::time_point(100s) + 1100ms;
  monitor_.RecordFrameTime(120);
  EXPECT_TRUE(log.Contains(
      "info PerfMonitor frame drop detected totalDropCount:4 threshold:100ms procTimes:[150 175 190 120 ]ms cpu:12.35%"))
      << log.Text();
  // The next report needs another 1.001 s; it lists only what came since.
  now_ += 1000ms;
  // Exactly 1000 ms after the last report is still too early; 130 appearing together with 140
  // below proves that no report went out here.
  monitor_.RecordFrameTime(130);
  now_ += 2ms;
  load_.reset();  // no processor figure: 0
  monitor_.RecordFrameTime(140);
  EXPECT_TRUE(log.Contains(
      "info PerfMonitor frame drop detected totalDropCount:6 threshold:100ms procTimes:[130 140 ]ms cpu:0.00%"))
      << log.Text();
  // Reports do not reset the count: the 4 and 2 slow frames are still there to take.
  EXPECT_EQ(monitor_.TakeFrameDropCount(), 6u);
}

TEST_F(PerfMonitorTest, AThrowingConversionIsTimedToo) {
  monitor_.Configure(50);
  try {
    // The timer records in its destructor, so the frame is counted while the exception unwinds the
    // block.
    PerfMonitor::FrameTimer timer(monitor_);
    now_ += 51900us;  // 51.9 ms: truncated to 51
    throw std::runtime_error("conversion failed");
  } catch (const std::runtime_error&) {
  }
  {
    PerfMonitor::FrameTimer timer(monitor_);
    now_ += 50999us;  // 50 ms: not slow
  }
  EXPECT_EQ(monitor_.TakeFrameDropCount(), 1u);
}

TEST(CpuUsageTest, MachineLoadFromTheStatFileAndAnUnreadableSourceGivesNothing) {
  test::TempDir dir;
  const auto stat = dir / "stat";
  // The total is 100+100+700+100 = 1000. Idle (700) and I/O wait (100) are not busy, which leaves
  // 200; the cpu0 line is not added.
  std::ofstream(stat) << "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n";
  const auto t = platform::ReadSystemCpuTimes(stat.string());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 1000u);
  EXPECT_EQ(t->busy, 200u);

  platform::SystemCpuLoad load(stat.string());
  EXPECT_FALSE(load.Sample());  // the first reading has nothing to compare with
  // The total goes to 1400 and busy to 500, so they rise by 400 and 300.
  std::ofstream(stat) << "cpu  400 0 100 800 100 0 0 0 0 0\n";
  EXPECT_DOUBLE_EQ(load.Sample().value_or(-1), 75.0);  // 300 busy of 400
  EXPECT_FALSE(load.Sample());                          // no time passed

  std::ofstream(stat) << "intr 1 2 3\n";
  EXPECT_FALSE(platform::ReadSystemCpuTimes(stat.string()));
  EXPECT_FALSE(platform::ReadSystemCpuTimes((dir / "missing").string()));

  // The real file: two readings a moment apart give a share of the machine.
  platform::SystemCpuLoad real;
  real.Sample();
  volatile double sink = 0;
  const auto until = std::chrono::steady_clock::now() + 50ms;
  while (std::chrono::steady_clock::now() < until) sink = sink + 1.0;
  const auto share = real.Sample();
  ASSERT_TRUE(share);
  EXPECT_GE(*share, 0.0);
  EXPECT_LE(*share, 100.0);

  // A report with an unreadable source shows 0.
  test::LogCapture log;
  auto missing = std::make_shared<platform::SystemCpuLoad>((dir / "missing").string());
  PerfMonitor::Clock::time_point now{};
  PerfMonitor monitor(PerfMonitor::Sources{[&] { return now; }, [missing] { return missing->Sample(); }});
  monitor.Configure(10);
  // Two seconds exceed the report interval, so a single slow frame is enough for a report.
  now += 2s;
  monitor.RecordFrameTime(11);
  EXPECT_TRUE(log.ContainsText("procTimes:[11 ]ms cpu:0.00%")) << log.Text();
}

TEST(CpuUsageTest, ThreadTimeGrowsWithWorkOnThatThreadOnly) {
  // 0 means the thread has not yet published its id; the yield loop below waits for it.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    tid = platform::CurrentThreadId();
    volatile double x = 0;
    while (!stop) x = x + 1.0;
  });
  while (tid == 0) std::this_thread::yield();
  const auto before = platform::ThreadCpuSeconds(tid);
  const auto mine = platform::ThreadCpuSeconds(platform::CurrentThreadId());
  ASSERT_TRUE(before && mine);
  // However loaded the machine, the busy thread's time grows past 50 ms; this thread only
  // polls meanwhile.
  std::optional<double> after;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        after = platform::ThreadCpuSeconds(tid);
        return after && *after - *before > 0.05;
      },
      std::chrono::seconds(30)));
  const auto mineAfter = platform::ThreadCpuSeconds(platform::CurrentThreadId());
  stop = true;
  busy.join();
  ASSERT_TRUE(after && mineAfter);
  EXPECT_LT(*mineAfter - *mine, 0.05);
  // Far above the highest thread id Linux hands out, so no such thread exists.
  EXPECT_FALSE(platform::ThreadCpuSeconds(999999999));
}

}  // namespace
}  // namespace vader

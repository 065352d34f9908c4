// The UI test harness itself: virtual time and the window-facility fake.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_window_facility.h"
#include "tests/support/virtual_scheduler.h"

namespace vader::test {
namespace {

using namespace std::chrono_literals;

TEST(VirtualSchedulerTest, TurnsTimersAndThreads) {
  VirtualScheduler loop;
  const QDateTime start = loop.nowUtc();
  std::vector<std::string> order;
  loop.post([&] {
    order.push_back("a");
    loop.post([&] { order.push_back("c (next turn)"); });
  });
  loop.post([&] { order.push_back("b"); });
  EXPECT_EQ(loop.runOneTurn(), 2u);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  loop.runUntilIdle();
  EXPECT_EQ(order.back(), "c (next turn)");

  order.clear();
  loop.singleShot(3000ms, [&] { order.push_back("3 s"); });
  auto cancelled = loop.singleShot(1000ms, [&] { order.push_back("cancelled"); });
  loop.singleShot(500ms, [&] {
    order.push_back("500 ms");
    loop.singleShot(500ms, [&] { order.push_back("1 s (chained)"); });
  });
  cancelled.cancel();
  EXPECT_EQ(loop.pendingTimers(), 2u);  // the cancelled one does not count
  loop.advance(999ms);
  EXPECT_EQ(order, (std::vector<std::string>{"500 ms"}));
  loop.advance(2001ms);
  EXPECT_EQ(order, (std::vector<std::string>{"500 ms", "1 s (chained)", "3 s"}));
  EXPECT_EQ(loop.nowUtc(), start.addMSecs(3000));

  std::thread t([&] { loop.post([&] { order.push_back("from a thread"); }); });
  t.join();
  ASSERT_TRUE(loop.waitForPosted(1000ms));
  loop.runUntilIdle();
  EXPECT_EQ(order.back(), "from a thread");
  loop.stop();
  EXPECT_FALSE(loop.post([] {}));
}

TEST(FakeWindowFacilityTest, ReadyToShowAppliesTheOptionsInOrderThenRunsReady) {
  VirtualScheduler loop;
  FakeWindowFacility window(loop);
  window.minimized = true;
  window.maximized = true;
  bool ready = false;
  window.waitUntilReadyToShow({QSizeF(375, 500), false, {255, 14, 14, 14}, false, true, false},
                              [&] { ready = true; });
  EXPECT_FALSE(ready);
  loop.runUntilIdle();
  EXPECT_TRUE(ready);
  EXPECT_EQ(window.ops, (std::vector<std::string>{
                            "waitUntilReadyToShow", "setTitleBarStyle hidden nobuttons",
                            "unmaximize", "restore", "setSize 375x500",
                            "setBackgroundColor 255,14,14,14", "setSkipTaskbar false"}));
  std::vector<ui::WindowEvent> events;
  const auto id = window.addListener([&](ui::WindowEvent e) { events.push_back(e); });
  window.moveTo(QPointF(240, 120));
  window.raise(ui::WindowEvent::kMinimised);
  EXPECT_TRUE(window.isMinimized());
  window.removeListener(id);
  window.raise(ui::WindowEvent::kRestored);
  EXPECT_EQ(events, (std::vector<ui::WindowEvent>{ui::WindowEvent::kMoved, ui::WindowEvent::kMinimised}));
  EXPECT_EQ(window.getPosition(), QPointF(240, 120));
}

}  // namespace
}  // namespace vader::test

namespace vader::ui {
namespace {

using namespace std::chrono_literals;

// The production scheduler on a real Qt loop: posts from another thread run on the loop's
// thread, in order; a cancelled timer never runs.
TEST(QtSchedulerTest, PostsFromThreadsAndTimersRunOnTheLoopThread) {
  int argc = 1;
  char name[] = "main_ui_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QtScheduler scheduler;
  std::vector<std::string> order;
  const auto loopThread = std::this_thread::get_id();
  bool allOnLoop = true;
  auto record = [&](std::string what) {
    allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
    order.push_back(std::move(what));
  };
  std::thread t([&] {
    scheduler.post([&] { record("post 1"); });
    scheduler.post([&] {
      record("post 2");
      // Timers are set on the loop's thread.
      auto cancelled = scheduler.singleShot(0ms, [&] { record("cancelled"); });
      cancelled.cancel();
      scheduler.singleShot(1ms, [&] {
        record("timer");
        QCoreApplication::quit();
      });
    });
  });
  t.join();
  // Bounded: the test fails rather than hangs if the loop never gets there.
  QTimer::singleShot(10000, [&] {
    record("timeout");
    QCoreApplication::quit();
  });
  app.exec();
  EXPECT_EQ(order, (std::vector<std::string>{"post 1", "post 2", "timer"}));
  EXPECT_TRUE(allOnLoop);
  EXPECT_FALSE(scheduler.nowUtc().isNull());
}

// A delay longer than a Qt timer holds (int milliseconds) is not cut short: 2^32 ms + 50 ms
// must not become 50 ms. In steps, the task runs once, at the end of the whole delay, and a
// cancel between steps holds.
TEST(QtSchedulerTest, LongDelaysRunInStepsToTheirEnd) {
  int argc = 1;
  char name[] = "main_ui_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const auto pumpUntil = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return done();
  };

  QtScheduler scheduler;
  bool longFired = false, shortFired = false;
  scheduler.singleShot(std::chrono::milliseconds((1LL << 32) + 50), [&] { longFired = true; });
  scheduler.singleShot(300ms, [&] { shortFired = true; });
  ASSERT_TRUE(pumpUntil([&] { return shortFired; }));
  EXPECT_FALSE(longFired) << "a 49-day timer ran after 50 ms";

  QtScheduler stepped(40ms);
  int runs = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration ranAfter{};
  stepped.singleShot(130ms, [&] {
    ++runs;
    ranAfter = std::chrono::steady_clock::now() - start;
  });
  bool cancelledRan = false;
  auto cancelled = stepped.singleShot(130ms, [&] { cancelledRan = true; });
  stepped.singleShot(50ms, [&] { cancelled.cancel(); });  // after its first step
  ASSERT_TRUE(pumpUntil([&] { return runs > 0; }));
  EXPECT_GE(ranAfter, 130ms);
  bool later = false;
  stepped.singleShot(100ms, [&] { later = true; });
  ASSERT_TRUE(pumpUntil([&] { return later; }));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace vader::ui

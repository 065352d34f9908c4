// The steady service clock: a re-armed wait replaces the pending one, a cancelled wait never
// runs, and handlers run on the I/O context's thread.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "sdk/audio/service_clock.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;

TEST(SteadyServiceClock, RearmReplacesAndCancelDrops) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const auto ioThread = runner.get_id();

  auto timer = SteadyServiceClock()->MakeTimer(io);
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::atomic<bool> onIoThread{false};
  // Armed from this thread while the I/O thread runs, as a notification thread does.
  timer->Wait(30ms, [&] { ++first; });
  timer->Wait(30ms, [&] {
    onIoThread = std::this_thread::get_id() == ioThread;
    ++second;
  });
  ASSERT_TRUE(test::WaitFor([&] { return second.load() == 1; }, 5s));
  EXPECT_TRUE(onIoThread.load());

  std::atomic<int> cancelled{0};
  timer->Wait(20ms, [&] { ++cancelled; });
  timer->Cancel();
  // A later wait on the same timer proves the cancelled one had its chance to run.
  std::atomic<int> later{0};
  auto other = SteadyServiceClock()->MakeTimer(io);
  other->Wait(60ms, [&] { ++later; });
  ASSERT_TRUE(test::WaitFor([&] { return later.load() == 1; }, 5s));
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_EQ(first.load(), 0);

  work.reset();
  runner.join();
}

}  // namespace
}  // namespace vader

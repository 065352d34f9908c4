/*
 * Checks that a NamedThread runs its body on another thread, joins in its destructor and reports a
 * join from within as a deadlock error, and that IService deletes derived objects through a base
 * pointer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <system_error>

#include "sdk/core/named_thread.h"
#include "sdk/core/service.h"

namespace vader {
namespace {

TEST(NamedThread, RunsBodyAndJoinsOnDestruction) {
  std::atomic<bool> ran{false};
  std::thread::id bodyThread;
  {
    NamedThread thread("VaderTelemetryTd", [&] {
      bodyThread = std::this_thread::get_id();
      ran = true;
    });
    EXPECT_EQ(thread.Name(), "VaderTelemetryTd");
  }
  // The destructor joined: the body's effects are visible and it ran on another thread.
  EXPECT_TRUE(ran);
  EXPECT_NE(bodyThread, std::this_thread::get_id());

  NamedThread unnamed("", [] {});
  EXPECT_EQ(unnamed.Name(), "");
}

TEST(NamedThread, DeletingOnItsOwnThreadIsADeadlockError) {
  std::promise<std::error_code> result;
  auto ready = std::make_shared<std::promise<void>>();
  auto started = ready->get_future().share();
  NamedThread* self = nullptr;
  self = new NamedThread("VaderSdkImplTd", [&result, started, &self] {
    // The body can start before new has returned, so it waits here until the test has assigned
    // self.
    started.wait();
    try {
      // The destructor would have to join the very thread it runs on, so it throws. The promise
      // carries the code out, as an exception leaving a thread's body would end the process.
      delete self;
      result.set_value({});
    } catch (const std::system_error& e) {
      result.set_value(e.code());
    }
  });
  ready->set_value();
  const std::error_code code = result.get_future().get();
  EXPECT_EQ(code, std::make_error_code(std::errc::resource_deadlock_would_occur));
}

TEST(IService, DeletesThroughTheBase) {
  struct Counting : IService {
    explicit Counting(int& n) : count(n) {}
    ~Counting() override { ++count; }
    int& count;
  };
  int deleted = 0;
  std::unique_ptr<IService> service = std::make_unique<Counting>(deleted);
  service.reset();
  EXPECT_EQ(deleted, 1);
}

}  // namespace
}  // namespace vader

// The parent a companion watches: the process that started it, or none when that starter is no
// longer its parent (it ended first and the companion was adopted).
#include "platform/parent_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/locations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader::platform {
namespace {

TEST(ParentWatcherTest, TheStarterCountsOnlyWhileItIsTheParent) {
  const pid_t parent = ::getppid();
  struct Case {
    const char* name;
    std::optional<std::string> starter;
    pid_t recorded;
  };
  const Case cases[] = {
      {"started by hand", std::nullopt, parent},
      {"started by its parent", std::to_string(parent), parent},
      {"its starter ended: adopted", std::to_string(parent + 1), 0},
      {"not a process id", std::string("12x"), parent},
      {"out of range", std::string("99999999999"), parent},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env(kStarterPidVariable, c.starter);
    EXPECT_EQ(RecordParentProcess(), c.recorded) << c.name;
    EXPECT_EQ(RecordedParentProcess(), c.recorded) << c.name;
  }
}

TEST(ParentWatcherTest, AnAdoptedProcessIsToldAtOnce) {
  test::ScopedEnv env(kStarterPidVariable, std::to_string(::getppid() + 1));
  ASSERT_EQ(RecordParentProcess(), 0);
  std::atomic<int> calls{0};
  ParentWatcher watcher;
  ASSERT_TRUE(watcher.Start([&] { ++calls; }));
  EXPECT_TRUE(test::WaitFor([&] { return calls == 1; }));
}

}  // namespace
}  // namespace vader::platform

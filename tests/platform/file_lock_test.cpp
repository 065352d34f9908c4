/*
 * Checks that a lock on a file keeps out a second holder within one process, both when the second
 * blocks and when it only tries, and that a symlink is refused as a lock file. The tests lock
 * files in temporary folders of their own. The blocking test asks the kernel for waiters, since an
 * unset flag alone would not show that the second thread had reached the lock.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader::platform {
namespace {
namespace fs = std::filesystem;

// Whether the kernel lists somebody blocked on a flock of this file; each line of /proc/locks
// names the file as major:minor:inode, and a waiter's line carries "->".
bool SomebodyWaitsFor(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // The colon and the space fence the number in, so inode 12 matches neither 112 nor 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(FileLock, ASecondLockWaitsUntilTheFirstIsReleased) {
  test::TempDir tmp;
  const fs::path path = tmp / "state.lock";
  std::optional<FileLock> first(std::in_place, path);
  ASSERT_TRUE(first->ok());

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    FileLock second(path);
    acquired = second.ok();
  });
  // Once the kernel shows the waiter blocked, it cannot have the lock yet.
  const bool blocked = test::WaitFor([&] { return SomebodyWaitsFor(path) || acquired.load(); });
  // The wait also ends when the second lock is acquired, so a lock that fails to exclude shows at
  // the next check and not as a timeout.
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(acquired.load()) << "the second lock did not wait for the first";

  first.reset();
  EXPECT_TRUE(test::WaitFor([&] { return acquired.load(); }));
  waiter.join();
}

TEST(FileLock, TryLockFailsWhileHeldAndAMovedLockStaysHeld) {
  test::TempDir tmp;
  const fs::path path = tmp / "state.lock";
  int err = 0;
  std::optional<FileLock> held = FileLock::TryLock(path, &err);
  ASSERT_TRUE(held);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(held->ok());

  EXPECT_FALSE(FileLock::TryLock(path, &err));
  EXPECT_EQ(err, EWOULDBLOCK);

  FileLock moved = std::move(*held);
  // Destroys the moved-from object, which must not release the lock that now belongs to the new
  // one.
  held.reset();
  EXPECT_FALSE(FileLock::TryLock(path, &err)) << "the moved-to lock must still hold it";
  EXPECT_EQ(err, EWOULDBLOCK);

  moved = FileLock(tmp / "other.lock");
  EXPECT_TRUE(FileLock::TryLock(path, &err)) << "replacing a lock releases the old one";
}

TEST(FileLock, ASymlinkedLockFileIsRefused) {
  test::TempDir tmp;
  const fs::path target = tmp / "target";
  std::ofstream(target) << "";
  const fs::path link = tmp / "state.lock";
  fs::create_symlink(target, link);

  EXPECT_FALSE(FileLock(link).ok());
  int err = 0;
  EXPECT_FALSE(FileLock::TryLock(link, &err));
  EXPECT_EQ(err, ELOOP);
  EXPECT_TRUE(FileLock::TryLock(target)) << "nothing was locked through the link";
}

}  // namespace
}  // namespace vader::platform

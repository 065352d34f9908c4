#pragma once
// A second local user for tests of what another user of the machine can do: "nobody" (uid and
// gid 65534, present on every Debian system). Only root can act as it; tests skip otherwise:
//   if (!test::CanActAsOtherUser()) GTEST_SKIP() << test::kOtherUserSkipReason;
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vader::test {

inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;
inline constexpr const char* kOtherUserSkipReason =
    "needs root to act as a second local user (uid 65534)";

inline bool CanActAsOtherUser() { return ::geteuid() == 0; }

// Runs `body` in a forked child as the other user and returns its exit status: body's result,
// or 125 when the switch of user failed. Fork from a test before starting threads of its own.
inline int RunAsOtherUser(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(125);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 126;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vader::test

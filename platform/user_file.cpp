#include "platform/user_file.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vader::platform {

namespace {

// The user's supplementary groups, gathered before fork (the child may only make syscalls).
std::vector<gid_t> GroupsOf(uid_t uid, gid_t gid) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {gid};
  }
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return {gid};
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

// Child side: takes on the user's groups, gid and uid for good; 0 or the errno. Raw syscalls
// only: glibc's set*id wrappers signal every thread, and after fork there is just this one.
int DropToUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
      ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
      ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
    return errno;
  }
  if (uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0) return EPERM;  // the drop did not hold
  return 0;
}

// A helper child and the parent's end of the socket pair it answers on.
struct HelperChild {
  pid_t pid = -1;
  int sock = -1;
  int error = 0;  // errno when it could not be started
};

// Starts a helper child that acts as uid/gid: `run(sock, groups, drop)` runs in the child and
// must not return; `drop` tells it to take on the user (root callers), the user's groups are
// gathered here because the child may only make syscalls. A caller that is not root can only
// act as itself.
template <typename Run>
HelperChild StartHelper(uid_t uid, gid_t gid, Run&& run) {
  HelperChild helper;
  const bool drop = ::geteuid() == 0;
  if (!drop && (uid != ::geteuid() || gid != ::getegid())) {
    helper.error = EPERM;
    return helper;
  }
  const std::vector<gid_t> groups = drop ? GroupsOf(uid, gid) : std::vector<gid_t>{};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    helper.error = errno;
    return helper;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    helper.error = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return helper;
  }
  if (pid == 0) {
    ::close(sv[0]);
    run(sv[1], groups, drop);
    ::_exit(127);  // never back into the parent's code
  }
  ::close(sv[1]);
  helper.pid = pid;
  helper.sock = sv[0];
  return helper;
}

// Child side: drop to the user, open, hand back the descriptor or the errno.
[[noreturn]] void OpenInChild(int sock, const char* path, uid_t uid, gid_t gid,
                              const std::vector<gid_t>& groups, bool drop) {
  int err = drop ? DropToUser(uid, gid, groups) : 0;
  int fd = -1;
  if (err == 0) {
    // Non-blocking so that a FIFO cannot stall us; the caller checks the file type.
    fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) err = errno;
  }
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&err, sizeof err};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

UserOpenStatus StatusOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return UserOpenStatus::kMissing;
    case EACCES:
    case EPERM:
      return UserOpenStatus::kNoAccess;
    case ELOOP:
      return UserOpenStatus::kSymlink;
    default:
      return UserOpenStatus::kError;
  }
}

}  // namespace

UserOpenResult OpenRegularFileAsUser(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  UserOpenResult result;
  const std::string p = path.string();
  const HelperChild helper =
      StartHelper(uid, gid, [&](int sock, const std::vector<gid_t>& groups, bool drop) {
        OpenInChild(sock, p.c_str(), uid, gid, groups, drop);
      });
  if (helper.pid < 0) {
    result.error = helper.error;
    return result;
  }

  int err = EIO;
  int fd = -1;
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&err, sizeof err};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(helper.sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
  } else {
    err = EIO;
  }
  ::close(helper.sock);
  int status = 0;
  while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (fd < 0) {
    result.error = err;
    result.status = StatusOf(err);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    result.status = UserOpenStatus::kNotRegular;
    ::close(fd);
    return result;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  result.status = UserOpenStatus::kOpened;
  result.fd = fd;
  return result;
}

namespace {

// What the copying child tells its parent, in one datagram.
enum CopyStage : int { kCopyDone = 0, kCopyDrop, kCopyOpen, kCopyNotRegular, kCopyTooLarge,
                       kCopyGrew, kCopyIo };
struct CopyReport {
  int stage = kCopyIo;
  int error = 0;
  uint64_t declared = 0;
  uint64_t copied = 0;
};

// Reads are this big: large enough that a copy of an installer takes few calls, small enough
// for the stack of any thread that forks.
constexpr size_t kCopyBlock = 64 * 1024;
// How long a child that has answered (or was killed) gets to end before it goes to the reaper.
constexpr int kChildEndGraceMs = 2000;

// Closes every descriptor above stderr but the two the child works with: a child stuck on a
// user's mount must not keep the service's sockets, locks or files open.
void CloseAllBut(int a, int b) {
  unsigned next = 3;
  for (const int keep : {std::min(a, b), std::max(a, b)}) {
    if (keep < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(keep) > next) {
      ::syscall(SYS_close_range, next, static_cast<unsigned>(keep) - 1, 0u);
    }
    next = static_cast<unsigned>(keep) + 1;
  }
  ::syscall(SYS_close_range, next, ~0u, 0u);
}

[[noreturn]] void CopyInChild(int sock, int destination, const char* path, uid_t uid, gid_t gid,
                              const std::vector<gid_t>& groups, bool drop, uint64_t maxBytes,
                              pid_t parent) {
  CloseAllBut(sock, destination);
  CopyReport report;
  auto answer = [&](int stage, int err) {
    report.stage = stage;
    report.error = err;
    while (::send(sock, &report, sizeof report, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  };
  if (drop) {
    const int err = DropToUser(uid, gid, groups);
    if (err != 0) answer(kCopyDrop, err);
  }
  // Set after the change of user, which clears it; a parent already gone ends us now.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) answer(kCopyOpen, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) answer(kCopyIo, errno);
  if (!S_ISREG(st.st_mode)) answer(kCopyNotRegular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  report.declared = static_cast<uint64_t>(st.st_size);
  if (report.declared > maxBytes) answer(kCopyTooLarge, EFBIG);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  char buffer[kCopyBlock];
  for (;;) {
    // One byte more than declared is enough to tell that the file holds more.
    const uint64_t left = report.declared - std::min(report.copied, report.declared) + 1;
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(std::min<uint64_t>(left, sizeof buffer)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) answer(kCopyIo, errno);
    if (n == 0) break;
    if (report.copied + static_cast<uint64_t>(n) > report.declared) answer(kCopyGrew, EFBIG);
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(destination, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) answer(kCopyIo, w < 0 ? errno : EIO);
      done += w;
    }
    report.copied += static_cast<uint64_t>(n);
  }
  answer(kCopyDone, 0);
  ::_exit(0);
}

std::mutex& HelpersMutex() {
  static std::mutex m;
  return m;
}

std::map<pid_t, uid_t>& Helpers() {
  static std::map<pid_t, uid_t> helpers;
  return helpers;
}

// Waits for a helper child on a thread of its own; it stays counted until it has ended.
void HandToReaper(pid_t pid, uid_t uid) {
  {
    std::lock_guard<std::mutex> lock(HelpersMutex());
    Helpers()[pid] = uid;
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(HelpersMutex());
    Helpers().erase(pid);
  }).detach();
}

// 1 `fd` readable, 0 time-out, -1 cancelled.
int WaitReadable(int fd, int cancelFd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60 * 60 * 1000));
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const int r = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 0;
    if (cancelFd >= 0 && fds[1].revents != 0) return -1;
    if (r > 0) return 1;
    if (timeoutMs == 0) return 0;
  }
}

}  // namespace

UserCopyResult CopyRegularFileAsUser(const std::filesystem::path& path, uid_t uid, gid_t gid,
                                     int destination, const UserCopyLimits& limits) {
  UserCopyResult result;
  const std::string p = path.string();
  const pid_t parent = ::getpid();
  const HelperChild helper =
      StartHelper(uid, gid, [&](int sock, const std::vector<gid_t>& groups, bool drop) {
        CopyInChild(sock, destination, p.c_str(), uid, gid, groups, drop, limits.maxBytes, parent);
      });
  if (helper.pid < 0) {
    result.error = helper.error;
    return result;
  }
  const pid_t pid = helper.pid;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeLimit;

  CopyReport report;
  bool answered = false;
  switch (WaitReadable(helper.sock, limits.cancelFd, deadline)) {
    case 1: {
      ssize_t n;
      while ((n = ::recv(helper.sock, &report, sizeof report, 0)) < 0 && errno == EINTR) {
      }
      // Nothing: the child ended without an answer (the user may signal its own helper).
      answered = n == static_cast<ssize_t>(sizeof report);
      if (!answered) {
        result.status = UserCopyStatus::kError;
        result.error = ECHILD;
      }
      break;
    }
    case 0:
      result.status = UserCopyStatus::kTimedOut;
      result.error = ETIMEDOUT;
      break;
    default:
      result.status = UserCopyStatus::kCancelled;
      result.error = ECANCELED;
      break;
  }
  ::close(helper.sock);

  // A child that answered ends at once, unless closing the user's file blocks it too.
  if (!answered) ::kill(pid, SIGKILL);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildEndGraceMs);
    ended = WaitReadable(pidfd, limits.cancelFd, grace) == 1;
    ::close(pidfd);
  }
  int status = 0;
  const bool reaped = ended && ::waitpid(pid, &status, WNOHANG) == pid;
  if (!reaped) {
    ::kill(pid, SIGKILL);
    HandToReaper(pid, uid);
  }

  if (!answered) return result;
  if (!reaped) {
    // It still holds the destination: what it wrote cannot be trusted to stay as checked.
    result.status = UserCopyStatus::kError;
    result.error = EBUSY;
    return result;
  }
  result.declaredSize = report.declared;
  result.copiedBytes = report.copied;
  result.error = report.error;
  switch (report.stage) {
    case kCopyDone:
      result.status = UserCopyStatus::kCopied;
      break;
    case kCopyOpen:
      switch (StatusOf(report.error)) {
        case UserOpenStatus::kMissing:
          result.status = UserCopyStatus::kMissing;
          break;
        case UserOpenStatus::kNoAccess:
          result.status = UserCopyStatus::kNoAccess;
          break;
        case UserOpenStatus::kSymlink:
          result.status = UserCopyStatus::kSymlink;
          break;
        default:
          result.status = UserCopyStatus::kError;
          break;
      }
      break;
    case kCopyNotRegular:
      result.status = UserCopyStatus::kNotRegular;
      break;
    case kCopyTooLarge:
      result.status = UserCopyStatus::kTooLarge;
      break;
    case kCopyGrew:
      result.status = UserCopyStatus::kGrew;
      break;
    default:
      result.status = UserCopyStatus::kError;
      break;
  }
  return result;
}

size_t UnfinishedUserHelpers(uid_t uid) {
  std::lock_guard<std::mutex> lock(HelpersMutex());
  return static_cast<size_t>(std::count_if(Helpers().begin(), Helpers().end(),
                                           [uid](const auto& h) { return h.second == uid; }));
}

}  // namespace vader::platform

#include "platform/user_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Child side: drop to the user, open, hand back the descriptor or the errno. Raw syscalls
// only: glibc's set*id wrappers signal every thread, and after fork there is just this one.
[[noreturn]] void OpenInChild(int sock, const char* path, uid_t uid, gid_t gid,
                              const std::vector<gid_t>& groups, bool drop) {
  int err = 0;
  int fd = -1;
  if (drop) {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      err = errno;
    } else if (uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0) {
      err = EPERM;  // root could be taken back: the drop did not hold
    }
  }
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
  const bool drop = ::geteuid() == 0;
  if (!drop && (uid != ::geteuid() || gid != ::getegid())) {
    result.error = EPERM;
    return result;
  }
  const std::vector<gid_t> groups = drop ? GroupsOf(uid, gid) : std::vector<gid_t>{};
  const std::string p = path.string();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    result.error = errno;
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.error = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return result;
  }
  if (pid == 0) {
    ::close(sv[0]);
    OpenInChild(sv[1], p.c_str(), uid, gid, groups, drop);
  }
  ::close(sv[1]);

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
  while ((n = ::recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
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
  ::close(sv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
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

}  // namespace vader::platform

/*
 * Launches a program under another user's identity and tells the caller whether it got as far as
 * running. A record looked up by uid supplies the ids, home and shell, from which an environment
 * can be built before the launch. Whatever allocates or reads the user database happens in the
 * parent, and the forked child works only on what was prepared for it. A close-on-exec pipe joins
 * the two: a failing step sends its stage and errno, while a successful exec closes the pipe with
 * nothing written.
 */
#include "platform/user_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vader::platform {

namespace {

// What the child failed at; sent back over the error pipe with the errno.
enum ChildStage : int { kStageSession = 1, kStageStdin, kStageGroups, kStageGid, kStageUid,
                        kStageRootBack, kStageFolder, kStageDescriptors, kStageExec };

const char* StageText(int stage) {
  switch (stage) {
    case kStageSession: return "cannot start a session";
    case kStageStdin: return "cannot open the null device";
    case kStageGroups: return "cannot take on the user's groups";
    case kStageGid: return "cannot take on the user's group";
    case kStageUid: return "cannot take on the user";
    case kStageRootBack: return "root rights could be taken back";
    case kStageFolder: return "cannot enter the working folder";
    case kStageDescriptors: return "cannot close inherited descriptors";
    default: return "cannot run the program";
  }
}

// getgrouplist returns -1 when the array is too small and puts the needed number in count: for a
// user in 40 groups the first call leaves count at 40 and the second one fits. If that fails too,
// only the primary group is used.
std::vector<gid_t> GroupsOf(const UserRecord& user) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) return {user.gid};
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

// The pointers lead into the strings of `v`, so `v` must outlive the result unchanged. execve
// finds the end of the list by the closing null, hence the extra slot.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Child side, after fork: async-signal-safe calls only, and raw set*id syscalls (glibc's
// wrappers would try to reach threads that do not exist in the child).
[[noreturn]] void RunChild(int errFd, const std::vector<gid_t>& groups, uid_t uid, gid_t gid,
                           const char* folder, bool homeFallback, char* const* argv,
                           char* const* envp) {
  auto fail = [errFd](int stage) {
    const int report[2] = {stage, errno};
    (void)!::write(errFd, report, sizeof report);
    ::_exit(127);
  };
  // The blocked mask and ignored signals survive exec, so without this reset the program would
  // inherit the caller's settings.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  if (::setsid() < 0) fail(kStageSession);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, 0) < 0) fail(kStageStdin);
  // If the caller runs with stdin closed, open itself can return 0; closing that would take stdin
  // away again.
  if (null > 0) ::close(null);
  // The uid goes last, because a process that has given up root may no longer change its groups or
  // gid.
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) fail(kStageGroups);
  if (::syscall(SYS_setresgid, gid, gid, gid) != 0) fail(kStageGid);
  if (::syscall(SYS_setresuid, uid, uid, uid) != 0) fail(kStageUid);
  if (uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0) {
    // The call just succeeded, so errno says nothing about this failure and is set by hand for the
    // report.
    errno = EPERM;
    fail(kStageRootBack);
  }
  // An explicit folder must be entered; a home that is not there leaves the root folder.
  if (::chdir(folder) != 0 && (!homeFallback || ::chdir("/") != 0)) fail(kStageFolder);
  // Every descriptor above stderr closes at exec; the error pipe already does.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Used when the kernel refuses close_range or its flag. errFd is skipped because pipe2 already
    // marked it.
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != errFd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve(argv[0], argv, envp);
  fail(kStageExec);
  ::_exit(127);
}

}  // namespace

std::optional<UserRecord> LookUpUser(uid_t uid, std::string* error) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd record{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the record did not fit, so the buffer doubles until it does, for example 1024,
  // 2048, 4096.
  while ((rc = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    if (error != nullptr) {
      *error = "no user record for uid " + std::to_string(uid) +
               (rc != 0 ? std::string(": ") + std::strerror(rc) : std::string());
    }
    return std::nullopt;
  }
  // The fields of `found` point into the local buffer, so they are copied into strings before it
  // goes away.
  UserRecord user;
  user.uid = found->pw_uid;
  user.gid = found->pw_gid;
  user.name = found->pw_name;
  user.home = found->pw_dir != nullptr ? found->pw_dir : "/";
  user.shell = found->pw_shell != nullptr && *found->pw_shell != '\0' ? found->pw_shell : "/bin/sh";
  return user;
}

std::vector<std::string> UserEnvironment(const UserRecord& user,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> env = {
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + user.shell,
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  // Nothing is merged: a PATH in `extra` leaves two PATH entries, the default one first.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::optional<Process> StartAsUser(const std::vector<std::string>& argv, const UserRecord& user,
                                   const std::vector<std::string>& environment,
                                   const std::filesystem::path& workingDir, std::string* error) {
  auto failWith = [&](const std::string& text) -> std::optional<Process> {
    if (error != nullptr) *error = text;
    return std::nullopt;
  };
  // "sh" is refused, while "/bin/sh" and "./tool" pass; the latter is resolved after the child's
  // chdir, so against the working folder.
  if (argv.empty() || argv[0].empty() || argv[0].find('/') == std::string::npos) {
    return failWith("the program must be given by its path");
  }
  // Everything the child needs is made before fork.
  const std::vector<gid_t> groups = GroupsOf(user);
  const std::string folder = workingDir.empty() ? user.home : workingDir.string();
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(environment);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failWith(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Kept because the close calls may overwrite errno.
    const int err = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return failWith(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    RunChild(pipeFds[1], groups, user.uid, user.gid, folder.c_str(), workingDir.empty(), args.data(),
             envp.data());
  }
  ::close(pipeFds[1]);
  int report[2] = {0, 0};
  ssize_t got = 0;
  // Blocks until the child execs or fails. This relies on the parent's own write end being closed
  // first, otherwise the end of the pipe would never come.
  do {
    got = ::read(pipeFds[0], report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A report of {9, ENOENT} becomes "cannot run the program: No such file or directory". The
    // child has been reaped by then, so no zombie is left.
    return failWith(std::string(StageText(report[0])) + ": " + std::strerror(report[1]));
  }
  return Process::Adopt(pid);
}

}  // namespace vader::platform

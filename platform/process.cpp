/*
 * Starts child programs with posix_spawn, waits for them, collects their output and arranges for
 * them to be reaped. A Process owns the child's pid, a pidfd when the kernel gives one, and the
 * read end of the output pipe when output is captured. Wait sleeps on both descriptors, drains the
 * pipe as it goes and stores the exit status once. A child let go of before that is passed to a
 * detached thread that waits for it. RunProcess joins start, timed wait and kill in one call.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vader::platform {

namespace {

// The descriptor polls readable when the process ends, so Wait can sleep on the child and its
// output together. On failure it is -1, and Wait leaves it out of its poll.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// An exit with code 3 gives exitCode 3 and signal 0; a death by SIGKILL gives exitCode -1 and
// signal 9.
ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// The pointers borrow the strings in v, so v must stay alive and unchanged until the spawn call is
// done. The closing null marks the end of the array for exec.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Blocks until the pid ends; runs on its own detached thread.
void ReapInBackground(pid_t pid) {
  // The pid is captured by value because the Process that held it may be gone before the child
  // ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::optional<Process> Process::Start(const std::vector<std::string>& argv,
                                      const ProcessOptions& options, std::string* error) {
  auto fail = [&](const std::string& what, int err) -> std::optional<Process> {
    if (error != nullptr) *error = what + ": " + std::strerror(err);
    return std::nullopt;
  };
  if (argv.empty() || argv[0].empty()) return fail("no program given", EINVAL);

  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of other children. The dup2 copies made below do not
  // carry the flag, so this child keeps just its stdout and stderr.
  if (options.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe failed", errno);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // handling instead of inheriting ours.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  const std::string input = options.inputFile.empty() ? "/dev/null" : options.inputFile.string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  const std::string output = options.outputFile.string();
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  } else if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // File actions run in the order they were added: relative input and output paths resolve against
  // the caller's directory, but a relative argv[0] with a slash resolves against workingDir.
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }

  std::vector<char*> args = CStrings(argv);
  std::vector<char*> env;
  if (options.environment) env = CStrings(*options.environment);
  char** envp = options.environment ? env.data() : environ;

  pid_t pid = -1;
  int rc = (argv[0].find('/') == std::string::npos)
               ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp)
               : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While we hold the write end ourselves, reading the pipe never reports end of output.
  if (options.captureOutput) ::close(pipeFds[1]);
  // posix_spawn returns its error number, so rc is reported here and not errno.
  if (rc != 0) {
    if (options.captureOutput) ::close(pipeFds[0]);
    return fail("cannot start " + argv[0], rc);
  }
  return Process(pid, PidfdOpen(pid), options.captureOutput ? pipeFds[0] : -1);
}

Process Process::Adopt(pid_t pid) { return Process(pid, PidfdOpen(pid), -1); }

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), outFd_(other.outFd_),
      output_(std::move(other.output_)), status_(other.status_), waitError_(other.waitError_) {
  // The source gives up its pid and descriptors, so its destructor neither reaps the child nor
  // closes what now belongs to this object.
  other.pid_ = -1;
  other.pidfd_ = -1;
  other.outFd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is let go first; if it has not been waited for, it goes to the reaper.
    Detach();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    outFd_ = other.outFd_;
    output_ = std::move(other.output_);
    status_ = other.status_;
    waitError_ = other.waitError_;
    other.pid_ = -1;
    other.pidfd_ = -1;
    other.outFd_ = -1;
  }
  return *this;
}

Process::~Process() { Detach(); }

void Process::CloseFds() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (outFd_ >= 0) ::close(outFd_);
  pidfd_ = -1;
  outFd_ = -1;
}

void Process::Detach() {
  // A stored status means the pid was already reaped and may be in use again, so it must not be
  // waited for a second time.
  if (pid_ > 0 && !status_) ReapInBackground(pid_);
  CloseFds();
  pid_ = -1;
}

void Process::DrainOutput(bool block) {
  if (outFd_ < 0) return;
  char buf[4096];
  for (;;) {
    if (!block) {
      // Polling with no delay before each read keeps read from blocking on a pipe that is empty
      // but still open.
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
    }
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(outFd_);  // end of output (or an error): nothing more will come
    outFd_ = -1;
    return;
  }
}

std::optional<ExitStatus> Process::Wait(std::optional<std::chrono::milliseconds> timeout) {
  // waitpid can collect a child only once, so later calls get the stored status.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    int status = 0;
    // The child is checked before the deadline, so even a timeout of 0 reports one that has
    // already ended.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = FromWaitStatus(status);
      DrainOutput(false);  // what is left; a grandchild may keep the pipe open
      CloseFds();
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      // The child is no longer ours (the kernel may have reaped it and its pid may be reused):
      // forget it, so nothing waits for, signals or hands that pid to the reaper.
      waitError_ = errno;
      CloseFds();
      pid_ = -1;
      return std::nullopt;
    }

    int waitMs = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      waitMs = static_cast<int>(left.count());
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    // The pipe is watched too, because a child that fills it would block in write and never end.
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (n == 0) {
      // No pidfd (very old kernel): fall back to short naps.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (::poll(fds, n, waitMs) > 0) DrainOutput(false);
  }
}

bool Process::Kill(int signal) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, signal) == 0;
}

RunResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     ProcessOptions options) {
  RunResult result;
  // This overrides the caller's choice, and outputFile has no effect as a result.
  options.captureOutput = true;
  auto proc = Process::Start(argv, options, &result.error);
  if (!proc) return result;
  result.started = true;
  auto status = proc->Wait(timeout);
  if (!status && proc->WaitError() != 0) {
    // Not a time-out: the child's end cannot be learnt.
    result.waitFailed = true;
    result.error = std::string("waiting for the program failed: ") + std::strerror(proc->WaitError());
  } else if (!status) {
    result.timedOut = true;
    proc->Kill(SIGKILL);
    // No timeout is needed after SIGKILL. The status may still be a normal exit if the child ended
    // just before the signal.
    status = proc->Wait();
  }
  if (status) result.status = *status;
  result.output = proc->Output();
  return result;
}

int ReplaceProcess(const std::vector<std::string>& argv) {
  // Without this check args[0] would be the null terminator.
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  return errno;
}

}  // namespace vader::platform

/*
 * Starts server programs as direct children of the test process, waits for them and stops them,
 * and prepares the environments and log text around that. A pid from SpawnDaemon can be polled
 * with ChildExited to notice an early end, then goes to StopDaemon, which uses ChildExited to reap
 * it. SpawnDaemon returns as soon as the fork is made, so a program that cannot be executed shows
 * up as a child that exits at once, not as an error.
 */
#include "tests/support/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vader::test {
namespace fs = std::filesystem;

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty entries, which a shell reads as the current directory, are skipped.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& prefixes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (const auto& prefix : prefixes) {
      // An entry shorter than the prefix compares unequal. With "HOME=", "HOME=/root" is dropped
      // but "HOMEPAGE=x" stays.
      if (entry.compare(0, prefix.size(), prefix) == 0) dropped = true;
    }
    if (!dropped) env.push_back(entry);
  }
  return env;
}

pid_t SpawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const fs::path& log, std::string* error) {
  // Built before the fork: in a threaded process the child may make only async-signal-safe calls
  // until exec, which rules out allocating.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string logPath = log.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork failed: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // checks for a new parent and leaves.
    if (::getppid() != parent) ::_exit(127);
    if (!logPath.empty()) {
      // O_CLOEXEC closes this descriptor at exec, while the copies on 1 and 2 stay open. If the
      // open fails, the output stays where the parent's goes.
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

bool ChildExited(pid_t pid, std::chrono::milliseconds wait) {
  if (pid <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the child was already reaped, so asking again after an exit still answers true.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    // Tested after the poll, so a wait of zero still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StopDaemon(pid_t pid) {
  // kill() with 0 or -1 would signal a whole group of processes, so a failed spawn's -1 must stop
  // here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!ChildExited(pid, std::chrono::seconds(3))) {
    ::kill(pid, SIGKILL);
    ChildExited(pid, std::chrono::seconds(3));
  }
}

std::string LogTail(const fs::path& file, size_t max) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // With 10 bytes and max 4 this keeps bytes 6 to 9. A file that cannot be opened gives "".
  if (text.size() > max) text = text.substr(text.size() - max);
  return text;
}

platform::RunResult RunClientWith(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout) {
  platform::ProcessOptions options;
  options.environment = env;
  return platform::RunProcess(argv, timeout, options);
}

std::optional<platform::Process> StartClientWith(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env) {
  platform::ProcessOptions options;
  options.environment = env;
  return platform::Process::Start(argv, options);
}

}  // namespace vader::test

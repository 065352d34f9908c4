#pragma once
// Process creation with an argument vector (never through a shell) and reaping of every
// started child, so no zombie is left behind.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vader::platform {

struct ProcessOptions {
  std::filesystem::path workingDir;                    // empty: the caller's
  bool newSession = false;                             // setsid(): detached from our terminal
  std::optional<std::vector<std::string>> environment; // "NAME=value" entries; unset: inherit
  bool captureOutput = false;                          // stdout and stderr into one pipe
  std::filesystem::path inputFile;                     // stdin from this file; empty: /dev/null
  std::filesystem::path outputFile;                    // without captureOutput: stdout and stderr
                                                       // appended to this file (made 0600)
};

// How a finished child ended.
struct ExitStatus {
  int exitCode = -1;  // exit code when it exited, else -1
  int signal = 0;     // terminating signal when it was killed, else 0
  bool Success() const { return signal == 0 && exitCode == 0; }
};

class Process {
 public:
  // Starts argv[0] (looked up in PATH when it has no slash) with the given arguments.
  // Returns nullopt, with `error` filled when given, when the program cannot be started.
  static std::optional<Process> Start(const std::vector<std::string>& argv,
                                      const ProcessOptions& options = {},
                                      std::string* error = nullptr);

  // Takes charge of a child this process started by other means (fork, for a start as
  // another user): waits, kills and reaps it like one started here. No output is captured.
  static Process Adopt(pid_t pid);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running is handed to the reaper, never left as a zombie.
  ~Process();

  pid_t Pid() const { return pid_; }

  // Waits for the child to end; with a timeout, nullopt when it is still running then.
  // Also nullopt when the child cannot be waited for (WaitError tells why); the Process then
  // lets go of it: Pid() is -1 and Kill, Wait and Detach leave that pid alone.
  // With captureOutput the output is collected while waiting.
  std::optional<ExitStatus> Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // errno of a wait that failed (ECHILD when SIGCHLD is ignored and the kernel reaped the
  // child itself); 0 when none did.
  int WaitError() const { return waitError_; }

  // Sends a signal; false when the child has already been reaped or let go of.
  bool Kill(int signal);

  // Output collected so far (captureOutput only).
  const std::string& Output() const { return output_; }

  // Lets the child run on; a background reaper collects it when it ends.
  void Detach();

 private:
  Process(pid_t pid, int pidfd, int outFd) : pid_(pid), pidfd_(pidfd), outFd_(outFd) {}
  void CloseFds();
  void DrainOutput(bool block);  // block: read until end of output

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int outFd_ = -1;
  std::string output_;
  std::optional<ExitStatus> status_;
  int waitError_ = 0;
};

struct RunResult {
  bool started = false;
  bool timedOut = false;  // killed (SIGKILL) because the time ran out
  bool waitFailed = false;  // started, but its end could not be learnt (`error` says why)
  ExitStatus status;
  std::string output;     // stdout and stderr together
  std::string error;      // why it could not start, or why waiting failed
};

// Replaces this process with the program at the path argv[0] (not looked up in PATH), keeping
// the environment. Returns only when that fails, with the errno value.
int ReplaceProcess(const std::vector<std::string>& argv);

// Runs a program to its end, collecting its output; kills and reaps it when `timeout` passes.
RunResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     ProcessOptions options = {});

}  // namespace vader::platform

#pragma once
// Helpers of the update programs, in the shape the rest of their code expects: the machine
// key store (Registry), process start, wait and end (Process) and the system's error text.
// None of them throws; failures are results plus one log line naming the operation.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/key_store.h"
#include "platform/process.h"
#include "platform/user_process.h"

namespace vader::windows {

class UserToken;

// The machine key "SOFTWARE\VaderCorp\Vader" and its values; see platform/key_store.h.
using Registry = platform::KeyStore;
inline constexpr const char* kSuiteRegistryKey = "SOFTWARE\\VaderCorp\\Vader";

// The system's message for an errno value, without a trailing line break; "" for a number it
// has no text for (platform::SystemErrorText).
std::string GetWindowsErrorText(int code);

// A started program. Thread: one owner thread at a time.
class Process {
 public:
  // Starts argv (never through a shell) detached from us: a session of its own, stdin on the
  // null device, our environment, in `workingFolder` (our current folder when empty). Null,
  // with a log line, when it cannot be started. Dropping the object lets the program run on;
  // it is reaped in the background.
  static std::unique_ptr<Process> Create(const std::vector<std::string>& argv,
                                         const std::string& workingFolder);
  // Starts argv as the token's user, with that user's environment and session variables
  // only (platform/user_process.h); in `workingFolder`, else the user's home. Root only.
  static std::unique_ptr<Process> CreateAsUser(const UserToken& token,
                                               const std::vector<std::string>& argv,
                                               const std::string& workingFolder);

  // Waits at most `milliseconds` for the end. True with the exit code (128 + signal number
  // when it was killed); false when it is still running or cannot be waited for.
  bool Wait(uint32_t milliseconds, uint32_t& exitCode);
  // Kills it (SIGKILL); its status then says "killed by signal 9", not exit code 1.
  bool Terminate();
  pid_t Id() const;

 private:
  explicit Process(platform::Process process) : process_(std::move(process)) {}
  platform::Process process_;
};

// argv as one line for logs: each element quoted when it holds blanks or quotes.
std::string CommandLineText(const std::vector<std::string>& argv);

}  // namespace vader::windows

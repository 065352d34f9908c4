/*
 * Puts a small process interface over the platform layer: failures to start or wait are logged
 * here and reach the caller as a null pointer or false. A Process comes from Create, can be waited
 * for repeatedly until it has ended, and can be killed in between. CommandLineText only renders
 * argv for reading and plays no part in starting a program.
 */
#include "update/common/windows_helpers.h"

#include <signal.h>

#include <chrono>

#include <spdlog/spdlog.h>

#include "platform/platform_info.h"

namespace vader::windows {

std::string GetWindowsErrorText(int code) { return platform::SystemErrorText(code); }

std::unique_ptr<Process> Process::Create(const std::vector<std::string>& argv,
                                         const std::string& workingFolder) {
  platform::ProcessOptions options;
  options.newSession = true;
  options.workingDir = workingFolder;
  std::string error;
  auto process = platform::Process::Start(argv, options, &error);
  if (!process) {
    spdlog::error("{}: CreateProcessA failed. Error: {}", "vader::windows::Process::Create", error);
    return nullptr;
  }
  return std::unique_ptr<Process>(new Process(std::move(*process)));
}

bool Process::Wait(uint32_t milliseconds, uint32_t& exitCode) {
  const auto status = process_.Wait(std::chrono::milliseconds(milliseconds));
  // No status means either still running, where WaitError is 0 and nothing is logged, or a failed
  // wait. exitCode keeps its old value in both.
  if (!status) {
    const int waitError = process_.WaitError();
    if (waitError != 0) {
      spdlog::error("{}: GetExitCodeProcess failed. Error: {}", "vader::windows::Process::Wait",
                    GetWindowsErrorText(waitError));
    }
    return false;
  }
  // Death by signal 9 gives 128 + 9 = 137, the same number as a plain exit with 137.
  exitCode = status->signal != 0 ? 128u + static_cast<uint32_t>(status->signal)
                                 : static_cast<uint32_t>(status->exitCode);
  return true;
}

bool Process::Terminate() {
  return process_.Kill(SIGKILL);
}

pid_t Process::Id() const {
  return process_.Pid();
}

std::string CommandLineText(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    // An empty element fails this test and appears as a pair of quotes, so it stays visible.
    if (!arg.empty() && arg.find_first_of(" \t\"'\\") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    for (char c : arg) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

}  // namespace vader::windows

#pragma once
// Pieces shared by the private test servers (PulseDaemon, PipeWireServer): finding their
// programs, starting them so they die with the test process, stopping them, and running
// clients in their environment.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vader::test {

// The program's full path on PATH, or "" when it is not there.
std::string FindOnPath(const std::string& program);

// This process's environment without the variables whose entries start with one of `prefixes`
// (e.g. "HOME=" or "PIPEWIRE_").
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& prefixes);

// Starts `argv` (searched on PATH) with `env`, killed when this process dies, even when a
// time-out kills it; started by hand rather than through platform::Process for that. With a
// `log`, its output goes there. Returns the pid, or -1 with `error` set.
pid_t SpawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::filesystem::path& log, std::string* error);

// Whether `pid` (a child) has exited within `wait`; reaps it.
bool ChildExited(pid_t pid, std::chrono::milliseconds wait);

// SIGTERM, then SIGKILL when it is still there after a few seconds.
void StopDaemon(pid_t pid);

// The last `max` bytes of a log file.
std::string LogTail(const std::filesystem::path& file, size_t max);

// Runs or starts a client program with `env`.
platform::RunResult RunClientWith(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout);
std::optional<platform::Process> StartClientWith(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env);

}  // namespace vader::test

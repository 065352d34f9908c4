#pragma once
// Running a child program with a time limit, the connectivity check and error texts.
#include <cstdint>
#include <string>
#include <vector>

namespace vader {

// Runs argv[0] (searched on PATH when it has no "/") with the given arguments, never through
// a shell, its output discarded. Returns its exit code (128 + signal when a signal ended it),
// -1 when it could not be started or waited for, -2 when the time ran out (the child is then
// killed and reaped).
int32_t RunCommandWithTimeout(const std::vector<std::string>& argv, int32_t timeoutMs);

// Runs curl against `url` (at most 5 s) and logs its exit code; never throws.
void RunHealthCheck(const std::string& url);

// The system's text for an error number ("" when it has none).
std::string GetWindowsErrorText(int32_t code);

namespace detail {
// The check with an explicit curl program, so tests can point it at a missing one.
void RunHealthCheck(const std::string& url, const std::string& curlProgram);
}  // namespace detail

}  // namespace vader

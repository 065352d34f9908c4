#include "sdk/core/process_utils.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "platform/platform_info.h"
#include "platform/process.h"

namespace vader {

int32_t RunCommandWithTimeout(const std::vector<std::string>& argv, int32_t timeoutMs) {
  try {
    const auto result = platform::RunProcess(
        argv, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs));
    if (!result.started || result.waitFailed) return -1;
    if (result.timedOut) return -2;
    if (result.status.signal != 0) return 128 + result.status.signal;
    return result.status.exitCode;
  } catch (const std::exception&) {
    return -1;
  }
}

namespace detail {

void RunHealthCheck(const std::string& url, const std::string& curlProgram) {
  try {
    // The URL travels as the value of --url: one argument that curl never reads as an option.
    const std::vector<std::string> argv = {curlProgram, "-s", "-o", "/dev/null", "--url", url,
                                           "--max-time", "5"};
    const int32_t code = RunCommandWithTimeout(argv, 5000);
    spdlog::info("RunHealthCheck: Health check process completed with exit code: {}", code);
  } catch (const std::exception& e) {
    spdlog::error("RunHealthCheck: Health check failed: {}", e.what());
  }
}

}  // namespace detail

void RunHealthCheck(const std::string& url) { detail::RunHealthCheck(url, "/usr/bin/curl"); }

// Only numbers the C library knows have a text; others give "" rather than "Unknown error".
std::string GetWindowsErrorText(int32_t code) { return platform::SystemErrorText(code); }

}  // namespace vader

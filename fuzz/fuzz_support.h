#pragma once
// Shared by the fuzz targets: quiet logs, and a stop for findings that are not crashes.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

namespace vader::fuzz {

// Logging would cost most of each run and fill the output; errors still go through the
// code paths (formatting included), only the sinks drop them.
inline void QuietLogs() { spdlog::set_level(spdlog::level::off); }

// A broken promise of the code under test (a round trip that differs, a result outside its
// range): abort so libFuzzer keeps the input.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace vader::fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::vader::fuzz::Fail(#cond); \
  } while (0)

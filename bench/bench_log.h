#pragma once
// Benchmarks print their figures, and only those, on stdout: whatever the code under test logs
// goes to stderr (the SDK's default logger would print on stdout, between the figures).
#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace vader::bench {

inline void LogToStderr(spdlog::level::level_enum level = spdlog::level::warn) {
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  logger->set_level(level);
  spdlog::set_default_logger(logger);
}

}  // namespace vader::bench

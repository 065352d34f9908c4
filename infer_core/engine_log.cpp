#include "infer_core/engine_log.h"

#include <chrono>
#include <cstdlib>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace vader {

std::mutex engineLogMutex;

namespace {
// The log files, behind one locked sink: a file added while another engine logs (or while
// the periodic flusher runs) must not reallocate the vector they are iterating.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& fileSinks() {
  static const auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sinks;
}
}  // namespace

std::shared_ptr<spdlog::logger> getEngineLogger() {
  if (auto existing = spdlog::get("inference")) return existing;

  const char* level = std::getenv("SPDLOG_LEVEL");
  if (level != nullptr && *level != '\0') spdlog::cfg::load_env_levels();

  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  console->set_level(spdlog::default_logger_raw()->level());
  auto logger = std::make_shared<spdlog::logger>("inference", spdlog::sinks_init_list{console, fileSinks()});
  logger->set_level(spdlog::level::trace);
  spdlog::flush_every(std::chrono::seconds(5));
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first (loads outside the mutex); use that one.
    if (auto other = spdlog::get("inference")) return other;
    throw;
  }
  return logger;
}

void addEngineLogSink(std::shared_ptr<spdlog::sinks::sink> sink) { fileSinks()->add_sink(std::move(sink)); }

}  // namespace vader

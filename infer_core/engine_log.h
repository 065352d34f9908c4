#pragma once
// The engine log: one logger "inference" shared by every engine of the process.
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace vader {

// Returns the logger "inference", building it on first use. Does not take engineLogMutex.
std::shared_ptr<spdlog::logger> getEngineLogger();

// Adds a sink (a log file) to the engine log. Safe while other threads log through it:
// the logger's own sink list is never changed after it is built.
void addEngineLogSink(std::shared_ptr<spdlog::sinks::sink> sink);

// Serialises the log's set-up and the loader's messages.
extern std::mutex engineLogMutex;

}  // namespace vader

#pragma once
// The engine log: one logger "inference" shared by every engine of the process.
#include <memory>
#include <mutex>

#include <spdlog/logger.h>

namespace vader {

// Returns the logger "inference", building it on first use. Does not take engineLogMutex.
std::shared_ptr<spdlog::logger> getEngineLogger();

// Serialises the log's set-up and the loader's messages.
extern std::mutex engineLogMutex;

}  // namespace vader

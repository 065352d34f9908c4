#pragma once
// Facts about running processes, read from procfs.
#include <cstdint>
#include <optional>
#include <string>

namespace vader::platform {

uint32_t CurrentProcessId();

// Base name of the program that process `pid` runs: nullopt when there is no such process
// (or it cannot be seen from here), "" when it exists but its program cannot be read (another
// user's process, a kernel thread).
std::optional<std::string> ProcessImageName(uint32_t pid);

}  // namespace vader::platform

#pragma once
// Processor time as the kernel counts it in /proc: the whole machine's load between two
// reads (in place of the performance-counter "% Processor Time" of _Total), and the time one
// thread of this process has used. Reads go through a fixed buffer with plain open/read: no
// allocation and no stream objects, so a time-critical thread may call them.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vader::platform {

// Jiffies of the "cpu" line of /proc/stat, all processors together.
struct CpuTimes {
  uint64_t total = 0;
  uint64_t busy = 0;  // total - idle - iowait
};

// nullopt when the file cannot be read or its first line is not a "cpu" line.
std::optional<CpuTimes> ReadSystemCpuTimes(const std::string& statPath = "/proc/stat");

// Load of all processors between consecutive samples, in percent of the whole machine
// (0..100), like the processor-time counter. Not synchronised: one thread samples.
class SystemCpuLoad {
 public:
  explicit SystemCpuLoad(std::string statPath = "/proc/stat");

  // Busy share since the previous call. nullopt on the first call (nothing to compare yet),
  // when the file cannot be read, or when no time passed between the two reads.
  std::optional<double> Sample();

 private:
  std::string statPath_;
  std::optional<CpuTimes> previous_;
};

// The kernel's id of the calling thread (what /proc/self/task/<id> names).
pid_t CurrentThreadId();

// User plus system time that thread `tid` of this process has used, in seconds, from
// /proc/self/task/<tid>/stat. nullopt when the thread is gone or the file is unreadable.
std::optional<double> ThreadCpuSeconds(pid_t tid);

}  // namespace vader::platform

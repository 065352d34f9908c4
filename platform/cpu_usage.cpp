#include "platform/cpu_usage.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vader::platform {
namespace {

// Reads the start of a small /proc file into buf (NUL-terminated). The first line of
// /proc/stat and a whole task stat line fit in 1 KiB.
bool ReadHead(const char* path, char* buf, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  while (used + 1 < size) {
    const ssize_t n = ::read(fd, buf + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[used] = '\0';
  return used > 0;
}

// Parses up to `max` decimal numbers separated by blanks (a task's terminal fields may be
// -1); stops at anything else, a line end included.
size_t ParseNumbers(const char* p, int64_t* out, size_t max) {
  size_t count = 0;
  while (count < max) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* digits = *p == '-' ? p + 1 : p;
    if (*digits < '0' || *digits > '9') break;
    char* end = nullptr;
    out[count++] = std::strtoll(p, &end, 10);
    p = end;
  }
  return count;
}

}  // namespace

std::optional<CpuTimes> ReadSystemCpuTimes(const std::string& statPath) {
  char buf[1024];
  if (!ReadHead(statPath.c_str(), buf, sizeof buf)) return std::nullopt;
  if (std::strncmp(buf, "cpu ", 4) != 0) return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest time is already part of user).
  int64_t v[8] = {};
  if (ParseNumbers(buf + 4, v, 8) < 4) return std::nullopt;
  CpuTimes t;
  for (int64_t x : v) t.total += static_cast<uint64_t>(x);
  t.busy = t.total - static_cast<uint64_t>(v[3]) - static_cast<uint64_t>(v[4]);
  return t;
}

SystemCpuLoad::SystemCpuLoad(std::string statPath) : statPath_(std::move(statPath)) {}

std::optional<double> SystemCpuLoad::Sample() {
  const std::optional<CpuTimes> now = ReadSystemCpuTimes(statPath_);
  if (!now) return std::nullopt;
  const std::optional<CpuTimes> before = previous_;
  previous_ = now;
  if (!before || now->total <= before->total || now->busy < before->busy) return std::nullopt;
  return 100.0 * static_cast<double>(now->busy - before->busy) / static_cast<double>(now->total - before->total);
}

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::optional<double> ThreadCpuSeconds(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  char buf[1024];
  if (!ReadHead(path, buf, sizeof buf)) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return std::nullopt;
  ++p;
  // Fields after the name: state, then 10 numbers, then utime and stime.
  while (*p == ' ') ++p;
  if (*p == '\0') return std::nullopt;
  ++p;  // state letter
  int64_t v[12] = {};
  if (ParseNumbers(p, v, 12) < 12) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return static_cast<double>(v[10] + v[11]) / static_cast<double>(ticks);
}

uint64_t ClockTicksPerSecond() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
}

namespace {
uint64_t To100ns(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 10'000'000ULL + static_cast<uint64_t>(t.tv_nsec) / 100ULL;
}
}  // namespace

std::optional<ProcessCpuTimes> ReadProcessCpuTimes() {
  char buf[1024];
  if (!ReadHead("/proc/self/stat", buf, sizeof buf)) return std::nullopt;
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return std::nullopt;
  ++p;
  while (*p == ' ') ++p;
  if (*p == '\0') return std::nullopt;
  ++p;  // state letter (field 3)
  // Fields 4 to 22; the last is the start time in clock ticks after boot.
  int64_t v[19] = {};
  if (ParseNumbers(p, v, 19) < 19 || v[18] < 0) return std::nullopt;
  timespec boot{};
  timespec cpu{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) != 0) return std::nullopt;
  const uint64_t start = static_cast<uint64_t>(v[18]) * 10'000'000ULL / ClockTicksPerSecond();
  const uint64_t now = To100ns(boot);
  ProcessCpuTimes times;
  times.age = now > start ? now - start : 0;
  times.busy = To100ns(cpu);
  return times;
}

std::optional<uint64_t> ReadProcessPrivateBytes(const std::string& statusPath) {
  char buf[4096];
  if (!ReadHead(statusPath.c_str(), buf, sizeof buf)) return std::nullopt;
  auto field = [&](const char* name) -> std::optional<uint64_t> {
    const size_t length = std::strlen(name);
    for (const char* line = buf; *line != '\0';) {
      if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
        int64_t kb = 0;
        if (ParseNumbers(line + length + 1, &kb, 1) != 1 || kb < 0) return std::nullopt;
        return static_cast<uint64_t>(kb) * 1024ULL;
      }
      const char* next = std::strchr(line, '\n');
      if (next == nullptr) break;
      line = next + 1;
    }
    return std::nullopt;
  };
  const std::optional<uint64_t> anon = field("RssAnon");
  if (!anon) return std::nullopt;
  return *anon + field("VmSwap").value_or(0);  // no swap line when swap is not configured
}

uint32_t MonotonicTickMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  const uint64_t ms = static_cast<uint64_t>(t.tv_sec) * 1000ULL + static_cast<uint64_t>(t.tv_nsec) / 1'000'000ULL;
  return static_cast<uint32_t>(ms);
}

}  // namespace vader::platform

#include "platform/cpu_usage.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace vader::platform

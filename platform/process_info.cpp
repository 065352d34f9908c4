/*
 * Gives this process's own pid, and finds another process's program name through its exe link in
 * /proc.
 */
#include "platform/process_info.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vader::platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::string> ProcessImageName(uint32_t pid) {
  namespace fs = std::filesystem;
  if (pid == 0) return std::nullopt;
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (ec || exe.empty()) return std::string();
  std::string name = exe.filename().string();
  // A program replaced while running shows as "<path> (deleted)".
  static const std::string kDeleted = " (deleted)";
  // The suffix is cut only when something stands before it: "foo (deleted)" becomes "foo", while a
  // name made of the suffix alone is kept and never turns into "".
  if (name.size() > kDeleted.size() &&
      name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    name.resize(name.size() - kDeleted.size());
  }
  return name;
}

}  // namespace vader::platform

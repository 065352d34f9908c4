#include "ipc/install_dir.h"

#include <cstdlib>
#include <system_error>

namespace vader {

std::filesystem::path GetInstallDir() {
  if (const char* v = std::getenv("VADER_INSTALL_DIR"); v != nullptr && *v != '\0') {
    return std::filesystem::path(v);
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

}  // namespace vader

#include "ipc/install_dir.h"

#include <cstdlib>
#include <system_error>

namespace vader {

std::filesystem::path GetInstallDir() {
  if (const char* v = std::getenv("VADER_INSTALL_DIR"); v != nullptr && *v != '\0') {
    // Absolute: a companion is started with this folder as its working folder, and a
    // relative program path would then be looked up from there.
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(v, ec);
    return ec ? std::filesystem::path(v) : dir;
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

}  // namespace vader

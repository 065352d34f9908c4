/*
 * Hands on the platform layer's folder, caching nothing here.
 */
#include "ipc/install_dir.h"

#include "platform/locations.h"

namespace vader {

std::filesystem::path GetInstallDir() { return platform::InstallDir(); }

}  // namespace vader

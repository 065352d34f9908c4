#pragma once
// The folder the suite's programs are installed in: companions are found below it.
#include <filesystem>

namespace vader {

// platform::InstallDir(): override VADER_INSTALL_DIR; default the folder of the running
// program file. Empty when neither is known.
std::filesystem::path GetInstallDir();

}  // namespace vader

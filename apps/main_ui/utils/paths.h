#pragma once
// Every folder and file path the UI derives. On this platform the per-user configuration
// folder is the suite's data folder (platform::UserDataDir: $XDG_DATA_HOME/vadercorp, or the
// VADER_DATA_DIR override) and the machine folder is platform::MachineDataDir, the folder the
// update programs share. Folders are written with a trailing "/" where callers join names.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vader::ui {

// A path the UI needs cannot be formed (no home folder, an unusable download address).
class PathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Folder inside the app's data folder that holds the UI's bundled assets.
inline constexpr std::string_view kAssetsFolder = "ui_assets";

// $HOME, or none when it is unset or empty.
std::optional<std::string> getHomeDirectory();
// The per-user configuration folder, no trailing "/". PathError without a home folder (unless
// VADER_DATA_DIR names the folder).
std::string getConfigDirectory();
std::string getLogsDirectory();        // config/logs/
std::string getStorageDirectory();     // config/storage/
std::string getAutoUpdateDirectory();  // config/auto_update/
// auto_update folder + the last segment of the address's path (query and fragment are not
// part of it); a plain text is split at its last "/" or "\". An empty segment, "." or ".."
// is a PathError.
std::string getUpdatePath(std::string_view address);
// The machine data folder, no trailing "/".
std::string getAllUsersDirectory();
// Folder of the running executable (links resolved), no trailing "/".
std::string getAppDirectory();
// app/data/<assets folder>/assets/models/
std::string getModelsDirectory();

}  // namespace vader::ui

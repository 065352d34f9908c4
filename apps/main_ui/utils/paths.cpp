/*
 * Turns the platform's base folders into the path strings the UI uses; nothing here creates a
 * folder or checks that one exists. The logs, storage and update paths build on
 * getConfigDirectory, so its PathError for a missing home passes through them, and getUpdatePath
 * adds a checked file name to the update folder. The models path starts from the executable's
 * folder instead.
 */
#include "apps/main_ui/utils/paths.h"

#include <cstdlib>
#include <filesystem>

#include <QUrl>

#include "platform/locations.h"

namespace vader::ui {

namespace fs = std::filesystem;

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can give for non-ASCII bytes.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> getHomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

std::string getConfigDirectory() {
  if (!platform::UserDataDirOverridden() && !getHomeDirectory()) {
    throw PathError("Home directory is not known: HOME is not set");
  }
  return platform::UserDataDir().string();
}

std::string getLogsDirectory() { return getConfigDirectory() + "/logs/"; }
std::string getStorageDirectory() { return getConfigDirectory() + "/storage/"; }
std::string getAutoUpdateDirectory() { return getConfigDirectory() + "/auto_update/"; }

std::string getUpdatePath(std::string_view address) {
  std::string path(address);
  if (StartsWithNoCase(address, "http://") || StartsWithNoCase(address, "https://")) {
    const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())),
                   QUrl::StrictMode);
    if (!url.isValid()) throw PathError("Invalid download address: " + std::string(address));
    // Escapes stay encoded, so a "%2F" inside a name cannot split the segment below:
    // "/a/b%2Fc?x=1" gives "b%2Fc".
    path = url.path(QUrl::FullyEncoded).toStdString();
  }
  const size_t cut = path.find_last_of("/\\");
  const std::string segment = cut == std::string::npos ? path : path.substr(cut + 1);
  // A text that ends in a separator leaves an empty segment; "." and ".." would name the update
  // folder itself or its parent, not a file in it.
  if (segment.empty() || segment == "." || segment == "..") {
    throw PathError("Download address names no file: " + std::string(address));
  }
  return getAutoUpdateDirectory() + segment;
}

std::string getAllUsersDirectory() { return platform::MachineDataDir().string(); }

std::string getAppDirectory() {
  const fs::path exe = platform::ExecutablePath();
  if (exe.empty()) throw PathError("Executable path is not known");
  return exe.parent_path().string();
}

std::string getModelsDirectory() {
  return getAppDirectory() + "/data/" + std::string(kAssetsFolder) + "/assets/models/";
}

}  // namespace vader::ui

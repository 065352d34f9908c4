#include "update/common/machine_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/locations.h"

namespace vader {
namespace fs = std::filesystem;

namespace {

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

bool ParentsAreSafe(const fs::path& dir, std::string* error) {
  const fs::path absolute = fs::absolute(dir);
  for (fs::path p = absolute.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      return Fail(error, "cannot check " + p.string() + ": " + std::strerror(errno));
    }
    const bool ownerOk = st.st_uid == 0 || st.st_uid == ::geteuid();
    const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!ownerOk || (writableByOthers && (st.st_mode & S_ISVTX) == 0)) {
      return Fail(error, "the folder " + p.string() + " can be changed by other users");
    }
    if (p == p.root_path()) break;
  }
  return true;
}

}  // namespace

fs::path GetMachineDataFolder() { return platform::MachineDataDir(); }
fs::path GetUpdateWorkFolder() { return GetMachineDataFolder() / "DesktopUpdate"; }
fs::path GetStagingFolder() { return GetMachineDataFolder() / "Staging"; }

bool EnsureOwnedFolder(const fs::path& dir, mode_t mode, std::string* error) {
  if (!ParentsAreSafe(dir, error)) return false;
  bool made = false;
  if (::mkdir(dir.c_str(), mode & 0777) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return Fail(error, "cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Fail(error, "cannot check " + dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(error, dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return Fail(error, dir.string() + " belongs to another user");
  const mode_t extraWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) & ~mode;
  if (extraWrite != 0 && !made) {
    return Fail(error, dir.string() + " can be written by other users");
  }
  // Our own folder with another mode (a new one under a umask, an older installation).
  if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) {
    return Fail(error, "cannot set the mode of " + dir.string() + ": " + std::strerror(errno));
  }
  return true;
}

bool PrepareMachineDataFolder(std::string* error) {
  const fs::path root = GetMachineDataFolder();
  if (root.empty() || !root.is_absolute()) return Fail(error, "no machine data folder");
  std::error_code ec;
  // The parents above the root are the system's (/var/lib); make them like mkdir -p would.
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
  return EnsureOwnedFolder(root, kMachineFolderMode, error) &&
         EnsureOwnedFolder(root / "Logs", kMachineFolderMode, error) &&
         EnsureOwnedFolder(root / "InstallationStatus", kInstallationStatusFolderMode, error);
}

}  // namespace vader

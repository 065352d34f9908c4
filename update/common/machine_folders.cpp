/*
 * Creates the machine data folders and refuses those that another user owns or could change.
 * EnsureOwnedFolder checks the parents, then tries to create the folder, then inspects what is
 * really there, whoever made it. PrepareMachineDataFolder runs it on the root before the folders
 * inside, which need the root in place. A failure comes back as false, with a text if the caller
 * passed an error pointer.
 */
#include "update/common/machine_folders.h"

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/locations.h"

namespace vader {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kGroupOtherWrite = 0022;
constexpr mode_t kSticky = 01000;

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

bool ParentsAreSafe(const fs::path& dir, std::string* error) {
  const fs::path absolute = fs::absolute(dir);
  for (fs::path p = absolute.parent_path(); !p.empty(); p = p.parent_path()) {
    int err = 0;
    const auto st = platform::StatusOf(p, &err);
    if (!st) return Fail(error, "cannot check " + p.string() + ": " + std::strerror(err));
    const bool ownerOk = st->owner == 0 || st->owner == platform::EffectiveUserId();
    const bool writableByOthers = (st->mode & kGroupOtherWrite) != 0;
    // In a sticky folder such as a 01777 /tmp others can add entries but not rename or delete
    // ours, so it passes; a parent with 0775 does not.
    if (!ownerOk || (writableByOthers && (st->mode & kSticky) == 0)) {
      return Fail(error, "the folder " + p.string() + " can be changed by other users");
    }
    // The root folder is its own parent, so without this test the loop would not end.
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
  int err = 0;
  if (platform::MakeFolder(dir, mode & 0777, &err)) {
    made = true;
  } else if (err != EEXIST) {
    return Fail(error, "cannot create " + dir.string() + ": " + std::strerror(err));
  }
  const auto st = platform::LinkStatusOf(dir, &err);
  if (!st) return Fail(error, "cannot check " + dir.string() + ": " + std::strerror(err));
  if (!st->directory) return Fail(error, dir.string() + " is not a folder");
  if (st->owner != platform::EffectiveUserId()) {
    return Fail(error, dir.string() + " belongs to another user");
  }
  // For a wanted mode of 0755, a folder found with 0775 leaves 0020 here and is refused. For 01777
  // nothing can be left over.
  const mode_t extraWrite = (st->mode & kGroupOtherWrite) & ~mode;
  if (extraWrite != 0 && !made) {
    return Fail(error, dir.string() + " can be written by other users");
  }
  // Our own folder with another mode (a new one under a umask, an older installation).
  if (st->mode != mode && !platform::SetMode(dir, mode, &err)) {
    return Fail(error, "cannot set the mode of " + dir.string() + ": " + std::strerror(err));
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

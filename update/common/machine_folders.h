#pragma once
// The machine data folder of the update programs and the folders below it. The update
// service runs as root and starts programs from here, so every folder is made by us with a
// fixed mode, and one that belongs to someone else, is a link or can be written by others is
// refused rather than used.
//
//   <root>                     0755  (platform::MachineDataDir(), VADER_MACHINE_DATA_DIR)
//   <root>/Logs                0755
//   <root>/DesktopUpdate       0755  the updater's work folder, emptied before each copy
//   <root>/Staging             0700  one 0700 folder per request holding the checked installer
//   <root>/InstallationStatus  1777  the installation status file; sticky, so users delete only
//                                    their own files and root never follows a user's link there
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vader {

inline constexpr mode_t kMachineFolderMode = 0755;
inline constexpr mode_t kStagingFolderMode = 0700;
inline constexpr mode_t kInstallationStatusFolderMode = 01777;

// The machine-wide data folder of the suite.
std::filesystem::path GetMachineDataFolder();
std::filesystem::path GetUpdateWorkFolder();     // <root>/DesktopUpdate
std::filesystem::path GetStagingFolder();        // <root>/Staging

// Makes `dir` when missing (its parents must exist) with `mode`, then checks it: a real folder
// (no link), owned by us, no write for group or others beyond what `mode` grants; a folder of
// ours with a narrower mode gets `mode`. Every parent must belong to root or us and be
// unwritable by others unless sticky. False with `error` otherwise.
bool EnsureOwnedFolder(const std::filesystem::path& dir, mode_t mode, std::string* error);

// The root folder and its Logs and InstallationStatus folders.
bool PrepareMachineDataFolder(std::string* error);

}  // namespace vader

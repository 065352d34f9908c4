#pragma once
// The installer the update service staged for the updater: <staging>/request-*/<name>, with
// the SHA-256 the service checked in "<name>.sha256" beside it, all root-owned in 0700
// folders. The updater runs and deletes installers only there, and checks hash and signature
// again before each attempt, so a later (recovery) run never runs a file that changed.
#include <filesystem>
#include <string>

namespace vader {

std::filesystem::path StagedHashFile(const std::filesystem::path& installer);

// Writes the hash of the open staged installer beside it (0600). False with `error`.
bool RecordStagedHash(int fd, const std::filesystem::path& installer, std::string* error);

// Whether `installer` names a file in a request folder of the staging folder (by its text;
// VerifyStagedInstaller checks the folders and the file themselves).
bool IsInStagingFolder(const std::filesystem::path& installer);

// Throws std::runtime_error with the reason when `installer` is not a staged installer in
// protected folders, or its hash or signature no longer holds.
void VerifyStagedInstaller(const std::filesystem::path& installer);

// Removes the installer, its hash file and its request folder when that is then empty.
// Refuses (false with `error`) any path outside the staging folder. A missing file is done.
bool DeleteStagedInstaller(const std::filesystem::path& installer, std::string* error);

}  // namespace vader

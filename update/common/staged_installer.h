#pragma once
// The installer the update service staged for the updater: <staging>/request-*/<name>, holding
// exactly the signed payload, with the signature that authenticates it in "<name>.sig" and the
// payload's SHA-256 in "<name>.sha256" beside it, all root-owned in 0700 folders. The updater
// runs and deletes installers only there, and checks hash and signature again before each
// attempt, so a later (recovery) run never runs a file that changed. A running updater holds
// a lock on its request folder; the service removes request folders nobody holds and no
// recovery task names when it starts.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/code_signing.h"
#include "platform/files.h"

namespace vader {

std::filesystem::path StagedHashFile(const std::filesystem::path& installer);
std::filesystem::path StagedSignatureFile(const std::filesystem::path& installer);

// Writes the hash of the open staged installer beside it (0600). False with `error`.
bool RecordStagedHash(int fd, const std::filesystem::path& installer, std::string* error);

// Turns a checked copy of a signed installer (open read-write as `fd`) into its staged form:
// the signature goes to its own file, the copy is cut to the payload `parts` describes and the
// payload's hash is recorded. Only signed bytes are left to be run. False with `error`.
bool SealStagedInstaller(int fd, const std::filesystem::path& installer,
                         const platform::SignatureParts& parts, std::string* error);

// Whether `installer` names a file in a request folder of the staging folder (by its text;
// VerifyStagedInstaller checks the folders and the file themselves).
bool IsInStagingFolder(const std::filesystem::path& installer);

// A version the recovery task may carry: [0-9A-Za-z][0-9A-Za-z.+-]{0,63}. It may not start
// like an option, or the updater's command line would take it for one.
bool IsValidInstallerVersion(const std::string& version);
// An installer kind the updater runs: a file name ending in ".exe" or ".msi" (case-sensitive).
bool IsSupportedInstallerName(const std::filesystem::path& name);
// The name a user's installer is staged under: its own, with every byte other than letters,
// digits, '.', '+', '-' and '_' turned into '_', so the name is safe in argv and in logs.
std::string StagedInstallerName(const std::filesystem::path& userPath);

// Throws std::runtime_error with the reason when `installer` is not a staged installer in
// protected folders, or its hash or signature no longer holds.
void VerifyStagedInstaller(const std::filesystem::path& installer);

// Removes the installer, its hash and signature files and its request folder when that is then
// empty. Refuses (false with `error`) any path outside the staging folder. A missing file is done.
bool DeleteStagedInstaller(const std::filesystem::path& installer, std::string* error);

// Takes the lock of the request folder holding `installer` without waiting; an empty result
// when it is held elsewhere or cannot be opened. Held while a request folder is in use.
platform::UniqueFd LockRequestFolder(const std::filesystem::path& installer);

// Removes the request folder that holds `installer`, with all it holds. Nothing outside the
// staging folder is touched. False with `error` when it could not be removed.
bool RemoveRequestFolder(const std::filesystem::path& installer, std::string* error);

// Removes every request folder that is not locked and does not hold `keep` (the installer a
// pending recovery task will run). Returns how many were removed.
size_t RemoveStaleRequestFolders(const std::optional<std::filesystem::path>& keep);

}  // namespace vader

#include "update/common/staged_installer.h"

#include <cerrno>
#include <stdexcept>

#include "platform/atomic_file.h"
#include "platform/code_signing.h"
#include "platform/files.h"
#include "update/common/installer_validator.h"
#include "update/common/machine_folders.h"
#include "update/common/windows_helpers.h"

namespace fs = std::filesystem;

namespace vader {

namespace {

// Opens a root-written file: regular, ours, not writable by group or others.
platform::UniqueFd OpenProtected(const fs::path& path, std::string* error) {
  int err = 0;
  platform::UniqueFd fd = platform::OpenReadOnlyNoFollow(path, /*nonBlocking=*/false, &err);
  if (!fd) {
    *error = windows::GetWindowsErrorText(err);
    return fd;
  }
  const auto st = platform::StatusOf(fd.Get());
  if (!st || !st->regular || st->owner != platform::EffectiveUserId() || (st->mode & 022) != 0) {
    *error = "not a protected regular file";
    return {};
  }
  return fd;
}

}  // namespace

fs::path StagedHashFile(const fs::path& installer) {
  return installer.parent_path() / (installer.filename().string() + ".sha256");
}

bool RecordStagedHash(int fd, const fs::path& installer, std::string* error) {
  const auto hash = platform::Sha256Base64(fd, error);
  if (!hash) return false;
  return platform::WriteFileAtomic(StagedHashFile(installer), *hash, {.ownerOnly = true}, error);
}

bool IsInStagingFolder(const fs::path& installer) {
  if (!installer.is_absolute()) return false;
  const fs::path normal = installer.lexically_normal();
  if (normal != installer || !normal.has_filename()) return false;
  const fs::path request = normal.parent_path();
  return request.parent_path() == GetStagingFolder().lexically_normal() &&
         request.filename().string().rfind("request-", 0) == 0;
}

void VerifyStagedInstaller(const fs::path& installer) {
  const std::string path = installer.string();
  if (!IsInStagingFolder(installer)) {
    throw std::runtime_error("Installer is not in the staging folder: " + path);
  }
  std::string error;
  if (!EnsureOwnedFolder(GetStagingFolder(), kStagingFolderMode, &error) ||
      !EnsureOwnedFolder(installer.parent_path(), kStagingFolderMode, &error)) {
    throw std::runtime_error("Installer staging folder is not protected: " + error);
  }
  const platform::UniqueFd file = OpenProtected(installer, &error);
  if (!file) throw std::runtime_error("Installer cannot be opened: " + path + ". " + error);
  const platform::UniqueFd hashFile = OpenProtected(StagedHashFile(installer), &error);
  if (!hashFile) throw std::runtime_error("Installer hash record is missing: " + path);
  char buffer[128];
  const long got = platform::ReadAt(hashFile.Get(), buffer, sizeof buffer, 0);
  if (got <= 0 || got >= static_cast<long>(sizeof buffer)) {
    throw std::runtime_error("Installer hash record is missing: " + path);
  }
  const std::string recorded(buffer, static_cast<size_t>(got));
  windows::InstallerValidator validator;
  if (!validator.IsHashValid(file.Get(), path, recorded)) {
    throw std::runtime_error("Installer hash is invalid: " + path);
  }
  if (!validator.IsSignatureValid(file.Get(), path, windows::InstallerValidator::ExpectedPublisher())) {
    throw std::runtime_error("Installer signature is invalid: " + path);
  }
}

bool DeleteStagedInstaller(const fs::path& installer, std::string* error) {
  if (!IsInStagingFolder(installer)) {
    *error = "Refusing to delete a file outside the staging folder: " + installer.string();
    return false;
  }
  std::error_code ec;
  fs::remove(installer, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  fs::remove(StagedHashFile(installer), ec);
  fs::remove(installer.parent_path(), ec);  // only when empty; anything else stays
  return true;
}

}  // namespace vader

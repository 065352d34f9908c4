#include "update/common/staged_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/atomic_file.h"
#include "platform/code_signing.h"
#include "update/common/installer_validator.h"
#include "update/common/machine_folders.h"
#include "update/common/windows_helpers.h"

namespace fs = std::filesystem;

namespace vader {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a root-written file: regular, ours, not writable by group or others.
int OpenProtected(const fs::path& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = windows::GetWindowsErrorText(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    ::close(fd);
    *error = "not a protected regular file";
    return -1;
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
  Fd file{OpenProtected(installer, &error)};
  if (file.fd < 0) throw std::runtime_error("Installer cannot be opened: " + path + ". " + error);
  Fd hashFile{OpenProtected(StagedHashFile(installer), &error)};
  if (hashFile.fd < 0) throw std::runtime_error("Installer hash record is missing: " + path);
  char buffer[128];
  const ssize_t got = ::pread(hashFile.fd, buffer, sizeof buffer, 0);
  if (got <= 0 || got >= static_cast<ssize_t>(sizeof buffer)) {
    throw std::runtime_error("Installer hash record is missing: " + path);
  }
  const std::string recorded(buffer, static_cast<size_t>(got));
  windows::InstallerValidator validator;
  if (!validator.IsHashValid(file.fd, path, recorded)) {
    throw std::runtime_error("Installer hash is invalid: " + path);
  }
  if (!validator.IsSignatureValid(file.fd, path, windows::InstallerValidator::ExpectedPublisher())) {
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

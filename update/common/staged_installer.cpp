/*
 * Seals, checks, locks and removes staged installers. Sealing splits a signed copy into payload,
 * signature file and hash file; VerifyStagedInstaller later reopens all three and throws at the
 * first check that fails. Functions that verify, lock or delete by installer path start with the
 * textual test of IsInStagingFolder. Locks are flock locks on the request folder's own descriptor,
 * which lets the stale-folder sweep skip folders that are in use.
 */
#include "update/common/staged_installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <spdlog/spdlog.h>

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
  // The status is taken from the open descriptor, so the checks describe the very file the caller
  // goes on to read, even if the path is replaced meanwhile.
  const auto st = platform::StatusOf(fd.Get());
  // Mask 022 holds the write bits of group and others: mode 0644 passes, while 0664 leaves 020 and
  // is refused.
  if (!st || !st->regular || st->owner != platform::EffectiveUserId() || (st->mode & 022) != 0) {
    *error = "not a protected regular file";
    return {};
  }
  return fd;
}

}  // namespace

// The suffix is appended, not swapped for the extension: "a.msi" gives "a.msi.sha256", so "a.exe"
// beside it would keep a record of its own.
fs::path StagedHashFile(const fs::path& installer) {
  return installer.parent_path() / (installer.filename().string() + ".sha256");
}

fs::path StagedSignatureFile(const fs::path& installer) {
  return installer.parent_path() / (installer.filename().string() + ".sig");
}

// Hashes the content as it is now, so a change to the file after this call makes the record stale.
bool RecordStagedHash(int fd, const fs::path& installer, std::string* error) {
  const auto hash = platform::Sha256Base64(fd, error);
  if (!hash) return false;
  return platform::WriteFileAtomic(StagedHashFile(installer), *hash, {.ownerOnly = true}, error);
}

bool SealStagedInstaller(int fd, const fs::path& installer, const platform::SignatureParts& parts,
                         std::string* error) {
  // The signature is stored before the cut, because the cut drops everything in the copy beyond
  // the payload.
  if (!platform::WriteFileAtomic(StagedSignatureFile(installer), parts.der, {.ownerOnly = true},
                                 error)) {
    return false;
  }
  int err = 0;
  // A signal can interrupt the call, so EINTR repeats it; other errors end the sealing.
  while (::ftruncate(fd, static_cast<off_t>(parts.payloadSize)) != 0) {
    if (errno != EINTR) {
      *error = std::strerror(errno);
      return false;
    }
  }
  if (!platform::SyncFile(fd, &err)) {
    *error = std::strerror(err);
    return false;
  }
  // This comes last so that the hash covers the shortened file, which is what verification will
  // read.
  return RecordStagedHash(fd, installer, error);
}

bool IsInStagingFolder(const fs::path& installer) {
  if (!installer.is_absolute()) return false;
  // A path that normalising would change is refused: "<staging>/request-1/../x" has ".." in it,
  // and a trailing slash leaves no file name.
  const fs::path normal = installer.lexically_normal();
  if (normal != installer || !normal.has_filename()) return false;
  const fs::path request = normal.parent_path();
  // Exactly one folder level is accepted: "<staging>/request-1/a.msi" passes,
  // "<staging>/request-1/sub/a.msi" does not, as its grandparent is request-1. The rfind from
  // position 0 is a prefix test.
  return request.parent_path() == GetStagingFolder().lexically_normal() &&
         request.filename().string().rfind("request-", 0) == 0;
}

bool IsValidInstallerVersion(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  // Plain ASCII ranges keep the answer independent of the locale and of the sign of char.
  auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  if (!alnum(version[0])) return false;
  for (char c : version) {
    if (!alnum(c) && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

bool IsSupportedInstallerName(const fs::path& name) {
  // The last dot decides: "a.tar.exe" passes, but a bare ".exe" counts as a name without extension
  // and is refused.
  const std::string extension = name.extension().string();
  return extension == ".exe" || extension == ".msi";
}

// Works byte by byte and keeps the length: a space becomes one "_", a two-byte UTF-8 letter two.
// Different names can end up equal, as "a b.exe" and "a_b.exe" do.
std::string StagedInstallerName(const fs::path& userPath) {
  std::string name = userPath.filename().string();
  for (char& c : name) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      c == '.' || c == '+' || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return name;
}

void VerifyStagedInstaller(const fs::path& installer) {
  const std::string path = installer.string();
  if (!IsInStagingFolder(installer)) {
    throw std::runtime_error("Installer is not in the staging folder: " + path);
  }
  std::string error;
  // Write access to a folder allows files in it to be swapped whatever their own modes, so both
  // levels are checked before a file is opened.
  if (!EnsureOwnedFolder(GetStagingFolder(), kStagingFolderMode, &error) ||
      !EnsureOwnedFolder(installer.parent_path(), kStagingFolderMode, &error)) {
    throw std::runtime_error("Installer staging folder is not protected: " + error);
  }
  // Hash and signature are both checked through this one descriptor, so they judge the same open
  // file.
  const platform::UniqueFd file = OpenProtected(installer, &error);
  if (!file) throw std::runtime_error("Installer cannot be opened: " + path + ". " + error);
  const platform::UniqueFd hashFile = OpenProtected(StagedHashFile(installer), &error);
  if (!hashFile) throw std::runtime_error("Installer hash record is missing: " + path);
  char buffer[128];
  const long got = platform::ReadAt(hashFile.Get(), buffer, sizeof buffer, 0);
  // A read that fills all 128 bytes is refused, since the record might go on past them; a SHA-256
  // in base64 takes 44 characters.
  if (got <= 0 || got >= static_cast<long>(sizeof buffer)) {
    throw std::runtime_error("Installer hash record is missing: " + path);
  }
  const std::string recorded(buffer, static_cast<size_t>(got));
  const platform::UniqueFd signatureFile = OpenProtected(StagedSignatureFile(installer), &error);
  std::string der;
  if (!signatureFile || !platform::ReadToEnd(signatureFile.Get(), &der) || der.empty() ||
      der.size() > platform::kMaxSignatureSize) {
    throw std::runtime_error("Installer signature record is missing: " + path);
  }
  windows::InstallerValidator validator;
  // The hash shows whether the payload still matches what was sealed; the signature check after it
  // ties the payload to the expected publisher.
  if (!validator.IsHashValid(file.Get(), path, recorded)) {
    throw std::runtime_error("Installer hash is invalid: " + path);
  }
  if (!validator.IsDetachedSignatureValid(file.Get(), path, der,
                                          windows::InstallerValidator::ExpectedPublisher())) {
    throw std::runtime_error("Installer signature is invalid: " + path);
  }
}

bool DeleteStagedInstaller(const fs::path& installer, std::string* error) {
  if (!IsInStagingFolder(installer)) {
    *error = "Refusing to delete a file outside the staging folder: " + installer.string();
    return false;
  }
  std::error_code ec;
  // Removing a missing file sets no error code, so a repeated delete still succeeds. The installer
  // goes first: if that fails, its hash and signature files are still there.
  fs::remove(installer, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  // Errors from here on do not change the result, because the installer itself is already gone.
  fs::remove(StagedHashFile(installer), ec);
  fs::remove(StagedSignatureFile(installer), ec);
  fs::remove(installer.parent_path(), ec);  // only when empty; anything else stays
  return true;
}

namespace {

// Opens a request folder itself (never a link) for its lock.
platform::UniqueFd OpenRequestFolder(const fs::path& folder) {
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
  // lock beyond its owner's life.
  return platform::UniqueFd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes one request folder with all it holds; a missing one is done.
bool RemoveFolder(const fs::path& folder, std::string* error) {
  int err = 0;
  const auto st = platform::LinkStatusOf(folder, &err);
  if (!st) {
    if (err == ENOENT) return true;
    *error = std::strerror(err);
    return false;
  }
  if (!st->directory) {
    *error = folder.string() + " is not a folder";
    return false;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);  // links inside are removed, never followed
  if (ec) {
    *error = ec.message();
    return false;
  }
  return true;
}

bool TryLock(const platform::UniqueFd& folder) {
  if (!folder) return false;
  // LOCK_NB makes a held lock fail at once. A flock lock belongs to the open descriptor, so a
  // second open of the folder conflicts even within one process.
  while (::flock(folder.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

// The lock lasts as long as the returned descriptor is open, so the caller must keep the result
// for the whole time it uses the folder.
platform::UniqueFd LockRequestFolder(const fs::path& installer) {
  if (!IsInStagingFolder(installer)) return {};
  platform::UniqueFd folder = OpenRequestFolder(installer.parent_path());
  if (!TryLock(folder)) return {};
  return folder;
}

// Takes no lock and tests none, so the folder goes even while its lock is held.
bool RemoveRequestFolder(const fs::path& installer, std::string* error) {
  if (!IsInStagingFolder(installer)) {
    *error = "Refusing to remove a folder outside the staging folder: " + installer.string();
    return false;
  }
  return RemoveFolder(installer.parent_path(), error);
}

size_t RemoveStaleRequestFolders(const std::optional<fs::path>& keep) {
  const fs::path staging = GetStagingFolder();
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return 0;  // no staging folder yet: nothing to clean
  for (const auto& entry : it) {
    const fs::path folder = entry.path();
    if (folder.filename().string().rfind("request-", 0) != 0) continue;
    // Both sides are normalised, so a different spelling of the kept path still matches its
    // folder.
    if (keep && keep->lexically_normal().parent_path() == folder.lexically_normal()) continue;
    // A folder an updater (or a request in progress) holds stays.
    const platform::UniqueFd lock = OpenRequestFolder(folder);
    // The lock stays held during the removal and is released at the end of this pass of the loop.
    if (!TryLock(lock)) continue;
    std::string error;
    if (RemoveFolder(folder, &error)) {
      ++removed;
    } else {
      // A folder that cannot be removed is logged and not counted, and the sweep goes on with the
      // next.
      spdlog::error("{}: cannot remove {}: {}", "RemoveStaleRequestFolders", folder.string(), error);
    }
  }
  return removed;
}

}  // namespace vader

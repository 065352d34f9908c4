#include "platform/credential_file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sstream>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/credential_protect.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/locations.h"

namespace vader::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVaultMagic = "VDV1";

std::optional<std::string> ReadWhole(const fs::path& path, bool& missing, std::string& error) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    error = path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

FileCredentialVault::FileCredentialVault(fs::path dir)
    : dir_(std::move(dir)), vaultFile_(dir_ / "credentials.vault") {}

fs::path FileCredentialVault::DefaultDir() { return UserDataDir() / "vault"; }

std::optional<std::string> FileCredentialVault::LoadMasterKey(bool create, std::string* error) {
  const fs::path keyPath = dir_ / "master.key";
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  bool missing = false;
  std::string why;
  if (auto key = ReadWhole(keyPath, missing, why)) {
    if (key->size() != kCredentialKeySize) return fail("the key file " + keyPath.string() + " is malformed");
    return key;
  }
  if (!missing) return fail(why);
  if (!create) return std::nullopt;

  if (!EnsureDir(dir_, true)) return fail("cannot create the folder " + dir_.string());
  auto key = NewCredentialKey();
  if (!key) return fail("no random key could be made");
  // Write aside, then link into place: link() refuses an existing name, so two processes
  // that race here end up sharing the first key instead of overwriting it.
  std::string tmpl = (dir_ / ".master.key.XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a key file in " + dir_.string());
  bool written = ::write(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size()) &&
                 ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(tmpl.c_str());
    return fail("cannot write the key file " + keyPath.string());
  }
  int linked = ::link(tmpl.c_str(), keyPath.c_str());
  int linkErr = errno;
  ::unlink(tmpl.c_str());
  if (linked != 0 && linkErr != EEXIST)
    return fail("cannot create the key file " + keyPath.string() + ": " + std::strerror(linkErr));
  if (auto stored = ReadWhole(keyPath, missing, why); stored && stored->size() == kCredentialKeySize)
    return stored;
  return fail("the key file " + keyPath.string() + " cannot be read back");
}

FileCredentialVault::Load FileCredentialVault::LoadEntries(Entries& entries, std::string& error) {
  bool missing = false;
  auto sealed = ReadWhole(vaultFile_, missing, error);
  if (!sealed) {
    if (missing) {
      error.clear();
      return Load::kOk;
    }
    return Load::kUnreadable;
  }
  // The key is asked for only after the file was read: it is linked into place before the
  // first credential file is written and never removed, so a reader without the file lock
  // cannot meet a file whose key it missed.
  std::string why;
  auto key = MasterKey(false, &why);
  if (!key) {
    if (KeyFileDamaged()) {
      error = "the key file of " + vaultFile_.string() + " is malformed";
      return Load::kDamaged;
    }
    std::error_code ec;
    if (fs::exists(dir_ / "master.key", ec) || ec) {
      error = why;  // there, but it could not be read
      return Load::kUnreadable;
    }
    error = "the credential file " + vaultFile_.string() + " exists but its key is missing";
    return Load::kDamaged;
  }
  auto plain = OpenAesGcm(*key, kVaultMagic, *sealed);
  if (!plain) {
    error = "the credential file " + vaultFile_.string() + " cannot be decrypted";
    return Load::kDamaged;
  }
  try {
    auto j = nlohmann::json::parse(*plain);
    for (const auto& item : j.at("credentials")) {
      auto password = CredentialBase64Decode(item.at("password").get<std::string>());
      if (!password) throw std::runtime_error("bad password encoding");
      entries[{item.at("resource").get<std::string>(), item.at("username").get<std::string>()}] =
          *password;
    }
  } catch (const std::exception& e) {
    entries.clear();
    error = "the credential file " + vaultFile_.string() + " is malformed: " + e.what();
    return Load::kDamaged;
  }
  return Load::kOk;
}

bool FileCredentialVault::KeyFileDamaged() const {
  std::error_code ec;
  const auto size = fs::file_size(dir_ / "master.key", ec);
  return !ec && size != kCredentialKeySize;
}

bool FileCredentialVault::SetDamagedStoreAside(const std::string& why, std::string& error) {
  // The credential file goes first: it is useless without its key, while a key without a
  // credential file is simply replaced by a new one.
  std::vector<fs::path> files{vaultFile_};
  if (KeyFileDamaged()) files.push_back(dir_ / "master.key");
  for (const auto& file : files) {
    int err = 0;
    auto kept = MoveAside(file, "damaged", &err);
    if (!kept) {
      if (err == ENOENT) continue;
      error = why + "; it cannot be moved aside: " + std::strerror(err);
      spdlog::error("CredentialVault: {}", error);
      return false;
    }
    spdlog::warn("CredentialVault: {}; kept as {}, a new one is started", why, kept->string());
  }
  return true;
}

bool FileCredentialVault::SaveEntries(const std::string& key, const Entries& entries,
                                      std::string& error) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, password] : entries) {
    // Resource and user names are the SDK's UTF-8 texts; passwords may be any bytes.
    list.push_back({{"resource", id.first},
                    {"username", id.second},
                    {"password", CredentialBase64Encode(password)}});
  }
  std::string text;
  try {
    text = nlohmann::json{{"credentials", list}}.dump();
  } catch (const std::exception& e) {
    error = std::string("a credential name is not valid UTF-8: ") + e.what();
    return false;
  }
  auto sealed = SealAesGcm(key, kVaultMagic, text);
  if (!sealed) {
    error = "the credential file cannot be encrypted";
    return false;
  }
  return WriteFileAtomic(vaultFile_, *sealed, AtomicWriteOptions{.ownerOnly = true}, &error);
}

VaultResult FileCredentialVault::Update(bool createKey,
                                        const std::function<VaultResult(Entries&)>& change) {
  FileLock lock(dir_ / "credentials.lock");
  if (!lock.ok()) return {VaultStatus::kFailed, "cannot lock the credential file"};
  std::string error;
  Entries entries;
  switch (LoadEntries(entries, error)) {
    case Load::kOk: break;
    // A file that cannot be read is never replaced: that would drop every other credential.
    case Load::kUnreadable: return {VaultStatus::kFailed, error};
    case Load::kDamaged:
      if (std::string why = error; !SetDamagedStoreAside(why, error)) return {VaultStatus::kFailed, error};
      break;
  }
  if (createKey && !MasterKey(true, &error)) {
    // A key file of the wrong size opens nothing, and no credential file depends on it now.
    if (!KeyFileDamaged()) return {VaultStatus::kFailed, error};
    if (std::string why = error; !SetDamagedStoreAside(why, error) || !MasterKey(true, &error))
      return {VaultStatus::kFailed, error};
  }
  if (auto changed = change(entries); !changed.ok()) return changed;
  // Held by now: made above, or read with the file that had something to change.
  auto key = MasterKey(false, &error);
  if (!key || !SaveEntries(*key, entries, error)) return {VaultStatus::kFailed, error};
  return {};
}

VaultResult FileCredentialVault::Store(const std::string& resource, const std::string& user,
                                       const std::string& password) {
  if (!EnsureDir(dir_, true))
    return {VaultStatus::kFailed, "cannot create the folder " + dir_.string()};
  return Update(true, [&](Entries& entries) {
    entries[{resource, user}] = password;
    return VaultResult{};
  });
}

VaultResult FileCredentialVault::Lookup(const std::string& resource, const std::string& user,
                                        std::string& password) {
  // No lock: every write replaces the file whole by a rename, so a reader sees one version.
  // No file, or a folder that cannot be searched, holds nothing.
  std::error_code ec;
  if (!fs::exists(vaultFile_, ec)) return NotFound();
  Entries entries;
  std::string error;
  if (LoadEntries(entries, error) != Load::kOk) return {VaultStatus::kFailed, error};
  auto it = entries.find({resource, user});
  if (it == entries.end()) return NotFound();
  password = it->second;
  return {};
}

VaultResult FileCredentialVault::Clear(const std::string& resource, const std::string& user) {
  // No file, or a folder that cannot be searched, holds nothing; there is nothing to lock.
  std::error_code ec;
  if (!fs::exists(vaultFile_, ec)) return NotFound();
  return Update(false, [&](Entries& entries) {
    return entries.erase({resource, user}) == 0 ? NotFound() : VaultResult{};
  });
}

}  // namespace vader::platform

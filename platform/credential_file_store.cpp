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
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/credential_protect.h"
#include "platform/file_lock.h"
#include "platform/locations.h"

namespace vader::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVaultMagic = "VDV1";
constexpr char kNotFound[] = "Element not found.";

using Entries = std::map<std::pair<std::string, std::string>, std::string>;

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

FileCredentialVault::FileCredentialVault(fs::path dir) : dir_(std::move(dir)) {}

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

namespace {

// Reads and opens the vault file. `entries` stays empty when there is no file yet.
bool LoadEntries(const fs::path& file, const std::optional<std::string>& key, Entries& entries,
                 std::string& error) {
  bool missing = false;
  auto sealed = ReadWhole(file, missing, error);
  if (!sealed) {
    if (missing) {
      error.clear();
      return true;
    }
    return false;
  }
  if (!key) {
    error = "the credential file " + file.string() + " exists but its key is missing";
    return false;
  }
  auto plain = OpenAesGcm(*key, kVaultMagic, *sealed);
  if (!plain) {
    error = "the credential file " + file.string() + " cannot be decrypted";
    return false;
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
    error = "the credential file " + file.string() + " is malformed: " + e.what();
    return false;
  }
  return true;
}

bool SaveEntries(const fs::path& file, const std::string& key, const Entries& entries,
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
  return WriteFileAtomic(file, *sealed, AtomicWriteOptions{.ownerOnly = true}, &error);
}

}  // namespace

VaultResult FileCredentialVault::Store(const std::string& resource, const std::string& user,
                                       const std::string& password) {
  std::lock_guard guard(mutex_);
  if (!EnsureDir(dir_, true))
    return {VaultStatus::kFailed, "cannot create the folder " + dir_.string()};
  FileLock lock(dir_ / "credentials.lock");
  if (!lock.ok()) return {VaultStatus::kFailed, "cannot lock the credential file"};
  std::string error;
  auto key = MasterKey(true, &error);
  if (!key) return {VaultStatus::kFailed, error};
  Entries entries;
  // A file that cannot be read is never replaced: that would drop every other credential.
  if (!LoadEntries(dir_ / "credentials.vault", key, entries, error))
    return {VaultStatus::kFailed, error};
  entries[{resource, user}] = password;
  if (!SaveEntries(dir_ / "credentials.vault", *key, entries, error))
    return {VaultStatus::kFailed, error};
  return {};
}

VaultResult FileCredentialVault::Lookup(const std::string& resource, const std::string& user,
                                        std::string& password) {
  std::lock_guard guard(mutex_);
  std::error_code ec;
  if (!fs::exists(dir_ / "credentials.vault", ec)) return {VaultStatus::kNotFound, kNotFound};
  FileLock lock(dir_ / "credentials.lock");
  std::string error;
  auto key = MasterKey(false, &error);
  Entries entries;
  if (!LoadEntries(dir_ / "credentials.vault", key, entries, error))
    return {VaultStatus::kFailed, error};
  auto it = entries.find({resource, user});
  if (it == entries.end()) return {VaultStatus::kNotFound, kNotFound};
  password = it->second;
  return {};
}

VaultResult FileCredentialVault::Clear(const std::string& resource, const std::string& user) {
  std::lock_guard guard(mutex_);
  std::error_code ec;
  if (!fs::exists(dir_ / "credentials.vault", ec)) return {VaultStatus::kNotFound, kNotFound};
  FileLock lock(dir_ / "credentials.lock");
  if (!lock.ok()) return {VaultStatus::kFailed, "cannot lock the credential file"};
  std::string error;
  auto key = MasterKey(false, &error);
  Entries entries;
  if (!LoadEntries(dir_ / "credentials.vault", key, entries, error))
    return {VaultStatus::kFailed, error};
  if (entries.erase({resource, user}) == 0) return {VaultStatus::kNotFound, kNotFound};
  if (!SaveEntries(dir_ / "credentials.vault", *key, entries, error))
    return {VaultStatus::kFailed, error};
  return {};
}

}  // namespace vader::platform

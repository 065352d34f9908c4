#pragma once
// Owner-only encrypted file store, for sessions without a session bus or keyring (daemons,
// consoles, CI). All credentials of the user sit in one file, sealed whole with AES-256-GCM
// under the key of a 0600 key file beside it; the folder is 0700 and every write replaces
// the file atomically. It guards against other users, not against this user's own processes.
//
// A credential file that cannot be opened (damaged, or sealed under a key that is no longer
// there) is moved aside by the next write, kept for inspection and logged, and a fresh one
// is started: otherwise nothing could ever be stored again. A file that cannot be read (an
// I/O or permission error) is never touched.
#include <filesystem>
#include <functional>
#include <map>
#include <utility>

#include "platform/credential_vault.h"

namespace vader::platform {

class FileCredentialVault : public CredentialVault {
 public:
  // Files: <dir>/credentials.vault, <dir>/master.key, <dir>/credentials.lock.
  explicit FileCredentialVault(std::filesystem::path dir);

  // <UserDataDir>/vault.
  static std::filesystem::path DefaultDir();

  std::string Name() const override { return "file store"; }
  VaultResult Store(const std::string& resource, const std::string& user,
                    const std::string& password) override;
  VaultResult Lookup(const std::string& resource, const std::string& user,
                     std::string& password) override;
  VaultResult Clear(const std::string& resource, const std::string& user) override;

 protected:
  std::optional<std::string> LoadMasterKey(bool create, std::string* error) override;

 private:
  using Entries = std::map<std::pair<std::string, std::string>, std::string>;

  enum class Load {
    kOk,          // read and opened; `entries` empty when there is no file yet
    kUnreadable,  // the file could not be read; nothing is known about it
    kDamaged,     // read, but it cannot be opened with the key there is
  };
  // Reads and opens the credential file.
  Load LoadEntries(Entries& entries, std::string& error);
  bool SaveEntries(const std::string& key, const Entries& entries, std::string& error);
  // Under the file lock: moves the credential file (and a key file of the wrong size) aside
  // so that a fresh store can start. False with `error` when the files cannot be moved.
  bool SetDamagedStoreAside(const std::string& why, std::string& error);
  // A key file is there with the wrong size.
  bool KeyFileDamaged() const;

  // Store and Clear: under the file lock, reads the credentials, lets `change` edit them and
  // writes them back when it returns ok. Threads need no lock of their own: each FileLock is
  // a separate open file description, and flock excludes those from one another too.
  VaultResult Update(bool createKey, const std::function<VaultResult(Entries&)>& change);

  std::filesystem::path dir_;
  std::filesystem::path vaultFile_;
};

}  // namespace vader::platform

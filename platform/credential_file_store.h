#pragma once
// Owner-only encrypted file store, for sessions without a session bus or keyring (daemons,
// consoles, CI). All credentials of the user sit in one file, sealed whole with AES-256-GCM
// under the key of a 0600 key file beside it; the folder is 0700 and every write replaces
// the file atomically. It guards against other users, not against this user's own processes.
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

  // Reads and opens the credential file; `entries` stays empty when there is no file yet.
  bool LoadEntries(Entries& entries, std::string& error);
  bool SaveEntries(const std::string& key, const Entries& entries, std::string& error);

  // Store and Clear: under the file lock, reads the credentials, lets `change` edit them and
  // writes them back when it returns ok. Threads need no lock of their own: each FileLock is
  // a separate open file description, and flock excludes those from one another too.
  VaultResult Update(bool createKey, const std::function<VaultResult(Entries&)>& change);

  std::filesystem::path dir_;
  std::filesystem::path vaultFile_;
};

}  // namespace vader::platform

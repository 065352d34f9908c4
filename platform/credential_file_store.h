#pragma once
// Owner-only encrypted file store, for sessions without a session bus or keyring (daemons,
// consoles, CI). All credentials of the user sit in one file, sealed whole with AES-256-GCM
// under the key of a 0600 key file beside it; the folder is 0700 and every write replaces
// the file atomically. It guards against other users, not against this user's own processes.
#include <filesystem>
#include <mutex>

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

  const std::filesystem::path& dir() const { return dir_; }

 protected:
  std::optional<std::string> LoadMasterKey(bool create, std::string* error) override;

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;  // the file lock is per open file description; this covers our threads
};

}  // namespace vader::platform

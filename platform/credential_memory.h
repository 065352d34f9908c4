/*
 * Holds the credentials and the master key as members of one object, with one mutex for both, so
 * that calls from several threads take turns.
 */
#pragma once
// In-memory credential vault (VADER_CREDENTIAL_STORE=memory, and tests): nothing survives the
// object.
#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_vault.h"

namespace vader::platform {

class MemoryCredentialVault : public CredentialVault {
 public:
  std::string Name() const override { return "memory"; }
  VaultResult Store(const std::string& resource, const std::string& user,
                    const std::string& password) override;
  VaultResult Lookup(const std::string& resource, const std::string& user,
                     std::string& password) override;
  VaultResult Clear(const std::string& resource, const std::string& user) override;

 protected:
  std::optional<std::string> LoadMasterKey(bool create, std::string* error) override;

 private:
  mutable std::mutex mutex_;
  // Keyed by (resource, user); storing the same pair again replaces the password.
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  // Empty until LoadMasterKey succeeds with `create` set.
  std::optional<std::string> key_;
};

}  // namespace vader::platform

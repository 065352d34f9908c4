#pragma once
// Credential vault on the desktop's Secret Service (gnome-keyring, KWallet...) through
// libsecret. Items of the schema "com.vadercorp.Vader.Credential" carry the attributes
// "resource" and "username" and live in the default collection; the master key of the data
// protection is an item of its own schema "com.vadercorp.Vader.DataProtectionKey".
#include "platform/credential_vault.h"

namespace vader::platform {

class SecretServiceCredentialVault : public CredentialVault {
 public:
  // `account` names the master-key item (the OS account the data is protected for).
  explicit SecretServiceCredentialVault(std::string account = CredentialAccountName());

  // True when a session bus is reachable, a Secret Service answers on it and its default
  // keyring can be used: unlocked, or a display is there to prompt for it. `why` says what
  // is missing otherwise. Never starts a bus of its own.
  static bool Available(std::string* why = nullptr);

  std::string Name() const override { return "Secret Service"; }
  VaultResult Store(const std::string& resource, const std::string& user,
                    const std::string& password) override;
  VaultResult Lookup(const std::string& resource, const std::string& user,
                     std::string& password) override;
  VaultResult Clear(const std::string& resource, const std::string& user) override;

 protected:
  std::optional<std::string> LoadMasterKey(bool create, std::string* error) override;

 private:
  std::string account_;
};

}  // namespace vader::platform

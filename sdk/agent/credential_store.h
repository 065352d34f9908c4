#pragma once
// The agent account's credential vault: one secret text per (resource, user name), stored
// plain or protected for the current user. Results follow the vault's convention: code 0
// success, 1 the credential could not be added, 2 it could not be read or removed (a
// missing credential included). Nothing here throws or logs.
#include <cstdint>
#include <memory>
#include <string>

namespace vader::platform {
class CredentialVault;
}

namespace vader {

struct CredentialResult {
  int32_t code = 0;
  std::string message;
  int32_t detail = 0;  // always 0
};

class CredentialStore {
 public:
  // `vault` is the one the owner chose; null: none, and every operation fails (code 1 or 2,
  // "No credential vault").
  explicit CredentialStore(std::string resourcePrefix = {},
                           std::shared_ptr<platform::CredentialVault> vault = nullptr);

  // The name alone for an empty prefix, else prefix + "." + name.
  std::string MakeResourceName(const std::string& name) const;

  // Replaces any credential of the same resource and user. With protect, the password is
  // stored as base64 of its protected form; when protection fails the vault is left
  // untouched and the result is code 1.
  void Add(const std::string& name, const std::string& user, const std::string& password,
           CredentialResult& result, bool protect) const;
  // The password, or "" on any failure. With protect, a value that does not decode or
  // unprotect gives "" and leaves the result as passed.
  std::string Retrieve(const std::string& name, const std::string& user, CredentialResult& result,
                       bool protect) const;
  void Remove(const std::string& name, const std::string& user, CredentialResult& result) const;

  // The same operations on a store with the empty prefix and the process-wide vault.
  static void AddCredential(const std::string& name, const std::string& user,
                            const std::string& password, CredentialResult& result, bool protect);
  static std::string RetrieveCredential(const std::string& name, const std::string& user,
                                        CredentialResult& result, bool protect);
  static void RemoveCredential(const std::string& name, const std::string& user,
                               CredentialResult& result);

  std::string resourcePrefix;

 private:
  std::shared_ptr<platform::CredentialVault> Vault() const;
  std::shared_ptr<platform::CredentialVault> vault_;
};

// Data protection for the current user (process-wide vault's master key): the protected
// bytes, or "" when protection fails. UnprotectString gives "" for foreign or corrupt bytes.
std::string ProtectString(const std::string& text);
std::string UnprotectString(const std::string& data);

}  // namespace vader

#pragma once
// Per-user credential vault: one secret text per (resource, user name), replaced on store.
// Backends: the desktop's Secret Service (libsecret), an owner-only encrypted file store for
// sessions without a session bus or keyring, and an in-memory store for unit tests.
//
// Each vault also protects data for its user: AES-256-GCM under a random per-user master key
// that the vault keeps itself (a Secret Service item, a 0600 key file, or memory).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vader::platform {

enum class VaultStatus {
  kOk,
  kNotFound,  // no credential of that resource and user name
  kFailed,    // the vault refused or is unavailable; message says why
};

struct VaultResult {
  VaultStatus status = VaultStatus::kOk;
  std::string message;
  bool ok() const { return status == VaultStatus::kOk; }
};

// What every backend answers for a credential that is not there.
inline VaultResult NotFound() { return {VaultStatus::kNotFound, "Element not found."}; }

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;

  // Short name for logs ("Secret Service", "file store", "memory").
  virtual std::string Name() const = 0;

  // Stores the password; an existing credential of the same resource and user is replaced.
  virtual VaultResult Store(const std::string& resource, const std::string& user,
                            const std::string& password) = 0;
  // Reads the password; kNotFound when there is none.
  virtual VaultResult Lookup(const std::string& resource, const std::string& user,
                             std::string& password) = 0;
  // Removes the credential; kNotFound when there was none.
  virtual VaultResult Clear(const std::string& resource, const std::string& user) = 0;

  // Protects bytes for this vault's user; creates the master key on first use.
  // nullopt (with `error` filled when given) when no key can be obtained.
  std::optional<std::string> Protect(std::string_view plain, std::string* error = nullptr);
  // Reverses Protect; nullopt for a corrupt or foreign blob or when no key exists.
  std::optional<std::string> Unprotect(std::string_view blob);

 protected:
  // The 32-byte master key; with `create`, a new random key is made and kept when none
  // exists. nullopt when there is none (or it cannot be made), `error` saying why.
  virtual std::optional<std::string> LoadMasterKey(bool create, std::string* error) = 0;

  // LoadMasterKey behind a per-object cache.
  std::optional<std::string> MasterKey(bool create, std::string* error);

 private:
  std::mutex keyMutex_;
  std::optional<std::string> cachedKey_;
};

// The vault the SDK uses. Chosen once: VADER_CREDENTIAL_STORE ("secret-service", "file",
// "memory") forces a backend; otherwise the Secret Service when a session bus offers one
// with a usable keyring (SecretServiceCredentialVault::Available), else the file store in
// <UserDataDir>/vault (with one warning log line).
std::shared_ptr<CredentialVault> DefaultCredentialVault();

// Replaces the process-wide vault (tests, or a host that knows better); nullptr makes the
// next DefaultCredentialVault() choose again.
void SetDefaultCredentialVault(std::shared_ptr<CredentialVault> vault);

// Name of the account the process runs as: the password-database user name of the
// effective uid, "unknownUser" when it cannot be read.
std::string CredentialAccountName();

}  // namespace vader::platform

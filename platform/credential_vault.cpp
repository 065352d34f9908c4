/*
 * Picks the process-wide credential vault and gives every backend its data protection. Protect and
 * Unprotect get the master key through a per-object cache that calls the backend's LoadMasterKey,
 * then seal or open the bytes with AES-GCM. DefaultCredentialVault builds the shared vault on
 * first use from the configured choice or a probe of the Secret Service. When that probe fails, a
 * file vault stands in that logs the reason.
 */
#include "platform/credential_vault.h"

#include <cstdlib>
#include <spdlog/spdlog.h>

#include "platform/credential_file_store.h"
#include "platform/credential_memory.h"
#include "platform/credential_protect.h"
#include "platform/credential_secret_service.h"
#include "platform/locations.h"

namespace vader::platform {

// The lock is held across LoadMasterKey, so two threads at first use of this object cannot both
// create a key. A failed load is not cached, and the next call tries again.
std::optional<std::string> CredentialVault::MasterKey(bool create, std::string* error) {
  std::lock_guard lock(keyMutex_);
  if (cachedKey_) return cachedKey_;
  auto key = LoadMasterKey(create, error);
  if (key) cachedKey_ = key;
  return key;
}

std::optional<std::string> CredentialVault::Protect(std::string_view plain, std::string* error) {
  std::string why;
  auto key = MasterKey(true, &why);
  if (!key) {
    if (error != nullptr) *error = why.empty() ? "no data protection key is available" : why;
    return std::nullopt;
  }
  // The same magic goes into sealing and opening, and Unprotect expects it at the start of the
  // blob. Changing it makes blobs already kept unreadable.
  auto sealed = SealAesGcm(*key, kProtectedDataMagic, plain);
  if (!sealed && error != nullptr) *error = "the data could not be encrypted";
  return sealed;
}

std::optional<std::string> CredentialVault::Unprotect(std::string_view blob) {
  if (blob.substr(0, kProtectedDataMagic.size()) != kProtectedDataMagic) return std::nullopt;
  // No key is created here: a new random key could not open a blob sealed under an earlier one.
  auto key = MasterKey(false, nullptr);
  if (!key) return std::nullopt;
  return OpenAesGcm(*key, kProtectedDataMagic, blob);
}

namespace {

// The file store taken for want of a Secret Service, which says so when chosen. The SDK
// chooses before its own log is open, and that log is where people look: so when the log
// has changed by the first use, it says so once more there.
class FallbackFileVault : public FileCredentialVault {
 public:
  // The base is initialised first and gets `dir` by copy, so the move into dir_ must stay after
  // it.
  FallbackFileVault(std::filesystem::path dir, std::string why)
      : FileCredentialVault(dir), dir_(std::move(dir)), why_(std::move(why)), chosenLog_(spdlog::default_logger()) {
    Warn();
  }

  VaultResult Store(const std::string& resource, const std::string& user, const std::string& password) override {
    NoteInNewLog();
    return FileCredentialVault::Store(resource, user, password);
  }
  VaultResult Lookup(const std::string& resource, const std::string& user, std::string& password) override {
    NoteInNewLog();
    return FileCredentialVault::Lookup(resource, user, password);
  }
  VaultResult Clear(const std::string& resource, const std::string& user) override {
    NoteInNewLog();
    return FileCredentialVault::Clear(resource, user);
  }

 protected:
  std::optional<std::string> LoadMasterKey(bool create, std::string* error) override {
    NoteInNewLog();
    return FileCredentialVault::LoadMasterKey(create, error);
  }

 private:
  void Warn() const {
    spdlog::warn("CredentialVault: Secret Service unavailable ({}); using the owner-only file store in {}", why_,
                 dir_.string());
  }
  void NoteInNewLog() {
    std::call_once(noted_, [this] {
      // The weak pointer does not keep the old logger alive. If that logger is gone, lock() gives
      // null, which differs from the current default, and the warning is repeated.
      if (chosenLog_.lock() != spdlog::default_logger()) Warn();
    });
  }
  const std::filesystem::path dir_;
  const std::string why_;
  const std::weak_ptr<spdlog::logger> chosenLog_;
  std::once_flag noted_;
};

std::mutex g_defaultMutex;
std::shared_ptr<CredentialVault> g_default;

// A backend named in the setting is taken without a probe and without fallback. Any other value,
// an unknown word included, leads to the probe.
std::shared_ptr<CredentialVault> ChooseVault() {
  const std::string choice = CredentialStoreChoice();
  if (choice == "memory") return std::make_shared<MemoryCredentialVault>();
  if (choice == "file") return std::make_shared<FileCredentialVault>(FileCredentialVault::DefaultDir());
  if (choice == "secret-service") return std::make_shared<SecretServiceCredentialVault>();

  std::string why;
  if (SecretServiceCredentialVault::Available(&why))
    return std::make_shared<SecretServiceCredentialVault>();
  return std::make_shared<FallbackFileVault>(FileCredentialVault::DefaultDir(), why);
}

}  // namespace

std::shared_ptr<CredentialVault> DefaultCredentialVault() {
  std::lock_guard lock(g_defaultMutex);
  // Choosing under the lock gives simultaneous first callers the same vault, and so one key cache.
  if (!g_default) g_default = ChooseVault();
  return g_default;
}

void SetDefaultCredentialVault(std::shared_ptr<CredentialVault> vault) {
  std::lock_guard lock(g_defaultMutex);
  // Callers that already hold the old vault keep it alive and go on using it.
  g_default = std::move(vault);
}

std::string CredentialAccountName() { return CurrentUserName().value_or("unknownUser"); }

}  // namespace vader::platform

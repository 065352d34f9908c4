#include "platform/credential_vault.h"

#include <cstdlib>
#include <spdlog/spdlog.h>

#include "platform/credential_file_store.h"
#include "platform/credential_memory.h"
#include "platform/credential_protect.h"
#include "platform/credential_secret_service.h"
#include "platform/locations.h"

namespace vader::platform {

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
  auto sealed = SealAesGcm(*key, kProtectedDataMagic, plain);
  if (!sealed && error != nullptr) *error = "the data could not be encrypted";
  return sealed;
}

std::optional<std::string> CredentialVault::Unprotect(std::string_view blob) {
  if (blob.substr(0, kProtectedDataMagic.size()) != kProtectedDataMagic) return std::nullopt;
  auto key = MasterKey(false, nullptr);
  if (!key) return std::nullopt;
  return OpenAesGcm(*key, kProtectedDataMagic, blob);
}

namespace {

std::mutex g_defaultMutex;
std::shared_ptr<CredentialVault> g_default;

std::shared_ptr<CredentialVault> ChooseVault() {
  const std::string choice = CredentialStoreChoice();
  if (choice == "memory") return std::make_shared<MemoryCredentialVault>();
  if (choice == "file") return std::make_shared<FileCredentialVault>(FileCredentialVault::DefaultDir());
  if (choice == "secret-service") return std::make_shared<SecretServiceCredentialVault>();

  std::string why;
  if (SecretServiceCredentialVault::Available(&why))
    return std::make_shared<SecretServiceCredentialVault>();
  auto dir = FileCredentialVault::DefaultDir();
  spdlog::warn("CredentialVault: Secret Service unavailable ({}); using the owner-only file store in {}",
               why, dir.string());
  return std::make_shared<FileCredentialVault>(dir);
}

}  // namespace

std::shared_ptr<CredentialVault> DefaultCredentialVault() {
  std::lock_guard lock(g_defaultMutex);
  if (!g_default) g_default = ChooseVault();
  return g_default;
}

void SetDefaultCredentialVault(std::shared_ptr<CredentialVault> vault) {
  std::lock_guard lock(g_defaultMutex);
  g_default = std::move(vault);
}

std::string CredentialAccountName() { return CurrentUserName().value_or("unknownUser"); }

}  // namespace vader::platform

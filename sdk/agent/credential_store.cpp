/*
 * Moves secret texts between callers and a credential vault, turning vault errors and exceptions
 * into result codes or empty strings. A stored password may be sealed and base64-encoded on its
 * way in, and Retrieve undoes those steps in reverse, so both calls must use the same protect
 * flag. Results are written only on failure, so a caller passes a fresh one to tell success from
 * an earlier error. The static variants and free functions use the process-wide vault, not the one
 * an instance holds.
 */
#include "sdk/agent/credential_store.h"

#include <stdexcept>

#include "platform/credential_vault.h"
#include "sdk/core/base64.h"

namespace vader {
namespace {

// Vault and system messages may end in a line break; callers get the text without it.
void Fail(CredentialResult& result, int32_t code, std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  result.code = code;
  result.message = std::move(text);
}

}  // namespace

CredentialStore::CredentialStore(std::string prefix, std::shared_ptr<platform::CredentialVault> vault)
    : resourcePrefix(std::move(prefix)), vault_(std::move(vault)) {}

std::shared_ptr<platform::CredentialVault> CredentialStore::Vault() const {
  // Each operation turns this into its own failure code.
  if (!vault_) throw std::runtime_error("No credential vault");
  return vault_;
}

std::string CredentialStore::MakeResourceName(const std::string& name) const {
  // The prefix is a public field read on every call, so changing it makes credentials stored
  // earlier unreachable through this store.
  return resourcePrefix.empty() ? name : resourcePrefix + "." + name;
}

void CredentialStore::Add(const std::string& name, const std::string& user,
                          const std::string& password, CredentialResult& result,
                          bool protect) const {
  try {
    auto vault = Vault();
    std::string stored = password;
    if (protect) {
      std::string error;
      auto sealed = vault->Protect(password, &error);
      if (!sealed) {
        // Storing an empty text here would silently destroy the credential.
        Fail(result, 1, "The credential could not be protected: " + error);
        return;
      }
      // The sealed form is raw bytes; base64 turns it into plain text for the vault, and Retrieve
      // decodes it before unprotecting.
      stored = Base64Encode(*sealed);
    }
    auto r = vault->Store(MakeResourceName(name), user, stored);
    if (!r.ok()) Fail(result, 1, r.message);
  } catch (const std::exception& e) {
    Fail(result, 1, e.what());
  }
}

std::string CredentialStore::Retrieve(const std::string& name, const std::string& user,
                                      CredentialResult& result, bool protect) const {
  try {
    auto vault = Vault();
    std::string text;
    auto r = vault->Lookup(MakeResourceName(name), user, text);
    if (!r.ok()) {
      Fail(result, 2, r.message);
      return {};
    }
    // Reading a protected credential without protect gives its base64 text, not the password.
    if (!protect) return text;
    // This inner try keeps a decoding failure away from the outer catch, which would set code 2.
    // An empty return with code 0 therefore means an unreadable or empty value.
    try {
      auto plain = vault->Unprotect(Base64Decode(text, false));
      return plain ? *plain : std::string();
    } catch (const std::exception&) {
      return {};  // not base64: a foreign or plain value reads as absent
    }
  } catch (const std::exception& e) {
    Fail(result, 2, e.what());
    return {};
  }
}

void CredentialStore::Remove(const std::string& name, const std::string& user,
                             CredentialResult& result) const {
  try {
    auto r = Vault()->Clear(MakeResourceName(name), user);
    if (!r.ok()) Fail(result, 2, r.message);
  } catch (const std::exception& e) {
    Fail(result, 2, e.what());
  }
}

void CredentialStore::AddCredential(const std::string& name, const std::string& user,
                                    const std::string& password, CredentialResult& result,
                                    bool protect) {
  // With no prefix, the name is the whole resource name: an entry stored under prefix "a" and name
  // "b" is addressed here as "a.b".
  CredentialStore({}, platform::DefaultCredentialVault()).Add(name, user, password, result, protect);
}

std::string CredentialStore::RetrieveCredential(const std::string& name, const std::string& user,
                                                CredentialResult& result, bool protect) {
  return CredentialStore({}, platform::DefaultCredentialVault()).Retrieve(name, user, result, protect);
}

void CredentialStore::RemoveCredential(const std::string& name, const std::string& user,
                                       CredentialResult& result) {
  CredentialStore({}, platform::DefaultCredentialVault()).Remove(name, user, result);
}

// Returns the sealed bytes without base64, unlike what Add stores, so the result may hold zero or
// non-text bytes. The vault's error text is dropped.
std::string ProtectString(const std::string& text) {
  try {
    auto sealed = platform::DefaultCredentialVault()->Protect(text);
    return sealed ? *sealed : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// Takes raw bytes as ProtectString returns them; a value stored by Add would need base64 decoding
// first. An empty result can also be a sealed empty text.
std::string UnprotectString(const std::string& data) {
  try {
    auto plain = platform::DefaultCredentialVault()->Unprotect(data);
    return plain ? *plain : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace vader

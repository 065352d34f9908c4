#include "platform/credential_secret_service.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/credential_protect.h"
#include "platform/file_lock.h"
#include "platform/locations.h"

namespace vader::platform {
namespace {

const SecretSchema* CredentialSchema() {
  static const SecretSchema schema = {
      "com.vadercorp.Vader.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"resource", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

const SecretSchema* KeySchema() {
  static const SecretSchema schema = {
      "com.vadercorp.Vader.DataProtectionKey",
      SECRET_SCHEMA_NONE,
      {
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of a GError and returns its message without trailing white space.
std::string TakeError(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

SecretServiceCredentialVault::SecretServiceCredentialVault(std::string account)
    : account_(std::move(account)) {}

bool SecretServiceCredentialVault::Available(std::string* why) {
  // Without an address GIO may try to autolaunch a bus; only use one that exists.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime == nullptr || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) {
      if (why != nullptr) *why = "no session bus";
      return false;
    }
  }
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    if (why != nullptr) *why = TakeError(error, "no Secret Service on the session bus");
    else if (error != nullptr) g_error_free(error);
    return false;
  }
  // A keyring that is locked (or not yet created) can only be opened through a password
  // prompt. Without a display for it every store would fail, as on a console or in a daemon
  // where the login did not unlock the keyring: that counts as no keyring.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool canPrompt = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  std::string problem;
  if (!canPrompt) {
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) {
      problem = TakeError(error, "the default keyring cannot be read");
    } else if (collection == nullptr) {
      problem = "no default keyring, and no display to create one";
    } else if (secret_collection_get_locked(collection)) {
      problem = "the default keyring is locked, and no display to unlock it";
    }
    if (collection != nullptr) g_object_unref(collection);
  }
  g_object_unref(service);
  if (!problem.empty()) {
    if (why != nullptr) *why = problem;
    return false;
  }
  return true;
}

VaultResult SecretServiceCredentialVault::Store(const std::string& resource,
                                                const std::string& user,
                                                const std::string& password) {
  GError* error = nullptr;
  SecretValue* value =
      secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  gboolean stored = secret_password_store_binary_sync(
      CredentialSchema(), SECRET_COLLECTION_DEFAULT, resource.c_str(), value, nullptr, &error,
      "resource", resource.c_str(), "username", user.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || error != nullptr)
    return {VaultStatus::kFailed, TakeError(error, "The credential could not be stored")};
  return {};
}

VaultResult SecretServiceCredentialVault::Lookup(const std::string& resource,
                                                 const std::string& user,
                                                 std::string& password) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(
      CredentialSchema(), nullptr, &error, "resource", resource.c_str(), "username", user.c_str(),
      nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return {VaultStatus::kFailed, TakeError(error, "The credential could not be read")};
  }
  if (value == nullptr) return NotFound();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  password.assign(data != nullptr ? data : "", data != nullptr ? length : 0);
  secret_value_unref(value);
  return {};
}

VaultResult SecretServiceCredentialVault::Clear(const std::string& resource,
                                                const std::string& user) {
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(CredentialSchema(), nullptr, &error, "resource",
                                                resource.c_str(), "username", user.c_str(),
                                                nullptr);
  if (error != nullptr)
    return {VaultStatus::kFailed, TakeError(error, "The credential could not be removed")};
  // libsecret reports "nothing matched" as false without an error.
  if (!removed) return NotFound();
  return {};
}

std::optional<std::string> SecretServiceCredentialVault::LoadMasterKey(bool create,
                                                                       std::string* error) {
  // A read failure must never lead to a new key: that would orphan every protected value.
  std::string failure;
  auto lookup = [&]() -> std::optional<std::string> {
    GError* err = nullptr;
    gchar* text = secret_password_lookup_sync(KeySchema(), nullptr, &err, "username",
                                              account_.c_str(), nullptr);
    if (err != nullptr) {
      if (text != nullptr) secret_password_free(text);
      failure = TakeError(err, "the data protection key could not be read");
      return std::nullopt;
    }
    if (text == nullptr) return std::nullopt;
    auto key = CredentialBase64Decode(text);
    secret_password_free(text);
    if (!key || key->size() != kCredentialKeySize) {
      failure = "the stored data protection key is malformed";
      return std::nullopt;
    }
    return key;
  };
  auto fail = [&]() -> std::optional<std::string> {
    if (error != nullptr) *error = failure;
    return std::nullopt;
  };

  if (auto key = lookup()) return key;
  if (!failure.empty() || !create) return fail();

  // Two first users of the keyring (the app and a companion, say) must not each store a key
  // of their own: the later item would replace the earlier key and orphan what it already
  // protected. The Secret Service has no create-if-absent, so look again and store under a
  // lock of the user's own.
  std::optional<FileLock> lock;
  if (const auto dir = UserDataDir(); EnsureDir(dir, true)) lock.emplace(dir / "secret-service-key.lock");
  if (auto key = lookup()) return key;
  if (!failure.empty()) return fail();

  auto key = NewCredentialKey();
  if (!key) {
    failure = "no random key could be made";
    return fail();
  }
  GError* err = nullptr;
  const std::string encoded = CredentialBase64Encode(*key);
  gboolean stored = secret_password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT,
                                               "Vader data protection key", encoded.c_str(),
                                               nullptr, &err, "username", account_.c_str(), nullptr);
  if (!stored || err != nullptr) {
    failure = TakeError(err, "the data protection key could not be stored");
    return fail();
  }
  // Another process may have stored its key at the same moment; the keyring keeps one item,
  // so use whatever it holds now.
  if (auto stored_key = lookup()) return stored_key;
  if (failure.empty()) failure = "the data protection key vanished after it was stored";
  return fail();
}

}  // namespace vader::platform

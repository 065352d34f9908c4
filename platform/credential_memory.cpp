/*
 * Keeps credentials in a map keyed by resource and user, next to one master key made on demand.
 * The four methods here hold the same mutex for their whole body, and it is not recursive, so none
 * of them may call another.
 */
#include "platform/credential_memory.h"

#include "platform/credential_protect.h"

namespace vader::platform {

VaultResult MemoryCredentialVault::Store(const std::string& resource, const std::string& user,
                                         const std::string& password) {
  std::lock_guard lock(mutex_);
  entries_[{resource, user}] = password;
  return {};
}

VaultResult MemoryCredentialVault::Lookup(const std::string& resource, const std::string& user,
                                          std::string& password) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({resource, user});
  if (it == entries_.end()) return NotFound();
  password = it->second;
  return {};
}

VaultResult MemoryCredentialVault::Clear(const std::string& resource, const std::string& user) {
  std::lock_guard lock(mutex_);
  if (entries_.erase({resource, user}) == 0) return NotFound();
  return {};
}

std::optional<std::string> MemoryCredentialVault::LoadMasterKey(bool create, std::string* error) {
  std::lock_guard lock(mutex_);
  // The key is made once and then reused, since a second one could not open what the first sealed.
  // Without `create`, a missing key gives nullopt and leaves `error` untouched.
  if (!key_ && create) key_ = NewCredentialKey();
  if (!key_ && create && error != nullptr) *error = "no random key could be made";
  return key_;
}

}  // namespace vader::platform

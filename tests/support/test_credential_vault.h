/*
 * Overrides Store and Clear to keep a set of (resource, user) pairs in step with the base vault's
 * successful calls, and Size counts that set.
 */
#pragma once
// The in-memory vault with what tests need on top: how many credentials it holds, and stores
// that fail on demand.
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/credential_memory.h"

namespace vader::test {

class TestCredentialVault : public platform::MemoryCredentialVault {
 public:
  platform::VaultResult Store(const std::string& resource, const std::string& user,
                              const std::string& password) override {
    // Held across the base call, so the vault and the set change together as seen through these
    // methods.
    std::lock_guard lock(mutex_);
    // Refused before the base class is reached, so a credential stored earlier keeps its old
    // password.
    if (failStores_) return {platform::VaultStatus::kFailed, "The credential store refused the write"};
    auto result = MemoryCredentialVault::Store(resource, user, password);
    // Storing the same pair again replaces the password but still counts once.
    if (result.ok()) held_.insert({resource, user});
    return result;
  }
  platform::VaultResult Clear(const std::string& resource, const std::string& user) override {
    std::lock_guard lock(mutex_);
    auto result = MemoryCredentialVault::Clear(resource, user);
    if (result.ok()) held_.erase({resource, user});
    return result;
  }

  size_t Size() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void SetFailStores(bool fail) {
    std::lock_guard lock(mutex_);
    failStores_ = fail;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> held_;
  bool failStores_ = false;
};

}  // namespace vader::test

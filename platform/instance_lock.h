#pragma once
// Single-instance locks in place of named mutexes: an abstract-namespace socket bound to the
// lock's name and held open by its owner. The kernel frees the name when the owner closes it
// or dies, so a crashed program never leaves a stale lock behind. A second bind of the same
// name fails, also in the same process.
#include <optional>
#include <string>

namespace vader::platform {

class InstanceLock {
 public:
  enum class Status {
    kAcquired,  // this process now holds the lock
    kHeld,      // somebody (maybe this process) holds it already
    kFailed,    // no lock could be made at all
  };

  // Tries to take the lock called `name` without waiting. `error` receives an errno value.
  static std::optional<InstanceLock> TryAcquire(const std::string& name, Status* status,
                                                int* error = nullptr);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Gives the lock up; a second call does nothing.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vader::platform

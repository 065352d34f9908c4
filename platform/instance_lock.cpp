/*
 * Turns a name into a socket address, binds a descriptor to it and hands that descriptor to a
 * move-only object, where an fd_ of -1 means no lock.
 */
#include "platform/instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/local_socket.h"

namespace vader::platform {

std::optional<InstanceLock> InstanceLock::TryAcquire(const std::string& name, Status* status,
                                                     int* error) {
  auto result = [&](Status s, int err) -> std::optional<InstanceLock> {
    if (status != nullptr) *status = s;
    if (error != nullptr) *error = err;
    return std::nullopt;
  };
  sockaddr_un sa{};
  socklen_t len = 0;
  // An empty name or one above 107 bytes fails here; len covers just the bytes used, so "ab" gives
  // 2 + 1 + 2 = 5.
  if (!MakeSockaddr(LocalSocketAddress::Abstract(name), sa, len)) {
    return result(Status::kFailed, errno);
  }

  // A stream socket that is bound but never listens: it holds the name, and a connect to it
  // is refused, so nothing can be sent to it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result(Status::kFailed, errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    // Saved first, since close may overwrite the errno that tells a taken name from other
    // failures.
    const int err = errno;
    ::close(fd);
    return result(err == EADDRINUSE ? Status::kHeld : Status::kFailed, err);
  }
  if (status != nullptr) *status = Status::kAcquired;
  if (error != nullptr) *error = 0;
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this check a self-move would release the lock it should keep.
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing a reused descriptor number.
  fd_ = -1;
}

}  // namespace vader::platform

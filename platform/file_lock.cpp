/*
 * Holds an exclusive flock for as long as the object owns its descriptor; closing that descriptor
 * is what releases the lock.
 */
#include "platform/file_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace vader::platform {

namespace {

int OpenLockFile(const std::filesystem::path& path) {
  int error = 0;
  UniqueFd fd = OpenOwnerOnlyFile(path, OwnerOnlyCreate::kOpenOrCreate, &error);
  // Both callers see only the returned number, and TryLock reads the reason from errno. The
  // released UniqueFd closes nothing on return, so the value survives.
  errno = error;
  return fd.Release();
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path) {
  fd_ = OpenLockFile(path);
  if (fd_ >= 0) {
    // A signal can interrupt the wait, which is then taken up again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

std::optional<FileLock> FileLock::TryLock(const std::filesystem::path& path, int* error) {
  FileLock lock;
  lock.fd_ = OpenLockFile(path);
  int err = 0;
  if (lock.fd_ < 0) {
    err = errno;
  } else {
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
  }
  if (error != nullptr) *error = err;
  if (err != 0) return std::nullopt;  // closes the file
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vader::platform

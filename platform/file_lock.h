#pragma once
// An exclusive advisory lock (flock) on a lock file, held for the object's life. Separate
// objects hold separate lock descriptions, so they exclude each other as separate processes do.
#include <filesystem>

namespace vader::platform {

class FileLock {
 public:
  // Creates the lock file owner-only when missing; waits for the lock.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False when the lock file could not be opened (nothing is locked then).
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vader::platform

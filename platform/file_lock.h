#pragma once
// An exclusive advisory lock (flock) on a lock file, held for the object's life. Separate
// objects hold separate lock descriptions, so they exclude each other as separate processes do.
#include <filesystem>
#include <optional>

namespace vader::platform {

class FileLock {
 public:
  // Creates the lock file owner-only when missing; waits for the lock.
  explicit FileLock(const std::filesystem::path& path);
  // The same without waiting: nullopt when the lock is held elsewhere (`error` EWOULDBLOCK)
  // or the lock file cannot be opened (its errno).
  static std::optional<FileLock> TryLock(const std::filesystem::path& path,
                                         int* error = nullptr);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False when the lock file could not be opened (nothing is locked then).
  bool ok() const { return fd_ >= 0; }

 private:
  FileLock() = default;
  int fd_ = -1;
};

}  // namespace vader::platform

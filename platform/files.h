#pragma once
// File-system operations the standard library does not offer: owner-only creation that never
// follows a planted link, the identity of a file version, and the mode of a folder of our own.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace vader::platform {

// A file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; the object no longer closes it.
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

enum class OwnerOnlyCreate {
  kOpenOrCreate,  // an existing file is opened as it is; a missing one is made 0600
  kCreateNew,     // the name must not exist yet (EEXIST otherwise)
};

// Opens `path` for reading and writing, creating it owner-only (mode 0600) when missing, for
// files that hold secrets or personal data. A symbolic link as the last part of the path is
// never followed (ELOOP). On failure the result is empty and `error` holds the errno value.
UniqueFd OpenOwnerOnlyFile(const std::filesystem::path& path, OwnerOnlyCreate how, int* error = nullptr);

// A new owner-only file (kCreateNew) as a stdio stream for writing; nullptr on failure (errno).
std::FILE* CreateOwnerOnlyStream(const std::filesystem::path& path);

// What tells one version of a file from another: its identity, size and modification time.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `path` names (links followed); nullopt with `error` set when it cannot
// be read (ENOENT when missing).
std::optional<FileStamp> ReadFileStamp(const std::filesystem::path& path, int* error = nullptr);

// Gives a folder that belongs to this user exactly `mode`. Never acts through a symbolic link
// nor on a folder of another owner: false then, and when the mode cannot be set.
bool SetOwnFolderMode(const std::filesystem::path& dir, std::filesystem::perms mode);

// The effective user id of this process.
uid_t EffectiveUserId();

}  // namespace vader::platform

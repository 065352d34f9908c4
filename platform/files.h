#pragma once
// File-system operations the standard library does not offer: owner-only creation that never
// follows a planted link, the identity of a file version, and the mode of a folder of our own.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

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

// What the file system says about one file: its kind, owner and permission bits.
struct FileStatus {
  bool regular = false;
  bool directory = false;
  bool symlink = false;  // only from LinkStatusOf
  uid_t owner = 0;
  mode_t mode = 0;  // permission bits with set-id and sticky (07777)
};

// The status of what `path` names, links followed; nullopt with `error` (errno) when unknown.
std::optional<FileStatus> StatusOf(const std::filesystem::path& path, int* error = nullptr);
// The status of `path` itself: a symbolic link is reported, not followed.
std::optional<FileStatus> LinkStatusOf(const std::filesystem::path& path, int* error = nullptr);
// The status of an open file.
std::optional<FileStatus> StatusOf(int fd, int* error = nullptr);

// Opens `path` read-only (close-on-exec) without following a symbolic link as its last part
// (ELOOP). `nonBlocking` keeps a FIFO or device from stalling the open.
UniqueFd OpenReadOnlyNoFollow(const std::filesystem::path& path, bool nonBlocking = false,
                              int* error = nullptr);

// Creates `path`, which must not exist yet, for reading and writing with exactly `mode` before
// the umask; a symbolic link in its place is never followed.
UniqueFd CreateNewFile(const std::filesystem::path& path, mode_t mode, int* error = nullptr);

// Reads an open file from where it stands to its end. False with `error` on a read error;
// `out` then holds what was read before it.
bool ReadToEnd(int fd, std::string* out, int* error = nullptr);

// Reads up to `size` bytes at `offset` without moving the file position: the count read,
// 0 at the end, -1 with `error` on failure.
long ReadAt(int fd, char* buffer, size_t size, int64_t offset, int* error = nullptr);

// Copies everything left in `from` to `to`. False with `error` (errno) when a read or a
// write fails.
bool CopyToEnd(int from, int to, int* error = nullptr);

// Flushes an open file to the disk.
bool SyncFile(int fd, int* error = nullptr);

// Removes one file (never a folder). False with `error` (ENOENT when missing).
bool RemoveFile(const std::filesystem::path& path, int* error = nullptr);

// Makes one folder with `mode` (before the umask). False with `error` (EEXIST when the name is
// taken).
bool MakeFolder(const std::filesystem::path& dir, mode_t mode, int* error = nullptr);

// Sets the permission bits of what `path` names.
bool SetMode(const std::filesystem::path& path, mode_t mode, int* error = nullptr);

// Makes a new folder, owner-only, from `pattern`, whose name ends in "XXXXXX": those are
// replaced in `pattern` by the unique name chosen. False with `error` on failure.
bool MakeUniqueFolder(std::string& pattern, int* error = nullptr);

// Whether this process may write the file `path` names (real user and group ids).
bool CanWrite(const std::filesystem::path& path);

// Keeps a damaged file for inspection: renames `path` within its folder to
// "<name>.<tag>-<UTC time>" (a number added when that name is taken; an earlier copy is never
// replaced). The new path, or nullopt with `error` (errno; ENOENT when `path` is missing).
std::optional<std::filesystem::path> MoveAside(const std::filesystem::path& path, const std::string& tag,
                                               int* error = nullptr);

}  // namespace vader::platform

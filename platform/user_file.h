#pragma once
// Opening a file with another user's rights, for a root service acting on a path that a local
// user named. The file is opened by a short-lived child that has dropped to that user (its
// groups, gid and uid), so the kernel applies exactly the user's access rights; the descriptor
// comes back over a socket pair. Nothing about a file the user could not open reaches the
// caller beyond "no access".
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vader::platform {

enum class UserOpenStatus {
  kOpened,
  kMissing,     // no such file (or a folder on the way is missing)
  kNoAccess,    // the user may not read it, or a folder on the way
  kSymlink,     // the last component is a symbolic link
  kNotRegular,  // a folder, device, FIFO or socket
  kError,       // the child could not be run or the user could not be taken on
};

struct UserOpenResult {
  UserOpenStatus status = UserOpenStatus::kError;
  int fd = -1;     // read-only, close-on-exec, blocking; the caller closes it
  int error = 0;   // errno behind the status
};

// Opens `path` read-only as uid/gid (with that user's supplementary groups from the password
// database). The last component must not be a symbolic link and must be a regular file.
// Called by root; another caller can only open as itself.
UserOpenResult OpenRegularFileAsUser(const std::filesystem::path& path, uid_t uid, gid_t gid);

// Copying a user's file into a file of ours, for a root service that must take a copy of what
// a user named without letting the user stall it or fill the disk. The helper child opens the
// file as the user (as above), checks its declared size and copies it into `destination`; the
// caller waits only until the time limit, a cancel or the child's answer, and kills a child
// that is late. A file on a user's FUSE mount can block a child even past SIGKILL (a request
// the mount's server never answers); such a child is left to a background reaper and counted
// by UnfinishedUserHelpers until it ends.
struct UserCopyLimits {
  uint64_t maxBytes = 0;                // larger files are refused, whatever they hold
  std::chrono::milliseconds timeLimit{0};  // for the open and the whole copy
  int cancelFd = -1;                    // when readable, give up at once
};

enum class UserCopyStatus {
  kCopied,
  kMissing,
  kNoAccess,
  kSymlink,
  kNotRegular,
  kTooLarge,   // the declared size is over maxBytes
  kGrew,       // more bytes came than the file declared (it grew, or is not a plain file)
  kTimedOut,
  kCancelled,
  kError,      // the child could not be run, the user not taken on, a read or write failed, or
               // it did not end after its answer (it would still hold the destination)
};

struct UserCopyResult {
  UserCopyStatus status = UserCopyStatus::kError;
  int error = 0;              // errno behind the status
  uint64_t declaredSize = 0;  // the size the file declared, once known
  uint64_t copiedBytes = 0;
};

// Copies `path` as uid/gid into `destination` (open for writing, at its current position).
// Root only, like OpenRegularFileAsUser.
UserCopyResult CopyRegularFileAsUser(const std::filesystem::path& path, uid_t uid, gid_t gid,
                                     int destination, const UserCopyLimits& limits);

// Helper children of `uid` that were given up on and have not ended yet.
size_t UnfinishedUserHelpers(uid_t uid);

}  // namespace vader::platform

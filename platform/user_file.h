#pragma once
// Opening a file with another user's rights, for a root service acting on a path that a local
// user named. The file is opened by a short-lived child that has dropped to that user (its
// groups, gid and uid), so the kernel applies exactly the user's access rights; the descriptor
// comes back over a socket pair. Nothing about a file the user could not open reaches the
// caller beyond "no access".
#include <sys/types.h>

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

}  // namespace vader::platform

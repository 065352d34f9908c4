#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vader::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

UniqueFd OpenOwnerOnlyFile(const std::filesystem::path& path, OwnerOnlyCreate how, int* error) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (how == OwnerOnlyCreate::kCreateNew) flags |= O_EXCL;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  if (error != nullptr) *error = fd < 0 ? errno : 0;
  return UniqueFd(fd);
}

std::FILE* CreateOwnerOnlyStream(const std::filesystem::path& path) {
  UniqueFd fd = OpenOwnerOnlyFile(path, OwnerOnlyCreate::kCreateNew);
  if (!fd) return nullptr;
  std::FILE* file = ::fdopen(fd.Get(), "wb");
  if (file != nullptr) fd.Release();  // the stream owns it now
  return file;
}

std::optional<FileStamp> ReadFileStamp(const std::filesystem::path& path, int* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  if (error != nullptr) *error = 0;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool SetOwnFolderMode(const std::filesystem::path& dir, std::filesystem::perms mode) {
  struct stat st {};
  // lstat: never change the mode of what a symbolic link points to.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const auto wanted = static_cast<mode_t>(mode) & 07777;
  return (st.st_mode & 07777) == wanted || ::chmod(dir.c_str(), wanted) == 0;
}

uid_t EffectiveUserId() { return ::geteuid(); }

}  // namespace vader::platform

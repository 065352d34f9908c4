/*
 * Thin wrappers over POSIX file calls that hand failures back as errno values through an optional
 * pointer. Descriptors opened here travel in UniqueFd, so an early return closes them. The opening
 * functions set close-on-exec and refuse a symbolic link as the last path part. Status, copy and
 * rename helpers build on the same error convention, where 0 means success.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vader::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, a self-move would close the descriptor and leave the object empty.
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
  // With O_EXCL an existing name fails with EEXIST. Without it an existing file is opened with its
  // content and mode unchanged, since the mode argument counts only for a file being created.
  if (how == OwnerOnlyCreate::kCreateNew) flags |= O_EXCL;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  // errno is read before anything else can change it.
  if (error != nullptr) *error = fd < 0 ? errno : 0;
  return UniqueFd(fd);
}

std::FILE* CreateOwnerOnlyStream(const std::filesystem::path& path) {
  UniqueFd fd = OpenOwnerOnlyFile(path, OwnerOnlyCreate::kCreateNew);
  if (!fd) return nullptr;
  // If fdopen fails, `fd` still owns the descriptor and closes it on return.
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
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020. The cast to 64 bits
  // comes before the multiplication, so the product is not computed in a narrower type.
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool SetOwnFolderMode(const std::filesystem::path& dir, std::filesystem::perms mode) {
  struct stat st {};
  // lstat: never change the mode of what a symbolic link points to.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Set-id and sticky bits take part in the comparison: a folder at 02700 does not match a wanted
  // 0700 and goes to chmod. One that already matches is left alone.
  const auto wanted = static_cast<mode_t>(mode) & 07777;
  return (st.st_mode & 07777) == wanted || ::chmod(dir.c_str(), wanted) == 0;
}

uid_t EffectiveUserId() { return ::geteuid(); }

namespace {

void SetError(int* error, int value) {
  if (error != nullptr) *error = value;
}

// The outcome of one call: errno into `error` when it failed, 0 when it did not.
bool Outcome(bool ok, int* error) {
  // The system call ran while the argument `ok` was evaluated, so errno is still its own here. Put
  // no other call between the two.
  SetError(error, ok ? 0 : errno);
  return ok;
}

// Splits st_mode into kind and permission bits: 0100600 gives `regular` and mode 0600.
FileStatus FromStat(const struct stat& st) {
  FileStatus status;
  status.regular = S_ISREG(st.st_mode);
  status.directory = S_ISDIR(st.st_mode);
  status.symlink = S_ISLNK(st.st_mode);
  status.owner = st.st_uid;
  status.mode = st.st_mode & 07777;
  return status;
}

}  // namespace

std::optional<FileStatus> StatusOf(const std::filesystem::path& path, int* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  SetError(error, 0);
  return FromStat(st);
}

std::optional<FileStatus> LinkStatusOf(const std::filesystem::path& path, int* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  SetError(error, 0);
  return FromStat(st);
}

std::optional<FileStatus> StatusOf(int fd, int* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  SetError(error, 0);
  return FromStat(st);
}

UniqueFd OpenReadOnlyNoFollow(const std::filesystem::path& path, bool nonBlocking, int* error) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  if (nonBlocking) flags |= O_NONBLOCK;
  // O_NOFOLLOW guards only the last part of the path; links in parent folders are still followed.
  const int fd = ::open(path.c_str(), flags);
  SetError(error, fd < 0 ? errno : 0);
  return UniqueFd(fd);
}

UniqueFd CreateNewFile(const std::filesystem::path& path, mode_t mode, int* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  SetError(error, fd < 0 ? errno : 0);
  return UniqueFd(fd);
}

bool ReadToEnd(int fd, std::string* out, int* error) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes mean the end and count as success; a negative count is a real error, as EINTR was
    // handled above. Text is appended, so what `out` held before the call stays in front.
    if (got <= 0) return Outcome(got == 0, error);
    out->append(buffer, static_cast<size_t>(got));
  }
}

long ReadAt(int fd, char* buffer, size_t size, int64_t offset, int* error) {
  // A short count is not retried, so a caller that needs all `size` bytes must loop.
  const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  SetError(error, got < 0 ? errno : 0);
  return static_cast<long>(got);
}

namespace {

// write() may take fewer bytes than asked: if 5000 of 8192 go out, the loop moves on by 5000 and
// writes the remaining 3192.
bool WriteAll(int fd, const char* p, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool CopyToEnd(int from, int to, int* error) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Each chunk is written in full before the next read. After a failure `to` may hold part of
    // the data.
    if (n < 0 || (n > 0 && !WriteAll(to, buf, static_cast<size_t>(n)))) return Outcome(false, error);
    if (n == 0) return Outcome(true, error);
  }
}

bool SyncFile(int fd, int* error) {
  return Outcome(::fsync(fd) == 0, error);
}

bool RemoveFile(const std::filesystem::path& path, int* error) {
  return Outcome(::unlink(path.c_str()) == 0, error);
}

bool MakeFolder(const std::filesystem::path& dir, mode_t mode, int* error) {
  return Outcome(::mkdir(dir.c_str(), mode) == 0, error);
}

bool SetMode(const std::filesystem::path& path, mode_t mode, int* error) {
  return Outcome(::chmod(path.c_str(), mode) == 0, error);
}

bool MakeUniqueFolder(std::string& pattern, int* error) {
  // mkdtemp writes the chosen name into the string's own buffer, which is why `pattern` is not
  // const.
  return Outcome(::mkdtemp(pattern.data()) != nullptr, error);
}

bool CanWrite(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

std::optional<std::filesystem::path> MoveAside(const std::filesystem::path& path, const std::string& tag,
                                               int* error) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.string() + "." + tag + "-" + stamp;
  // Tries the plain name first, then the suffixes -1 to -99. With all 100 names taken, the result
  // is EEXIST. The stamp has a resolution of one second, so two moves within the same second need
  // the suffix.
  for (int n = 0; n < 100; ++n) {
    const std::filesystem::path target = n == 0 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE: a copy kept by an earlier run (or another process) is never replaced.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      SetError(error, 0);
      return target;
    }
    // If link() fails too, its errno replaces EINVAL and the test below judges it: EEXIST leads to
    // the next number, anything else ends the search.
    if (errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: link() refuses a taken name just the same.
      if (::link(path.c_str(), target.c_str()) == 0) {
        if (::unlink(path.c_str()) == 0) {
          SetError(error, 0);
          return target;
        }
        // Saved first, because removing the second name can overwrite errno. That removal undoes
        // the link, so a failed move does not leave the file under two names.
        const int why = errno;
        ::unlink(target.c_str());
        SetError(error, why);
        return std::nullopt;
      }
    }
    if (errno != EEXIST) {
      SetError(error, errno);
      return std::nullopt;
    }
  }
  SetError(error, EEXIST);
  return std::nullopt;
}

}  // namespace vader::platform

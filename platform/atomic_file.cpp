/*
 * Replaces a file by way of a temporary one in the same folder, because rename cannot cross
 * filesystems. WriteFileAtomic sets the mode, writes, flushes and closes before the rename, so the
 * path never names half-written content. Once the temporary file exists, a failure up to and
 * including the rename removes it and reports through Fail.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vader::platform {
namespace fs = std::filesystem;

namespace {

bool Fail(std::string* error, const std::string& what, int err) {
  if (error != nullptr) *error = what + ": " + std::strerror(err);
  return false;
}

bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data: 10 of 25 bytes accepted leaves 15 for the next pass.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFileAtomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& options,
                     std::string* error) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmpXXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot create a temporary file in " + dir.string(), errno);

  auto abandon = [&](const std::string& what) {
    // Saved first, since close and unlink may overwrite errno before Fail turns it into text.
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(error, what, err);
  };
  // mkostemp creates 0600; widen only when the file is not private.
  if (!options.ownerOnly && ::fchmod(fd, 0644) != 0) return abandon("cannot set the file mode");
  if (!WriteAll(fd, data)) return abandon("cannot write " + path.string());
  if (::fsync(fd) != 0) return abandon("cannot flush " + path.string());
  // A failed close must not be followed by another one, so this branch does not go through
  // abandon.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(error, "cannot close " + path.string(), err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(error, "cannot replace " + path.string(), err);
  }
  // The rename is durable only once the folder entry is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace vader::platform

// Stands in for VaderDesktopUpdate: appends one line with its arguments (tab-separated, after
// its uid and working folder) to $VADER_TEST_UPDATER_RECORD, and one line with what its open
// descriptors above stderr point at to the same name with ".fds", and exits 0.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

bool AppendLine(const std::string& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write: lines of several updaters never interleave.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

// "<fd>=<target>" for every descriptor above 2 that was open when we started.
std::string InheritedDescriptors() {
  std::string line;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    line += std::to_string(fd) + "=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\t";
  }
  ::closedir(dir);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("VADER_TEST_UPDATER_RECORD");
  if (record == nullptr) return 2;
  const std::string fds = InheritedDescriptors();
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '?';
  std::string line = std::to_string(::getuid()) + "\t" + cwd;
  for (int i = 0; i < argc; ++i) line += std::string("\t") + argv[i];
  line += "\n";
  if (!AppendLine(std::string(record) + ".fds", fds + "\n")) return 3;
  return AppendLine(record, line) ? 0 : 4;
}

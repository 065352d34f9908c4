// Stands in for VaderDesktopUpdate: appends one line with its arguments (tab-separated, after
// its uid and working folder) to $VADER_TEST_UPDATER_RECORD and exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("VADER_TEST_UPDATER_RECORD");
  if (record == nullptr) return 2;
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '?';
  std::string line = std::to_string(::getuid()) + "\t" + cwd;
  for (int i = 0; i < argc; ++i) line += std::string("\t") + argv[i];
  line += "\n";
  const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  // One write: lines of several updaters never interleave.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 4;
}

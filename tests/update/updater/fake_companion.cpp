// Stand-in for the programs the updater starts as the session user (the toast window and the
// main app): appends one JSON line about how it was started to "<its own path>.record", then
// the toast waits to be ended and the app exits.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  nlohmann::json record;
  record["pid"] = ::getpid();
  record["uid"] = ::getuid();
  record["euid"] = ::geteuid();
  record["gid"] = ::getgid();
  char cwd[PATH_MAX];
  record["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  record["argv"] = std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  record["env"] = env;
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::stoi(entry->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  record["fds"] = fds;
  const std::string line = record.dump() + "\n";
  const std::string out = std::string(self) + ".record";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return 3;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  if (std::string(self).find("VaderToastWindow") != std::string::npos) {
    for (;;) ::pause();
  }
  return 0;
}

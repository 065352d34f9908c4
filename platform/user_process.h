#pragma once
// Starting a program as another user, for a root program that must put a window in the
// session of the user at the console. The child takes the user's groups, gid and uid (and
// checks that root cannot be taken back), gets a clean environment made from the user's
// record plus the session's variables, keeps only stdin (the null device), stdout and stderr,
// and starts a session of its own. Nothing of the caller's environment reaches it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vader::platform {

// A user's record from the password database.
struct UserRecord {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// Null with `error` when the uid has no record.
std::optional<UserRecord> LookUpUser(uid_t uid, std::string* error = nullptr);

// HOME, USER, LOGNAME, SHELL and a default PATH of the user, then `extra` ("NAME=value").
std::vector<std::string> UserEnvironment(const UserRecord& user,
                                         const std::vector<std::string>& extra);

// A child started by StartAsUser. Same waiting rules as Process; dropping it lets the child
// run on (reaped in the background).
class UserProcess {
 public:
  UserProcess(UserProcess&& other) noexcept;
  UserProcess& operator=(UserProcess&& other) noexcept;
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;
  ~UserProcess();

  pid_t Pid() const { return pid_; }
  std::optional<ExitStatus> Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  int WaitError() const { return waitError_; }
  bool Kill(int signal);

 private:
  friend std::optional<UserProcess> StartAsUser(const std::vector<std::string>&,
                                                const UserRecord&,
                                                const std::vector<std::string>&,
                                                const std::filesystem::path&, std::string*);
  UserProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void Release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
  int waitError_ = 0;
};

// Starts argv[0] (a path; no PATH search) as `user` with exactly `environment`, in
// `workingDir` (the user's home when empty; entered with the user's rights). Null with
// `error` when the program cannot be started or the user cannot be taken on. Root only.
std::optional<UserProcess> StartAsUser(const std::vector<std::string>& argv, const UserRecord& user,
                                       const std::vector<std::string>& environment,
                                       const std::filesystem::path& workingDir,
                                       std::string* error = nullptr);

}  // namespace vader::platform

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

// Starts argv[0] (a path; no PATH search) as `user` with exactly `environment`, in
// `workingDir` (the user's home when empty; entered with the user's rights). Null with
// `error` when the program cannot be started or the user cannot be taken on. Root only.
// The child is a Process like any other (Process::Adopt).
std::optional<Process> StartAsUser(const std::vector<std::string>& argv, const UserRecord& user,
                                   const std::vector<std::string>& environment,
                                   const std::filesystem::path& workingDir,
                                   std::string* error = nullptr);

}  // namespace vader::platform

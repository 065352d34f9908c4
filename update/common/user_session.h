#pragma once
// Who sits at the machine, and the "token" of a user: the uid, gid and the session variables
// a program needs to reach that user's display and bus.
//
// The session user comes from logind (the active session of seat0) or, where logind is absent
// or not wanted, from the machine key "SOFTWARE\VaderCorp\Vader\Session" (values "Uid",
// "Display", "WaylandDisplay", "XdgRuntimeDir"). VADER_SESSION_SOURCE picks one: "logind",
// "config", or unset for logind first and then the configuration.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vader::windows {

inline constexpr const char* kSessionRegistryKey = "SOFTWARE\\VaderCorp\\Vader\\Session";

struct SessionUser {
  uid_t uid = 0;
  // "NAME=value": XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, DISPLAY, WAYLAND_DISPLAY as known.
  std::vector<std::string> environment;
};

class ISessionLocator {
 public:
  virtual ~ISessionLocator() = default;
  // The user of the active console session; null with `error` when nobody is there.
  virtual std::optional<SessionUser> ActiveUser(std::string* error) = 0;
};

class LogindSessionLocator : public ISessionLocator {
 public:
  std::optional<SessionUser> ActiveUser(std::string* error) override;
};

class ConfigSessionLocator : public ISessionLocator {
 public:
  std::optional<SessionUser> ActiveUser(std::string* error) override;
};

std::unique_ptr<ISessionLocator> DefaultSessionLocator();

// The session variables for a uid: XDG_RUNTIME_DIR and the bus under it, DISPLAY and
// WAYLAND_DISPLAY when given.
std::vector<std::string> SessionEnvironment(uid_t uid, const std::string& runtimeDir,
                                            const std::string& display,
                                            const std::string& waylandDisplay);

class UserToken {
 public:
  // The user of the active console session; null with the "WTSQueryUserToken failed" line.
  static std::unique_ptr<UserToken> ForActiveSessionUser(ISessionLocator& locator);
  static std::unique_ptr<UserToken> ForActiveSessionUser();
  // This process's effective user.
  static std::unique_ptr<UserToken> ForCurrentProc();

  // Root stands for the local system account.
  bool IsSystem() const { return uid_ == 0; }
  uid_t Uid() const { return uid_; }
  const std::vector<std::string>& SessionEnvironment() const { return environment_; }

 private:
  UserToken(uid_t uid, std::vector<std::string> environment);
  uid_t uid_;
  std::vector<std::string> environment_;
};

}  // namespace vader::windows

/*
 * Finds the user of the active session and starts programs as that user. A locator asks logind or
 * the machine configuration for the uid and builds the session variables through
 * SessionEnvironment; UserToken carries both, and Process::CreateAsUser turns them into a full
 * environment and a running process. Locators report failure through an optional error string,
 * while the token and process factories log it and return null.
 */
#include "update/common/user_session.h"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "platform/files.h"
#include "platform/locations.h"
#include "platform/key_store.h"
#include "update/common/windows_helpers.h"

namespace vader::windows {

std::vector<std::string> SessionEnvironment(uid_t uid, const std::string& runtimeDir,
                                            const std::string& display,
                                            const std::string& waylandDisplay) {
  std::vector<std::string> env;
  // For uid 1000 and no given folder this is "/run/user/1000", which puts the bus at
  // "unix:path=/run/user/1000/bus".
  const std::string runtime =
      !runtimeDir.empty() ? runtimeDir : "/run/user/" + std::to_string(uid);
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  // An unknown display is left out rather than passed on as an empty variable.
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  if (!waylandDisplay.empty()) env.push_back("WAYLAND_DISPLAY=" + waylandDisplay);
  return env;
}

std::optional<SessionUser> LogindSessionLocator::ActiveUser(std::string* error) {
  char* session = nullptr;
  uid_t uid = 0;
  // sd-login returns a negative errno on failure, hence the negation for the error text. On
  // success the session string belongs to the caller and is freed below.
  int r = sd_seat_get_active("seat0", &session, &uid);
  if (r < 0) {
    if (error != nullptr) *error = GetWindowsErrorText(-r);
    return std::nullopt;
  }
  std::string display;
  std::string wayland;
  char* text = nullptr;
  // A session without an X display makes this call fail, which is no error here: display just
  // stays empty.
  if (sd_session_get_display(session, &text) >= 0 && text != nullptr) display = text;
  std::free(text);
  // Reset because the next call may fail without setting it, and the free after it would then
  // release the old string twice.
  text = nullptr;
  // logind knows the session's type, not the compositor's socket; the first one is the rule.
  if (sd_session_get_type(session, &text) >= 0 && text != nullptr &&
      std::string(text) == "wayland") {
    wayland = "wayland-0";
  }
  std::free(text);
  std::free(session);
  // The empty runtime folder selects the "/run/user/<uid>" default.
  return SessionUser{uid, SessionEnvironment(uid, "", display, wayland)};
}

std::optional<SessionUser> ConfigSessionLocator::ActiveUser(std::string* error) {
  platform::KeyStore key(platform::KeyRoot::kLocalMachine, kSessionRegistryKey, platform::kKeyRead);
  uint32_t uid = 0;
  // Uid is the one value that must be present. A closed key and a missing Uid give the same error.
  if (!key.IsOpen() || !key.GetIntValue("Uid", uid)) {
    if (error != nullptr) *error = "No session user is configured";
    return std::nullopt;
  }
  // Root starts programs as this user: a key others could write would let them choose it.
  std::string why;
  if (!key.IsProtected(&why)) {
    if (error != nullptr) *error = "The session configuration is not trusted: " + why;
    return std::nullopt;
  }
  std::string display, wayland, runtime;
  // The results of these three reads are not checked: an empty runtime folder falls back to the
  // default, and empty displays are left out.
  key.GetStringValue("Display", display);
  key.GetStringValue("WaylandDisplay", wayland);
  key.GetStringValue("XdgRuntimeDir", runtime);
  return SessionUser{static_cast<uid_t>(uid), SessionEnvironment(uid, runtime, display, wayland)};
}

namespace {

// logind, and the configuration when logind has no answer.
class FallbackSessionLocator : public ISessionLocator {
 public:
  std::optional<SessionUser> ActiveUser(std::string* error) override {
    std::string logindError;
    // Any logind failure leads on to the configuration, including a seat without an active
    // session.
    if (auto user = logind_.ActiveUser(&logindError)) return user;
    std::string configError;
    if (auto user = config_.ActiveUser(&configError)) return user;
    // Both reasons are reported, since either source could have supplied the user.
    if (error != nullptr) *error = logindError + "; " + configError;
    return std::nullopt;
  }

 private:
  LogindSessionLocator logind_;
  ConfigSessionLocator config_;
};

}  // namespace

std::unique_ptr<ISessionLocator> DefaultSessionLocator() {
  const std::string kind = platform::SessionSourceChoice();
  if (kind == "logind") return std::make_unique<LogindSessionLocator>();
  if (kind == "config") return std::make_unique<ConfigSessionLocator>();
  // An unset choice and any unknown value both end up here.
  return std::make_unique<FallbackSessionLocator>();
}

UserToken::UserToken(uid_t uid, std::vector<std::string> environment)
    : uid_(uid), environment_(std::move(environment)) {
  spdlog::info("{}", "vader::windows::UserToken::UserToken");
}

// The token takes over the uid and variables found now; a later change of session does not alter
// it.
std::unique_ptr<UserToken> UserToken::ForActiveSessionUser(ISessionLocator& locator) {
  std::string error;
  auto user = locator.ActiveUser(&error);
  if (!user) {
    spdlog::error("{}: WTSQueryUserToken failed. Error: {}",
                  "vader::windows::UserToken::ForActiveSessionUser", error);
    return nullptr;
  }
  return std::unique_ptr<UserToken>(new UserToken(user->uid, std::move(user->environment)));
}

std::unique_ptr<UserToken> UserToken::ForActiveSessionUser() {
  auto locator = DefaultSessionLocator();
  // The locator is needed just for this call, as the token keeps no reference to it.
  return ForActiveSessionUser(*locator);
}

std::unique_ptr<UserToken> UserToken::ForCurrentProc() {
  // No session variables are attached, so a program started with this token gets no display or bus
  // address from it.
  return std::unique_ptr<UserToken>(new UserToken(platform::EffectiveUserId(), {}));
}

std::unique_ptr<Process> Process::CreateAsUser(const UserToken& token,
                                               const std::vector<std::string>& argv,
                                               const std::string& workingFolder) {
  std::string error;
  // The token holds just a uid, so the account is looked up at each start, and a uid without an
  // account ends here with null.
  const auto user = platform::LookUpUser(token.Uid(), &error);
  if (!user) {
    spdlog::error("{}: CreateEnvironmentBlock failed. Error: {}",
                  "vader::windows::Process::CreateAsUser", error);
    return nullptr;
  }
  // Joins the account's own environment with the session variables, which let the program reach
  // the user's display and bus.
  const auto env = platform::UserEnvironment(*user, token.SessionEnvironment());
  auto process = platform::StartAsUser(argv, *user, env, workingFolder, &error);
  if (!process) {
    spdlog::error("{}: CreateProcessAsUserA failed. Error: {}",
                  "vader::windows::Process::CreateAsUser", error);
    return nullptr;
  }
  return std::unique_ptr<Process>(new Process(std::move(*process)));
}

}  // namespace vader::windows

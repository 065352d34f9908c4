#include "tests/support/secret_service_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace vader::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts a program with stdin from `stdinPath` (or /dev/null) and output to `logPath`.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& stdinPath, const fs::path& logPath,
            std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void StopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (auto deadline = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (Exited(pid)) return;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::string ReadLog(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

SecretServiceSession::SecretServiceSession(bool unlockKeyring) : unlockKeyring_(unlockKeyring) {
  started_ = Start();
  if (!started_) Stop();
}

SecretServiceSession::~SecretServiceSession() { Stop(); }

bool SecretServiceSession::Start() {
  static std::atomic<bool> used{false};
  if (used.exchange(true)) {
    error_ = "a Secret Service session was already used in this process; run this case on its own";
    return false;
  }
  const fs::path root = dir_.path();
  const fs::path home = root / "home";
  const fs::path runtime = root / "run";
  fs::create_directories(home / ".local/share");
  fs::create_directories(home / ".config");
  fs::create_directories(home / ".cache");
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path socket = runtime / "bus";
  const std::string busAddress = "unix:path=" + socket.string();

  auto set = [this](const char* name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  };
  set("HOME", home.string());
  set("XDG_DATA_HOME", (home / ".local/share").string());
  set("XDG_CONFIG_HOME", (home / ".config").string());
  set("XDG_CACHE_HOME", (home / ".cache").string());
  set("XDG_RUNTIME_DIR", runtime.string());
  set("DBUS_SESSION_BUS_ADDRESS", busAddress);
  // A prompter must never appear: there is no display for it.
  env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));

  busPid_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress},
                  {}, root / "dbus.log", error_);
  if (busPid_ < 0) return false;
  std::error_code ec;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(5ms)) {
    if (fs::exists(socket, ec)) break;
    if (Exited(busPid_) || std::chrono::steady_clock::now() > deadline) {
      busPid_ = -1;
      error_ = "dbus-daemon did not come up: " + ReadLog(root / "dbus.log");
      return false;
    }
  }

  fs::path password;
  std::vector<std::string> keyring = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlockKeyring_) {
    password = root / "keyring-password";
    std::ofstream(password) << "vader-test-keyring";
    keyring.push_back("--unlock");
  }
  keyringPid_ = Spawn(keyring, password, root / "keyring.log", error_);
  if (keyringPid_ < 0) return false;
  // Ready once the keyring owns the secrets name on our bus.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(10ms)) {
    auto r = platform::RunProcess({"dbus-send", "--session", "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.NameHasOwner",
                                   "string:org.freedesktop.secrets"},
                                  3000ms);
    if (r.started && r.status.Success() && r.output.find("boolean true") != std::string::npos)
      return true;
    if (Exited(keyringPid_) || std::chrono::steady_clock::now() > deadline) {
      keyringPid_ = -1;
      error_ = "gnome-keyring-daemon did not come up: " + ReadLog(root / "keyring.log");
      return false;
    }
  }
}

void SecretServiceSession::Stop() {
  StopChild(keyringPid_);
  keyringPid_ = -1;
  StopChild(busPid_);
  busPid_ = -1;
  while (!env_.empty()) env_.pop_back();  // restore in reverse order
}

}  // namespace vader::test

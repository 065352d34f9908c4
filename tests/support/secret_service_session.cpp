/*
 * Brings up a private D-Bus session bus and a gnome-keyring daemon on it, all inside a temporary
 * folder. Start redirects the environment first, then launches the bus, then the keyring, polling
 * each with dbus-send until it answers. The order matters because the keyring and the dbus-send
 * probes find the bus through the environment. Stop undoes this in reverse, and it also runs when
 * Start fails.
 */
#include "tests/support/secret_service_session.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/locations.h"

namespace vader::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Daemons start slowly on a loaded machine; these bound a start that truly failed.
constexpr auto kStartLimit = 30s;

std::optional<platform::Process> Spawn(const std::vector<std::string>& argv, const fs::path& stdinPath,
                                       const fs::path& logPath, std::string& error) {
  platform::ProcessOptions options;
  options.inputFile = stdinPath;
  options.outputFile = logPath;
  return platform::Process::Start(argv, options, &error);
}

// A zero wait only polls. An empty child counts as exited, so the start loops give up at once on
// it.
bool Exited(std::optional<platform::Process>& child) { return !child || child->Wait(0ms).has_value(); }

void StopChild(std::optional<platform::Process>& child) {
  if (!child) return;
  child->Kill(SIGTERM);
  // SIGTERM gets three seconds for an orderly exit; after SIGKILL the wait has no limit. The reset
  // below makes a second call do nothing, so Stop may run twice.
  if (!child->Wait(3s)) {
    child->Kill(SIGKILL);
    child->Wait();
  }
  child.reset();
}

// One call on the private bus; true when dbus-send got a reply containing `expect`.
bool BusAnswers(const std::vector<std::string>& call, const std::string& expect) {
  std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus"};
  argv.insert(argv.end(), call.begin(), call.end());
  // One call may take up to 5 seconds, and the start loops check their deadline only between
  // calls, so a start can overrun its limit by about that much.
  const auto r = platform::RunProcess(argv, 5000ms);
  return r.started && r.status.Success() && r.output.find(expect) != std::string::npos;
}

std::string ReadLog(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

SecretServiceSession::SecretServiceSession(bool unlockKeyring) : unlockKeyring_(unlockKeyring) {
  started_ = Start();
  // Cleaning up here restores the environment before the constructor returns, while error_ keeps
  // the reason for the failure.
  if (!started_) Stop();
}

SecretServiceSession::~SecretServiceSession() { Stop(); }

bool SecretServiceSession::Start() {
  static std::atomic<bool> used{false};
  // exchange lets exactly one caller through, even with several threads. The flag is never
  // cleared, so a failed first start uses up the process's one session too.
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
  platform::EnsureDir(runtime, /*ownerOnly=*/true);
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

  // With --nofork the spawned child is the bus itself, so the exit check and the later signals
  // reach the right process.
  bus_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress},
               {}, root / "dbus.log", error_);
  if (!bus_) return false;
  // Ready once the bus answers a call: its socket file appears before it accepts clients.
  for (auto deadline = std::chrono::steady_clock::now() + kStartLimit;; std::this_thread::sleep_for(10ms)) {
    std::error_code ec;
    // The cheap file check comes first, so dbus-send is not launched before there is a socket to
    // connect to.
    if (fs::exists(socket, ec) && BusAnswers({"org.freedesktop.DBus.GetId"}, "string \"")) break;
    // Checking for an exited child reports a broken start at once instead of after the full 30
    // seconds.
    if (Exited(bus_) || std::chrono::steady_clock::now() > deadline) {
      bus_.reset();
      error_ = "dbus-daemon did not come up: " + ReadLog(root / "dbus.log");
      return false;
    }
  }

  fs::path password;
  std::vector<std::string> keyring = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlockKeyring_) {
    password = root / "keyring-password";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon gets it as standard input, where --unlock reads the password. Without unlocking, the
    // path stays empty.
    std::ofstream(password) << "vader-test-keyring";
    keyring.push_back("--unlock");
  }
  keyring_ = Spawn(keyring, password, root / "keyring.log", error_);
  if (!keyring_) return false;
  // Ready once the keyring owns the secrets name on our bus.
  for (auto deadline = std::chrono::steady_clock::now() + kStartLimit;; std::this_thread::sleep_for(10ms)) {
    // A running process is not enough: clients address the service by this bus name, so the start
    // succeeds only once the name has an owner.
    if (BusAnswers({"org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"}, "boolean true"))
      return true;
    if (Exited(keyring_) || std::chrono::steady_clock::now() > deadline) {
      keyring_.reset();
      error_ = "gnome-keyring-daemon did not come up: " + ReadLog(root / "keyring.log");
      return false;
    }
  }
}

void SecretServiceSession::Stop() {
  // The keyring is a client of the bus, so it stops first, while its connection still works.
  StopChild(keyring_);
  StopChild(bus_);
  while (!env_.empty()) env_.pop_back();  // restore in reverse order
}

}  // namespace vader::test

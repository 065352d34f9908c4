#include "tests/support/pipewire_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/wait_for.h"

extern char** environ;

namespace vader::test {
namespace fs = std::filesystem;

namespace {

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool HasPrefix(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::vector<std::vector<std::string>> PipeWireServer::DefaultScript() {
  // pipewire-pulse has no null source: the silent headset microphone is a remap of a null
  // sink's monitor, as the test microphone is.
  return {
      {"load-module", "module-null-sink", "sink_name=headset", "rate=48000", "channels=2",
       "sink_properties='device.description=\"Test Headset\"'"},
      {"load-module", "module-null-sink", "sink_name=hsfeed", "rate=48000", "channels=1",
       "sink_properties='device.description=\"Test Headset Feed\"'"},
      {"load-module", "module-remap-source", "source_name=hsmic", "master=hsfeed.monitor",
       "channels=1", "source_properties='device.description=\"Test Headset Microphone\"'"},
      {"load-module", "module-null-sink", "sink_name=testfeed", "rate=48000", "channels=2",
       "sink_properties='device.description=\"Test Feed\"'"},
      {"load-module", "module-remap-source", "source_name=testmic", "master=testfeed.monitor",
       "source_properties='device.description=\"Test Microphone\"'"},
      {"set-default-sink", "headset"},
      {"set-default-source", "hsmic"},
  };
}

bool PipeWireServer::Installed() {
  return OnPath("pipewire") && OnPath("pipewire-pulse") && OnPath("wireplumber") &&
         OnPath("dbus-daemon") && OnPath("pactl");
}

PipeWireServer::PipeWireServer() {
  if (!Installed()) {
    error_ = "pipewire, pipewire-pulse or wireplumber is not installed";
    return;
  }
  fs::create_directories(HomeDir());
  fs::create_directories(RuntimeDir());
  ::chmod(RuntimeDir().c_str(), 0700);
  if (!Start() && error_.empty()) error_ = "start failed";
}

PipeWireServer::~PipeWireServer() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    ::kill(*it, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (Alive(*it) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (Alive(*it)) {
      ::kill(*it, SIGKILL);
      ::waitpid(*it, nullptr, 0);
    }
  }
}

bool PipeWireServer::Start() {
  const fs::path bus = Dir() / "bus";
  if (Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--address=unix:path=" + bus.string()},
            "dbus.log") < 0) {
    return false;
  }
  if (!WaitFor([&] { return fs::exists(bus); })) {
    error_ = "dbus-daemon did not come up: " + Log();
    return false;
  }
  // The session manager and the PulseAudio server give up when the core is not there yet.
  if (Spawn({"pipewire"}, "pipewire.log") < 0) return false;
  if (!WaitFor([&] { return fs::exists(RuntimeDir() / "pipewire-0"); })) {
    error_ = "pipewire did not come up: " + Log();
    return false;
  }
  for (const char* program : {"wireplumber", "pipewire-pulse"}) {
    if (Spawn({program}, std::string(program) + ".log") < 0) return false;
  }
  // Ready when the server answers and the session manager applies defaults.
  const fs::path socket = RuntimeDir() / "native";
  if (!WaitFor([&] { return fs::exists(socket) && RunClient({"pactl", "info"}).status.Success(); })) {
    error_ = "pipewire-pulse did not answer: " + Log();
    return false;
  }
  for (const auto& command : DefaultScript()) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), command.begin(), command.end());
    // Defaults are kept by the session manager: until it has connected, setting one is
    // "Not supported", so those are retried (bounded).
    platform::RunResult r;
    const bool setsDefault = command[0].rfind("set-default-", 0) == 0;
    WaitFor([&] {
      r = RunClient(argv);
      return r.status.Success() || !setsDefault;
    });
    if (!r.status.Success()) {
      error_ = "pactl " + command[0] + " " + command[1] + " failed: " + r.output + Log();
      return false;
    }
  }
  auto defaultIs = [&](const char* what, const std::string& name) {
    const auto r = RunClient({"pactl", what});
    return r.status.Success() && r.output.rfind(name, 0) == 0;
  };
  if (!WaitFor([&] {
        return defaultIs("get-default-sink", "headset") && defaultIs("get-default-source", "hsmic");
      })) {
    error_ = "the session manager did not apply the defaults: " + Log();
    return false;
  }
  return true;
}

pid_t PipeWireServer::Spawn(const std::vector<std::string>& argv, const std::string& logName) {
  std::vector<std::string> env = ClientEnvironment();
  env.push_back("PIPEWIRE_RUNTIME_DIR=" + RuntimeDir().string());
  env.push_back("PULSE_RUNTIME_PATH=" + RuntimeDir().string());
  env.push_back("XDG_CONFIG_HOME=" + (HomeDir() / ".config").string());
  env.push_back("XDG_STATE_HOME=" + (HomeDir() / ".state").string());
  env.push_back("XDG_DATA_HOME=" + (HomeDir() / ".local/share").string());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string log = (Dir() / logName).string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // Dies with the test process, even when a time-out kills it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  pids_.push_back(pid);
  return pid;
}

bool PipeWireServer::Alive(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == 0;
}

std::string PipeWireServer::ServerAddress() const {
  return "unix:" + (RuntimeDir() / "native").string();
}

std::vector<std::string> PipeWireServer::ClientEnvironment() const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    if (HasPrefix(entry, "PULSE_SERVER=") || HasPrefix(entry, "HOME=") ||
        HasPrefix(entry, "XDG_RUNTIME_DIR=") || HasPrefix(entry, "PULSE_RUNTIME_PATH=") ||
        HasPrefix(entry, "DBUS_SESSION_BUS_ADDRESS=") || HasPrefix(entry, "PIPEWIRE_")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("PULSE_SERVER=" + ServerAddress());
  env.push_back("HOME=" + HomeDir().string());
  env.push_back("XDG_RUNTIME_DIR=" + RuntimeDir().string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (Dir() / "bus").string());
  return env;
}

platform::RunResult PipeWireServer::RunClient(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds timeout) const {
  platform::ProcessOptions options;
  options.environment = ClientEnvironment();
  return platform::RunProcess(argv, timeout, options);
}

std::optional<platform::Process> PipeWireServer::StartClient(
    const std::vector<std::string>& argv) const {
  platform::ProcessOptions options;
  options.environment = ClientEnvironment();
  return platform::Process::Start(argv, options);
}

std::string PipeWireServer::Log() const {
  std::stringstream s;
  for (const char* name : {"dbus.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"}) {
    std::ifstream in(Dir() / name);
    std::stringstream part;
    part << in.rdbuf();
    std::string text = part.str();
    if (text.size() > 1500) text = text.substr(text.size() - 1500);
    s << "--- " << name << "\n" << text;
  }
  return s.str();
}

}  // namespace vader::test

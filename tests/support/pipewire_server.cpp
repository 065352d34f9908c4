/*
 * Brings up a private chain of sound daemons in one temporary folder: session bus, PipeWire core,
 * session manager and last the PulseAudio server. The constructor runs Start(), which ends in
 * StartPulse(), where pactl makes the devices and the defaults are awaited. A failed step leaves
 * its reason in error_, which is what Running() looks at. pids_ holds the started daemons for the
 * destructor, while pulsePid_ singles out the one that Kill() and Restart() replace.
 */
#include "tests/support/pipewire_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <sstream>

#include "tests/support/daemon_process.h"
#include "tests/support/wait_for.h"

namespace vader::test {
namespace fs = std::filesystem;

namespace {

bool OnPath(const std::string& program) { return !FindOnPath(program).empty(); }

}  // namespace

// Order matters: a remap source names its master's monitor, so hsfeed is loaded before hsmic and
// testfeed before testmic. The defaults come last because they name devices made above them.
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
  // The fallback text keeps Running() from reporting true when a step failed without leaving a
  // message of its own.
  if (!Start() && error_.empty()) error_ = "start failed";
}

PipeWireServer::~PipeWireServer() {
  // Stopped from the last started to the first, so pipewire-pulse and wireplumber go before the
  // core and the bus they depend on.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) StopDaemon(*it);
}

bool PipeWireServer::Start() {
  const fs::path bus = Dir() / "bus";
  if (Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--address=unix:path=" + bus.string()},
            "dbus.log") < 0) {
    return false;
  }
  // wireplumber is pointed at this bus by its environment, so the socket has to exist before the
  // later daemons start.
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
  // There is no wait for wireplumber here. StartPulse() notices when it is ready, because setting
  // a default is repeated until it works.
  if (Spawn({"wireplumber"}, "wireplumber.log") < 0) return false;
  return StartPulse(false);
}

void PipeWireServer::Kill() {
  // pulsePid_ is -1 when no server runs. Passing that on to kill() would signal every process this
  // user may signal, so a second Kill() must stop here.
  if (pulsePid_ <= 0) return;
  ::kill(pulsePid_, SIGKILL);
  ChildExited(pulsePid_, std::chrono::seconds(30));
  // The pid leaves the list once the process is dead, so the destructor does not stop a number the
  // system may have given to another process.
  pids_.erase(std::remove(pids_.begin(), pids_.end(), pulsePid_), pids_.end());
  pulsePid_ = -1;
}

bool PipeWireServer::Restart() {
  Kill();
  // Running() is derived from error_, so an old message would make a successful restart look
  // failed.
  error_.clear();
  return StartPulse(true);
}

bool PipeWireServer::StartPulse(bool again) {
  pulsePid_ = Spawn({"pipewire-pulse"}, "pipewire-pulse.log");
  if (pulsePid_ < 0) return false;
  // Ready when the server answers and the session manager applies defaults.
  const fs::path socket = RuntimeDir() / "native";
  // The socket file alone proves little: after SIGKILL the old one can still lie there. The pactl
  // call shows that a server answers behind it, and is skipped while there is no file.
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
    // rfind with position 0 only matches at the start, so it is a prefix test: "set-default-sink"
    // gives 0, "load-module" gives npos.
    const bool setsDefault = command[0].rfind("set-default-", 0) == 0;
    // Started again, the devices come back but the defaults are the session manager's, which
    // kept the ones configured before.
    if (again && setsDefault) continue;
    // A failed load-module ends the wait at once and is reported below; only set-default commands
    // are tried again. `r` lives outside the lambda so that the last attempt can be judged after
    // the wait.
    WaitFor([&] {
      r = RunClient(argv);
      return r.status.Success() || !setsDefault;
    });
    if (!r.status.Success()) {
      error_ = "pactl " + command[0] + " " + command[1] + " failed: " + r.output + Log();
      return false;
    }
  }
  if (again) return true;
  // Compares only the beginning of the output, since pactl ends the name with a newline:
  // "headset\n" has to count as "headset".
  auto defaultIs = [&](const char* what, const std::string& name) {
    const auto r = RunClient({"pactl", what});
    return r.status.Success() && r.output.rfind(name, 0) == 0;
  };
  // A set-default command that succeeded does not prove the default is in force, so both are read
  // back until they match.
  if (!WaitFor([&] {
        return defaultIs("get-default-sink", "headset") && defaultIs("get-default-source", "hsmic");
      })) {
    error_ = "the session manager did not apply the defaults: " + Log();
    return false;
  }
  return true;
}

// Daemons get the client environment plus the folders that keep their sockets, configuration and
// state inside the temporary folder. Only a valid pid is recorded, so a failed start leaves
// nothing for the destructor to stop.
pid_t PipeWireServer::Spawn(const std::vector<std::string>& argv, const std::string& logName) {
  std::vector<std::string> env = ClientEnvironment();
  env.push_back("PIPEWIRE_RUNTIME_DIR=" + RuntimeDir().string());
  env.push_back("PULSE_RUNTIME_PATH=" + RuntimeDir().string());
  env.push_back("XDG_CONFIG_HOME=" + (HomeDir() / ".config").string());
  env.push_back("XDG_STATE_HOME=" + (HomeDir() / ".state").string());
  env.push_back("XDG_DATA_HOME=" + (HomeDir() / ".local/share").string());
  const pid_t pid = SpawnDaemon(argv, env, Dir() / logName, &error_);
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

std::string PipeWireServer::ServerAddress() const {
  return "unix:" + (RuntimeDir() / "native").string();
}

std::vector<std::string> PipeWireServer::ClientEnvironment() const {
  // Inherited values are dropped before the new ones are added. With two entries of the same name,
  // getenv would typically find the first, which would be the user's own server or home.
  std::vector<std::string> env =
      EnvironmentWithout({"PULSE_SERVER=", "HOME=", "XDG_RUNTIME_DIR=", "PULSE_RUNTIME_PATH=",
                          "DBUS_SESSION_BUS_ADDRESS=", "PIPEWIRE_"});
  env.push_back("PULSE_SERVER=" + ServerAddress());
  env.push_back("HOME=" + HomeDir().string());
  env.push_back("XDG_RUNTIME_DIR=" + RuntimeDir().string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (Dir() / "bus").string());
  return env;
}

platform::RunResult PipeWireServer::RunClient(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds timeout) const {
  return RunClientWith(argv, ClientEnvironment(), timeout);
}

std::optional<platform::Process> PipeWireServer::StartClient(
    const std::vector<std::string>& argv) const {
  return StartClientWith(argv, ClientEnvironment());
}

// Joins the ends of the four logs in start order, so a daemon that failed first shows above those
// that failed because of it.
std::string PipeWireServer::Log() const {
  std::stringstream s;
  for (const char* name : {"dbus.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"}) {
    s << "--- " << name << "\n" << LogTail(Dir() / name, 1500);
  }
  return s.str();
}

}  // namespace vader::test

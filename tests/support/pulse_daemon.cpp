/*
 * Runs a private pulseaudio from a generated script and offers clients an environment that points
 * at it. The constructor prepares the folders and calls Start(), which writes the script, spawns
 * the daemon and polls until pactl gets an answer; failures end up in error_. Kill() and Restart()
 * keep the folder and socket path, so ServerAddress() stays the same across a restart.
 * PulseDaemonTest wraps one daemon per test and sets the process environment for it, and the two
 * file helpers move raw 16-bit samples.
 */
#include "tests/support/pulse_daemon.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/daemon_process.h"
#include "tests/support/wait_for.h"

namespace vader::test {
namespace fs = std::filesystem;

// testfeed must come before testmic, whose master is the monitor of that sink, and the defaults
// follow the devices they name.
std::vector<std::string> PulseDaemon::DefaultScript() {
  return {
      "load-module module-null-sink sink_name=headset rate=48000 channels=2 "
      "sink_properties='device.description=\"Test Headset\"'",
      "load-module module-null-source source_name=hsmic rate=48000 channels=1 "
      "description='Test Headset Microphone'",
      "load-module module-null-sink sink_name=testfeed rate=48000 channels=2 "
      "sink_properties='device.description=\"Test Feed\"'",
      "load-module module-remap-source source_name=testmic master=testfeed.monitor "
      "source_properties='device.description=\"Test Microphone\"'",
      "set-default-sink headset",
      "set-default-source hsmic",
  };
}

std::string PulseDaemon::ProgramPath() { return FindOnPath("pulseaudio"); }

PulseDaemon::PulseDaemon(const std::vector<std::string>& script) : dir_("vader-pulse"), script_(script) {
  if (ProgramPath().empty()) {
    error_ = "pulseaudio is not installed";
    return;
  }
  fs::create_directories(HomeDir());
  fs::create_directories(RuntimeDir());
  ::chmod(RuntimeDir().c_str(), 0700);
  ::chmod(HomeDir().c_str(), 0700);
  Start();
}

void PulseDaemon::Kill() {
  // pid_ is -1 after a failed spawn, an exit noticed by Start() or an earlier Kill(), so Restart()
  // can call this in any state.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ChildExited(pid_, std::chrono::seconds(30));
  pid_ = -1;
}

bool PulseDaemon::Restart() {
  Kill();
  error_.clear();
  return Start();
}

bool PulseDaemon::Start() {
  const std::string program = ProgramPath();
  const fs::path socket = RuntimeDir() / "native";
  const fs::path scriptPath = dir_.path() / "test.pa";
  {
    // The inner block closes the stream, which flushes the script to disk before the daemon is
    // started to read it.
    std::ofstream out(scriptPath);
    for (const auto& line : script_) out << line << "\n";
    // The socket comes last, so a client that reaches it finds every device in place.
    out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
        << "\n";
  }
  // Written out in full instead of being derived from the caller's variables, as
  // ClientEnvironment() does, so the user's own sound settings are not in the list.
  const std::vector<std::string> env{
      "HOME=" + HomeDir().string(),
      "XDG_RUNTIME_DIR=" + RuntimeDir().string(),
      "PULSE_RUNTIME_PATH=" + RuntimeDir().string(),
      "PULSE_STATE_PATH=" + (dir_.path() / "state").string(),
      "PATH=/usr/bin:/bin",
  };
  // -n: no system script, only ours. Running as root is allowed outside --system mode (the
  // daemon only warns), and --system is not wanted: it would use the machine-wide set-up.
  pid_ = SpawnDaemon({program, "-n", "-F", scriptPath.string(), "--daemonize=no",
                      "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                      "--no-cpu-limit=yes", "--system=no",
                      "--log-target=file:" + (dir_.path() / "pulse.log").string()},
                     env, {}, &error_);
  if (pid_ < 0) return false;
  // Bounded wait for the daemon to answer (generously: a loaded machine starts it slowly).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // A zero timeout only asks whether the daemon has ended. If so, pid_ is reset, so that neither
    // Kill() nor the destructor acts on a pid that is no longer ours.
    if (ChildExited(pid_, std::chrono::milliseconds(0))) {
      pid_ = -1;
      error_ = "pulseaudio exited: " + Log();
      return false;
    }
    // After a restart the killed daemon's socket file may still be there, so only an answer to
    // pactl counts as ready.
    if (fs::exists(socket)) {
      const auto r = RunClient({"pactl", "info"}, std::chrono::seconds(5));
      if (r.status.Success()) return true;
    }
    // Checked after the client call, which may itself take 5 s, so the wait can run to about 35 s.
    // pid_ stays set here because the daemon is still running and the destructor has to stop it.
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "pulseaudio did not answer: " + Log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PulseDaemon::~PulseDaemon() { StopDaemon(pid_); }

std::string PulseDaemon::ServerAddress() const {
  return "unix:" + (RuntimeDir() / "native").string();
}

std::vector<std::string> PulseDaemon::ClientEnvironment() const {
  std::vector<std::string> env = EnvironmentWithout(
      {"PULSE_SERVER=", "HOME=", "XDG_RUNTIME_DIR=", "PULSE_RUNTIME_PATH="});
  env.push_back("PULSE_SERVER=" + ServerAddress());
  env.push_back("HOME=" + HomeDir().string());
  env.push_back("XDG_RUNTIME_DIR=" + RuntimeDir().string());
  return env;
}

platform::RunResult PulseDaemon::RunClient(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds timeout) const {
  return RunClientWith(argv, ClientEnvironment(), timeout);
}

std::optional<platform::Process> PulseDaemon::StartClient(const std::vector<std::string>& argv) const {
  return StartClientWith(argv, ClientEnvironment());
}

std::optional<platform::Process> PulseDaemon::StartRecorder(const std::string& device, int rate,
                                                            const fs::path& file) const {
  auto recorder = StartClient({"parec", "-d", device, "--raw", "--format=s16le",
                               "--rate=" + std::to_string(rate), "--channels=2", file.string()});
  if (!recorder) return recorder;
  // Returns once the first bytes are in the file, so sound played afterwards falls into a running
  // recording. The error_code form of file_size keeps a file that does not exist yet from
  // throwing. The wait's result is not used: the recorder is handed back even if nothing arrived
  // in time.
  WaitFor([&] {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return !ec && size > 0;
  });
  return recorder;
}

std::string PulseDaemon::Log() const { return LogTail(dir_.path() / "pulse.log", 4000); }

// A skip or a failed assertion leaves SetUp early, and the test body does not run. TearDown()
// still does, and copes with an empty env_ and a null daemon_.
void PulseDaemonTest::SetUp() {
  if (PulseDaemon::ProgramPath().empty()) {
    GTEST_SKIP() << "pulseaudio is not installed (scripts/setup installs it)";
  }
  daemon_ = std::make_unique<PulseDaemon>();
  ASSERT_TRUE(daemon_->Running()) << daemon_->Error();
  // Set only once the daemon runs, so that code under test in this process, and not just spawned
  // clients, finds this server.
  env_.push_back(std::make_unique<ScopedEnv>("PULSE_SERVER", daemon_->ServerAddress()));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", daemon_->HomeDir().string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", daemon_->RuntimeDir().string()));
}

void PulseDaemonTest::TearDown() {
  // The overrides are dropped while the daemon still exists, so they do not outlive the server
  // they point to.
  env_.clear();
  daemon_.reset();
}

// Takes the bytes as samples in the machine's own byte order, with no header. An odd last byte is
// dropped: 5 bytes give 5 / 2 = 2 samples, of which 4 bytes are copied. A file that cannot be
// opened gives an empty vector.
std::vector<int16_t> ReadS16File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The counterpart of ReadS16File(): two bytes per sample and no header, replacing what the file
// held. Channels are not recorded, so stereo data has to be interleaved by the caller.
void WriteS16File(const fs::path& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * 2));
}

}  // namespace vader::test

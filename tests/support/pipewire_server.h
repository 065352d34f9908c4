#pragma once
// A private PipeWire sound server with its PulseAudio server (pipewire + wireplumber +
// pipewire-pulse, and the session bus wireplumber needs) for one test process, so code
// written against libpulse can be run against PipeWire desktops' server too. The devices are
// those of PulseDaemon::DefaultScript, built from modules pipewire-pulse offers. Everything
// lives in a temporary folder and stops (by pid) with the object.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

class PipeWireServer {
 public:
  // The same devices, names and friendly names as the PulseAudio test daemon.
  static std::vector<std::vector<std::string>> DefaultScript();
  // Whether the programs are installed (scripts/setup installs them).
  static bool Installed();

  PipeWireServer();
  ~PipeWireServer();
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  bool Running() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // Kills the PulseAudio server (pipewire-pulse) as a crash would: its clients lose their
  // connection and the devices made through it go.
  void Kill();
  // Starts it again at the same address and makes the devices again (as a service manager
  // restarts it); false with Error() when it does not answer.
  bool Restart();

  std::string ServerAddress() const;  // "unix:<socket>", for PULSE_SERVER
  const std::filesystem::path& Dir() const { return dir_.path(); }
  std::filesystem::path HomeDir() const { return dir_.path() / "home"; }
  std::filesystem::path RuntimeDir() const { return dir_.path() / "run"; }

  std::vector<std::string> ClientEnvironment() const;
  platform::RunResult RunClient(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::optional<platform::Process> StartClient(const std::vector<std::string>& argv) const;

  std::string Log() const;

 private:
  bool Start();
  // Starts pipewire-pulse and runs the script on it (`again`: without its defaults).
  bool StartPulse(bool again);
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& logName);

  TempDir dir_{"vader-pipewire"};
  std::vector<pid_t> pids_;  // in start order; stopped in reverse
  pid_t pulsePid_ = -1;      // pipewire-pulse, also in pids_
  std::string error_;
};

}  // namespace vader::test

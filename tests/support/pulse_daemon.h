#pragma once
// A private PulseAudio daemon for one test process: its own runtime folder, socket, state and
// HOME, started with a script of test devices and stopped by its pid. Start-up takes a few
// tens of milliseconds, so every test process gets its own and parallel runs never meet.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

class PulseDaemon {
 public:
  // The devices every test daemon has (48 kHz):
  //  - "headset": null sink, stereo ("Test Headset"); record what was played from
  //    "headset.monitor";
  //  - "hsmic": null source, mono, silence ("Test Headset Microphone");
  //  - "testmic": a clocked stereo source carrying whatever is played into the sink
  //    "testfeed" ("Test Microphone").
  static std::vector<std::string> DefaultScript();

  // The pulseaudio program, or "" when it is not installed.
  static std::string ProgramPath();

  // Starts the daemon with `script` (one command per line) and waits until it answers.
  explicit PulseDaemon(const std::vector<std::string>& script = DefaultScript());
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool Running() const { return pid_ > 0 && error_.empty(); }
  pid_t Pid() const { return pid_; }
  const std::string& Error() const { return error_; }

  // Kills the daemon as a crash would (SIGKILL): its clients lose their connection.
  void Kill();
  // Starts it again at the same address with the same script (as a service manager restarts
  // it); false with Error() when it does not answer.
  bool Restart();

  // "unix:<socket>", for PULSE_SERVER.
  std::string ServerAddress() const;
  const std::filesystem::path& Dir() const { return dir_.path(); }
  std::filesystem::path HomeDir() const { return dir_.path() / "home"; }
  std::filesystem::path RuntimeDir() const { return dir_.path() / "run"; }

  // The environment of a client program of this daemon (the caller's, with the server,
  // HOME and runtime folder replaced).
  std::vector<std::string> ClientEnvironment() const;

  // Runs a client program (pactl, pacat, parec ...) against the daemon.
  platform::RunResult RunClient(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Starts one in the background (for example parec recording into a file).
  std::optional<platform::Process> StartClient(const std::vector<std::string>& argv) const;
  // Starts parec recording `device` (s16le stereo at `rate`) into `file` and waits (bounded)
  // until audio reaches the file, so a slow start on a loaded machine cannot cut what a test
  // plays. Stop it with SIGINT.
  std::optional<platform::Process> StartRecorder(const std::string& device, int rate,
                                                 const std::filesystem::path& file) const;

  // The daemon's log, for failure messages.
  std::string Log() const;

 private:
  bool Start();

  TempDir dir_;
  std::vector<std::string> script_;
  pid_t pid_ = -1;
  std::string error_;
};

// Test fixture: a private daemon per test, with this process pointed at it (PULSE_SERVER,
// HOME, XDG_RUNTIME_DIR), so libpulse and ALSA's "pulse" plug-in reach it and nothing of the
// real user's set-up. Skips only when pulseaudio is not installed.
class PulseDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<PulseDaemon> daemon_;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Reads a whole file as 16-bit samples.
std::vector<int16_t> ReadS16File(const std::filesystem::path& path);
// Writes 16-bit samples as a raw file.
void WriteS16File(const std::filesystem::path& path, const std::vector<int16_t>& samples);

}  // namespace vader::test

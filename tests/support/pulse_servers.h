#pragma once
// A test fixture run once against each PulseAudio-speaking server: the PulseAudio daemon and
// PipeWire's PulseAudio server. Each test gets its own private server with this process
// pointed at it (PULSE_SERVER, HOME, XDG_RUNTIME_DIR); a server that is not installed skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/pipewire_server.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

enum class PulseServerKind { PulseAudio, PipeWire };

// For INSTANTIATE_TEST_SUITE_P: every kind, and the test name suffix of each.
::testing::internal::ParamGenerator<PulseServerKind> AllPulseServers();
std::string PulseServerName(const ::testing::TestParamInfo<PulseServerKind>& info);

class PulseServerTest : public ::testing::TestWithParam<PulseServerKind> {
 protected:
  // Derived fixtures call these first (SetUp) and last (TearDown); after SetUp, return when
  // IsSkipped() or HasFatalFailure().
  void SetUp() override;
  void TearDown() override;

  bool PipeWire() const { return GetParam() == PulseServerKind::PipeWire; }
  // Stops the server while the test goes on.
  void StopServer();
  // Kills the server as a crash would, then starts it again at the same address with the
  // same devices, as its service manager would; false when it does not come back.
  void KillServer();
  bool RestartServer();
  // The server's private folder.
  std::filesystem::path ServerDir() const;

  platform::RunResult RunClient(const std::vector<std::string>& argv);
  std::optional<platform::Process> StartClient(const std::vector<std::string>& argv);
  // Runs pactl with `args`, expects success and returns its output without the final newline.
  std::string Pactl(const std::vector<std::string>& args);

  // Variables set for this test; derived fixtures may add theirs (cleared in TearDown).
  std::vector<std::unique_ptr<ScopedEnv>> env_;

 private:
  std::unique_ptr<PulseDaemon> pulse_;
  std::unique_ptr<PipeWireServer> pipewire_;
};

}  // namespace vader::test

/*
 * Runs one test body against either sound server, chosen by the test parameter and held in one of
 * two pointers. SetUp fills pulse_ or pipewire_, and the later methods pick their target by which
 * pointer is set, not by the parameter. The environment overrides are added only once the server
 * runs, so a SetUp that skips or fails leaves env_ empty.
 */
#include "tests/support/pulse_servers.h"

namespace vader::test {

::testing::internal::ParamGenerator<PulseServerKind> AllPulseServers() {
  return ::testing::Values(PulseServerKind::PulseAudio, PulseServerKind::PipeWire);
}

std::string PulseServerName(const ::testing::TestParamInfo<PulseServerKind>& info) {
  return info.param == PulseServerKind::PulseAudio ? "PulseAudio" : "PipeWire";
}

void PulseServerTest::SetUp() {
  std::string address, home, runtime;
  if (GetParam() == PulseServerKind::PulseAudio) {
    // GTEST_SKIP returns from SetUp, so both pointers stay null; TearDown still works then, since
    // clearing and resetting empty members does nothing.
    if (PulseDaemon::ProgramPath().empty()) GTEST_SKIP() << "pulseaudio is not installed";
    pulse_ = std::make_unique<PulseDaemon>();
    ASSERT_TRUE(pulse_->Running()) << pulse_->Error();
    address = pulse_->ServerAddress();
    home = pulse_->HomeDir().string();
    runtime = pulse_->RuntimeDir().string();
  } else {
    if (!PipeWireServer::Installed()) GTEST_SKIP() << "pipewire-pulse is not installed";
    pipewire_ = std::make_unique<PipeWireServer>();
    ASSERT_TRUE(pipewire_->Running()) << pipewire_->Error();
    address = pipewire_->ServerAddress();
    home = pipewire_->HomeDir().string();
    runtime = pipewire_->RuntimeDir().string();
  }
  env_.push_back(std::make_unique<ScopedEnv>("PULSE_SERVER", address));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime));
}

void PulseServerTest::TearDown() {
  // The overrides go before the server they point at is destroyed.
  env_.clear();
  StopServer();
}

void PulseServerTest::StopServer() {
  pulse_.reset();
  pipewire_.reset();
}

void PulseServerTest::KillServer() {
  if (pulse_) pulse_->Kill();
  if (pipewire_) pipewire_->Kill();
}

bool PulseServerTest::RestartServer() {
  if (pulse_ && !pulse_->Restart()) {
    ADD_FAILURE() << "the sound server did not come back: " << pulse_->Error();
    return false;
  }
  if (pipewire_ && !pipewire_->Restart()) {
    ADD_FAILURE() << "the sound server did not come back: " << pipewire_->Error();
    return false;
  }
  return true;
}

std::filesystem::path PulseServerTest::ServerDir() const {
  // Needs a live server: after StopServer both pointers are null and the second branch would
  // dereference one. RunClient and StartClient have the same precondition.
  return pulse_ ? pulse_->Dir() : pipewire_->Dir();
}

platform::RunResult PulseServerTest::RunClient(const std::vector<std::string>& argv) {
  return pulse_ ? pulse_->RunClient(argv) : pipewire_->RunClient(argv);
}

std::optional<platform::Process> PulseServerTest::StartClient(
    const std::vector<std::string>& argv) {
  return pulse_ ? pulse_->StartClient(argv) : pipewire_->StartClient(argv);
}

std::string PulseServerTest::Pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = RunClient(argv);
  // EXPECT_TRUE does not end the test, so a failed pactl is reported with its output and that
  // output is still returned.
  EXPECT_TRUE(r.status.Success()) << r.output;
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace vader::test

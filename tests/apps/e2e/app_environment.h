#pragma once
// End-to-end runs of vader_app with the real SDK, in the environment scripts/run gives it:
// a private PulseAudio daemon with the test devices (the SDK adds its virtual microphone and
// speaker there), the loopback test portal with a demo agent, the demonstration model folder
// beneath the UI's assets, a private Xvfb, and every VADER_* location in a temporary folder.
// The programs are laid out as installed, with the demonstration UI or the main UI as
// data/app.so.
//
// A test derives from AppEnvironmentTest, calls StartApp(), and drives the window through X
// (RunOnDisplay({"xdotool", ...})); the app's and the SDK's logs are at hand for checks and
// failure messages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_portal.h"
#include "tests/support/xvfb_server.h"

namespace vader::test {

enum class AppUi {
  kDemonstration,  // the host's demonstration UI (tests/apps/main_host/fake_ui_app.cpp)
  kMain,           // the main UI library (apps/main_ui)
};

class AppEnvironment {
 public:
  // The demo agent the portal knows: typed into the sign-in screen as the workspace id and the
  // user id.
  static constexpr const char* kWorkspace = "demows";
  static constexpr const char* kUser = "demo.agent";
  static constexpr const char* kWindowTitle = "Vader Desktop Application";

  // Starts the daemons and lays out the installation beneath `root`. Check Error() after.
  AppEnvironment(const std::filesystem::path& root, AppUi ui);
  ~AppEnvironment();
  AppEnvironment(const AppEnvironment&) = delete;
  AppEnvironment& operator=(const AppEnvironment&) = delete;

  // Why the environment is not usable; empty when it is.
  const std::string& Error() const { return error_; }

  const std::filesystem::path& InstallDir() const { return install_; }
  std::filesystem::path ModelsDir() const;
  std::filesystem::path VadDir() const { return root_ / "vad"; }
  // Where the app's stdout and stderr go.
  std::filesystem::path AppOutputFile() const { return root_ / "vader_app.out"; }
  // The demonstration UI's record (see fake_ui_app.cpp).
  std::filesystem::path DemoUiLog() const { return root_ / "ui-demo.log"; }
  const std::string& Display() const { return xvfb_->display(); }
  TestPortal& Portal() { return *portal_; }
  PulseDaemon& Pulse() { return *pulse_; }

  // The environment of the app: the caller's with the sound server, display and portal
  // replaced, plus `extra` ("NAME=value"; a later entry replaces an earlier one).
  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;

  // Starts the installed vader_app with `args`; its output is appended to AppOutputFile().
  std::optional<platform::Process> StartApp(const std::vector<std::string>& args = {},
                                            const std::vector<std::string>& extraEnv = {});

  // Runs a program (xdotool, xprop, pactl ...) against the private display and sound server.
  platform::RunResult RunOnDisplay(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits (bounded) until a viewable window titled kWindowTitle exists; its X id, or 0.
  uint32_t WaitForMainWindow(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Pids of the processes whose program file lies in the installation (the app, companions).
  std::vector<int> InstalledProcesses() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path install_;
  std::string error_;
  std::unique_ptr<PulseDaemon> pulse_;
  std::unique_ptr<TestPortal> portal_;
  std::unique_ptr<XvfbServer> xvfb_;
};

// Test fixture: isolated locations and an AppEnvironment per test. Skips when pulseaudio or
// Xvfb is not installed (scripts/setup installs both).
class AppEnvironmentTest : public TempDirTest {
 protected:
  explicit AppEnvironmentTest(AppUi ui = AppUi::kDemonstration) : ui_(ui) {}
  void SetUp() override;
  void TearDown() override;

  // The app's output and the SDK's log, for failure messages.
  std::string Diagnostics() const;
  // The SDK's log (all its files) under the configuration folder the UI gave it.
  std::string SdkLog() const;

  AppUi ui_;
  std::unique_ptr<AppEnvironment> env_;
};

// A whole text file; empty when it cannot be read.
std::string ReadTextFile(const std::filesystem::path& path);

// Pids of `pid` and every process below it (from /proc).
std::vector<int> ProcessTree(int pid);

}  // namespace vader::test

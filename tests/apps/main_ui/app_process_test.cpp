// The real vader_app with this UI library as its data/app.so, offscreen: the UI starts, logs
// its start, shows the activation route, starts the native side, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/main_ui/utils/paths.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace vader::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string UiLog() {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(getLogsDirectory(), ec)) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

class AppProcessTest : public test::TempDirTest {};

TEST_F(AppProcessTest, HostRunsThisUiOffscreen) {
  const fs::path install = tmp() / "install";
  fs::create_directories(install / "data");
  fs::copy_file(VADER_APP_BIN, install / "vader_app");
  fs::copy_file(VADER_UI_LIB, install / "data" / "app.so");

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("VADER_UI_STORAGE_KEY=a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=");
  // Nothing may leave the machine: any address the SDK would use is a closed local port.
  env.push_back("VADER_PORTAL_URL=http://127.0.0.1:9");
  platform::ProcessOptions options;
  options.environment = env;
  options.captureOutput = true;
  std::string error;
  auto app = platform::Process::Start({(install / "vader_app").string(), "--autolaunch"}, options, &error);
  ASSERT_TRUE(app) << error;

  const bool started = test::WaitFor([] { return UiLog().find("Route: /activate") != std::string::npos; }, 30s);
  const bool initialised = started && test::WaitFor([] {
    return UiLog().find("_VaderAppState::initAppCore: success:") != std::string::npos;
  }, 30s);
  const std::string log = UiLog();
  EXPECT_TRUE(started) << log << app->Output();
  EXPECT_TRUE(initialised) << log;
  EXPECT_NE(log.find("Application started successfully, isAutoLaunched: true, isRestartRequired: false"),
            std::string::npos) << log;
  EXPECT_NE(log.find("environment with version"), std::string::npos);
  EXPECT_NE(log.find(" OS: linux"), std::string::npos);
  if (log.find("success:false") != std::string::npos)
    EXPECT_NE(log.find("Native initialisation failed"), std::string::npos) << "the start screen gets the error";

  // A second start hands its command line to this one through the pipe bridge: a message
  // for the main window reaches the UI's inter-app client.
  if (initialised) {
    auto second = platform::Process::Start({(install / "vader_app").string(), R"({"msgType":805})"}, options, &error);
    ASSERT_TRUE(second) << error;
    auto secondStatus = second->Wait(30s);
    ASSERT_TRUE(secondStatus);
    EXPECT_EQ(secondStatus->exitCode, 1);
    EXPECT_TRUE(test::WaitFor([] {
      return UiLog().find("IPC: IpcMessageType.eMainAppBringToFront") != std::string::npos;
    }, 30s)) << UiLog();
  }

  app->Kill(SIGTERM);
  auto status = app->Wait(30s);
  if (!status) {
    app->Kill(SIGKILL);
    app->Wait();
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0) << app->Output();
  EXPECT_NE(UiLog().find("App disposal"), std::string::npos);
}

}  // namespace
}  // namespace vader::ui

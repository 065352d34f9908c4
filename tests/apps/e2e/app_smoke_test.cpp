// vader_app with the real SDK in the whole run environment (private PulseAudio, test portal,
// demonstration models, Xvfb), on the demonstration UI: it starts, its window is shown, the SDK
// initialises, and SIGTERM closes it cleanly with nothing of it left running.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/apps/e2e/app_environment.h"
#include "tests/support/wait_for.h"

namespace vader::test {
namespace {

using namespace std::chrono_literals;

class AppSmokeTest : public AppEnvironmentTest {};

TEST_F(AppSmokeTest, StartsInitialisesTheSdkAndEndsCleanlyOnTerm) {
  auto app = env_->StartApp({}, {"VADER_FAKE_UI_INIT=1"});
  ASSERT_TRUE(app);
  const uint32_t window = env_->WaitForMainWindow();
  ASSERT_NE(window, 0u) << Diagnostics();
  // A UI test drives the window with xdotool on the private display: it finds the same window.
  const auto search = env_->RunOnDisplay({"xdotool", "search", "--name", AppEnvironment::kWindowTitle});
  ASSERT_TRUE(search.status.Success()) << search.output << search.error;
  EXPECT_NE(search.output.find(std::to_string(window) + "\n"), std::string::npos) << search.output;

  // The demonstration UI asks initialize with the main UI's folders; the real SDK answers.
  ASSERT_TRUE(WaitFor([&] { return ReadTextFile(env_->DemoUiLog()).find("initialize ") != std::string::npos; }, 60s))
      << Diagnostics();
  EXPECT_NE(ReadTextFile(env_->DemoUiLog()).find("initialize true\n"), std::string::npos)
      << ReadTextFile(env_->DemoUiLog()) << Diagnostics();
  // The SDK's log is flushed every few seconds.
  const std::string startLine = "SdkImpl::Initialize(): env_type:'dev'";
  ASSERT_TRUE(WaitFor([&] { return SdkLog().find(startLine) != std::string::npos; }, 30s)) << Diagnostics();
  const std::string started = SdkLog();
  EXPECT_NE(started.find("model_dir:'" + env_->ModelsDir().string() + "/'"), std::string::npos) << Diagnostics();
  // It found the demonstration models and the private server's devices.
  EXPECT_NE(started.find("Successfully found 1 AT models and 2 NC models"), std::string::npos) << Diagnostics();
  EXPECT_NE(started.find("'testmic' 'Test Microphone'"), std::string::npos) << Diagnostics();

  const std::vector<int> tree = ProcessTree(app->Pid());
  ASSERT_TRUE(app->Kill(SIGTERM));
  const auto status = app->Wait(30s);
  ASSERT_TRUE(status) << "vader_app did not end on SIGTERM\n" << Diagnostics();
  EXPECT_TRUE(status->Success()) << "exit " << status->exitCode << " signal " << status->signal << "\n"
                                 << Diagnostics();
  EXPECT_NE(SdkLog().find("SdkImpl: Exit.."), std::string::npos) << "the SDK was released\n" << Diagnostics();
  EXPECT_NE(ReadTextFile(env_->DemoUiLog()).find("destroyed\n"), std::string::npos);

  // Nothing it started runs on: neither a process of its tree nor a program of the installation.
  EXPECT_TRUE(WaitFor([&] {
    for (int pid : tree) {
      if (::kill(pid, 0) == 0) return false;
    }
    return true;
  }, 10s)) << "a process of vader_app's tree is still running";
  EXPECT_EQ(env_->InstalledProcesses(), std::vector<int>{});
}

}  // namespace
}  // namespace vader::test

/*
 * Runs real short-lived programs to check how Process reports a timeout, a kill, an exit code and
 * a failed start, then checks error texts and command-line quoting as plain strings.
 */
#include "update/common/windows_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "tests/support/log_capture.h"

namespace vader::windows {
namespace {

TEST(WindowsHelpers, ProcessWaitTimesOutTerminateKillsAndFailuresAreLogged) {
  auto process = Process::Create({"sleep", "30"}, "/");
  ASSERT_TRUE(process);
  uint32_t code = 42;
  EXPECT_FALSE(process->Wait(50, code)) << "still running";
  // A wait that times out leaves the caller's code untouched.
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(::kill(process->Id(), 0), 0);
  EXPECT_TRUE(process->Terminate());
  ASSERT_TRUE(process->Wait(10000, code));
  // A death by signal is reported as 128 plus its number: 137 for SIGKILL (9).
  EXPECT_EQ(code, 128u + SIGKILL) << "killed, not exit code 1";

  auto quick = Process::Create({"sh", "-c", "exit 3"}, "");
  ASSERT_TRUE(quick);
  ASSERT_TRUE(quick->Wait(10000, code));
  EXPECT_EQ(code, 3u);

  test::LogCapture log;
  EXPECT_FALSE(Process::Create({"/nonexistent/VaderDesktopUpdate"}, ""));
  EXPECT_TRUE(log.ContainsText("error vader::windows::Process::Create: CreateProcessA failed. Error: "))
      << log.Text();
}

TEST(WindowsHelpers, ErrorTextAndCommandLine) {
  EXPECT_EQ(GetWindowsErrorText(ENOENT), "No such file or directory");
  // Only arguments that need it are quoted: the blank and inner quotes force it, and an empty
  // argument becomes "" so it is not lost.
  EXPECT_EQ(CommandLineText({"/opt/u", "--installerVersion", "2.0 \"beta\"", ""}),
            "/opt/u --installerVersion \"2.0 \\\"beta\\\"\" \"\"");
}

}  // namespace
}  // namespace vader::windows

#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vader::platform {
namespace {
using namespace std::chrono_literals;

TEST(Process, PassesArgumentsLiterallyWithoutAShell) {
  test::TempDir tmp;
  const auto marker = tmp / "pwned";
  // Were this a shell command line, the second argument would create the marker file.
  auto r = RunProcess({"printf", "[%s][%s]", "a b", "x; touch " + marker.string()}, 10s);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(r.output, "[a b][x; touch " + marker.string() + "]");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, ReportsExitCodesSignalsAndStartFailures) {
  auto exited = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
  ASSERT_TRUE(exited.started);
  EXPECT_EQ(exited.status.exitCode, 3);
  EXPECT_FALSE(exited.status.Success());
  EXPECT_EQ(exited.output, "out\nerr\n");

  auto killed = RunProcess({"sh", "-c", "kill -TERM $$"}, 10s);
  EXPECT_EQ(killed.status.signal, SIGTERM);
  EXPECT_EQ(killed.status.exitCode, -1);

  auto missing = RunProcess({"/nonexistent/program"}, 10s);
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("/nonexistent/program"), std::string::npos);

  EXPECT_FALSE(RunProcess({}, 1s).started);
}

TEST(Process, ReplaceReportsWhyItCouldNotRun) {
  // Only failures can be seen from here; a success is the updater's task runner's test.
  EXPECT_EQ(ReplaceProcess({"/nonexistent/program", "arg"}), ENOENT);
  EXPECT_EQ(ReplaceProcess({}), EINVAL);
}

TEST(Process, TimeoutKillsAndReaps) {
  auto r = RunProcess({"sleep", "30"}, 50ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status.signal, SIGKILL);
}

TEST(Process, WorkingDirectoryEnvironmentAndSession) {
  test::TempDir tmp;
  ProcessOptions opts;
  opts.workingDir = tmp.path();
  opts.environment = std::vector<std::string>{"GREETING=hello"};
  opts.newSession = true;
  // Prints the working folder, the variable and whether it leads its own session.
  auto r = RunProcess({"/bin/sh", "-c", "pwd; echo $GREETING; ps -o sid= -p $$ | tr -d ' '; echo $$"},
                      10s, opts);
  ASSERT_TRUE(r.status.Success()) << r.output;
  std::istringstream lines(r.output);
  std::string cwd, greeting, sid, pid;
  std::getline(lines, cwd);
  std::getline(lines, greeting);
  std::getline(lines, sid);
  std::getline(lines, pid);
  EXPECT_EQ(cwd, tmp.path().string());
  EXPECT_EQ(greeting, "hello");
  EXPECT_EQ(sid, pid);
}

bool IsZombieOrGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  auto close = content.rfind(')');
  return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

bool IsGone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(Process, DetachedChildrenAreReaped) {
  pid_t pid = -1;
  {
    auto p = Process::Start({"sh", "-c", "exit 0"});
    ASSERT_TRUE(p.has_value());
    pid = p->Pid();
  }  // destroyed while possibly still running: handed to the reaper
  // Bounded wait for the real child to end and be collected.
  for (int i = 0; i < 500 && !IsGone(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(IsGone(pid)) << "child " << pid << " left as zombie: " << IsZombieOrGone(pid);
}

TEST(Process, WaitWithTimeoutThenKill) {
  auto p = Process::Start({"sleep", "30"});
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->Wait(20ms).has_value());
  EXPECT_TRUE(p->Kill(SIGTERM));
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE(p->Kill(SIGTERM));  // already reaped
}

TEST(Process, AFailedWaitLetsGoOfTheChild) {
  // With SIGCHLD ignored the kernel reaps the child itself and waitpid fails with ECHILD;
  // the pid may then belong to another process, so it is neither signalled nor waited on.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  auto p = Process::Start({"sh", "-c", "exit 0"});
  const bool started = p.has_value();
  const bool waitFailed = started && !p->Wait(10s).has_value();
  ::sigaction(SIGCHLD, &saved, nullptr);
  ASSERT_TRUE(started);
  EXPECT_TRUE(waitFailed);
  EXPECT_EQ(p->WaitError(), ECHILD);
  EXPECT_EQ(p->Pid(), -1);
  EXPECT_FALSE(p->Kill(SIGTERM));
  EXPECT_FALSE(p->Wait(10ms).has_value());
  EXPECT_EQ(p->WaitError(), ECHILD);
}

}  // namespace
}  // namespace vader::platform

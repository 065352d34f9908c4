#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "sdk/core/process_utils.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

namespace fs = std::filesystem;
using vader::test::HttpTestServer;
using vader::test::LogCapture;
using vader::test::TempDir;
using vader::test::UnusedLocalPort;

TEST(RunCommandWithTimeout, ExitCodesAndFailures) {
  LogCapture log;
  EXPECT_EQ(RunCommandWithTimeout({"sh", "-c", "exit 7"}, 5000), 7);
  EXPECT_EQ(RunCommandWithTimeout({"true"}, 5000), 0);
  EXPECT_EQ(RunCommandWithTimeout({"sh", "-c", "kill -9 $$"}, 5000), 128 + SIGKILL);
  EXPECT_EQ(RunCommandWithTimeout({"/nonexistent/program"}, 5000), -1);
  EXPECT_EQ(RunCommandWithTimeout({"vader-no-such-program-xyz"}, 5000), -1);
  EXPECT_EQ(RunCommandWithTimeout({}, 5000), -1);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RunCommandWithTimeout, AFailedWaitIsMinusOneNotATimeout) {
  // With SIGCHLD ignored the kernel reaps children itself and waitpid fails with ECHILD:
  // the exit code is unknown, which is a failure, not a time-out.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  const int32_t code = RunCommandWithTimeout({"sh", "-c", "exit 7"}, 5000);
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(code, -1);
}

TEST(RunCommandWithTimeout, TimeoutKillsAndReapsTheChild) {
  TempDir dir;
  const fs::path pidFile = dir / "pid";
  const auto start = std::chrono::steady_clock::now();
  const int32_t code = RunCommandWithTimeout(
      {"sh", "-c", "echo $$ > '" + pidFile.string() + "'; exec sleep 30"}, 300);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(code, -2);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  std::ifstream in(pidFile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Reaped: not even a zombie remains under that id.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunHealthCheck, AgainstALocalServer) {
  HttpTestServer server;  // answers every path with 200
  LogCapture log;
  const std::string url = server.Url("/health");
  RunHealthCheck(url);
  // A "URL" that curl would read as an option naming a config file (which asks it to write a
  // file) must stay a URL.
  TempDir dir;
  const fs::path target = dir / "planted";
  const fs::path config = dir / "curlrc";
  std::ofstream(config) << "url = \"" << url << "\"\nurl = \"" << url << "\"\noutput = \"" << target.string() << "\"\n";
  RunHealthCheck("-K" + config.string());
  server.Stop();
  EXPECT_EQ(server.Requests("/health").size(), 1u);  // the check reached the server, once
  EXPECT_TRUE(log.Contains("info RunHealthCheck: Health check process completed with exit code: 0"))
      << (log.Lines().empty() ? "" : log.Lines().front());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(RunHealthCheck, ClosedPortMissingCurlAndOptionLikeUrls) {
  LogCapture log;
  RunHealthCheck("http://127.0.0.1:" + std::to_string(UnusedLocalPort()) + "/health");
  // curl: "Failed to connect to host".
  EXPECT_TRUE(log.Contains("info RunHealthCheck: Health check process completed with exit code: 7"));

  detail::RunHealthCheck("http://127.0.0.1/", "/nonexistent/curl");
  EXPECT_TRUE(log.Contains("info RunHealthCheck: Health check process completed with exit code: -1"));

  // A URL that looks like options stays one URL: no file gets written.
  TempDir dir;
  const fs::path target = dir / "planted";
  RunHealthCheck("-o" + target.string());
  RunHealthCheck("http://127.0.0.1:1/ -o " + target.string());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(log.Lines().size(), 4u);
}

TEST(GetWindowsErrorText, SystemTexts) {
  EXPECT_EQ(GetWindowsErrorText(EACCES), "Permission denied");
  EXPECT_EQ(GetWindowsErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(GetWindowsErrorText(99999), "");
  EXPECT_EQ(GetWindowsErrorText(-5), "");
}

}  // namespace
}  // namespace vader

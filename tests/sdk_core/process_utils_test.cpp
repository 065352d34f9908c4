#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sdk/core/process_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

namespace fs = std::filesystem;
using vader::test::LogCapture;
using vader::test::TempDir;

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

int FreeLocalPort() {
  // A port that was free a moment ago and has no listener now.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(RunHealthCheck, AgainstALocalServer) {
  httplib::Server server;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("OK", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serverThread([&] { server.listen_after_bind(); });
  // The socket already listens after the bind; this only waits for the accept loop, boundedly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(server.is_running());
  LogCapture log;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  RunHealthCheck(url);
  // A "URL" that curl would read as an option naming a config file (which asks it to write a
  // file) must stay a URL.
  TempDir dir;
  const fs::path target = dir / "planted";
  const fs::path config = dir / "curlrc";
  std::ofstream(config) << "url = \"" << url << "\"\nurl = \"" << url << "\"\noutput = \"" << target.string() << "\"\n";
  RunHealthCheck("-K" + config.string());
  server.stop();
  serverThread.join();
  EXPECT_TRUE(log.Contains("info RunHealthCheck: Health check process completed with exit code: 0"))
      << (log.Lines().empty() ? "" : log.Lines().front());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(RunHealthCheck, ClosedPortMissingCurlAndOptionLikeUrls) {
  LogCapture log;
  RunHealthCheck("http://127.0.0.1:" + std::to_string(FreeLocalPort()) + "/health");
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

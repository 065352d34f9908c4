// The stand-in portal as a program (what scripts/run starts): its agents sign in with the
// product given on the command line.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test runs the portal binary as a child process whose output goes to a file in the test's
// temp folder. Start polls that file for the address line, SignInProduct talks to that address
// over HTTP, and TearDown ends the child. portal_ is filled only after a successful start, so
// TearDown has nothing to stop when the program could not be launched.
class TestPortalProgramTest : public TempDirTest {
 protected:
  // Starts the program; the base address once it listens (empty when it did not start).
  std::string Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VADER_TEST_PORTAL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessOptions options;
    options.outputFile = tmp() / "portal.out";
    auto started = platform::Process::Start(argv, options);
    if (!started) return {};
    portal_.emplace(std::move(*started));
    std::string url;
    // The result is ignored on purpose of the return value: after 20 seconds without an address,
    // url is still empty, which callers treat like a failed start.
    WaitFor([&] {
      const std::string out = ReadFile(tmp() / "portal.out");
      const size_t at = out.find("portal ");
      // The line counts only once its newline is there. The file is read while the program writes
      // it, and a half-written line would give a cut-off address.
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
      url = out.substr(at + 7, out.find('\n', at) - at - 7);
      return true;
    }, 20s);
    return url;
  }
  void TearDown() override {
    if (portal_) {
      portal_->Kill(SIGTERM);
      portal_->Wait(20s);
    }
  }
  // The product the portal gives the agent at sign-in ("modelType").
  static std::string SignInProduct(const std::string& url, const std::string& workspace, const std::string& login) {
    httplib::Client client(url);
    const auto answer = client.Post("/api/agents/authenticate",
                                    nlohmann::json{{"licenseKey", workspace + "-" + login}, {"machineName", "pc"}}.dump(),
                                    "application/json");
    // A failed request and a reply without "modelType" give different texts, so a failed
    // comparison shows which of the two happened.
    if (!answer || answer->status != 200) return "no answer";
    return nlohmann::json::parse(answer->body).value("modelType", "none");
  }

  std::optional<platform::Process> portal_;
};

TEST_F(TestPortalProgramTest, AgentsSignInWithTheirProduct) {
  // The four agents cover a product alone, a product with a number, a number alone and neither.
  // The last two name no product and must get AT.
  const std::string url = Start({"--agent", "ws:nc.agent:NC", "--agent", "ws:at.agent:AT:41", "--agent", "ws:plain:7",
                                 "--agent", "ws:default"});
  ASSERT_FALSE(url.empty()) << ReadFile(tmp() / "portal.out");
  EXPECT_EQ(SignInProduct(url, "ws", "nc.agent"), "NC");
  EXPECT_EQ(SignInProduct(url, "ws", "at.agent"), "AT");
  EXPECT_EQ(SignInProduct(url, "ws", "plain"), "AT");
  EXPECT_EQ(SignInProduct(url, "ws", "default"), "AT");
}

TEST_F(TestPortalProgramTest, AnUnknownProductIsAUsageError) {
  // In turn: an unknown product, a last field that is not a number, one field too many, and an
  // empty login.
  for (const std::string agent : {"ws:x:XX", "ws:x:NC:seven", "ws:x:NC:7:more", "ws:"}) {
    SCOPED_TRACE(agent);
    platform::ProcessOptions options;
    options.outputFile = tmp() / "usage.out";
    auto program = platform::Process::Start({VADER_TEST_PORTAL_BIN, "--agent", agent}, options);
    ASSERT_TRUE(program);
    // The program must end by itself here, so it is not kept in portal_. If it took the argument
    // and went on serving, this wait would run out and the next check would fail.
    const auto status = program->Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exitCode, 2);
    EXPECT_NE(ReadFile(tmp() / "usage.out").find("PRODUCT: AT (default) or NC"), std::string::npos);
  }
}

}  // namespace
}  // namespace vader::test

// The updater's command line: the option table, "-v" as the installer version, help and
// version without the required options, and the program's exit codes and log file names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ipc/ipc_pipe.h"
#include "platform/process.h"
#include "tests/support/captured_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "update/updater/updater_options.h"

namespace vader::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the updater's command line first as a function and then as a program. ParseUpdaterOptions
// gets argument lists directly and has three outcomes: parsed options, an exception with the help
// text filled in, or no options because help or version was printed. The program tests start the
// built updater and look at its exit code, its output and the log files in the test's own data
// folder. For the service test they also play the service's side of the pipe, so the bytes sent
// can be compared with the file.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  // Set: parses to these values; unset: throws.
  std::optional<UpdaterOptions> expected;
};

TEST(UpdaterOptionsTest, Table) {
  // The values in each expected UpdaterOptions stand in the order scheduler, serviceTest,
  // installerPath, installerVersion.
  const std::vector<OptionCase> cases = {
      {"long forms", {"--installerPath", "/s/a.exe", "--installerVersion", "1.2"},
       UpdaterOptions{false, false, "/s/a.exe", "1.2"}},
      {"-v is the installer version", {"-p", "/s/a.exe", "-v", "1.2"},
       UpdaterOptions{false, false, "/s/a.exe", "1.2"}},
      {"scheduler", {"-s", "-p", "a", "-v", "2"}, UpdaterOptions{true, false, "a", "2"}},
      {"scheduler long", {"--scheduler", "-p", "a", "-v", "2"}, UpdaterOptions{true, false, "a", "2"}},
      {"test flag", {"-t", "-p", "cmd.json", "-v", "0"}, UpdaterOptions{false, true, "cmd.json", "0"}},
      {"test flag long with an empty path", {"--serviceTest", "-p", "", "-v", "0"},
       UpdaterOptions{false, true, "", "0"}},
      {"version text kept as one value", {"-p", "a", "-v", "1\" --installerPath \"b"},
       UpdaterOptions{false, false, "a", "1\" --installerPath \"b"}},
      {"no version", {"-p", "a"}, std::nullopt},
      {"no version in test mode", {"-t", "-p", "a"}, std::nullopt},
      {"no path", {"-v", "1"}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"path without value", {"-v", "1", "-p"}, std::nullopt},
      {"unknown option", {"-p", "a", "-v", "1", "--bogus"}, std::nullopt},
      {"two paths", {"-p", "a", "b", "-v", "1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first element is the program name, as in argv, and is not parsed as an option.
    std::vector<std::string> args = {"VaderDesktopUpdate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out;
    std::string help;
    if (!c.expected) {
      EXPECT_ANY_THROW(ParseUpdaterOptions(args, out, &help));
      // The help text is filled in even though the call throws, which lets the program print the
      // usage after the error.
      EXPECT_NE(help.find("Version of installer"), std::string::npos);
      continue;
    }
    const auto options = ParseUpdaterOptions(args, out, &help);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->scheduler, c.expected->scheduler);
    EXPECT_EQ(options->serviceTest, c.expected->serviceTest);
    EXPECT_EQ(options->installerPath, c.expected->installerPath);
    EXPECT_EQ(options->installerVersion, c.expected->installerVersion);
    // A normal parse prints nothing; only help and version write to the stream.
    EXPECT_EQ(out.str(), "");
  }
}

// An empty result without an exception means that the request was answered in full and there is no
// run to start. A null help pointer is accepted here.
TEST(UpdaterOptionsTest, HelpAndVersionNeedNoRequiredOptions) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"u", "--version"}, {"u", "--version", "-p", "a"}}) {
    std::ostringstream out;
    EXPECT_FALSE(ParseUpdaterOptions(args, out, nullptr).has_value());
    EXPECT_EQ(out.str(), "1.0\n");
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"u", "-h"}, {"u", "--help"}}) {
    std::ostringstream out;
    EXPECT_FALSE(ParseUpdaterOptions(args, out, nullptr).has_value());
    for (const char* text : {"Vader Desktop Update", "Set when app started by scheduler",
                             "Send test message to service", "Path to installer",
                             "Version of installer", "--version"}) {
      EXPECT_NE(out.str().find(text), std::string::npos) << text;
    }
  }
}

// The program itself.
class UpdaterProgramTest : public TempDirTest {
 protected:
  platform::RunResult Run(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {UPDATER_PROGRAM};
    argv.insert(argv.end(), options.begin(), options.end());
    return platform::RunProcess(argv, 30s, CapturedOutput());
  }
  fs::path LogsDir() const { return locations_.machineDataDir() / "Logs"; }
};

TEST_F(UpdaterProgramTest, ExitCodesAndOutput) {
  auto r = Run({"--version"});
  EXPECT_EQ(r.status.exitCode, 0);
  EXPECT_EQ(r.output, "1.0\n");
  // Works only while this is the first run in the test: the folder is new, so any log file would
  // have been made by this call.
  EXPECT_FALSE(fs::exists(LogsDir())) << "nothing is written for the version";

  r = Run({"-h"});
  EXPECT_EQ(r.status.exitCode, 0);
  EXPECT_NE(r.output.find("Usage: Vader Desktop Update"), std::string::npos);

  r = Run({"-t", "-p", "cmd.json"});
  EXPECT_EQ(r.status.exitCode, 1);
  EXPECT_NE(r.output.find("-v: required."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Usage: Vader Desktop Update"), std::string::npos) << "help follows the error";
}

TEST_F(UpdaterProgramTest, ServiceTestSendsTheFileAsItIs) {
  class Listener : public IpcPipe {
   public:
    Listener() : IpcPipe(kIpcServerUpdateService) {}
    // The pipe's thread has to end here and not in the base class. By the time the base destructor
    // runs, mutex and messages are already destroyed, and a late message would still use them.
    ~Listener() override { Stop(); Join(); }
    // Called from the pipe's thread while the test reads the list from its own, hence the lock on
    // both sides.
    void OnPipeDataReceived(std::string message) override {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
    }
    std::mutex mutex;
    std::vector<std::string> messages;
  };
  // The blank in the path and the newline at the end would show any trimming or re-formatting,
  // since the message must equal the file byte for byte.
  const std::string request = "{\"msgType\":7,\"body\":{\"path\":\"/x y\"}}\n";
  std::ofstream(tmp() / "cmd.json") << request;

  // The service is not running: still 0.
  auto r = Run({"-t", "-p", (tmp() / "cmd.json").string(), "-v", "1"});
  EXPECT_EQ(r.status.exitCode, 0) << r.output;

  Listener listener;
  ASSERT_TRUE(listener.Start());
  r = Run({"--serviceTest", "--installerPath", (tmp() / "cmd.json").string(), "-v", "1"});
  EXPECT_EQ(r.status.exitCode, 0) << r.output;
  // The program may exit before the listener has taken the message in, so the test polls instead
  // of looking once.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(listener.mutex);
    return !listener.messages.empty();
  }));
  {
    std::lock_guard lock(listener.mutex);
    EXPECT_EQ(listener.messages.front(), request);
  }

  r = Run({"-t", "-p", (tmp() / "missing.json").string(), "-v", "1"});
  // An exit code is 8 bits wide, so -1 arrives as 256 - 1 = 255.
  EXPECT_EQ(r.status.exitCode, 255) << "-1";

  // Only root can start a program as another user, so this part is left out for others.
  if (::geteuid() == 0) {
    // A file that exists but that the user may not read: -11.
    fs::permissions(tmp(), fs::perms(0755));
    fs::permissions(LogsDir(), fs::perms(0777));
    // The runs above made these log files as root. The other user's run writes to the same folder
    // and needs the right to open them, or it could fail for a reason other than the command file.
    for (const auto& entry : fs::directory_iterator(LogsDir())) fs::permissions(entry.path(), fs::perms(0666));
    ::chmod((tmp() / "cmd.json").c_str(), 0600);
    r = platform::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              UPDATER_PROGRAM, "-t", "-p", (tmp() / "cmd.json").string(), "-v", "1"},
                             30s, CapturedOutput());
    // -11 in 8 bits is 245, which keeps this case apart from the 255 for a missing file.
    EXPECT_EQ(r.status.exitCode, 256 - 11) << r.output;
  }

  // The test log carries "-Test" and today's date; the update run's does not.
  bool testLog = false;
  for (const auto& entry : fs::directory_iterator(LogsDir())) {
    const std::string name = entry.path().filename().string();
    // Compares the prefix and the length only: 24 characters, 10 for the date and 4 for ".log"
    // make 38. The digits are not checked, so a run across midnight passes too.
    if (name.rfind("VaderDesktopUpdate-Test_", 0) == 0 && name.size() == std::string("VaderDesktopUpdate-Test_YYYY-MM-DD.log").size()) testLog = true;
  }
  EXPECT_TRUE(testLog);
  std::ostringstream all;
  for (const auto& entry : fs::directory_iterator(LogsDir())) all << std::ifstream(entry.path()).rdbuf();
  EXPECT_NE(all.str().find("vader::ServiceTestCommand::Execute: Command file does not exists"),
            std::string::npos);
}

// The flag alone does not choose the service test: with an empty path the program goes on to the
// update run, which fails with 1.
TEST_F(UpdaterProgramTest, ServiceTestWithAnEmptyPathRunsTheUpdate) {
  const auto r = Run({"-t", "-p", "", "-v", "1"});
  EXPECT_EQ(r.status.exitCode, 1) << r.output;
  // The log name follows the flag; the command follows the path.
  std::ostringstream all;
  for (const auto& entry : fs::directory_iterator(LogsDir())) {
    EXPECT_EQ(entry.path().filename().string().rfind("VaderDesktopUpdate-Test_", 0), 0u);
    all << std::ifstream(entry.path()).rdbuf();
  }
  // The path is printed as empty right before the line end, which shows that the empty argument
  // got through as a value of its own.
  EXPECT_NE(all.str().find("vader::WinUpdateCommand::Execute: Scheduled: false, Version: 1, Path:: \n"),
            std::string::npos)
      << all.str();
  // No line of the test command may appear, so it was not tried first and then given up.
  EXPECT_EQ(all.str().find("ServiceTestCommand"), std::string::npos);
}

}  // namespace
}  // namespace vader::test

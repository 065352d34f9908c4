// Service control through the pid-file back-end with a real process, the polling rules of
// Service::Wait, and starting a program as another user with the session's environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/key_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "update/common/service_control.h"
#include "update/common/user_session.h"
#include "update/common/windows_helpers.h"

namespace vader::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests describe a service by a JSON record in units_ and then drive it by the same name
// through control_, either directly or through Service. The processes started are real, so state
// is checked through pids and queries.
class ServiceControlTest : public test::TempDirTest {
 protected:
  void WriteRecord(const std::string& name, const std::vector<std::string>& argv, mode_t mode = 0644) {
    // Nothing else in the fixture creates the folder; repeating the call for a second record does
    // no harm.
    fs::create_directories(units_);
    const fs::path path = units_ / (name + ".json");
    // The temporary stream closes at the end of this statement, so the record is completely
    // written before its mode is changed or the back-end reads it.
    std::ofstream(path) << nlohmann::json{{"argv", argv}}.dump();
    ::chmod(path.c_str(), mode);
  }
  // Must stay declared before control_: members are initialised in declaration order, and control_
  // is built from this path.
  fs::path units_ = tmp() / "units";
  std::shared_ptr<PidFileServiceControl> control_ = std::make_shared<PidFileServiceControl>(units_);
};

TEST_F(ServiceControlTest, PidFileBackEndStartsStopsAndReportsState) {
  WriteRecord("Vader Desktop Service", {"/bin/sleep", "300"});
  test::LogCapture log;
  auto service = Service::Open("Vader Desktop Service", control_);
  ASSERT_TRUE(service);
  EXPECT_TRUE(log.Contains("info vader::windows::Service::Open: Service name: Vader Desktop Service"));
  EXPECT_EQ(control_->Query("Vader Desktop Service", nullptr), ServiceState::kStopped);

  ASSERT_TRUE(service->Start());
  const auto pid = control_->RunningPid("Vader Desktop Service");
  ASSERT_TRUE(pid.has_value());
  // Starting a running service counts as success; the log entry and the unchanged pid show that
  // nothing was launched.
  EXPECT_TRUE(service->Start());
  EXPECT_TRUE(log.Contains("info vader::windows::Service::Start: Service is already running"));
  EXPECT_EQ(control_->RunningPid("Vader Desktop Service"), pid) << "no second process";

  ASSERT_TRUE(service->Stop());
  // Polls every 20 ms for at most 500 tries, about 10 seconds. The last argument keeps the poll in
  // this call, so the log can be checked right after it.
  service->Wait(ServiceState::kStopped, 20ms, 500, false);
  EXPECT_TRUE(log.Contains("info vader::windows::Service::Wait: Service is now stopped")) << log.Text();
  EXPECT_TRUE(service->Stop());
  EXPECT_TRUE(log.Contains("info vader::windows::Service::Stop: Service is already stopped"));

  // A pid file naming some other live process is not the service.
  std::ofstream(units_ / "Vader Desktop Service.pid") << ::getpid() << "\n";
  // The test's own pid is certainly alive, so a check for a live pid alone would report the
  // service as running, and a later stop could signal a stranger.
  EXPECT_EQ(control_->Query("Vader Desktop Service", nullptr), ServiceState::kStopped);
}

// The update run stops the service and may start it again before the old instance has ended:
// the start follows the stop instead of finding the ending instance "already running".
TEST_F(ServiceControlTest, AStartRightAfterAStopWaitsForTheOldInstanceToEnd) {
  // A service that takes a moment to shut down, as the update service does.
  WriteRecord("slow", {"/bin/sh", "-c", "trap 'sleep 0.5; exit 0' TERM; while :; do sleep 0.05; done"});
  ASSERT_EQ(control_->Start("slow", nullptr), ServiceControlResult::kDone);
  const auto first = control_->RunningPid("slow");
  ASSERT_TRUE(first.has_value());
  // The shell takes TERM only once its trap is set; until then the process is still starting.
  ASSERT_TRUE(test::WaitFor([&] {
    // SigCgt in the proc status file is a hexadecimal mask of the signals the process has handlers
    // for.
    std::ifstream status("/proc/" + std::to_string(*first) + "/status");
    for (std::string line; std::getline(status, line);) {
      // Signal n is bit n - 1, so SIGTERM (15) is bit 14, mask 0x4000. substr(7) drops "SigCgt:",
      // and stoull skips the blank after it.
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    }
    // No such line, for example because the process is gone: keep polling until WaitFor gives up.
    return false;
  }));
  ASSERT_EQ(control_->Stop("slow", nullptr), ServiceControlResult::kDone);
  // The old shell sleeps 0.5 s in its trap, so a start that did not wait for it would answer
  // kAlreadyRunning and leave no service once the shell ended.
  EXPECT_EQ(control_->Start("slow", nullptr), ServiceControlResult::kDone);
  const auto second = control_->RunningPid("slow");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  // Another start while it runs is not waited for.
  EXPECT_EQ(control_->Start("slow", nullptr), ServiceControlResult::kAlreadyRunning);
  ::kill(*second, SIGKILL);
}

TEST_F(ServiceControlTest, MissingOrUnprotectedRecordsCannotBeOpened) {
  // Mode 0666 would let any user change which program the service runs.
  WriteRecord("open to all", {"/bin/sleep", "300"}, 0666);
  // This record exists and is protected, but its argument list is empty, so there is no program to
  // start.
  WriteRecord("no argv", {});
  for (const char* name : {"missing", "open to all", "no argv"}) {
    SCOPED_TRACE(name);
    test::LogCapture log;
    EXPECT_FALSE(Service::Open(name, control_));
    EXPECT_TRUE(log.ContainsText("error vader::windows::Service::Open: OpenService failed. Error: "));
  }
  // The back-end refuses the record itself, so a caller that skips Service::Open gains nothing.
  EXPECT_EQ(control_->Start("open to all", nullptr), ServiceControlResult::kFailed);
}

// A service that never reaches the state asked for; counts the queries.
class CountingControl : public IServiceControl {
 public:
  // The count of live objects belongs to the test, since it must still be readable after the last
  // owner has destroyed this object.
  explicit CountingControl(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~CountingControl() override { --alive_; }
  bool Exists(const std::string&, std::string*) override { return true; }
  ServiceControlResult Start(const std::string&, std::string*) override { return ServiceControlResult::kDone; }
  ServiceControlResult Stop(const std::string&, std::string*) override { return ServiceControlResult::kDone; }
  // The fixed answer never equals the kRunning the test waits for, so Wait has to use up its
  // tries.
  std::optional<ServiceState> Query(const std::string&, std::string*) override {
    ++queries;
    return ServiceState::kStartPending;
  }
  // Atomic because a detached poll may count while the test's thread reads or resets it.
  std::atomic<int> queries{0};

 private:
  std::atomic<int>& alive_;
};

TEST(ServiceWaitTest, TriesIntervalsAndDetachedOwnership) {
  std::atomic<int> alive{0};
  auto control = std::make_shared<CountingControl>(alive);
  auto service = Service::Open("s", control);
  ASSERT_TRUE(service);

  service->Wait(ServiceState::kRunning, 5000us, 0, false);
  EXPECT_EQ(control->queries, 0) << "no tries, no query";

  const auto start = std::chrono::steady_clock::now();
  service->Wait(ServiceState::kRunning, 5000us, 3, false);
  EXPECT_EQ(control->queries, 3);
  // Three tries at 5000 us make 15 ms, so the last query is given its interval too.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);

  // Detached: the caller lets go at once; the poll keeps the service and its control.
  control->queries = 0;
  std::atomic<int>* queries = &control->queries;
  // Five tries at 20 ms keep the detached poll alive for about 100 ms, long enough for the test to
  // drop both of its references and still see the control alive.
  service->Wait(ServiceState::kRunning, 20ms, 5, true);
  service.reset();
  control.reset();
  EXPECT_EQ(alive, 1) << "still held by the poll";
  // The count falls to zero when the poll ends and lets go of the control. Waiting for it also
  // keeps the local counter in existence until the destructor has used it.
  EXPECT_TRUE(test::WaitFor([&] { return alive == 0; }));
  (void)queries;
}

// Starting as another user: the user's identity and environment, nothing of ours.
class CreateAsUserTest : public test::TempDirTest {
 protected:
  // Only root can start a process as another user. The skip in SetUp keeps the test body from
  // running at all.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root only";
    fs::permissions(pub_.path(), fs::perms(0777));
  }
  // The child writes its output here as the session user, hence mode 0777; a folder of its own
  // leaves the permissions of tmp() alone.
  test::TempDir pub_{"vader-as-user"};
};

TEST_F(CreateAsUserTest, ChildIsTheSessionUserWithTheSessionEnvironmentOnly) {
  {
    // The inner block closes the key before the locator looks for the session.
    platform::KeyStore session(platform::KeyRoot::kLocalMachine, kSessionRegistryKey,
                               platform::kKeyReadWrite);
    ASSERT_TRUE(session.SetIntValue("Uid", 65534));
    ASSERT_TRUE(session.SetStringValue("Display", ":7"));
    ASSERT_TRUE(session.SetStringValue("XdgRuntimeDir", "/run/user/65534"));
  }
  // Stands in our environment when the child starts, so a copied environment would show up in the
  // child's output.
  test::ScopedEnv secret("VADER_TEST_SECRET", "root's");
  const int inherited = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  // The copy gets the fixed number 50, which the child's script can look for, and dup2 leaves
  // close-on-exec off. Only the code that starts the child can keep it out.
  ASSERT_GE(::dup2(inherited, 50), 0);

  ConfigSessionLocator locator;
  auto token = UserToken::ForActiveSessionUser(locator);
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->IsSystem());
  const fs::path out = pub_.path() / "out.txt";
  auto process = Process::CreateAsUser(
      *token,
      {"/bin/sh", "-c",
       "{ id -u; id -G; pwd; env | sort; test -e /proc/self/fd/50 && echo fd50; true; } > " + out.string()},
      pub_.path().string());
  ASSERT_TRUE(process);
  // Starts at 1 so that the expected 0 can only come from Wait.
  uint32_t code = 1;
  ASSERT_TRUE(process->Wait(10000, code));
  EXPECT_EQ(code, 0u);
  ::close(50);
  ::close(inherited);

  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "65534");
  EXPECT_EQ(lines[1], "65534") << "only the user's own groups; root's are gone";
  EXPECT_EQ(lines[2], pub_.path().string());
  const auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  // The session key holds only a uid, so the names must come from the account it belongs to.
  EXPECT_TRUE(has("USER=nobody"));
  EXPECT_TRUE(has("LOGNAME=nobody"));
  EXPECT_TRUE(has("DISPLAY=:7"));
  EXPECT_TRUE(has("XDG_RUNTIME_DIR=/run/user/65534"));
  // Not stored in the session key: the runtime folder followed by "/bus".
  EXPECT_TRUE(has("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus"));
  EXPECT_FALSE(has("fd50")) << "inherited descriptors are closed";
  // Searches for the prefix anywhere in each line, which covers the secret and any other variable
  // of ours.
  for (const auto& l : lines) EXPECT_EQ(l.find("VADER_"), std::string::npos) << l;

  // A working folder the user may not enter is a start failure, not a run elsewhere.
  const fs::path closed = tmp() / "closed";
  // Owned by root with mode 0700 below, so uid 65534 cannot enter it.
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  test::LogCapture log;
  EXPECT_FALSE(Process::CreateAsUser(*token, {"/bin/true"}, closed.string()));
  EXPECT_TRUE(log.ContainsText(
      "error vader::windows::Process::CreateAsUser: CreateProcessAsUserA failed. Error: cannot "
      "enter the working folder"))
      << log.Text();
}

TEST(SessionUserTest, NobodyAtTheConsoleGivesNoToken) {
  test::IsolatedLocations locations;
  ConfigSessionLocator locator;
  test::LogCapture log;
  EXPECT_FALSE(UserToken::ForActiveSessionUser(locator));
  EXPECT_TRUE(log.Contains(
      "error vader::windows::UserToken::ForActiveSessionUser: WTSQueryUserToken failed. Error: No "
      "session user is configured"))
      << log.Text();
  // Compared with the effective uid, so the check holds whether the tests run as root or not.
  EXPECT_EQ(UserToken::ForCurrentProc()->IsSystem(), ::geteuid() == 0);
}

}  // namespace
}  // namespace vader::windows

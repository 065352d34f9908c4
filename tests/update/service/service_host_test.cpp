// The VaderAutoUpdateService program itself, run as a real process: the supervisor hand-shake
// (the test plays systemd with its own notify socket), console mode, the log and the options.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "tests/support/wait_for.h"
#include "tests/update/service/service_test_util.h"
#include "update/common/machine_folders.h"
#include "update/service/service_host.h"

namespace vader {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SignedInstallers;

// A notify socket as systemd opens one for a Type=notify service.
class FakeSupervisor {
 public:
  // Binding here, before the service is started, matters: the path must already exist when the
  // service sends its first state, and datagrams that arrive before Next is called wait in the
  // socket's queue. A datagram socket keeps message borders, so one state report is one receive.
  // Close-on-exec keeps the test's end of the socket out of the programs it starts.
  explicit FakeSupervisor(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~FakeSupervisor() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Takes the oldest queued message, waiting up to the timeout for one to come. No message in time
  // and a failed receive both give nullopt, which compares unequal to any expected text, so
  // callers can compare the result directly. An empty datagram would give an empty string instead.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class ServiceHostTest : public test::UpdateServiceFixture {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no test on this fixture needs
    // its own root check.
    if (::geteuid() != 0) GTEST_SKIP() << "the update service runs as root";
  }
  // Returns as soon as the process is started, not when it serves: callers must first wait for
  // READY or for Serving before they send a request or a signal. The environment has to be set up
  // before this call. It throws because ASSERT macros cannot be used in a function that returns a
  // value.
  static platform::Process StartService(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {UPDATE_SERVICE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = platform::Process::Start(argv);
    if (!p) throw std::runtime_error("cannot start the service");
    return std::move(*p);
  }
  // Today's log file (the daily file is named by the local date).
  static fs::path LogFile() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char name[64];
    // On 5 March 2024 local time this gives VaderAutoUpdateService_2024-03-05.log.
    std::strftime(name, sizeof name, "VaderAutoUpdateService_%Y-%m-%d.log", &local);
    return GetMachineDataFolder() / "Logs" / name;
  }
  // Reads the file afresh on each call, so it can be polled while the service is still writing.
  // Binary mode and getline remove only the LF, which leaves the CR at the end of each line for
  // the format checks. A log that does not exist yet gives no lines, and so a count of 0.
  static std::vector<std::string> LogLines() {
    std::ifstream in(LogFile(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds 1.
  static size_t CountLines(const std::string& part) {
    size_t n = 0;
    for (const auto& l : LogLines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // The socket file stands for the endpoint: its appearance is the start signal in the tests
  // without a supervisor, and its absence afterwards shows that nothing was left behind.
  static bool Serving() { return fs::exists(IpcPipe::GetPipeName(kIpcServerUpdateService)); }
};

TEST_F(ServiceHostTest, UnderASupervisorItReportsReadyServesAndStopsOnSigterm) {
  const fs::path notify = tmp() / "notify.sock";
  FakeSupervisor supervisor(notify);
  ASSERT_TRUE(supervisor.ok());
  test::ScopedEnv env("NOTIFY_SOCKET", notify.string());
  test::RecordedMessages& replies = NobodyReplies();

  platform::Process service = StartService({});
  EXPECT_EQ(supervisor.Next(), "STATUS=Starting");
  EXPECT_EQ(supervisor.Next(), "READY=1\nSTATUS=Running");
  // Ready means serving: a request right away is answered.
  const fs::path installer = MakeInstaller("setup.exe");
  ASSERT_EQ(Send(Request(installer.string(), "2.0", SignedInstallers::Sha256Base64(installer))), 0);
  auto reply = replies.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, test::SuccessReply());
  ASSERT_TRUE(WaitForUpdaterRuns(1));
  EXPECT_EQ(UpdaterRuns()[0][3], "--installerPath");
  // The updater must be given a path other than the one in the request.
  EXPECT_NE(UpdaterRuns()[0][4], installer.string());

  ASSERT_TRUE(service.Kill(SIGTERM));
  EXPECT_EQ(supervisor.Next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(supervisor.Next(), "STATUS=Stopped");
  const auto status = service.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
  EXPECT_FALSE(Serving()) << "the socket file goes with the service";
  // The three levels must add up to the whole log: with 12 lines, 1 error and no warning, 11 must
  // be info. A line without a level, such as the tail of a message split in two, breaks the sum.
  EXPECT_EQ(CountLines("[info] "), LogLines().size() - CountLines("[error] ") - CountLines("[warning] "));
  EXPECT_EQ(CountLines("SvcMain: State: SERVICE_RUNNING"), 1u);
  EXPECT_EQ(CountLines("SvcCtrlHandler: State: SERVICE_STOP_PENDING"), 1u);
  EXPECT_EQ(CountLines("SvcMain: State: SERVICE_STOPPED"), 1u);
}

TEST_F(ServiceHostTest, ConsoleModeEndsOnSigintWithOneSignalLine) {
  test::ScopedEnv env("NOTIFY_SOCKET", std::nullopt);
  platform::Process service = StartService({"--console"});
  // With no supervisor there is no READY message to wait for, so the socket file is polled before
  // the signal is sent.
  ASSERT_TRUE(test::WaitFor(Serving));
  ASSERT_TRUE(service.Kill(SIGINT));
  const auto status = service.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
  EXPECT_EQ(CountLines("SignalHandler: Signal: 2"), 1u);
  // "[<UTC time>Z] [level] [thread] text" with CR LF line ends.
  const std::regex pattern(
      R"(^\[\d{4}-\d{2}-\d{2}T \d{2}:\d{2}:\d{2}\.\d{3}Z\] \[info\] \[\d+\] SignalHandler: Signal: 2\r$)");
  bool matched = false;
  for (const auto& line : LogLines()) matched = matched || std::regex_match(line, pattern);
  EXPECT_TRUE(matched) << LogFile();
  for (const auto& line : LogLines()) EXPECT_EQ(line.back(), '\r') << line;
}

TEST_F(ServiceHostTest, FailedSupervisorHandShakeExitsNonZero) {
  struct Case {
    const char* name;
    std::optional<std::string> notifySocket;
    std::string logPart;
  };
  const fs::path absent = tmp() / "nobody-listens.sock";
  // The number is part of the pattern: on Linux ENOTCONN is 107, so the line must contain
  // "RunService: failed err:107". In the second case the variable is set, but no socket was ever
  // bound at that path, so the very first report cannot be delivered.
  for (const Case& c : {Case{"no supervisor", std::nullopt, R"(\[error\] \[[0-9]+\] RunService: failed err:)" + std::to_string(ENOTCONN)},
                        Case{"supervisor gone", absent.string(), "cannot report SERVICE_START_PENDING"}}) {
    test::ScopedEnv env("NOTIFY_SOCKET", c.notifySocket);
    auto r = platform::RunProcess({UPDATE_SERVICE_PROGRAM}, std::chrono::seconds(30));
    EXPECT_EQ(r.status.exitCode, 1) << c.name << ": " << r.output;
    const std::regex part(c.logPart);
    // Both cases may write to the same daily log. The count still holds because each case has its
    // own pattern and is counted straight after its own run.
    size_t n = 0;
    for (const auto& line : LogLines()) n += std::regex_search(line, part) ? 1 : 0;
    EXPECT_EQ(n, 1u) << c.name;
  }
  EXPECT_FALSE(Serving());
}

TEST_F(ServiceHostTest, CommandLineOptions) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string outputPart;
  };
  const Case cases[] = {
      {{"--version"}, 0, "1.0"},
      {{"-v"}, 0, "1.0"},
      {{"--help"}, 0, "Console application mode"},
      {{"--bogus"}, 1, "Usage:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {UPDATE_SERVICE_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = platform::RunProcess(argv, std::chrono::seconds(30));
    EXPECT_EQ(r.status.exitCode, c.exitCode) << c.args[0];
    EXPECT_NE(r.output.find(c.outputPart), std::string::npos) << c.args[0] << ": " << r.output;
  }
  EXPECT_FALSE(Serving()) << "options alone never start the service";
}

TEST_F(ServiceHostTest, NeitherTheUpdaterNorItsChildrenInheritTheServiceLog) {
  test::ScopedEnv env("NOTIFY_SOCKET", std::nullopt);
  test::RecordedMessages& replies = NobodyReplies();
  platform::Process service = StartService({"--console"});
  ASSERT_TRUE(test::WaitFor(Serving));
  const fs::path installer = MakeInstaller("setup.exe");
  ASSERT_EQ(Send(Request(installer.string(), "2.0", "")), 0);
  ASSERT_EQ(replies.Next(), test::SuccessReply());
  // The descriptor record is read only after the updater is known to have run.
  ASSERT_TRUE(WaitForUpdaterRuns(1));
  std::ifstream in(record_.string() + ".fds");
  std::string fds;
  std::getline(in, fds);
  // A "?" is no list of descriptors, and the search for the log name below would pass on it
  // without proving anything.
  EXPECT_NE(fds, "?");
  EXPECT_EQ(fds.find(LogFile().filename().string()), std::string::npos) << "inherited: " << fds;
  ASSERT_TRUE(service.Kill(SIGINT));
  ASSERT_TRUE(service.Wait(std::chrono::seconds(20)));
}

TEST_F(ServiceHostTest, TheStopControlEndsTheServiceWhileACopyStalls) {
  if (!test::CanMountFuse()) GTEST_SKIP() << "needs /dev/fuse to mount a stalling file system";
  const fs::path notify = tmp() / "notify.sock";
  FakeSupervisor supervisor(notify);
  ASSERT_TRUE(supervisor.ok());
  test::ScopedEnv env("NOTIFY_SOCKET", notify.string());
  test::StallingMount fuse(tmp() / "fuse", "read");
  ASSERT_TRUE(fuse.ok());
  platform::Process service = StartService({});
  EXPECT_EQ(supervisor.Next(), "STATUS=Starting");
  EXPECT_EQ(supervisor.Next(), "READY=1\nSTATUS=Running");
  ASSERT_EQ(Send(Request(fuse.File().string(), "1", "")), 0);
  // This log line shows that the request has reached the installer check, so the stop lands in the
  // middle of the work and not before it.
  ASSERT_TRUE(test::WaitFor([] { return CountLines("Checking the installer file ...") == 1; }, 60s));
  // The copy waits on a server that never answers; the time limit is minutes away.
  ASSERT_TRUE(service.Kill(SIGTERM));
  EXPECT_EQ(supervisor.Next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(supervisor.Next(), "STATUS=Stopped");
  const auto status = service.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the service never stopped";
  EXPECT_EQ(status->exitCode, 0);
  EXPECT_EQ(CountLines("OnPipeDataReceived: The update service is stopping"), 1u);
}

}  // namespace
}  // namespace vader

namespace vader {
namespace {

// The supervisor hears READY before STOPPING even when the stop control arrives while READY
// is being reported: the recorder holds READY until the stop has had every chance to overtake.
TEST(ServiceControl, ReadyIsReportedBeforeStopping) {
  if (::geteuid() != 0) GTEST_SKIP() << "the update service runs as root";
  test::IsolatedLocations locations;
  std::string error;
  ASSERT_TRUE(PrepareMachineDataFolder(&error)) << error;
  ServiceHost& host = ServiceHost::Instance();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> told;  // in the order the supervisor received them
  bool readyEntered = false;
  bool releaseReady = false;
  // The recorder is called from both the service thread and the control thread, so the mutex
  // guards the list and both flags.
  host.SetNotifier([&](const std::string& state, int*) {
    std::unique_lock lock(mutex);
    if (state.rfind("READY=1", 0) == 0) {
      readyEntered = true;
      cv.notify_all();
      // Waiting on the condition variable gives up the mutex, so a STOPPING report from the other
      // thread can enter and be recorded first. If the lock were held here, the test itself would
      // force the right order and could not fail.
      cv.wait(lock, [&] { return releaseReady; });
    }
    // Keeps the first line only: "READY=1\nSTATUS=Running" becomes "READY=1". Text without a line
    // break is kept whole, since find then gives npos. READY is recorded after its release, so an
    // overtaking stop shows up ahead of it.
    told.push_back(state.substr(0, state.find('\n')));
    cv.notify_all();
    return true;
  });
  std::thread service([&] { host.SvcMain(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return readyEntered; }));
  }
  // The stop needs a thread of its own because it may block until READY is through, and this
  // thread is the one that releases READY.
  std::thread control([&] { host.SvcCtrlHandler(kServiceControlStop); });
  {
    // Before, the stop got through here while READY was still on its way.
    std::unique_lock lock(mutex);
    // One entry, "STATUS=Starting", is already there, so a second one means the stop has
    // overtaken. In the right order nothing comes and the full two seconds pass. The result is not
    // checked here, since the final comparison decides.
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return told.size() > 1; });
    releaseReady = true;
    cv.notify_all();
  }
  control.join();
  service.join();
  // Both threads are joined, so the list can be read without the lock.
  EXPECT_EQ(told, (std::vector<std::string>{"STATUS=Starting", "READY=1", "STOPPING=1", "STATUS=Stopped"}));
}

// Shutdown may come from the signal thread while Run is still starting the endpoint: it is
// never lost and Run always returns.
TEST(ServiceControl, ShutdownRacingTheStartIsNeverLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "the update service runs as root";
  test::IsolatedLocations locations;
  std::string error;
  ASSERT_TRUE(PrepareMachineDataFolder(&error)) << error;
  // Repeated because thread timing differs from round to round: Shutdown may come before Run has
  // begun, during its start or after it. Each round takes a new object, so no stop request carries
  // over.
  for (int i = 0; i < 50; ++i) {
    IpcPipeService service;
    std::thread runner([&] { service.Run(); });
    service.Shutdown();
    // This join is the check: a lost shutdown would leave Run waiting and the test would hang
    // here.
    runner.join();
  }
}

TEST(ServiceControl, StopIsIgnoredUnlessRunning) {
  ServiceHost& host = ServiceHost::Instance();
  // The host is one object shared by the whole process, so the test first makes sure that no
  // earlier run has left it in another state.
  ASSERT_EQ(host.State(), ServiceState::kStopped);
  host.SvcCtrlHandler(kServiceControlStop);
  host.SvcCtrlHandler(kServiceControlShutdown);
  EXPECT_EQ(host.State(), ServiceState::kStopped) << "no stop before the service runs";
}

}  // namespace
}  // namespace vader

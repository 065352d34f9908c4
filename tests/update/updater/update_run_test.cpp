// The update run end to end, as root without systemd: the real updater program started the way
// the update service starts it, a staged and signed fake installer, the real update service
// under the pid-file back-end, and the fake toast and app started as "nobody".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_pipe.h"
#include "platform/code_signing.h"
#include "platform/key_store.h"
#include "platform/process.h"
#include "tests/support/signed_installers.h"
#include "tests/support/captured_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "update/common/machine_folders.h"
#include "update/common/service_control.h"
#include "update/common/staged_installer.h"
#include "update/common/user_session.h"
#include "update/common/windows_helpers.h"
#include "update/updater/auto_update_task_scheduler.h"

namespace vader::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the updater as a child process and judges it by what it leaves behind: exit code, logs,
// stored count and version, staged files, and the JSON records the fake toast and app write. SetUp
// must finish first: it lays out the programs and keys, starts the service and remembers its pid.
// A test then stages an installer, runs the updater and, where the whole ending matters, calls
// ExpectRunEnding, which compares the service's pid with the remembered one. The processes share
// nothing in memory; they meet through files, machine keys and environment variables set by the
// fixture's members.
constexpr uid_t kNobody = 65534;
constexpr const char* kServiceName = "Vader Desktop Service";

// A file that cannot be opened gives an empty string, not an error. InstallerRuns, Records and
// Alive rely on this to read a missing file as no runs, no records and no process.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fakes append one JSON object per line to their own path plus ".record". An empty result
// means the program has not run or has not written yet, so callers that need a record poll for it.
std::vector<nlohmann::json> Records(const fs::path& program) {
  std::vector<nlohmann::json> records;
  std::istringstream in(ReadFile(program.string() + ".record"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

// The state letter stands two characters after the closing bracket of the process name, as in "123
// (sleep) S 1". The search goes from the right because the name itself may hold brackets. A zombie
// ('Z') counts as dead: it has ended and only waits for its parent to collect it, yet its /proc
// entry is still there.
bool Alive(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The mode is set outright because these copies are also started by a user who is neither owner
// nor group: without read and execute for others the start would fail.
void CopyExecutable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// Holds one complete installation per test. The environment variables are members, so they are set
// before SetUp runs and undone after TearDown; programs started in between inherit them.
class UpdateRunTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The skip ends SetUp only. TearDown still runs afterwards, which is why it makes the same
    // check before it touches the service.
    if (::geteuid() != 0) GTEST_SKIP() << "the update run starts programs as another user: root only";
    // A folder "nobody" can reach for the programs started as that user; their records
    // are written beside them.
    fs::permissions(pub_.path(), fs::perms(0755));
    work_ = pub_.path() / "work";
    updater_ = work_ / "VaderDesktopUpdate";
    toast_ = work_ / "ToastWindow" / "VaderToastWindow";
    app_ = pub_.path() / "app" / "vader_app";
    CopyExecutable(UPDATER_PROGRAM, updater_);
    CopyExecutable(FAKE_COMPANION, toast_);
    CopyExecutable(FAKE_COMPANION, app_);
    // The folders belong to root, but the fakes run as uid 65534 and must create their ".record"
    // files here. With 0755 they would start and leave no record.
    fs::permissions(toast_.parent_path(), fs::perms(0777));
    fs::permissions(app_.parent_path(), fs::perms(0777));

    std::string error;
    ASSERT_TRUE(PrepareMachineDataFolder(&error)) << error;
    platform::KeyStore key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                           platform::kKeyReadWrite);
    // The updater starts this program at the end of a run; ExpectRunEnding expects the same path
    // as argv[0] of the app's record.
    ASSERT_TRUE(key.SetStringValue("AppExecPath", app_.string()));
    platform::KeyStore session(platform::KeyRoot::kLocalMachine, windows::kSessionRegistryKey,
                               platform::kKeyReadWrite);
    // These two values describe the pretended desktop session. They come back in the toast's
    // record as its uid and as DISPLAY=:99.
    ASSERT_TRUE(session.SetIntValue("Uid", kNobody));
    ASSERT_TRUE(session.SetStringValue("Display", ":99"));

    // The update service, under the pid-file supervisor, as the updater will find it.
    fs::create_directories(units_);
    // The nested braces become {"argv": [program, "--console"]}: the outer pair starts with a
    // string and so makes an object, while the inner braces hold two plain strings and make an
    // array.
    const nlohmann::json record = {{"argv", {SERVICE_PROGRAM, "--console"}}};
    std::ofstream(units_ / (std::string(kServiceName) + ".json")) << record.dump();
    ASSERT_EQ(control_.Start(kServiceName, &error), windows::ServiceControlResult::kDone) << error;
    // A start reported as done is not taken as proof of a live process. The pid is polled for
    // first, since the next line dereferences the optional.
    ASSERT_TRUE(WaitFor([&] { return control_.RunningPid(kServiceName).has_value(); }));
    // The baseline for the whole test: the same pid after a run means that the service was not
    // restarted.
    servicePid_ = *control_.RunningPid(kServiceName);
    // Serving, and done with its clean-up of old request folders.
    ASSERT_TRUE(WaitFor([&] { return ServiceLog().find("Run: Pipe thread started") != std::string::npos; }, 30s));
  }

  // Runs after a failed SetUp too, so it assumes no running service. The wait matters: the
  // temporary folders are removed when the members are destroyed, and the service should be gone
  // by then. Processes a test left running on purpose are killed last.
  void TearDown() override {
    if (::geteuid() != 0) return;
    std::string error;
    control_.Stop(kServiceName, &error);
    WaitFor([&] { return !control_.RunningPid(kServiceName).has_value(); });
    for (int pid : leftovers_) ::kill(pid, SIGKILL);
  }

  // A signed installer script staged as the service stages one, with its hash recorded.
  fs::path Stage(const std::string& name, const std::string& body) {
    // The name is fixed, so two calls in one test put their installers side by side in one request
    // folder. The hostile-version and swapped-signature cases use this.
    const fs::path request = GetStagingFolder() / "request-test";
    std::string error;
    EXPECT_TRUE(EnsureOwnedFolder(GetStagingFolder(), kStagingFolderMode, &error)) << error;
    EXPECT_TRUE(EnsureOwnedFolder(request, kStagingFolderMode, &error)) << error;
    const fs::path installer = request / name;
    // Each start appends its arguments as one line to runs_ before the body runs, so a start is
    // counted whatever the body does or returns. A start without arguments still adds an empty
    // line.
    const std::string script = "#!/bin/sh\necho \"$@\" >> " + runs_.string() + "\n" + body + "\n";
    // Signing comes before sealing: the signature parts handed to SealStagedInstaller are read
    // back from the trailer of the signed file.
    pki_.Sign(installer, script, SignedInstallers::Signer::kPublisher);
    ::chmod(installer.c_str(), 0700);
    const int fd = ::open(installer.c_str(), O_RDWR | O_CLOEXEC);
    platform::SignatureParts parts;
    EXPECT_EQ(platform::ReadSignatureTrailer(fd, parts).status, platform::SignatureStatus::kValid);
    // Sealing leaves the hash and signature records that StagedHashFile and StagedSignatureFile
    // name. A change to the installer after this line no longer matches them.
    EXPECT_TRUE(SealStagedInstaller(fd, installer, parts, &error)) << error;
    ::close(fd);
    return installer;
  }

  // The arguments go to the program as a list, with no shell between, so a value with blanks or
  // quotes arrives as one argument. A run gets at most 60 seconds.
  platform::RunResult RunUpdater(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {updater_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return platform::RunProcess(argv, 60s, CapturedOutput());
  }
  // Leaves out "--scheduler", so this is a first run and not a recovery run.
  platform::RunResult RunUpdater(const fs::path& installer, const std::string& version = "1.2.3") {
    return RunUpdater({"--installerPath", installer.string(), "--installerVersion", version});
  }

  // Counts lines, one per start: three starts with "/qn" give 3, and a file that was never created
  // gives 0.
  int InstallerRuns() const {
    std::istringstream in(ReadFile(runs_));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Keeps "no value" apart from a stored 0: a successful run removes the count, while a first run
  // that hits its time limit leaves 0. The key is opened anew on each call because the updater
  // changes it from another process.
  std::optional<uint32_t> Count() const {
    platform::KeyStore key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                           platform::kKeyRead);
    uint32_t count = 0;
    if (!key.GetIntValue("ReinstallAttemptCount", count)) return std::nullopt;
    return count;
  }
  // As with Count, nullopt means that no version is stored, which is what success and a refused
  // version both leave.
  std::optional<std::string> StoredVersion() const {
    platform::KeyStore key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                           platform::kKeyRead);
    std::string version;
    if (!key.GetStringValue("ReinstallUpdateVersion", version)) return std::nullopt;
    return version;
  }
  // Tests that use this start the updater with "--scheduler", because a first run sets the count
  // itself and would overwrite the value. A failed assertion here leaves only this helper, not the
  // test.
  void SetCount(uint32_t count) {
    platform::KeyStore key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                           platform::kKeyReadWrite);
    ASSERT_TRUE(key.SetIntValue("ReinstallAttemptCount", count));
  }
  // Matches by the start of the name, since the rest of it varies, and joins whatever it finds.
  static std::string ServiceLog() {
    std::string all;
    for (const auto& entry : fs::directory_iterator(GetMachineDataFolder() / "Logs")) {
      if (entry.path().filename().string().rfind("VaderAutoUpdateService_", 0) == 0) {
        all += ReadFile(entry.path());
      }
    }
    return all;
  }
  // Files are joined in directory order, which is unspecified. Searching for a text is fine, but
  // comparing two positions means something only within one log file.
  std::string Log() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(GetMachineDataFolder() / "Logs")) {
      if (entry.path().filename().string().rfind("VaderDesktopUpdate_", 0) == 0) {
        all += ReadFile(entry.path());
      }
    }
    return all;
  }

  // Says how the service's pid relates to servicePid_ after the run: a different one, the same
  // one, or none at all.
  enum class ServiceEnd {
    kRestarted,   // stopped for an attempt, started again by the fall-back
    kUntouched,   // no attempt: still the first process
    kLeftToInstaller,  // stopped for a successful install: the new version starts its own
  };

  // What every run ends with: the service as `service` says, the toast that was shown is
  // ended, the task is gone and the app runs as the session user with "--installer".
  void ExpectRunEnding(bool toastShown, ServiceEnd service = ServiceEnd::kRestarted) {
    if (service == ServiceEnd::kLeftToInstaller) {
      // The run asked the service to stop and does not wait for it to end.
      EXPECT_TRUE(WaitFor([&] { return !control_.RunningPid(kServiceName).has_value(); }));
    }
    // Read after the wait above, so that a service still on its way out is not mistaken for one
    // that stayed.
    const auto pid = control_.RunningPid(kServiceName);
    if (service != ServiceEnd::kLeftToInstaller) {
      ASSERT_TRUE(pid.has_value()) << "the update service must run";
      // With a first pid of 500, a restart as 612 makes both comparisons false, which is right for
      // kRestarted; for kUntouched the pid must still be 500 and alive. The second check also
      // catches an old process that lives on beside the new one.
      EXPECT_EQ(*pid == servicePid_, service == ServiceEnd::kUntouched);
      EXPECT_EQ(Alive(servicePid_), service == ServiceEnd::kUntouched);
    }

    // The toast may be ended before it got to write its record (a run without attempts is
    // that quick); when it did, it ran as the session user. ToastNotificationTest waits for it.
    const auto toasts = Records(toast_);
    const std::string log = Log();
    // The log, not the record, decides whether a toast was shown, because the toast may end before
    // it writes. Showing and closing must both be there, or both be absent.
    EXPECT_EQ(log.find("Show toast notification using command line: ") != std::string::npos, toastShown);
    EXPECT_EQ(log.find("ToastNotification::Close: Is visible: true") != std::string::npos, toastShown);
    // One record at most when a toast was shown, so a second toast in the same run fails here.
    ASSERT_LE(toasts.size(), toastShown ? 1u : 0u);
    if (!toasts.empty()) {
      EXPECT_EQ(toasts[0]["uid"], kNobody);
      EXPECT_EQ(toasts[0]["argv"][1], R"({"msgType":403})");
      EXPECT_EQ(toasts[0]["cwd"], toast_.parent_path().string());
      EXPECT_FALSE(Alive(toasts[0]["pid"].get<int>())) << "the toast is ended";
      const auto env = toasts[0]["env"].get<std::vector<std::string>>();
      EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:99"), env.end());
      EXPECT_NE(std::find(env.begin(), env.end(), "USER=nobody"), env.end());
      // The test's own VADER_ settings are in the updater's environment, and none of them may pass
      // on to a program of the session user.
      for (const auto& var : env) EXPECT_EQ(var.rfind("VADER_", 0), std::string::npos) << var;
      // Only the standard streams may be open in the toast. Any further number would be a
      // descriptor of the root process passed on to another user's program.
      EXPECT_EQ(toasts[0]["fds"], nlohmann::json::array({0, 1, 2}));
    }
    EXPECT_FALSE(windows::AutoUpdateTaskScheduler::Load("Vader.Auto.Update").has_value());
    // Looks for the record itself too, so that a file left on disk fails even if Load returns
    // nothing for it.
    EXPECT_FALSE(fs::exists(windows::AutoUpdateTaskScheduler::DefaultFolder() / "Vader.Auto.Update.json"));

    // The app writes its record in its own time, possibly after the updater has ended, hence the
    // polling. Exactly one record is wanted: a second start would make it two.
    ASSERT_TRUE(WaitFor([&] { return Records(app_).size() == 1; }));
    const auto app = Records(app_)[0];
    EXPECT_EQ(app["uid"], kNobody);
    EXPECT_EQ(app["argv"], nlohmann::json::array({app_.string(), "--installer"}));
    EXPECT_EQ(app["cwd"], app_.parent_path().string());
  }

  // Kept apart from tmp() so that only the programs started as the session user need a folder open
  // to others; the installers, keys and units stay out of it.
  TempDir pub_{"vader-update-run"};
  fs::path work_, updater_, toast_, app_;
  fs::path units_ = tmp() / "units";
  fs::path runs_ = tmp() / "installer-runs.txt";
  SignedInstallers pki_{tmp() / "pki"};
  // Members are initialised in the order they are declared, so pki_ must stay above this line: its
  // trust store path is read here.
  ScopedEnv trust_{"VADER_CODE_SIGNING_CA", pki_.TrustStore().string()};
  ScopedEnv publisher_{"VADER_INSTALLER_PUBLISHER", SignedInstallers::kPublisher};
  ScopedEnv controlKind_{"VADER_SERVICE_CONTROL", "pidfile"};
  // The same folder is given to control_ below, so the test and the updater act on one service
  // record and see the same pid.
  ScopedEnv unitsEnv_{"VADER_SERVICE_UNITS_DIR", units_.string()};
  // Makes the session come from the Uid and Display values that SetUp stores, so no real desktop
  // login is needed.
  ScopedEnv sessionSource_{"VADER_SESSION_SOURCE", "config"};
  // This and the next two settings shorten the pauses between tries to 100 and 50 milliseconds,
  // which keeps runs with several attempts or lock retries short.
  ScopedEnv slice_{"VADER_UPDATE_WAIT_SLICE_MS", "100"};
  ScopedEnv lock_{"VADER_UPDATE_LOCK_INTERVAL_MS", "50"};
  ScopedEnv delete_{"VADER_UPDATE_DELETE_INTERVAL_MS", "50"};
  // Three polls of the service's state: long enough for it to stop or start on a loaded machine.
  ScopedEnv poll_{"VADER_UPDATE_SERVICE_POLL_MS", "500"};
  windows::PidFileServiceControl control_{units_};
  int servicePid_ = -1;
  // Pids of processes a test leaves running on purpose; TearDown kills them.
  std::vector<int> leftovers_;
};

// Covers the whole failing path: three attempts, then the roll-back with the count left at its
// limit and the version still stored.
TEST_F(UpdateRunTest, ThreeFailedAttemptsRollBack) {
  // The installer keeps a copy of the recovery task as it stands while it runs.
  const fs::path taskCopy = tmp() / "task-during-run.json";
  // The copy is made from inside the installer because the task is gone once the run ends. A copy
  // that parses therefore proves that the task was in place during an attempt.
  const fs::path installer = Stage(
      "setup.exe", "cp '" + (windows::AutoUpdateTaskScheduler::DefaultFolder() / "Vader.Auto.Update.json").string() +
                       "' '" + taskCopy.string() + "'\nexit 1603");
  const auto result = RunUpdater(installer);
  EXPECT_EQ(result.status.exitCode, 1) << result.output << Log();
  const auto task = nlohmann::json::parse(ReadFile(taskCopy));
  // "--scheduler" is the only thing the task adds to the first command line. It marks the later
  // start as a recovery run, which goes on with the stored count.
  EXPECT_EQ(task["argv"], nlohmann::json::array({updater_.string(), "--scheduler", "--installerPath",
                                                 installer.string(), "--installerVersion", "1.2.3"}));
  EXPECT_EQ(task["workingDirectory"], work_.string());
  EXPECT_EQ(task["principal"], "root");
  EXPECT_EQ(InstallerRuns(), 3);
  EXPECT_EQ(ReadFile(runs_), "/qn\n/qn\n/qn\n") << "a setup program gets /qn";
  EXPECT_EQ(Count(), 3u);
  EXPECT_EQ(StoredVersion(), "1.2.3");
  EXPECT_FALSE(fs::exists(installer.parent_path())) << "no run leaves its staged copy behind";
  const std::string log = Log();
  // An exit code keeps only its low 8 bits: 1603 - 6 * 256 = 67, so the log shows 67 although the
  // script says 1603.
  for (const char* line : {"Trying to run update installer, attempt: 3",
                           "Installer completed with code: 67",  // 1603 in 8 bits
                           "Rolling back to previous app. version ...",
                           "Update status: 1. Closing toast window ..."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("attempt: 4"), std::string::npos);
  ExpectRunEnding(true);
}

TEST_F(UpdateRunTest, RestartRequiredCountsAsSuccess) {
  // In 8 bits this is 3010 - 11 * 256 = 194, so 194 is what the updater receives and must treat as
  // success.
  const fs::path installer = Stage("setup.exe", "exit 3010");
  const auto result = RunUpdater(installer);
  EXPECT_EQ(result.status.exitCode, 0) << result.output << Log();
  EXPECT_EQ(InstallerRuns(), 1);
  // Success removes both values, where the roll-back test finds 3 and "1.2.3" still stored.
  EXPECT_FALSE(Count().has_value());
  EXPECT_FALSE(StoredVersion().has_value());
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(StagedHashFile(installer)));
  EXPECT_FALSE(fs::exists(installer.parent_path())) << "the emptied request folder goes too";
  EXPECT_TRUE(fs::exists(GetStagingFolder()));
  EXPECT_EQ(Log().find("Rolling back"), std::string::npos);
  ExpectRunEnding(true, ServiceEnd::kLeftToInstaller);
}

TEST_F(UpdateRunTest, RecoveryRunMakesTheOneAttemptLeft) {
  const fs::path installer = Stage("setup.exe", "exit 1603");
  {
    // What a first run cut short leaves behind: the task and the count.
    windows::AutoUpdateTaskScheduler scheduler("Vader.Auto.Update");
    // The scheduler object ends with this block, but the task outlives it, as the Load below
    // shows.
    ASSERT_TRUE(scheduler.CreateTask(updater_.string(), {"--scheduler", "--installerPath",
                                                         installer.string(), "--installerVersion",
                                                         "1.2.3"}));
  }
  // Two of three attempts are used, so one is left: the run makes it, fails, and leaves the count
  // at 3.
  SetCount(2);
  // Fire the trigger: run the stored record.
  const auto task = windows::AutoUpdateTaskScheduler::Load("Vader.Auto.Update");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->workingDirectory, work_.string());
  EXPECT_EQ(task->argv, (std::vector<std::string>{updater_.string(), "--scheduler", "--installerPath",
                                                  installer.string(), "--installerVersion", "1.2.3"}));
  const auto result = platform::RunProcess({RUN_TASK_PROGRAM, "Vader.Auto.Update"}, 60s,
                                           CapturedOutput());
  EXPECT_EQ(result.status.exitCode, 1) << result.output << Log();
  EXPECT_EQ(InstallerRuns(), 1);
  EXPECT_EQ(Count(), 3u);
  EXPECT_NE(Log().find("Scheduled: true"), std::string::npos);
  ExpectRunEnding(true);
}

TEST_F(UpdateRunTest, UsedUpCountMakesNoAttempt) {
  const fs::path installer = Stage("setup.exe", "exit 0");
  // At 3 there is nothing left to try. The installer would succeed if it were started, so a wrong
  // attempt would change both the exit code and the run count.
  SetCount(3);
  // The session user's main app keeps its lock: the run warns after its tries and goes on.
  ASSERT_FALSE(IpcPipe::CheckSingleInstanceOf(kIpcServerMainApp, kNobody)) << "the test holds the lock";
  const auto result = RunUpdater({"--scheduler", "--installerPath", installer.string(),
                                  "--installerVersion", "1.2.3"});
  EXPECT_EQ(result.status.exitCode, 1) << result.output << Log();
  EXPECT_EQ(InstallerRuns(), 0);
  EXPECT_EQ(Count(), 3u);
  EXPECT_NE(Log().find("Rolling back to previous app. version ..."), std::string::npos);
  // No attempt means the service was never stopped: it is "already running".
  EXPECT_EQ(control_.RunningPid(kServiceName), servicePid_);
  EXPECT_NE(Log().find("Service is already running"), std::string::npos);
  EXPECT_NE(Log().find("[warning] [" ), std::string::npos);
  // Both lines are expected in one run: the warning that the lock could not be had, and the line
  // logged when the step is over. The second therefore does not prove that the lock was taken.
  EXPECT_NE(Log().find("vader::WinUpdateCommand::LockMainApp: Unable to lock main app."), std::string::npos);
  EXPECT_NE(Log().find("vader::WinUpdateCommand::LockMainApp: Locked main app ..."), std::string::npos);
  // The lock is held by the test process and not by a fixture member, so it has to be given back
  // here.
  IpcPipe::ReleaseInstanceMutex(kIpcServerMainApp);
  ExpectRunEnding(true, ServiceEnd::kUntouched);
}

TEST_F(UpdateRunTest, TimeLimitEndsTheRunAndLeavesTheInstallerRunning) {
  // One second against an installer that sleeps for 120, so the limit is reached long before the
  // installer could end.
  ScopedEnv limit("VADER_UPDATE_TIME_LIMIT_MS", "1000");
  const fs::path pidFile = tmp() / "installer.pid";
  // exec replaces the shell without changing its pid, so the number written before it is the pid
  // of the sleeping process that the test checks and later kills.
  const fs::path installer = Stage("setup.exe", "echo $$ > " + pidFile.string() + "\nexec sleep 120");
  const auto result = RunUpdater(installer);
  EXPECT_EQ(result.status.exitCode, 1) << result.output << Log();
  EXPECT_EQ(Count(), 0u) << "the first run set it; an attempt that runs out is not counted";
  EXPECT_NE(Log().find("Process never exited in expected time"), std::string::npos);
  const int pid = std::stoi(ReadFile(pidFile));
  // Noted before the checks that follow, so that TearDown ends the process even when one of them
  // fails.
  leftovers_.push_back(pid);
  EXPECT_TRUE(Alive(pid)) << "the installer is left running";
  EXPECT_TRUE(fs::exists(installer)) << "an installer still running keeps its file";
  ExpectRunEnding(true);
}

TEST_F(UpdateRunTest, HostileVersionIsRefusedBeforeAnythingIsStored) {
  const fs::path installer = Stage("setup.exe", "exit 0");
  // A properly staged installer that would run if its path were accepted; its start would show up
  // in InstallerRuns.
  const fs::path other = Stage("other.exe", "exit 0");
  // Pasted between quotes into one command line, this value would close the first quote and add a
  // second "--installerPath" naming the other installer. Here it must stay one version text and be
  // refused.
  const std::string hostile = "1\" --installerPath \"" + other.string();
  const auto result = RunUpdater(installer, hostile);
  EXPECT_EQ(result.status.exitCode, 1) << result.output << Log();
  EXPECT_EQ(InstallerRuns(), 0);
  EXPECT_FALSE(Count().has_value());
  EXPECT_FALSE(StoredVersion().has_value());
  EXPECT_NE(Log().find("Failed: Invalid installer version: " + hostile), std::string::npos);
  // The refusal comes before the toast and before the service is stopped, so neither may show any
  // trace.
  ExpectRunEnding(false, ServiceEnd::kUntouched);
}

// Whatever ends a run (a refused version, options that do not parse, a count used up), the
// request folder the service staged for it goes: nothing else would remove it.
TEST_F(UpdateRunTest, EveryRunGivesBackItsRequestFolder) {
  struct Case {
    const char* name;
    std::string version;
    // Stored before the run; 3 means that no attempt is left.
    uint32_t count;
    int exitCode;
  };
  const Case cases[] = {
      {"version with a blank", "1 2", 0, 1},
      {"version taken for an option", "-rc1", 0, 1},
      {"count used up", "1.2.3", 3, 1},
  };
  // Each round stages again because the run before it removed the folder. The installer would
  // succeed if started, and runs_ is not cleared between rounds, so a start in one round would
  // also fail the later ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path installer = Stage("setup.exe", "exit 0");
    SetCount(c.count);
    // "--scheduler" keeps the seeded count in force. In the second case the version starts with a
    // dash and is read as an option, so the command line does not parse and the folder must go all
    // the same.
    const auto result = RunUpdater({"--scheduler", "--installerPath", installer.string(),
                                    "--installerVersion", c.version});
    EXPECT_EQ(result.status.exitCode, c.exitCode) << result.output << Log();
    EXPECT_EQ(InstallerRuns(), 0);
    EXPECT_FALSE(fs::exists(installer.parent_path()));
    EXPECT_TRUE(fs::exists(GetStagingFolder()));
  }
}

TEST_F(UpdateRunTest, InstallersAndTheirRunnersInheritNoLogDescriptor) {
  const fs::path fds = tmp() / "installer-fds.txt";
  // $$ is the script's own shell, so the list shows what the installer was given and not what
  // readlink has open.
  const fs::path installer =
      Stage("setup.exe", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > " + fds.string() + "\nexit 0");
  const auto result = RunUpdater(installer);
  EXPECT_EQ(result.status.exitCode, 0) << result.output << Log();
  const std::string open = ReadFile(fds);
  // An empty list would let the next check pass without proving anything.
  EXPECT_FALSE(open.empty());
  EXPECT_EQ(open.find("VaderDesktopUpdate_"), std::string::npos) << open;
}

TEST_F(UpdateRunTest, ARunnerNamedByAKeyOthersCouldWriteIsNotRun) {
  const fs::path runner = tmp() / "runner.sh";
  const fs::path ran = tmp() / "runner-ran.txt";
  std::ofstream(runner) << "#!/bin/sh\necho ran > " << ran.string() << "\nexit 0\n";
  fs::permissions(runner, fs::perms(0700));
  {
    platform::KeyStore key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                           platform::kKeyReadWrite);
    ASSERT_TRUE(key.SetStringValue("InstallerRunner", runner.string()));
  }
  // The key's folder can be written by others: its values may not be root's.
  const fs::path keyFolder = platform::KeyStore::RootFolder(platform::KeyRoot::kLocalMachine) / "SOFTWARE" / "VaderCorp";
  // Opened to others only after the value is stored, so the refusal comes from the folder's mode
  // and not from a missing runner.
  fs::permissions(keyFolder, fs::perms::others_write, fs::perm_options::add);
  const fs::path package = Stage("vader.msi", "exit 0");
  const auto result = RunUpdater(package);
  // Taken back before the checks, so that the folder has its usual mode again whatever they find.
  fs::permissions(keyFolder, fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(result.status.exitCode, 1) << result.output << Log();
  EXPECT_FALSE(fs::exists(ran)) << "the runner ran as root";
  EXPECT_NE(Log().find("Failed: The installer runner is not trusted: the folder " + keyFolder.string()),
            std::string::npos)
      << Log();
}

TEST_F(UpdateRunTest, InstallersOutsideStagingOrChangedAreNotRun) {
  struct Case {
    const char* name;
    // A function and not a ready path: the cases share one request folder, so each installer may
    // be made only when its turn comes.
    std::function<fs::path()> make;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"outside staging",
       [&] {
         const fs::path p = tmp() / "setup.exe";
         // Correctly signed and writing to runs_, so its place outside the staging folder is the
         // only thing wrong with it.
         pki_.Sign(p, "#!/bin/sh\necho x >> " + runs_.string() + "\nexit 0\n",
                   SignedInstallers::Signer::kPublisher);
         ::chmod(p.c_str(), 0700);
         return p;
       },
       "Installer is not in the staging folder"},
      {"changed after staging",
       [&] {
         const fs::path p = Stage("setup.exe", "exit 0");
         // One more byte after sealing is enough: the recorded hash no longer fits.
         std::ofstream(p, std::ios::app) << "x";
         return p;
       },
       "Installer hash is invalid"},
      {"no hash record",
       [&] {
         const fs::path p = Stage("setup.exe", "exit 0");
         fs::remove(StagedHashFile(p));
         return p;
       },
       "Installer hash record is missing"},
      {"signature of another installer",
       [&] {
         // The two bodies differ, so the signatures do too. Each is valid for its own file, and
         // only the exchange makes the record wrong.
         const fs::path other = Stage("other.exe", "exit 1");
         const fs::path p = Stage("setup.exe", "exit 0");
         fs::copy_file(StagedSignatureFile(other), StagedSignatureFile(p), fs::copy_options::overwrite_existing);
         return p;
       },
       "Installer signature is invalid"},
      {"no signature record",
       [&] {
         const fs::path p = Stage("setup.exe", "exit 0");
         fs::remove(StagedSignatureFile(p));
         return p;
       },
       "Installer signature record is missing"},
      {"capital extension",
       [&] { return Stage("setup.MSI", "exit 0"); },
       "Invalid File Extension for path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path installer = c.make();
    const auto result = RunUpdater(installer);
    EXPECT_EQ(result.status.exitCode, 1) << result.output;
    EXPECT_EQ(InstallerRuns(), 0);
    // Accepts both a missing count and a stored 0, since either means that no attempt was counted.
    EXPECT_EQ(Count().value_or(0), 0u) << "no attempt is counted";
    // The log grows from case to case. The check still belongs to its own case because no two
    // expected texts are alike.
    EXPECT_NE(Log().find(c.text), std::string::npos) << Log();
    // Clears the shared folder, so that records from one case cannot serve the next.
    fs::remove_all(GetStagingFolder() / "request-test");
  }
}

TEST_F(UpdateRunTest, PackagesGoThroughTheConfiguredRunner) {
  const fs::path runner = tmp() / "runner.sh";
  const fs::path runnerRecord = tmp() / "runner-args.txt";
  // Writes each argument on its own line, so the test can check their number and order; the quoted
  // "$@" keeps an argument with blanks whole.
  std::ofstream(runner) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> " << runnerRecord.string()
                        << "; done\nexit 0\n";
  fs::permissions(runner, fs::perms(0700));
  {
    platform::KeyStore key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                           platform::kKeyReadWrite);
    ASSERT_TRUE(key.SetStringValue("InstallerRunner", runner.string()));
  }
  // The runner above does not start the package, it only receives its path. The exit code of the
  // run is therefore the runner's.
  const fs::path package = Stage("vader.msi", "exit 0");
  const auto result = RunUpdater(package);
  EXPECT_EQ(result.status.exitCode, 0) << result.output << Log();
  std::istringstream in(ReadFile(runnerRecord));
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // Must hold before the elements below are indexed.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "/q");
  EXPECT_EQ(args[1], "/i");
  EXPECT_EQ(args[2], package.string());
  EXPECT_EQ(args[3], "/l*v");
  EXPECT_EQ(fs::path(args[4]).parent_path(), GetMachineDataFolder() / "Logs");
  EXPECT_EQ(fs::path(args[4]).filename().string().rfind("Vader.Autoupdate.Installer_", 0), 0u);
  EXPECT_FALSE(fs::exists(package));
}

TEST_F(UpdateRunTest, AnotherUserCannotWriteTheMachineKey) {
  const fs::path installer = Stage("setup.exe", "exit 0");
  // nobody may read the machine key (0644) and write its log, but not write the key.
  fs::permissions(tmp(), fs::perms(0755));
  fs::permissions(GetMachineDataFolder() / "Logs", fs::perms(0777));
  // setpriv drops the user, the group and the extra groups before it starts the updater, so no
  // right of root's groups remains.
  const auto result = platform::RunProcess(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", updater_.string(),
       "--installerPath", installer.string(), "--installerVersion", "1.2.3"},
      60s, CapturedOutput());
  EXPECT_EQ(result.status.exitCode, 1) << result.output;
  EXPECT_EQ(InstallerRuns(), 0);
  const std::string log = Log();
  const auto failed = log.find("Failed: Unable to open registry key");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("vader::WinUpdateCommand::StartApp Starting app ..."), std::string::npos);
  EXPECT_NE(log.find("vader::windows::Service::Open: Service name: Vader Desktop Service"),
            std::string::npos);
  // The closing steps must come after the failure. find gives npos, the largest value, for a
  // missing text, so this comparison means something only together with the check above it.
  EXPECT_LT(failed, log.find("vader::windows::Service::Open"));
}

}  // namespace
}  // namespace vader::test

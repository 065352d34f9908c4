// The updater's toast and recovery task on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ipc/ipc_pipe.h"
#include "platform/key_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "update/updater/auto_update_task_scheduler.h"
#include "update/updater/toast_notification.h"
#include "update/updater/win_update_command.h"

namespace vader::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file and an empty one both give an empty string, so a test can poll for a file by
// waiting until this returns some text.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter follows the last closing parenthesis, because the command name before it may
// hold spaces and parentheses of its own. A process that is gone has no stat file, so the text is
// empty and the answer is false; a zombie counts as ended too.
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Serves the toast window's role and queues what arrives.
class ToastListener : public IpcPipe {
 public:
  ToastListener() : IpcPipe(kIpcServerToastWindow) {}
  // The pipe is stopped and joined here because the queue, the mutex and the condition variable of
  // this class are destroyed before the base destructor runs, and OnPipeDataReceived uses all
  // three.
  ~ToastListener() override {
    Stop();
    Join();
  }
  void OnPipeDataReceived(std::string message) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
    cv_.notify_all();
  }
  // A message that arrived earlier is returned at once, since the predicate is tested before the
  // first wait. An empty result means that nothing came within the timeout, which is how the tests
  // below check for silence.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    std::string m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
};

TEST(ToastNotificationTest, AsAUserTheToastIsAskedOverItsEndpoint) {
  test::IsolatedLocations locations;
  // Held on the heap so that the test can take the endpoint away halfway through by destroying the
  // listener.
  auto listener = std::make_unique<ToastListener>();
  ToastListener& toast = *listener;
  ASSERT_TRUE(toast.Start());
  {
    // With false as the second argument Show succeeds although no program is set up under the
    // path: the message to the listener is all it takes.
    ToastNotification notification("/nowhere", false);
    test::LogCapture log;
    notification.Close();
    EXPECT_TRUE(log.Contains("info vader::windows::ToastNotification::Close: Is visible: false"));
    EXPECT_FALSE(toast.Next(100ms)) << "nothing is sent before a Show";

    EXPECT_TRUE(notification.Show());
    // Show sends message type 403, and the Close further down sends 404.
    EXPECT_EQ(toast.Next(5s), R"({"msgType":403})");
    EXPECT_TRUE(notification.Show());
    EXPECT_FALSE(toast.Next(200ms)) << "a second Show sends nothing";

    notification.Close();
    EXPECT_EQ(toast.Next(5s), R"({"msgType":404})");
    // A close that was delivered clears the visible state, and the destructor at the end of this
    // block then has nothing left to send.
    EXPECT_FALSE(notification.Visible());
  }
  EXPECT_FALSE(toast.Next(200ms)) << "the destructor closes nothing more";

  // The toast's endpoint gone at close time: logged, and still believed visible.
  ToastNotification notification("/nowhere", false);
  EXPECT_TRUE(notification.Show());
  // This ends the endpoint while the notification still counts as visible. The reference named
  // toast dangles from here on and must not be used.
  listener.reset();
  test::LogCapture log;
  notification.Close();
  EXPECT_TRUE(log.Contains("error vader::windows::ToastNotification::Close: Unable to close toast notification"));
  EXPECT_TRUE(notification.Visible());
}

TEST(ToastNotificationTest, AsRootTheToastRunsAsTheSessionUserAndIsEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "root only";
  test::IsolatedLocations locations;
  test::TempDir work("vader-toast");
  // The toast runs as uid 65534, which has to pass through this folder to reach the program. The
  // program's own folder is opened to 0777 further down because the companion's record file
  // appears beside the program.
  fs::permissions(work.path(), fs::perms(0755));
  const fs::path program = work.path() / "ToastWindow" / "VaderToastWindow";
  fs::create_directories(program.parent_path());
  fs::copy_file(FAKE_COMPANION, program);
  fs::permissions(program.parent_path(), fs::perms(0777));
  {
    // The stored Uid names the session user for the locator. The block closes the key before the
    // locator is put to use.
    platform::KeyStore session(platform::KeyRoot::kLocalMachine, kSessionRegistryKey,
                               platform::kKeyReadWrite);
    ASSERT_TRUE(session.SetIntValue("Uid", 65534));
  }
  auto locator = std::make_shared<ConfigSessionLocator>();

  ToastNotification notification(work.path().string(), true, locator);
  ASSERT_TRUE(notification.Show());
  const pid_t pid = notification.ProcessId();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(notification.Show());
  EXPECT_EQ(notification.ProcessId(), pid) << "no second toast";
  // The companion writes its record in its own time after Show has returned, so the test waits for
  // some text before parsing it.
  ASSERT_TRUE(test::WaitFor([&] { return !ReadFile(program.string() + ".record").empty(); }));
  const auto record = nlohmann::json::parse(ReadFile(program.string() + ".record"));
  EXPECT_EQ(record["uid"], 65534);
  // Here the message travels as a command line argument, not over the endpoint.
  EXPECT_EQ(record["argv"], nlohmann::json::array({program.string(), R"({"msgType":403})"}));

  notification.Close();
  EXPECT_FALSE(Alive(pid)) << "ended, not asked";
  // Unlike a close over the endpoint, ending the process leaves the notification reporting itself
  // as visible.
  EXPECT_TRUE(notification.Visible());

  // Nobody at the console: no toast.
  platform::KeyStore(platform::KeyRoot::kLocalMachine, kSessionRegistryKey, platform::kKeyReadWrite)
      .DeleteValue("Uid");
  // A new object is needed, because the first one still reports itself visible and a repeated Show
  // on a visible toast starts nothing.
  ToastNotification lonely(work.path().string(), true, locator);
  test::LogCapture log;
  EXPECT_FALSE(lonely.Show());
  EXPECT_TRUE(log.ContainsText("error vader::windows::ToastNotification::Show: Unable to show toast "
                               "notification using command line: "));
}

class TaskSchedulerTest : public test::TempDirTest {
 protected:
  // Only a path: the fixture creates nothing there, so each test decides whether the scheduler
  // finds no folder or something in its way.
  fs::path folder_ = tmp() / "Tasks";
};

TEST_F(TaskSchedulerTest, CreateReplaceAndDelete) {
  test::LogCapture log;
  AutoUpdateTaskScheduler scheduler("Vader.Auto.Update", folder_);
  ASSERT_TRUE(scheduler.Initialized());
  EXPECT_TRUE(log.Contains(
      "info vader::windows::AutoUpdateTaskScheduler::AutoUpdateTaskScheduler: Initialized"));

  ASSERT_TRUE(scheduler.CreateTask("/opt/vader/VaderDesktopUpdate", {"--scheduler", "-p", "a b"}));
  EXPECT_TRUE(log.Contains(
      "info vader::windows::AutoUpdateTaskScheduler::CreateTask: Working directory: /opt/vader"));
  // The second call uses the same task name with other arguments, and the checks below expect only
  // this later set.
  ASSERT_TRUE(scheduler.CreateTask("/opt/vader/VaderDesktopUpdate", {"--scheduler", "-v", "2"}));
  if (::geteuid() == 0) {
    const auto task = AutoUpdateTaskScheduler::Load("Vader.Auto.Update", folder_);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->argv, (std::vector<std::string>{"/opt/vader/VaderDesktopUpdate", "--scheduler", "-v", "2"}));
    EXPECT_EQ(task->workingDirectory, "/opt/vader");
  }
  const auto record = nlohmann::json::parse(ReadFile(folder_ / "Vader.Auto.Update.json"));
  EXPECT_EQ(record["author"], "Vader desktop service");
  EXPECT_EQ(record["description"], "Run autoupdate application");
  EXPECT_EQ(record["trigger"], "logon");
  EXPECT_EQ(record["delay"], "PT1M");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "Vader.Auto.Update.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: owner only for the
  // record and for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One entry proves that replacing the task left neither a second record nor a temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_TRUE(scheduler.DeleteTask());
  {
    test::LogCapture quiet;
    EXPECT_FALSE(scheduler.DeleteTask());
    EXPECT_TRUE(quiet.Text().empty()) << "a missing task is false without a line";
  }
  // A program without a folder has no working directory.
  test::LogCapture noFolder;
  ASSERT_TRUE(scheduler.CreateTask("VaderDesktopUpdate", {}));
  EXPECT_FALSE(noFolder.ContainsText("Working directory"));
  EXPECT_FALSE(nlohmann::json::parse(ReadFile(folder_ / "Vader.Auto.Update.json")).contains("workingDirectory"));
}

TEST_F(TaskSchedulerTest, NotInitialisedAndUnprivileged) {
  // A regular file under the folder's name keeps the scheduler from creating its folder.
  std::ofstream(folder_) << "a file in the way";
  test::LogCapture log;
  AutoUpdateTaskScheduler scheduler("Vader.Auto.Update", folder_);
  EXPECT_FALSE(scheduler.Initialized());
  EXPECT_FALSE(scheduler.CreateTask("/x/u", {}));
  EXPECT_FALSE(scheduler.DeleteTask());
  EXPECT_TRUE(log.Contains("error vader::windows::AutoUpdateTaskScheduler::CreateTask: Not initialized"));
  EXPECT_TRUE(log.Contains("error vader::windows::AutoUpdateTaskScheduler::DeleteTask: Not initialized"));

  if (::geteuid() != 0) return;
  // Registering needs root: a child that became nobody cannot.
  fs::remove(folder_);
  { AutoUpdateTaskScheduler made("Vader.Auto.Update", folder_); }
  // With 0755 on both levels the child can still reach and read the folder, so its scheduler
  // initialises and the failure comes from registering alone.
  fs::permissions(tmp(), fs::perms(0755));
  fs::permissions(folder_, fs::perms(0755));
  const pid_t child = ::fork();
  // The child leaves through _exit, so the test framework's inherited state is not torn down
  // twice. Its exit code is the result: 0 for the expected refusal, 1 for anything else, 2 when
  // the user could not be changed.
  if (child == 0) {
    // The group goes first, because a process that has given up uid 0 may no longer change its
    // group ids.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    test::LogCapture childLog;
    AutoUpdateTaskScheduler asNobody("Vader.Auto.Update", folder_);
    const bool created = asNobody.CreateTask("/x/u", {});
    ::_exit(!created && asNobody.Initialized() &&
                    childLog.ContainsText("CreateTask: RegisterTaskDefinition failed")
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(folder_ / "Vader.Auto.Update.json"));
}

TEST(UpdateRunPartsTest, VersionRule) {
  // The string of 64 nines sits on the length limit; 65 characters are refused below.
  for (const std::string& ok : {std::string("1"), std::string("1.2.3"), std::string("2.0.0-beta+7"),
                               std::string("A.b-C"), std::string(64, '9')}) {
    EXPECT_TRUE(IsValidInstallerVersion(ok)) << ok;
  }
  for (const std::string& bad : {std::string(), std::string(65, '1'), std::string("1 2"),
                                std::string("1\" --installerPath \"x"), std::string("1;rm"),
                                std::string("1\n2"), std::string("1/2"), std::string("é"),
                                // Would be taken for an option on the updater's command line.
                                std::string("-rc1"), std::string("--scheduler"), std::string(".1")}) {
    EXPECT_FALSE(IsValidInstallerVersion(bad)) << bad;
  }
}

}  // namespace
}  // namespace vader::windows

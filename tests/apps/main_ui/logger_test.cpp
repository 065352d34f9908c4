// The UI log: file name, line format, size limit, cleanup and write failures.
#include "apps/main_ui/utils/logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QTimeZone>

#include "apps/main_ui/utils/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_scheduler.h"

namespace vader::ui {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::VirtualScheduler;

// A file that is missing or cannot be opened gives an empty list, not an error. A last line
// without a newline is still returned.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Runs the test in a chosen local zone.
class ScopedTimeZone {
 public:
  // TZ is set by the member initialiser, before the body runs, so tzset() already reads the new
  // zone.
  explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  ScopedEnv env_;
};

class LoggerTest : public test::TempDirTest {
 protected:
  // The logger is shared by the whole process and a second setup throws, so each test starts
  // without one.
  void SetUp() override { resetLogger(); }
  // Dropping the logger here, before the fixture's members are destroyed, keeps it from outliving
  // the console stream it writes to.
  void TearDown() override { resetLogger(); }
  fs::path logs() const { return getLogsDirectory(); }
  std::ostringstream console;
};

TEST_F(LoggerTest, DailyFileAndLineFormat) {
  ScopedTimeZone tz("UTC");
  VirtualScheduler loop(QDateTime(QDate(2025, 3, 7), QTime(9, 15, 2), QTimeZone::utc()));
  setupLogger({&loop, &console, std::nullopt});
  logger().info("ActivateModel: Attempting to get group info");
  // 09:15:02 plus 61.5 seconds is 09:16:03.5, and the lines below show 09:16:03: the fraction is
  // cut off, not rounded.
  loop.advance(std::chrono::milliseconds(61500));
  logger().warning("AutoUpdateModel: offer", std::string("{version: 2.0.0}"));
  logger().error("Failed", std::string("X"), std::string("#0 main"));
  logger().debug("d");
  // A stack text is written only together with data; without it the line ends after the message.
  logger().trace("t", std::nullopt, std::string("ignored without data"));
  logger().info("map", LogMap{{"a", true}, {"b", 520.0}});

  // The first line comes from setupLogger itself, so every fresh log starts with the zone before
  // any caller's line.
  const std::vector<std::string> expected = {
      "2025-03-07 09:15:02 [INFO] Current timezone: UTC and current timezone offset: "
      "0:00:00.000000",
      "2025-03-07 09:15:02 [INFO] ActivateModel: Attempting to get group info",
      "2025-03-07 09:16:03 [WARNING] AutoUpdateModel: offer data: {version: 2.0.0}",
      "2025-03-07 09:16:03 [ERROR] Failed data: X Stack: #0 main",
      "2025-03-07 09:16:03 [DEBUG] d",
      "2025-03-07 09:16:03 [TRACE] t",
      "2025-03-07 09:16:03 [INFO] map data: {a: true, b: 520.0}",
  };
  EXPECT_EQ(Lines(logs() / "VaderApp_2025-03-07.log"), expected);
  std::string all;
  for (const auto& l : expected) all += l + "\n";
  // The console gets the same lines as the file, byte for byte, each ended by a newline.
  EXPECT_EQ(console.str(), all);

  // The name is fixed for the run: past midnight the same file goes on.
  loop.advance(std::chrono::hours(20));
  logger().info("next day");
  EXPECT_FALSE(fs::exists(logs() / "VaderApp_2025-03-08.log"));
  // Only the file name is fixed. The time stamp follows the clock: 09:16:03 plus 20 hours is
  // 05:16:03 on the next day.
  EXPECT_EQ(Lines(logs() / "VaderApp_2025-03-07.log").back(), "2025-03-08 05:16:03 [INFO] next day");

  // A running logger is not silently replaced; callers have to reset it first.
  EXPECT_THROW(setupLogger({&loop, &console, std::nullopt}), std::logic_error);
}

TEST_F(LoggerTest, FileNameUsesTheLocalDateAndTheZoneLineItsOffset) {
  struct Case {
    const char* tz;
    const char* file;
    const char* zoneLine;
  } cases[] = {
      {"Asia/Kolkata", "VaderApp_2025-03-08.log",
       "Current timezone: IST and current timezone offset: 5:30:00.000000"},
      {"America/New_York", "VaderApp_2025-03-07.log",
       "Current timezone: EST and current timezone offset: -5:00:00.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Needed in each round, since setting up over the previous round's logger would throw.
    resetLogger();
    ScopedTimeZone tz(c.tz);
    // 20:00 UTC on 7 March is already 8 March in India.
    VirtualScheduler loop(QDateTime(QDate(2025, 3, 7), QTime(20, 0), QTimeZone::utc()));
    setupLogger({&loop, &console, std::nullopt});
    const auto lines = Lines(logs() / c.file);
    ASSERT_FALSE(lines.empty());
    // The line is stamped in UTC although the file is named by the local date. In India it is
    // 01:30 on 8 March, so the file says 03-08 while the line says 2025-03-07 20:00:00.
    EXPECT_EQ(lines.back(), std::string("2025-03-07 20:00:00 [INFO] ") + c.zoneLine);
  }
  EXPECT_EQ(timeZoneOffsetText(3600), "1:00:00.000000");
  // The sign stands once in front and the parts are taken from the absolute value: -34200 seconds
  // gives 9 hours and 30 minutes. Hours are not padded, minutes and seconds are.
  EXPECT_EQ(timeZoneOffsetText(-(9 * 3600 + 30 * 60)), "-9:30:00.000000");
  EXPECT_EQ(timeZoneOffsetText(13 * 3600 + 45 * 60 + 7), "13:45:07.000000");
}

TEST_F(LoggerTest, AppendsToTodaysFileAndEmptiesItAtTwentyMebibytes) {
  ScopedTimeZone tz("UTC");
  VirtualScheduler loop(QDateTime(QDate(2025, 3, 7), QTime(9, 0), QTimeZone::utc()));
  fs::create_directories(logs());
  const fs::path file = logs() / "VaderApp_2025-03-07.log";
  // The temporary stream creates the file, because resize_file fails on a path that does not
  // exist.
  fs::resize_file((std::ofstream(file), file), 0);
  {
    std::ofstream out(file, std::ios::binary);
    // Five mebibytes without a newline, below the limit. The logger's zone line is joined to this
    // text, so the check of the last line uses the later "appended" entry.
    out << std::string(5 * 1024 * 1024, 'x');
  }
  setupLogger({&loop, &console, std::nullopt});
  logger().info("appended");
  EXPECT_GT(fs::file_size(file), 5u * 1024 * 1024);
  EXPECT_EQ(Lines(file).back(), "2025-03-07 09:00:00 [INFO] appended");

  // The file is grown behind the logger's back, so the limit can only be noticed if the real file
  // length is looked at, not a count of bytes logged.
  fs::resize_file(file, AppFileOutput::kMaxFileSize - 1);
  logger().info("still under");  // the length is checked before the line is written
  // One byte below the limit still allows a whole line, so a file may end up longer than
  // kMaxFileSize by the last line written.
  EXPECT_GE(fs::file_size(file), AppFileOutput::kMaxFileSize);
  logger().info("first line again");
  // The file is emptied and used again under its name: the old content is gone, and no second file
  // or zone line is expected.
  EXPECT_EQ(Lines(file), (std::vector<std::string>{"2025-03-07 09:00:00 [INFO] first line again"}));
}

// The log names the agent and the machine: its folder and file are the owner's only, also
// when an older run left them readable by everyone, and the file stays so when it is emptied.
TEST_F(LoggerTest, FolderAndFileAreOwnerOnly) {
  ScopedTimeZone tz("UTC");
  VirtualScheduler loop(QDateTime(QDate(2025, 3, 7), QTime(9, 0), QTimeZone::utc()));
  // With this mask, new folders and files would by default be readable by everyone, so the
  // owner-only modes below must come from the logger.
  const mode_t previous = ::umask(022);
  for (bool leftOpen : {false, true}) {
    SCOPED_TRACE(leftOpen ? "left readable by an older run" : "new");
    resetLogger();
    fs::remove_all(logs());
    const fs::path file = logs() / "VaderApp_2025-03-07.log";
    if (leftOpen) {
      fs::create_directories(logs());
      std::ofstream(file) << "old line\n";
      fs::permissions(logs(), fs::perms(0755));
      fs::permissions(file, fs::perms(0644));
    }
    setupLogger({&loop, &console, std::nullopt});
    logger().info("line");
    EXPECT_EQ(fs::status(logs()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Exactly at the limit, so the next line empties the file first and the mode is checked after
    // that step.
    fs::resize_file(file, AppFileOutput::kMaxFileSize);
    logger().info("emptied");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  ::umask(previous);
}

TEST_F(LoggerTest, CleanupDeletesOnlyOldUiLogsInTheFolderItself) {
  ScopedTimeZone tz("Europe/Berlin");
  fs::create_directories(logs() / "sub");
  // The clock below gives 10:00 local time on 16 March, and fifteen days before that is 1 March
  // 10:00. A date in a name counts as local midnight, so 1 March falls before the cutoff and 2
  // March after it.
  const std::vector<std::string> names = {
      "VaderApp_2025-03-01.log",       // midnight 1 March < 1 March 10:00: deleted
      "VaderApp_2025-03-02.log",       // kept
      "old-VaderApp_2025-01-01.txt",   // the pattern is not anchored: deleted
      "notes.txt",                     // kept
      "VaderSDK_2025-01-01.log",       // the SDK's: kept
      "VaderApp_2025-02-30.log",       // not a date: kept, no failure
      "VaderApp_2025-3-01.log",        // no match: kept
  };
  // All files are created now, so their age can only come from the date in the name, not from the
  // file time.
  for (const auto& n : names) std::ofstream(logs() / n) << "x";
  std::ofstream(logs() / "sub" / "VaderApp_2024-01-01.log") << "x";
  fs::create_directories(logs() / "VaderApp_2024-02-02.log");  // a folder: not touched

  // 10:00 local on 16 March (UTC+1).
  VirtualScheduler loop(QDateTime(QDate(2025, 3, 16), QTime(9, 0), QTimeZone::utc()));
  // Cleanup runs as part of the setup; nothing else is called before the checks.
  setupLogger({&loop, &console, std::nullopt});

  EXPECT_FALSE(fs::exists(logs() / "VaderApp_2025-03-01.log"));
  EXPECT_FALSE(fs::exists(logs() / "old-VaderApp_2025-01-01.txt"));
  for (const char* kept : {"VaderApp_2025-03-02.log", "notes.txt", "VaderSDK_2025-01-01.log",
                           "VaderApp_2025-02-30.log", "VaderApp_2025-3-01.log",
                           "sub/VaderApp_2024-01-01.log", "VaderApp_2024-02-02.log"}) {
    EXPECT_TRUE(fs::exists(logs() / kept)) << kept;
  }
  const std::string text = console.str();
  // Deletions are logged with the full path and the date read from the name, as local midnight
  // without a zone.
  EXPECT_NE(text.find("[INFO] Deleted old log file: " + (logs() / "VaderApp_2025-03-01.log").string() +
                      ", date: 2025-03-01T00:00:00.000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[INFO] Deleted old log file: " +
                      (logs() / "old-VaderApp_2025-01-01.txt").string() +
                      ", date: 2025-01-01T00:00:00.000\n"),
            std::string::npos);
  // The impossible date 2025-02-30 and the matching folder are passed over without an error
  // report.
  EXPECT_EQ(text.find("Error cleaning up"), std::string::npos);
}

TEST_F(LoggerTest, AWriteFailureIsReportedOnceAndNeverFeedsItself) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScopedTimeZone tz("UTC");
  VirtualScheduler loop(QDateTime(QDate(2025, 3, 7), QTime(9, 0), QTimeZone::utc()));
  fs::create_directories(logs());
  // Writes to /dev/full fail for lack of space, and the link puts it exactly where the logger
  // expects today's file.
  fs::create_symlink("/dev/full", logs() / "VaderApp_2025-03-07.log");
  setupLogger({&loop, &console, std::nullopt});
  logger().info("one");
  logger().info("two");
  std::vector<std::string> lines;
  std::istringstream in(console.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Each event: its line, then one report (whose own failure is not reported).
  ASSERT_EQ(lines.size(), 6u) << console.str();
  EXPECT_EQ(lines[2], "2025-03-07 09:00:00 [INFO] one");
  // rfind with position 0 only matches at the start, so this is a prefix check; the system's error
  // text after it is left open.
  EXPECT_EQ(lines[3].rfind("2025-03-07 09:00:00 [ERROR] Error writing to log file: ", 0), 0u)
      << lines[3];
  EXPECT_NE(lines[3].find("VaderApp_2025-03-07.log"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], "2025-03-07 09:00:00 [INFO] two");
}

TEST_F(LoggerTest, WithoutAHomeTheLoggerCannotBeSetUp) {
  ScopedEnv noOverride("VADER_DATA_DIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  // The folder is looked up before the scheduler is needed, so the missing home shows as a
  // PathError although the loop is null.
  EXPECT_THROW(setupLogger({nullptr, &console, std::nullopt}), PathError);
  // The failed setup leaves no half-made logger behind that would block a later attempt.
  EXPECT_FALSE(hasLogger());
}

}  // namespace
}  // namespace vader::ui

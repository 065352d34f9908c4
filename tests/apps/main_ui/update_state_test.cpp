// The update-state store over a real box file, and the window's time texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/main_ui/utils/auto_update_db.h"
#include "apps/main_ui/utils/duration_parser.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/paths.h"
#include "platform/locations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_scheduler.h"

namespace vader::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks three things the updater relies on: how time texts turn into durations or are refused,
// how a stored installer path keeps the time it was first seen, and where the update domain is
// read from. The state tests share a fixture with a box in a temporary folder and a virtual clock
// that a test advances by hand. They put a state over the box, load it before use, change it, then
// close the boxes and build both objects again to see what the file kept.
TEST(DurationParserTest, TimeTexts) {
  struct Case {
    const char* text;
    // Empty means the text must be refused. Zero is a valid duration, so "0" has a value while ""
    // has none.
    std::optional<std::chrono::milliseconds> value;
  } cases[] = {
      {"7", 7h},           {"07:05", 7h + 5min},  {"25", 25h},       {"1:2:3", 1h + 2min + 3s},
      {"22:00", 22h},      {"0", 0ms},            {"10-30", {}},     {"1:2:3:4", {}},
      {"", {}},            {"a", {}},             {"7:", {}},        {":5", {}},
      {"7.5", {}},         {"7 ", {}},            {"2200", 2200h},   {"-1", -1h},
      // More than a 64-bit count of milliseconds holds, or than a date can be moved by.
      {"9223372036854775807", {}},                {"2562047788015", {}},
      {"0:153722867280912930", {}},               {"1:2:9223372036854775", {}},
      {"-9223372036854775807", {}},               {"640511947003", 640511947003h},
  };
  // A lone number is hours, and colons add minutes, then seconds: "1:2:3" is 3723000 ms. The
  // limits differ in kind: 2562047788015 hours is 9223372036854000000 ms, which still fits 64
  // bits, so it is refused for the date range. In "1:2:9223372036854775" the seconds alone fit,
  // but adding 1 h 2 min passes the 64-bit maximum.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DurationParser::tryParse(c.text), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(DurationParser::parse(c.text), *c.value);
    } else {
      // Caught by hand because the message is compared too. It ends with the input unchanged, so
      // "7 " keeps its trailing space.
      try {
        DurationParser::parse(c.text);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Invalid timespan format: ") + c.text);
      }
    }
  }
}

TEST(DurationParserTest, TodayIsLocalMidnightPlusTheTime) {
  const QDateTime now(QDate(2025, 3, 7), QTime(9, 15, 2));  // local
  EXPECT_EQ(DateTimeToday::get(now), QDateTime(QDate(2025, 3, 7), QTime(0, 0)));
  EXPECT_EQ(DurationParser::today("22:30", now), QDateTime(QDate(2025, 3, 7), QTime(22, 30)));
  // Hours are not wrapped at 24: 25 hours after midnight is 01:00 on the next day.
  EXPECT_EQ(DurationParser::today("25", now), QDateTime(QDate(2025, 3, 8), QTime(1, 0)));
}

class InstallerStateTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    resetLogger();
    // The logger gets the addresses of loop and console, so TearDown resets it before these
    // members are destroyed.
    setupLogger({&loop, &console, std::nullopt});
    BoxStore::instance().closeAll();
    fs::create_directories(getStorageDirectory());
    BoxStore::instance().init(getStorageDirectory());
  }
  void TearDown() override {
    BoxStore::instance().closeAll();
    resetLogger();
  }
  // A new run of the app: the box is read again from its file.
  void Restart() { BoxStore::instance().closeAll(); }

  test::VirtualScheduler loop;
  std::ostringstream console;
  // Every store in a test opens the box with this same key, otherwise a reopened box could not
  // read what the earlier one wrote.
  BoxKey key = BoxKey(32, 0x5a);
};

TEST_F(InstallerStateTest, TheFirstTimeOfAPathSurvivesRestartsAndResetForgetsIt) {
  const std::string path = getUpdatePath("https://dl.updates.test/files/VaderSetup-2.0.exe?sig=x");
  {
    AutoUpdateDb db(key);
    InstallerState state(db, loop);
    state.load();
    EXPECT_FALSE(state.installerPath());
    EXPECT_FALSE(state.isCached("https://dl.updates.test/files/VaderSetup-2.0.exe"));
    state.store(path);
    const QDateTime first = *state.installerTime();
    loop.advance(3600s);
    state.store(path);  // same path: the first time stays
    EXPECT_EQ(*state.installerTime(), first);
    // Another host with the same file name still counts as cached, so the match is on the file
    // name, not on the whole address.
    EXPECT_TRUE(state.isCached("https://other.updates.test/VaderSetup-2.0.exe"));
    state.reset(path);  // this very file: kept
    EXPECT_EQ(state.installerPath(), path);
  }
  // The scope above has ended, so the old store and state are gone before the boxes they used are
  // closed.
  Restart();
  {
    AutoUpdateDb db(key);
    InstallerState state(db, loop);
    state.load();
    EXPECT_EQ(state.installerPath(), path);
    // This is the virtual clock's starting time. One hour passed before the second store, so
    // finding the start here proves that the first time was kept in the file.
    EXPECT_EQ(state.installerTime()->toMSecsSinceEpoch(),
              QDateTime(QDate(2025, 3, 7), QTime(9, 15, 2), QTimeZone::utc()).toMSecsSinceEpoch());
    EXPECT_NE(console.str().find("InstallerState: Path: " + path), std::string::npos);
    state.reset();
    EXPECT_FALSE(state.installerPath());
    EXPECT_FALSE(state.installerTime());
  }
  Restart();
  AutoUpdateDb db(key);
  EXPECT_FALSE(db.getString(AutoUpdateDb::kInstallerPath));
  EXPECT_FALSE(db.getInt());
  // The box is encrypted: the path is not in the file.
  std::ifstream in(fs::path(getStorageDirectory()) / "auto_update.box", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str().find("VaderSetup"), std::string::npos);
}

TEST_F(InstallerStateTest, APathWithoutATimeGetsNowAtLoad) {
  {
    AutoUpdateDb db(key);
    db.setString(AutoUpdateDb::kInstallerPath, "/x/VaderSetup.exe");
    db.setString(AutoUpdateDb::kAppVersion, "1.0.0");
  }
  Restart();
  // Moves the clock off its start, so the time checked below can only come from the load.
  loop.advance(10s);
  AutoUpdateDb db(key);
  InstallerState state(db, loop);
  state.load();
  EXPECT_EQ(state.installerTime(), loop.nowLocal());
  // The time filled in by load is also written back to the box, as UTC milliseconds since the
  // epoch.
  EXPECT_EQ(db.getInt(), loop.nowUtc().toMSecsSinceEpoch());
  EXPECT_EQ(db.getString(AutoUpdateDb::kAppVersion), "1.0.0");
}

TEST_F(InstallerStateTest, AFailedWriteRaisesToTheCaller) {
  AutoUpdateDb db(key);
  // A plain file takes the folder's place, so the write cannot succeed even if the folder were
  // created again first.
  fs::remove_all(getStorageDirectory());
  {
    std::ofstream block(getStorageDirectory());  // a file where the folder was
  }
  EXPECT_THROW(db.setString(AutoUpdateDb::kInstallerPath, "/x"), std::runtime_error);
}

}  // namespace
}  // namespace vader::ui

namespace vader::ui {
namespace {

TEST_F(InstallerStateTest, UpdateDomainComesFromTheEnvironmentOrTheMachineFile) {
  test::ScopedEnv unset("VADER_UPDATE_DOMAIN", std::nullopt);
  EXPECT_FALSE(platform::UpdateDomain());
  fs::create_directories(locations_.machineConfigDir());
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read.
  std::ofstream(locations_.machineConfigDir() / "update-domain") << "  updates.example.test \nsecond\n";
  // Only the first line counts, and the spaces around it are trimmed.
  EXPECT_EQ(platform::UpdateDomain(), "updates.example.test");
  test::ScopedEnv set("VADER_UPDATE_DOMAIN", "env.test");
  // The file is still there, so this shows that the environment wins over it.
  EXPECT_EQ(platform::UpdateDomain(), "env.test");
}

}  // namespace
}  // namespace vader::ui

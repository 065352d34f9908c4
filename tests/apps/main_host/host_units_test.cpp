// Pure rules of the hosts: placement, the forwarded command line, texts sent as UTF-8, and the
// foreground check.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "apps/main_host/command_line.h"
#include "apps/main_host/placement.h"
#include "apps/main_host/taskbar_overlay.h"
#include "apps/main_host/text_utils.h"
#include "tests/support/qt_test_env.h"
#include "tests/support/temp_dir.h"

namespace vader::host {
namespace {

// Static initialisation registers the environment, so GoogleTest sets it up before the first test
// builds a QWidget or QPixmap, which need a Qt application object. GoogleTest owns and deletes it;
// the pointer exists only to make the call run.
[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

TEST(HostPlacement, MainWindowCornerAndClamp) {
  struct Case {
    const char* name;
    QRect work;
    QSize size;
    QPoint corner;
  };
  // The corner is the work area's far edge minus the window size minus a margin of 10: 1920 - 375
  // - 10 = 1535 and 1040 - 500 - 10 = 530. The area's own offset counts, so the second screen
  // gives 1920 + 1280 - 385 = 2815. A negative result falls back to the area's top-left.
  const Case cases[] = {
      {"full HD at 96 dpi", QRect(0, 0, 1920, 1040), QSize(375, 500), QPoint(1535, 530)},
      {"work area smaller than the window", QRect(0, 0, 300, 400), QSize(375, 500), QPoint(0, 0)},
      {"offset work area (panel on the left and top)", QRect(100, 30, 1820, 1010), QSize(375, 500), QPoint(1535, 530)},
      {"second screen", QRect(1920, 0, 1280, 1024), QSize(375, 500), QPoint(2815, 514)},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkAreaCorner(c.work, c.size), c.corner) << c.name;

  const QRect work(0, 0, 1920, 1040);
  // Clamping adds no margin, unlike the corner rule: 1920 - 375 = 1545, so the window may touch
  // the edge.
  EXPECT_EQ(ClampToWorkArea(work, QRect(1700, 530, 375, 500)), QPoint(1545, 530)) << "resized past the right edge";
  EXPECT_EQ(ClampToWorkArea(work, QRect(100, 900, 375, 500)), QPoint(100, 540)) << "past the bottom";
  EXPECT_EQ(ClampToWorkArea(work, QRect(-50, -20, 375, 500)), QPoint(0, 0)) << "left of and above";
  // The right edge would ask for x = 1920 - 2000 = -80; the left and top limits must be applied
  // last to bring it back to 0.
  EXPECT_EQ(ClampToWorkArea(work, QRect(10, 10, 2000, 1200)), QPoint(0, 0)) << "larger: top-left wins";
  EXPECT_EQ(ClampToWorkArea(work, QRect(10, 10, 250, 60)), QPoint(10, 10)) << "inside: unchanged";
}

TEST(HostPlacement, CompanionsAndScaling) {
  const QSize work(1920, 1040);
  // Centred across, (1920 - 1280) / 2 = 320, and 70 above the bottom: 1040 - 720 - 70 = 250.
  EXPECT_EQ(ToastPlacement(work), QRect(320, 250, 1280, 720));
  // Centred both ways with halves dropped: (1920 - 675) / 2 = 622.5 becomes 622, and (1040 - 487)
  // / 2 = 276.5 becomes 276.
  EXPECT_EQ(PersonalisationPlacement(work), QRect(622, 276, 675, 487));
  EXPECT_EQ(WidgetPlacement(), QRect(10, 10, 250, 60));
  EXPECT_EQ(ToastPlacement(QSize(1281, 1000)), QRect(0, 210, 1280, 720)) << "integer division";
  // Device pixel ratio 1.5 = 144 dpi.
  EXPECT_EQ(ScaleToPhysical(250, 144), 375);
  EXPECT_EQ(ScaleToPhysical(60, 144), 90);
  // 375 * 144 / 96 is 562.5, the one value here that tells truncation from rounding.
  EXPECT_EQ(ScaleToPhysical(375, 144), 562) << "truncated, not rounded";
  EXPECT_EQ(ScaleToPhysical(500, 96), 500);
}

TEST(HostCommandLine, RebuiltWithWindowsQuoting) {
  struct Case {
    std::vector<std::string> argv;
    std::string raw;
  };
  const Case cases[] = {
      {{"vader_app"}, ""},
      {{"vader_app", "--autolaunch"}, R"("--autolaunch")"},
      {{"vader_app", "--autolaunch", "a b"}, R"("--autolaunch" "a b")"},
      {{"x", R"({"msgType":200})"}, R"("{\"msgType\":200}")"},
      {{"x", R"(a\"b)"}, R"("a\\\"b")"},
      {{"x", R"(c:\dir\)"}, R"("c:\dir\\")"},
      {{"x", ""}, R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawCommandLine(c.argv), c.raw);
}

TEST(HostText, ValidUtf8CutAtCharacterBoundary) {
  EXPECT_EQ(ValidUtf8Prefix("Caf\xC3\xA9 \xE2\x80\x93 Notes", 255), "Caf\xC3\xA9 \xE2\x80\x93 Notes");
  // A replacement character takes three bytes, so repaired text can be longer than its input.
  EXPECT_EQ(ValidUtf8Prefix("Caf\xE9", 255), "Caf\xEF\xBF\xBD") << "Latin-1 byte replaced";
  // The two-byte character would end at byte 4, past the limit of 3, so both its bytes go.
  EXPECT_EQ(ValidUtf8Prefix("ab\xC3\xA9", 3), "ab") << "never half a character";
  EXPECT_EQ(ValidUtf8Prefix(std::string(300, 'x'), 255).size(), 255u);
  // Each refused byte is replaced on its own: three bytes in, three replacement characters out,
  // nine bytes that still fit the limit of 10.
  EXPECT_EQ(ValidUtf8Prefix("\xED\xA0\x80", 10), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "surrogates refused";
  EXPECT_EQ(ValidUtf8Prefix("\xC0\xAF", 10), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong refused";
}

// Hands the same prepared window to each call, so the check runs without a real desktop;
// std::nullopt stands for no foreground window.
class StaticForeground : public ForegroundSource {
 public:
  explicit StaticForeground(std::optional<ForegroundWindow> w) : w_(std::move(w)) {}
  std::optional<ForegroundWindow> Foreground() override { return w_; }

 private:
  std::optional<ForegroundWindow> w_;
};

TEST(HostForeground, CheckOrderAndTexts) {
  struct Case {
    const char* name;
    std::optional<ForegroundWindow> window;
    bool show;
    const char* reason;
  };
  // Visibility is tested before the class, so a window that is both hidden and excluded reports
  // "Window is invisible". An unreadable, empty class does not exclude a window.
  const Case cases[] = {
      {"no foreground window", std::nullopt, false, "Foreground window not found"},
      {"editor", ForegroundWindow{"Gedit", "notes.txt", true}, true, "Success"},
      {"own window", ForegroundWindow{"VaderWindowClass", "Vader Desktop Application", true}, false,
       "Window class is excluded"},
      {"hidden and excluded", ForegroundWindow{"VaderWindowClass", "x", false}, false, "Window is invisible"},
      {"panel", ForegroundWindow{"Xfce4-panel", "", true}, false, "Window class is excluded"},
      {"no class read", ForegroundWindow{"", "t", true}, true, "Success"},
  };
  for (const auto& c : cases) {
    StaticForeground source(c.window);
    auto result = CheckForegroundWindow(&source);
    EXPECT_EQ(result.shouldDisplay, c.show) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
  }
  // A null source gives the same answer as a source without a window.
  EXPECT_EQ(CheckForegroundWindow(nullptr).reason, "Foreground window not found");

  // The accented character would fill bytes 255 and 256, so the title stops at 254 and the z after
  // it is lost too.
  StaticForeground longTitle(ForegroundWindow{"Term", std::string(254, 'a') + "\xC3\xA9z", true});
  auto result = CheckForegroundWindow(&longTitle);
  EXPECT_EQ(result.windowTitle, std::string(254, 'a')) << "cut before the two-byte character";
  StaticForeground latin1(ForegroundWindow{"Term", "Caf\xE9", true});
  EXPECT_EQ(CheckForegroundWindow(&latin1).windowTitle, "Caf\xEF\xBF\xBD");
  EXPECT_EQ(ExcludedForegroundClasses().count("Shell_TrayWnd"), 1u);
}

}  // namespace
}  // namespace vader::host

namespace vader::host {
namespace {

class TaskbarOverlayTest : public ::testing::Test {
 protected:
  // Only both_ gets the "off" icon, which lets onOnly_ stand for an incomplete installation. The
  // saves use EXPECT because GoogleTest's ASSERT macros cannot be used in a constructor.
  TaskbarOverlayTest() {
    std::filesystem::create_directories(both_);
    std::filesystem::create_directories(onOnly_);
    QImage on(32, 32, QImage::Format_ARGB32);
    on.fill(Qt::green);
    QImage off(32, 32, QImage::Format_ARGB32);
    off.fill(Qt::red);
    EXPECT_TRUE(on.save(QString::fromStdString((both_ / "vader_on.ico").string()), "ICO"));
    EXPECT_TRUE(off.save(QString::fromStdString((both_ / "vader_off.ico").string()), "ICO"));
    EXPECT_TRUE(on.save(QString::fromStdString((onOnly_ / "vader_on.ico").string()), "ICO"));
    QPixmap base(64, 64);
    base.fill(Qt::blue);
    window_.setWindowIcon(QIcon(base));
  }
  // On the 64 by 64 icon, (60, 60) lies in the lower right, where the badge goes, and (4, 4) in
  // the upper left, which must keep the base colour.
  static QRgb BadgeCorner(const QWidget& w) { return w.windowIcon().pixmap(64, 64).toImage().pixel(60, 60); }
  static QRgb BaseCorner(const QWidget& w) { return w.windowIcon().pixmap(64, 64).toImage().pixel(4, 4); }

  // Must stay ahead of both_ and onOnly_: members are initialised in declaration order and those
  // paths are built from it.
  test::TempDir dir_;
  std::filesystem::path both_ = dir_ / "both";
  std::filesystem::path onOnly_ = dir_ / "on-only";
  QWidget window_;
};

TEST_F(TaskbarOverlayTest, BadgeIsPaintedAndRemoved) {
  TaskbarOverlay overlay(&window_, both_.string());
  EXPECT_TRUE(overlay.SetOverlay(vader_api::TaskbarOverlayType::kOn));
  EXPECT_EQ(BadgeCorner(window_), QColor(Qt::green).rgb());
  EXPECT_EQ(BaseCorner(window_), QColor(Qt::blue).rgb());
  EXPECT_TRUE(overlay.SetOverlay(vader_api::TaskbarOverlayType::kOff));
  EXPECT_EQ(BadgeCorner(window_), QColor(Qt::red).rgb()) << "the badge replaces the previous one";
  EXPECT_TRUE(overlay.SetOverlay(vader_api::TaskbarOverlayType::kNone));
  // Blue under the former badge shows that the plain icon came back.
  EXPECT_EQ(BadgeCorner(window_), QColor(Qt::blue).rgb());
  EXPECT_FALSE(overlay.SetOverlay(static_cast<vader_api::TaskbarOverlayType>(3)));
}

TEST_F(TaskbarOverlayTest, MissingIconOrWindow) {
  TaskbarOverlay overlay(&window_, onOnly_.string());
  // The folder has no vader_off.ico. The calls after it show that this failure leaves the overlay
  // usable and that kNone needs no icon file.
  EXPECT_FALSE(overlay.SetOverlay(vader_api::TaskbarOverlayType::kOff));
  EXPECT_TRUE(overlay.SetOverlay(vader_api::TaskbarOverlayType::kOn));
  EXPECT_TRUE(overlay.SetOverlay(vader_api::TaskbarOverlayType::kNone));

  // No window given, none active: the main window found by its title.
  QWidget main;
  TaskbarOverlay byTitle(nullptr, both_.string());
  EXPECT_FALSE(byTitle.SetOverlay(vader_api::TaskbarOverlayType::kOn)) << "no window at all";
  // The title is set after byTitle was built and has failed once, so the window has to be looked
  // up on each call, not in the constructor.
  main.setWindowTitle(kMainWindowTitle);
  EXPECT_TRUE(byTitle.SetOverlay(vader_api::TaskbarOverlayType::kOn));
  EXPECT_EQ(BadgeCorner(main), QColor(Qt::green).rgb());
}

}  // namespace
}  // namespace vader::host

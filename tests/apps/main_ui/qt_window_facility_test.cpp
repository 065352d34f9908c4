// The window facility on a real top-level window under the offscreen platform, through the
// host's window-manager plug-in. Focus, always-on-top and system moves need a window manager;
// here only their flags and the calls' safety are checked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include "apps/main_ui/utils/qt_window_facility.h"
#include "apps/ui_engine/plugins.h"
#include "tests/support/qt_test_env.h"

namespace vader::ui {
namespace {

[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

TEST(QtWindowFacilityTest, SetsUpTheHostWindowAndReportsItsEvents) {
  QWidget window;
  window.resize(800, 600);
  ui_engine::WindowManagerPlugin plugin(&window);
  QtWindowFacility facility;
  // Before the plug-in is attached nothing acts and nothing fails.
  facility.setTitle("early");
  EXPECT_EQ(facility.getSize(), QSizeF());
  facility.attach(&plugin);

  std::vector<WindowEvent> events;
  const auto id = facility.addListener([&](WindowEvent e) { events.push_back(e); });

  bool ready = false;
  WindowOptions options;
  options.size = QSizeF(375, 500);
  options.backgroundColor = {255, 14, 14, 14};
  facility.waitUntilReadyToShow(options, [&] { ready = true; });
  EXPECT_FALSE(ready) << "applied on a later turn";
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return ready; }));
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window.size(), QSize(375, 500));
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(14, 14, 14));

  facility.setResizable(false);
  facility.setOpacity(1.0);
  facility.setTitle("Vader Desktop Application");
  facility.show();
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return window.isVisible(); }));
  EXPECT_EQ(window.windowTitle(), "Vader Desktop Application");
  EXPECT_DOUBLE_EQ(window.windowOpacity(), 1.0);
  EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "not resizable";
  // A fixed-size window still takes a new size from the app (home screen, deactivation).
  facility.setSize(QSizeF(375, 520));
  EXPECT_EQ(facility.getSize(), QSizeF(375, 520));
  facility.setSize(QSizeF(375, 500));
  EXPECT_EQ(window.size(), QSize(375, 500));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());

  facility.setAlwaysOnTop(true);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(window.isVisible()) << "changing a flag keeps the window shown";
  facility.setAlwaysOnTop(false);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);

  events.clear();
  facility.minimize();
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return facility.isMinimized(); }));
  ASSERT_TRUE(test::ProcessEventsUntil([&] {
    return std::find(events.begin(), events.end(), WindowEvent::kMinimised) != events.end();
  }));
  facility.show();  // restores first
  ASSERT_TRUE(test::ProcessEventsUntil([&] {
    return std::find(events.begin(), events.end(), WindowEvent::kRestored) != events.end();
  }));
  EXPECT_FALSE(facility.isMinimized());

  events.clear();
  window.move(40, 60);
  ASSERT_TRUE(test::ProcessEventsUntil([&] {
    return std::find(events.begin(), events.end(), WindowEvent::kMoved) != events.end();
  }));
  EXPECT_EQ(facility.getPosition(), QPointF(40, 60));

  // No window manager here: the move is refused quietly.
  facility.startDragging();
  facility.focus();

  facility.removeListener(id);
  events.clear();
  window.move(10, 10);
  QCoreApplication::processEvents();
  EXPECT_TRUE(events.empty());
  facility.close();
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace vader::ui

// The route stack and the shared building blocks of every screen.
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/route_stack.h"
#include "tests/apps/main_ui/ui_fixture.h"

namespace vader::ui {
namespace {

// Pushes named pages and dialogs onto root, sends synthetic mouse and key events to them and reads
// back the result as route names, widget state or screenshot pixels. Index 0 of the stack is the
// first page, and an overlay takes the next index above the page it covers. Time moves by
// loop.advance() and window commands are read from window.ops, so the checks do not depend on a
// real clock or desktop. The dialog and list texts depend on static fields of Constants, which a
// test therefore sets before it opens the dialog.
[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

class CommonWidgetsTest : public UiTest {};

TEST_F(CommonWidgetsTest, RoutesPushPopAndOverlaysStayInsideTheWindow) {
  root->push("/activate", new QLabel("first"));
  EXPECT_FALSE(root->pop());  // the first route stays
  // The argument is wrapped in std::string on purpose: any_cast<std::string> throws if the
  // std::any holds a bare const char*.
  root->push("/navigation", new QLabel("second"), [] { RouteOptions o; o.argument = std::string("arg"); return o; }());
  EXPECT_EQ(std::any_cast<std::string>(root->argument(1)), "arg");
  auto* dialog = new QLabel("dialog");
  RouteOptions asDialog;
  asDialog.kind = RouteKind::kDialog;
  root->push("/versionDialog", dialog, asDialog);
  EXPECT_TRUE(root->isTop("/versionDialog"));
  EXPECT_EQ(root->top(), dialog);
  // With a dialog on top, top() and currentPage() differ: the first is the dialog, the second
  // still the page beneath it.
  EXPECT_EQ(root->currentPage()->property("text").toString(), "second");

  // A tap on the scrim outside the dialog closes it; a tap inside does not.
  root->show();
  // The next click reads dialog->geometry(), so the layout must have run by now.
  settle();
  // The click goes to the layer at index 2 rather than to the dialog; geometry() is in parent
  // coordinates, so its centre lands on the dialog.
  QTest::mouseClick(root->widgetAt(2), Qt::LeftButton, {}, dialog->geometry().center());
  EXPECT_TRUE(root->isTop("/versionDialog"));
  QTest::mouseClick(root->widgetAt(2), Qt::LeftButton, {}, QPoint(2, 2));
  settle();
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate", "/navigation"}));

  RouteOptions sticky;
  sticky.kind = RouteKind::kDialog;
  sticky.barrierDismissible = false;
  root->push("/alert", new QLabel("alert"), sticky);
  // The same corner tap that closed the first dialog must leave this one open, as
  // barrierDismissible is false.
  QTest::mouseClick(root->widgetAt(2), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_TRUE(root->isTop("/alert"));

  // Two routes go in one call, "/alert" and "/navigation", and the first route is kept.
  root->popUntilFirst();
  settle();
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate"}));
  EXPECT_EQ(root->currentPage()->property("text").toString(), "first");
}

TEST_F(CommonWidgetsTest, StateColoursAndButtonsWithoutHandler) {
  struct Case { bool hovered, disabled, pressed; int grey; };
  // The rows fix the precedence: hovered wins over disabled (235, not 120), disabled wins over
  // pressed (120, not 214), and hovered wins over pressed. With no flag set the grey is 255.
  for (const Case c : {Case{true, true, false, 235}, Case{false, true, true, 120}, Case{false, false, true, 214},
                       Case{false, false, false, 255}, Case{true, false, true, 235}})
    EXPECT_EQ(getCommonColor(c.hovered, c.disabled, c.pressed), c.grey)
        << c.hovered << c.disabled << c.pressed;

  // An empty handler makes the button disabled, which shows as the disabled grey 120.
  CommonButton* idle = buildCommonFilledButton("Idle", {});
  EXPECT_FALSE(idle->isEnabled());
  EXPECT_EQ(idle->stateGrey(), 120);
  idle->resize(120, 52);
  const QImage shot = idle->grab().toImage();
  // The point is the horizontal middle, 5 px below the top edge, so it hits the fill above the
  // text and away from the corners.
  EXPECT_EQ(shot.pixelColor(60, 5), QColor(120, 120, 120));
  int presses = 0;
  CommonButton* live = buildCommonOutlinedButton("Live", [&] { ++presses; });
  live->resize(120, 52);
  QTest::mouseClick(live, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
  EXPECT_GE(live->minimumSizeHint().width(), 100);
  // Neither button was given a parent, so the test has to delete them itself.
  delete idle;
  delete live;
}

// A page with the version-dialog shortcut, shown as the active window's content.
class ShortcutTest : public CommonWidgetsTest {
 protected:
  // Leaves the stack with the page alone, at depth 1, which the key tests compare against. The
  // callback captures the fixture, so it must not run after the test has ended.
  QWidget* showPage() {
    auto* page = new QWidget;
    auto* field = new QLineEdit(page);
    field->setObjectName("field");
    buildCommonShortcuts(page, [this] { showVersionDialog(*root); });
    root->push("/activate", page);
    root->show();
    // Qt reports a focus widget only while one of the application's windows is active, and the key
    // events below are sent to that widget.
    root->activateWindow();
    settle();
    return page;
  }
};

TEST_F(ShortcutTest, OnlyCtrlAltAOpensTheVersionDialog) {
  QWidget* page = showPage();
  QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : page;
  // Each set is one modifier short of Ctrl+Alt or has one too many, so the shortcut must match the
  // modifiers exactly and not just contain them.
  for (const Qt::KeyboardModifiers mods : {Qt::KeyboardModifiers(Qt::ControlModifier),
                                           Qt::KeyboardModifiers(Qt::AltModifier),
                                           Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier,
                                           Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier}) {
    QTest::keyClick(focus, Qt::Key_A, mods);
    settle();
    EXPECT_EQ(root->depth(), 1u) << mods.toInt();
  }
  QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier | Qt::AltModifier);
  settle();
  EXPECT_TRUE(root->isTop("/versionDialog"));
  // Also from inside a text field of the page.
  root->popUntilFirst();
  auto* field = page->findChild<QLineEdit*>("field");
  field->setFocus();
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier | Qt::AltModifier);
  settle();
  EXPECT_TRUE(root->isTop("/versionDialog"));
  // A held key repeats: the dialog is not stacked twice.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier | Qt::AltModifier, "a", true);
  // The final true in the constructor marks the event as auto-repeat, and sendEvent() delivers it
  // straight to the field.
  QApplication::sendEvent(field, &repeat);
  settle();
  // Depth 2 is the page plus the dialog that was already open.
  EXPECT_EQ(root->depth(), 2u);
}

TEST_F(CommonWidgetsTest, VersionDialogTextsAndLook) {
  // The heading, the versions and the environment line are all read from these statics, so they
  // are set before the dialog is built.
  Constants::isATMode = true;
  Constants::appVersion = "1.4.2";
  Constants::modelVersion = "7.0.1";
  Constants::thisAppEnvironment = vader_api::AppEnvironment::kUat;
  root->push("/activate", new QWidget);
  showVersionDialog(*root);
  ASSERT_TRUE(root->isTop("/versionDialog"));
  auto* text = root->findChild<QLabel*>("versionText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "Vader Vidudo Dovezedived\n\nApp version: 1.4.2 \nModel version: 7.0.1\n"
                          "Environment: Uat\n");
  const QImage shot = screenshot("version_dialog");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  const QRect panel = root->top()->geometry();
  // Dimmed page around, the dialog's dark panel, white text inside.
  EXPECT_LT(pixel(shot, 4, 4).red(), 0x0E);
  // Twelve pixels in from the left edge is already panel but still beside the text.
  const QColor inside = pixel(shot, panel.left() + 12, panel.center().y());
  EXPECT_EQ(inside, kDialogBackground);
  // Where glyphs fall depends on the font, so the panel is searched until one bright pixel turns
  // up instead of testing a fixed point.
  bool whiteText = false;
  for (int x = panel.left(); x < panel.right() && !whiteText; ++x)
    for (int y = panel.top(); y < panel.bottom() && !whiteText; ++y)
      whiteText = pixel(shot, x, y).lightness() > 230;
  EXPECT_TRUE(whiteText);
  // The cross closes it.
  click(root->top()->findChild<QAbstractButton*>("closeButton"));
  EXPECT_EQ(root->names(), std::vector<std::string>{"/activate"});

  Constants::isATMode = false;
  // Without a model version the label stays and its value is empty; the AT flag switches the
  // heading.
  Constants::modelVersion.reset();
  // findChild() returns the first match, so the checks below also rely on the closed dialog's
  // label being gone from root.
  showVersionDialog(*root);
  EXPECT_TRUE(root->findChild<QLabel*>("versionText")->text().startsWith("Vader Darev Uderazeruved\n\n"));
  EXPECT_TRUE(root->findChild<QLabel*>("versionText")->text().contains("Model version: \n"));
}

TEST_F(CommonWidgetsTest, AppBarMinimisesAndDrags) {
  auto* page = new QWidget;
  AppBar* bar = buildCommonAppBar([] { AppBarOptions o; o.title = "Activate User Key"; return o; }(), window, page);
  bar->resize(375, bar->height());
  root->push("/activate", page);
  root->show();
  settle();
  EXPECT_EQ(bar->height(), 56);
  auto* title = bar->findChild<QLabel*>("appBarTitle");
  EXPECT_EQ(title->text(), "Activate User Key");
  EXPECT_EQ(title->font().pixelSize(), 20);
  EXPECT_EQ(bar->backButton(), nullptr) << "the first screen has no back control";
  click(bar->minimiseButton());
  EXPECT_EQ(window.ops, std::vector<std::string>{"minimize"});
  // Cleared so that the drag checks do not see the earlier "minimize".
  window.ops.clear();
  // A press alone is no drag; press and move on the title area is.
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(60, 28));
  EXPECT_TRUE(window.ops.empty());
  // A move has no button of its own: NoButton is passed as the cause and the held left button goes
  // in the buttons argument. The point is 20 px to the right of the press.
  QMouseEvent move(QEvent::MouseMove, QPointF(80, 30), bar->mapToGlobal(QPointF(80, 30)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(bar, &move);
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(80, 30));
  // Press, move and release together give exactly one entry, so the release adds nothing.
  EXPECT_EQ(window.ops, std::vector<std::string>{"startDragging"});

  int backs = 0;
  AppBarOptions pushed;
  pushed.title = "Existing session";
  pushed.backButton = true;
  pushed.onBack = [&] { ++backs; };
  pushed.titleSpacing = 0;
  AppBar* second = buildCommonAppBar(pushed, window, page);
  second->resize(375, 56);
  // The page is already visible, and Qt keeps a child added to a visible parent hidden until it is
  // shown explicitly.
  second->show();
  ASSERT_NE(second->backButton(), nullptr);
  click(second->backButton());
  EXPECT_EQ(backs, 1);
}

TEST_F(CommonWidgetsTest, TooltipShowsQueuedMessagesOneAfterAnother) {
  auto* page = new QWidget;
  NotifTooltip* tip = buildCommonNotifTooltip(*models->notifications, page);
  root->push("/activate", page);
  root->show();
  settle();
  EXPECT_FALSE(tip->isVisible()) << "empty queue: no box";
  EXPECT_EQ(tip->text(), "");
  // Both messages are queued at once; the box must show the older one and hold the second back.
  models->notifications->showMessage("Welcome, agent-7");
  models->notifications->showMessage("Input device not found");
  settle();
  ASSERT_TRUE(tip->isVisible());
  EXPECT_EQ(tip->text(), "Welcome, agent-7");
  EXPECT_EQ(tip->y(), 220);
  // 375 - 32 = 343, which leaves 16 px on either side of the box.
  EXPECT_LE(tip->width(), 375 - 32);
  // Integer division on both sides: a box of the full 343 px starts at x 16, and 16 + 171 = 187 =
  // 375 / 2.
  EXPECT_EQ(tip->x() + tip->width() / 2, 375 / 2) << "centred";
  const QImage shot = screenshot("notif_tooltip");
  EXPECT_EQ(pixel(shot, tip->x() + 4, tip->y() + tip->height() / 2), QColor(33, 33, 33));
  // One delay removes one message, so the second takes the box over; the next delay empties the
  // queue and hides it.
  loop.advance(NotificationsModel::kFadeDelay);
  settle();
  EXPECT_EQ(tip->text(), "Input device not found");
  loop.advance(NotificationsModel::kFadeDelay);
  settle();
  EXPECT_FALSE(tip->isVisible());
  // A long message wraps inside the width limit.
  models->notifications->showMessage(std::string(200, 'x'));
  settle();
  // The 200 letters have no space to break at, and the box still stops at 343 px.
  EXPECT_EQ(tip->width(), 375 - 32);
}

}  // namespace
}  // namespace vader::ui

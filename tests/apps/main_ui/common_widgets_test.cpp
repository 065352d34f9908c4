// The route stack and the shared building blocks of every screen.
#include <QLabel>
#include <QTest>

#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/route_stack.h"
#include "tests/apps/main_ui/ui_fixture.h"

namespace vader::ui {
namespace {

[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

class CommonWidgetsTest : public UiTest {};

TEST_F(CommonWidgetsTest, RoutesPushPopAndOverlaysStayInsideTheWindow) {
  root->push("/activate", new QLabel("first"));
  EXPECT_FALSE(root->pop());  // the first route stays
  root->push("/navigation", new QLabel("second"), [] { RouteOptions o; o.argument = std::string("arg"); return o; }());
  EXPECT_EQ(std::any_cast<std::string>(root->argument(1)), "arg");
  auto* dialog = new QLabel("dialog");
  RouteOptions asDialog;
  asDialog.kind = RouteKind::kDialog;
  root->push("/versionDialog", dialog, asDialog);
  EXPECT_TRUE(root->isTop("/versionDialog"));
  EXPECT_EQ(root->top(), dialog);
  EXPECT_EQ(root->currentPage()->property("text").toString(), "second");

  // A tap on the scrim outside the dialog closes it; a tap inside does not.
  root->show();
  settle();
  QTest::mouseClick(root->widgetAt(2), Qt::LeftButton, {}, dialog->geometry().center());
  EXPECT_TRUE(root->isTop("/versionDialog"));
  QTest::mouseClick(root->widgetAt(2), Qt::LeftButton, {}, QPoint(2, 2));
  settle();
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate", "/navigation"}));

  RouteOptions sticky;
  sticky.kind = RouteKind::kDialog;
  sticky.barrierDismissible = false;
  root->push("/alert", new QLabel("alert"), sticky);
  QTest::mouseClick(root->widgetAt(2), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_TRUE(root->isTop("/alert"));

  root->popUntilFirst();
  settle();
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate"}));
  EXPECT_EQ(root->currentPage()->property("text").toString(), "first");
}

TEST_F(CommonWidgetsTest, StateColoursAndButtonsWithoutHandler) {
  struct Case { bool hovered, disabled, pressed; int grey; };
  for (const Case c : {Case{true, true, false, 235}, Case{false, true, true, 120}, Case{false, false, true, 214},
                       Case{false, false, false, 255}, Case{true, false, true, 235}})
    EXPECT_EQ(getCommonColor(c.hovered, c.disabled, c.pressed), c.grey)
        << c.hovered << c.disabled << c.pressed;

  CommonButton* idle = buildCommonFilledButton("Idle", {});
  EXPECT_FALSE(idle->isEnabled());
  EXPECT_EQ(idle->stateGrey(), 120);
  idle->resize(120, 52);
  const QImage shot = idle->grab().toImage();
  EXPECT_EQ(shot.pixelColor(60, 5), QColor(120, 120, 120));
  int presses = 0;
  CommonButton* live = buildCommonOutlinedButton("Live", [&] { ++presses; });
  live->resize(120, 52);
  QTest::mouseClick(live, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
  EXPECT_GE(live->minimumSizeHint().width(), 100);
  delete idle;
  delete live;
}

}  // namespace
}  // namespace vader::ui

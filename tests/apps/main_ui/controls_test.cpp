// The conversion toggle, the notice cards, the turn-off dialog and the feedback screen over the
// real models and the fake host.
#include <QAbstractItemView>
#include <QEnterEvent>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "apps/main_ui/pages/disable_synth_page.h"
#include "apps/main_ui/pages/feedback_page.h"
#include "apps/main_ui/pages/feedback_types.h"
#include "apps/main_ui/widgets/drop_down_field.h"

#include "apps/main_ui/widgets/notification_widgets.h"
#include "apps/main_ui/widgets/vader_toggle.h"
#include "tests/apps/main_ui/ui_fixture.h"

namespace vader::ui {
namespace {

// Checks that an agent's clicks on the toggles, notice card, reason dialog and feedback form end
// in the right requests to the host, or in none. The helpers agent() and running() write the
// synthesis model's fields directly, and the changed() signals make existing widgets read them
// again. A click then sends a toggle request or opens a reason dialog, and the test reads the
// outcome from toggles(), callsOf(), the message queue or pixels. Request lists grow through a
// test, so table rows compare against a size taken beforehand. Replies from the host are raised by
// hand and time is moved with loop.advance().
[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

using vader_api::AudioDevice;
using vader_api::DeviceType;
using vader_api::ProductType;

// The values are 0xAARRGGBB, and fromRgba() keeps the alpha byte, which the exact comparisons of
// pillColor() depend on.
const QColor kBlue = QColor::fromRgba(0xFF007AFF);
const QColor kRed = QColor::fromRgba(0xFFD92D20);

// Colours compared with a little room for anti-aliasing.
bool near(const QColor& a, const QColor& b, int tolerance = 6) {
  // Each channel is judged by itself: with the default tolerance a difference of 6 passes and 7
  // fails. Alpha is left out, so translucent colours need an exact comparison instead.
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

class ControlsTest : public UiTest {
 protected:
  // The base set-up goes first because ctx is used right after it. The replaced factory only
  // records the request, so a tap that asks for a reason leaves the route stack alone; a test that
  // wants the real dialog puts the factories back.
  void SetUp() override {
    UiTest::SetUp();
    ctx->pages.showDisableSynth = [this](UiContext&, bool isMic, bool isAT) {
      dialogs.push_back({isMic, isAT});
    };
  }

  // A signed-in agent of product with one microphone and one speaker.
  void agent(ProductType product, bool toggleAbility = true, bool incomingAbility = true) {
    SynthesisModel& synth = *models->synthesis;
    AgentPreferences prefs;
    prefs.productType = product;
    prefs.modelType = product;
    prefs.synthToggle = toggleAbility;
    prefs.incSynthToggle = incomingAbility;
    synth.agentPrefs = prefs;
    // The model keeps the abilities both in the preferences and in these flags. Nothing here
    // derives one from the other, so both are given the same values.
    synth._isSynthToggleAbilityEnabled = toggleAbility;
    synth._isIncomingSynthAbilityEnabled = incomingAbility;
    synth.isMicATMode = product == ProductType::kAT;
    Constants::isATMode = product == ProductType::kAT;
    // The device calls emit the device model's changed(), but the synthesis model's signal is not
    // emitted here; running() does that.
    setDevices(true, {"mic-1"});
    setDevices(false, {"spk-1"});
  }
  // Replaces the whole list for one direction and leaves the other untouched. The first id becomes
  // the selected device, and an empty list resets the selection to a default DeviceId.
  void setDevices(bool isMic, const std::vector<std::string>& ids) {
    AudioDevicesList& list = isMic ? models->audioDevices->inputDevices : models->audioDevices->outputDevices;
    list.devices.clear();
    for (const auto& id : ids)
      list.devices.push_back(AudioDevice{id, "Device " + id, isMic ? DeviceType::kCapture : DeviceType::kRender, false});
    list.selectedDeviceId = ids.empty() ? DeviceId() : DeviceId(ids.front());
    // The fields were written directly, so the signal has to be sent by hand for live widgets to
    // notice.
    emit models->audioDevices->changed();
  }
  // Conversion as running: AT or NC on the microphone, NC on incoming audio.
  void running(bool micAT, bool micNC, bool incoming) {
    SynthesisModel& synth = *models->synthesis;
    synth.isATSynthEnabled = micAT;
    // AT on the microphone implies NC there: running(true, false, false) sets the AT, NC and
    // microphone flags and clears the incoming one.
    synth.isNCSynthEnabled = micAT || micNC;
    synth.isMicSynthEnabled = micAT || micNC;
    synth.isIncomingSynthEnabled = incoming;
    emit synth.changed();
  }
  // The toggle is a child of root, so root deletes it unless the test does so earlier.
  VaderToggle* toggle(bool isMic, bool isAT) {
    auto* t = new VaderToggle(*ctx, isMic, isAT, root.get());
    t->show();
    return t;
  }

  // Opens the drop-down's list and clicks the entry text, as the agent does.
  void choose(DropDownField* field, const QString& text) {
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
    ASSERT_NE(field, nullptr);
    QComboBox* combo = field->comboBox();
    // findText() gives -1 for an unknown text, hence the check for 0 or more.
    const int index = combo->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    const QModelIndex item = combo->model()->index(index, 0);
    // The popup is shorter than the full list, so an entry further down must be scrolled into view
    // before its rectangle is a place that can be clicked.
    view->scrollTo(item);
    const QPoint at = view->visualRect(item).center();
    // visualRect() is in viewport coordinates, so the click must go to the viewport and not to the
    // view.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    settle();
    ASSERT_EQ(field->selected(), text);
  }
  // Returns null when the top route is not a reason dialog, for example because it has already
  // closed itself for lack of a device.
  DisableSynthPage* openDialog(bool isMic, bool isAT) {
    showDisableSynthDialog(*ctx, isMic, isAT);
    settle();
    return qobject_cast<DisableSynthPage*>(root->top());
  }

  struct Dialog {
    bool isMic, isAT;
    // Lets a whole vector of recorded requests be compared with EXPECT_EQ.
    bool operator==(const Dialog&) const = default;
  };
  std::vector<Dialog> dialogs;
};

// Turning on never asks for a reason. Turning off skips the dialog for a microphone toggle when
// isWidgetEnabled is set, and also when an AT agent switches NC off. Incoming audio asks in both
// settings of isWidgetEnabled.
TEST_F(ControlsTest, ToggleTapRules) {
  // kDialog means a dialog request and nothing sent, kOffAtOnce a request with a fixed reason, and
  // kOn a request with an empty reason.
  enum Outcome { kDialog, kOffAtOnce, kOn };
  struct Row {
    const char* name;
    ProductType product;
    bool widgetEnabled;
    bool isMic, isAT;
    bool startsOn;
    Outcome outcome;
    const char* reason;  // kOffAtOnce
  } rows[] = {
      {"AT agent, AT off -> on", ProductType::kAT, false, true, true, false, kOn, ""},
      {"AT agent, NC off -> on", ProductType::kAT, false, true, false, false, kOn, ""},
      {"incoming off -> on", ProductType::kAT, false, false, false, false, kOn, ""},
      {"widget on, AT mic", ProductType::kAT, true, true, true, true, kOffAtOnce, "Used fast access to disable Vader"},
      {"widget on, NC mic (AT agent)", ProductType::kAT, true, true, false, true, kOffAtOnce, "Fallback NC synth off"},
      {"widget on, NC mic (NC agent)", ProductType::kNC, true, true, false, true, kOffAtOnce, "Fallback NC synth off"},
      {"widget on, incoming still asks", ProductType::kAT, true, false, false, true, kDialog, ""},
      {"widget off, AT agent, AT toggle", ProductType::kAT, false, true, true, true, kDialog, ""},
      {"widget off, AT agent, NC toggle", ProductType::kAT, false, true, false, true, kOffAtOnce, "Fallback NC synth off"},
      {"widget off, NC agent", ProductType::kNC, false, true, false, true, kDialog, ""},
      {"widget off, incoming", ProductType::kNC, false, false, false, true, kDialog, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    agent(row.product);
    models->activate->isWidgetEnabled = row.widgetEnabled;
    // Turns on just the conversion this row's toggle stands for: an NC microphone row that starts
    // on gives running(false, true, false), and a row that starts off gives three times false.
    running(row.startsOn && row.isAT, row.startsOn && row.isMic && !row.isAT, row.startsOn && !row.isMic);
    dialogs.clear();
    // toggles() also holds the requests of earlier rows, so a row is judged by the growth from
    // this size.
    const size_t before = toggles().size();
    VaderToggle* t = toggle(row.isMic, row.isAT);
    ASSERT_EQ(t->isOn(), row.startsOn);
    EXPECT_EQ(t->label(), row.startsOn ? "ON" : "OFF");
    click(t);
    const auto sent = toggles();
    switch (row.outcome) {
      case kDialog:
        EXPECT_EQ(dialogs, (std::vector<Dialog>{{row.isMic, row.isAT}}));
        EXPECT_EQ(sent.size(), before);
        break;
      case kOffAtOnce:
        EXPECT_TRUE(dialogs.empty());
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().reason, row.reason);
        EXPECT_EQ(sent.back().isMic, row.isMic);
        // Turning AT off falls back to NC; turning NC off stops conversion.
        EXPECT_EQ(sent.back().enabled, row.isAT);
        // NC is named in both cases, as the fallback after AT and as the conversion being stopped.
        EXPECT_EQ(sent.back().productType, ProductType::kNC);
        break;
      case kOn:
        EXPECT_TRUE(dialogs.empty());
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_TRUE(sent.back().enabled);
        EXPECT_EQ(sent.back().isMic, row.isMic);
        EXPECT_EQ(sent.back().productType, row.isAT ? ProductType::kAT : ProductType::kNC);
        EXPECT_EQ(sent.back().reason, "");
        break;
    }
    // Removed before the next row, whose model changes would otherwise reach this toggle as well.
    delete t;
  }
}

TEST_F(ControlsTest, ToggleWithoutAbilityIsALabelAndIgnoresTaps) {
  // The incoming ability stays true, yet the incoming toggle below is a label too: the general
  // toggle ability governs all three.
  agent(ProductType::kAT, /*toggleAbility=*/false);
  // All three toggles are on, so a tap that was not ignored would show up as a dialog or a
  // request.
  running(true, false, true);
  for (auto [isMic, isAT] : {std::pair{true, true}, {true, false}, {false, false}}) {
    VaderToggle* t = toggle(isMic, isAT);
    EXPECT_FALSE(t->isInteractive());
    EXPECT_EQ(t->size(), QSize(44, 24));
    click(t);
    delete t;
  }
  EXPECT_TRUE(dialogs.empty());
  EXPECT_TRUE(toggles().empty());

  // The ability coming back makes the same toggle a 54 px switch.
  VaderToggle* t = toggle(true, true);
  models->synthesis->_isSynthToggleAbilityEnabled = true;
  // The flag was written directly, so the existing toggle resizes only after this signal.
  emit models->synthesis->changed();
  EXPECT_EQ(t->size(), QSize(54, 24));
}

TEST_F(ControlsTest, ToggleIsOffInRedWithoutADevice) {
  agent(ProductType::kAT);
  running(true, false, true);
  VaderToggle* at = toggle(true, true);
  VaderToggle* incoming = toggle(false, false);
  EXPECT_TRUE(at->isOn());
  // Removes the microphones alone. What the toggle shows combines the model's flag with the
  // presence of a device, so it goes off while the flag stays true.
  setDevices(true, {});
  EXPECT_TRUE(models->synthesis->isATSynthEnabled);  // the model still says on
  EXPECT_FALSE(at->isOn());
  EXPECT_EQ(at->label(), "OFF");
  EXPECT_EQ(at->pillColor(), kRed);
  EXPECT_TRUE(incoming->isOn());  // the other direction keeps its device
  // A tap asks to turn on, and the model reports the missing device.
  click(at);
  EXPECT_TRUE(dialogs.empty());
  // The tap counts as turning on because the toggle shows OFF, although the model's flag is set.
  EXPECT_EQ(models->notifications->firstMessage(), "Input device not found");
}

TEST_F(ControlsTest, ToggleScreenshots) {
  agent(ProductType::kAT);
  running(true, false, false);
  auto* strip = new QWidget(root.get());
  strip->setGeometry(0, 0, 140, 32);
  auto* on = new VaderToggle(*ctx, true, true, strip);
  auto* off = new VaderToggle(*ctx, false, false, strip);
  // At 54 px wide the toggles cover x 4 to 58 and 70 to 124, so they neither overlap nor leave the
  // 140 px strip.
  on->move(4, 4);
  off->move(70, 4);
  strip->show();
  QImage shot = screenshot("toggle_interactive", strip);
  ASSERT_EQ(shot.size(), QSize(140, 32));
  EXPECT_EQ(on->size(), QSize(54, 24));
  // Three pixels below the pill's top edge is above the text, so the sample is plain fill.
  EXPECT_TRUE(near(pixel(shot, 4 + 28, 4 + 3), kBlue));
  EXPECT_EQ(pixel(shot, 4 + 42, 4 + 12), QColor(Qt::white));  // knob after "ON"
  EXPECT_TRUE(near(pixel(shot, 70 + 45, 4 + 3), kRed));
  EXPECT_EQ(pixel(shot, 70 + 12, 4 + 12), QColor(Qt::white));  // knob before "OFF"

  // Hovering keeps the hue at alpha 0xCC.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  // The enter event is sent by hand, so hovering does not depend on where the real pointer is.
  QCoreApplication::sendEvent(on, &enter);
  // The comparison is exact because near() would not notice the changed alpha.
  EXPECT_EQ(on->pillColor(), QColor::fromRgba(0xCC007AFF));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(on, &leave);
  EXPECT_EQ(on->pillColor(), kBlue);

  models->synthesis->_isSynthToggleAbilityEnabled = false;
  // Both toggles shrink from 54 to 44 px, so the samples below use 22, the middle of the new
  // width.
  emit models->synthesis->changed();
  shot = screenshot("toggle_label_only", strip);
  EXPECT_EQ(on->size(), QSize(44, 24));
  EXPECT_TRUE(near(pixel(shot, 4 + 22, 4 + 3), kBlue));
  EXPECT_TRUE(near(pixel(shot, 70 + 22, 4 + 3), kRed));
  // No knob: the label's middle column holds only pill and text, never a 20 px white disc.
  EXPECT_NE(pixel(shot, 4 + 40, 4 + 12), QColor(Qt::white));
}

TEST_F(ControlsTest, PersonalisationCardOpensTheWindowOncePerTwoSeconds) {
  VoicePersonalisationModel& vp = *models->voicePersonalisation;
  auto* notif = new VoicePersonalisationNotif(*ctx, root.get());
  notif->setGeometry(8, 8, 359, 40);
  root->show();
  settle();
  // isVisibleTo() is used because it asks whether the notice itself is hidden, relative to root.
  EXPECT_FALSE(notif->isVisibleTo(root.get()));  // not offered yet
  vp.setIsPersonalisationEnabled(true);
  ASSERT_TRUE(notif->isVisibleTo(root.get()));
  EXPECT_EQ(findText<QLabel>(VoicePersonalisationNotif::kText)->parentWidget()->parentWidget(), notif->card());
  EXPECT_EQ(notif->card()->cursor().shape(), Qt::PointingHandCursor);

  // Messages sent so far are skipped when counting, and the number serves as an offset into
  // sentTypes().
  const size_t before = ipc.sent().size();
  click(notif->card());
  EXPECT_TRUE(notif->isLocked());
  EXPECT_EQ(notif->card()->cursor().shape(), Qt::ArrowCursor);
  // 1999 ms and then 1 ms pin the lock to exactly two seconds. The click in between sends nothing
  // and does not restart the timer, or the lock would still hold after the last millisecond.
  loop.advance(std::chrono::milliseconds(1999));
  click(notif->card());
  std::vector<int> types = sentTypes();
  EXPECT_EQ(std::count(types.begin() + static_cast<long>(before), types.end(), 600), 1);
  loop.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(notif->isLocked());
  EXPECT_EQ(notif->card()->cursor().shape(), Qt::PointingHandCursor);
  click(notif->card());
  types = sentTypes();
  // The first and third clicks make two; the one during the lock is missing.
  EXPECT_EQ(std::count(types.begin() + static_cast<long>(before), types.end(), 600), 2);

  // Personalised: the card goes, and with it the lock and its timer.
  vp.setIsPersonalised(true);
  EXPECT_FALSE(notif->isVisibleTo(root.get()));
  EXPECT_FALSE(notif->isLocked());
  // Three seconds outlast the lock started by the third click, so a timer left behind would fire
  // here.
  loop.advance(std::chrono::seconds(3));

  // The lambda brings the card back before the picture is taken and still lets shot be const.
  const QImage shot = [&] {
    vp.setIsPersonalised(false);
    return screenshot("personalisation_notice");
  }();

  // Made by its factory before it has a place: no window of its own, shown once placed.
  QWidget* made = makePageFactories().voicePersonalisationNotif(*ctx);
  EXPECT_FALSE(made->isVisible());
  auto* holder = new QWidget(root.get());
  (new QVBoxLayout(holder))->addWidget(made);
  // Showing the holder is enough to show the notice inside its layout; the test never calls show()
  // on it.
  holder->show();
  settle();
  EXPECT_TRUE(made->isVisible());
  // The sample lies 4 px inside the left edge of the notice placed at (8, 8) and at half its 40 px
  // height.
  const QColor card = pixel(shot, 8 + 4, 8 + 20);  // blue tint over the page background
  EXPECT_GT(card.blue(), card.red() + 20);
}

TEST_F(ControlsTest, TheToggleOpensTheReasonDialogAsAnOverlayRoute) {
  // Puts the real factories back in place of the recorder from SetUp(), so the tap builds an
  // actual dialog.
  ctx->pages = makePageFactories();
  agent(ProductType::kNC);
  running(false, true, false);
  root->push("/navigation", new QLabel("page"));
  auto* t = new VaderToggle(*ctx, true, false, root->currentPage());
  t->show();
  click(t);
  ASSERT_TRUE(root->isTop(DisableSynthPage::kRoute));
  // The dialog is the last route, so its argument sits at depth - 1. It carries the toggle's
  // direction and kind, which the dialog needs for its request.
  const auto args = std::any_cast<DisableSynthArgs>(root->argument(root->depth() - 1));
  EXPECT_TRUE(args.isMic);
  EXPECT_FALSE(args.isAT);
  EXPECT_NE(qobject_cast<DisableSynthPage*>(root->top()), nullptr);
  EXPECT_TRUE(toggles().empty());  // nothing until a reason is given
}

TEST_F(ControlsTest, DisableNeedsAReasonAndSendsItWithTheToggleDirection) {
  struct Row {
    const char* name;
    ProductType product;
    bool isMic, isAT;
    const char* reason;
    bool enabledAfter;  // AT off falls back to NC; NC off stops
  } rows[] = {
      {"AT toggle", ProductType::kAT, true, true, "Background noise exists", true},
      {"NC mic toggle", ProductType::kNC, true, false, "Voice Cutting", false},
      {"incoming toggle", ProductType::kAT, false, false, "There was echo during the call", false},
  };
  root->push("/navigation", new QLabel("page"));
  root->show();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    agent(row.product);
    // Exactly one conversion is on per row: AT, NC on the microphone, or incoming.
    running(row.isAT, row.isMic && !row.isAT, !row.isMic);
    const size_t before = toggles().size();
    DisableSynthPage* page = openDialog(row.isMic, row.isAT);
    ASSERT_NE(page, nullptr);
    // All twelve reasons, for every product.
    EXPECT_EQ(page->reasonPicker()->entries(), negativeFeedbackTexts());
    // The literal count guards the list itself, which the comparison above cannot do because both
    // sides use the same texts.
    EXPECT_EQ(page->reasonPicker()->entries().size(), 12);
    EXPECT_EQ(page->reasonPicker()->selected(), "");
    EXPECT_FALSE(page->disableButton()->isEnabled());
    // With no reason chosen the button is disabled, so the click must neither close the dialog nor
    // send anything.
    click(page->disableButton());
    EXPECT_TRUE(root->isTop(DisableSynthPage::kRoute));
    EXPECT_EQ(toggles().size(), before);

    choose(page->reasonPicker(), row.reason);
    EXPECT_EQ(page->selectedReason(), row.reason);
    EXPECT_TRUE(page->disableButton()->isEnabled());
    click(page->disableButton());
    EXPECT_TRUE(root->isTop("/navigation"));
    const auto sent = toggles();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().reason, row.reason);
    EXPECT_EQ(sent.back().isMic, row.isMic);
    EXPECT_EQ(sent.back().enabled, row.enabledAfter);
    // The request names the device of its own direction, so a mix-up of input and output would
    // show here.
    EXPECT_EQ(sent.back().deviceId, row.isMic ? "mic-1" : "spk-1");
  }
}

TEST_F(ControlsTest, ReasonDialogClosesWithoutSendingOnCancelOutsideTapOrNoDevice) {
  agent(ProductType::kAT);
  running(true, false, true);
  root->push("/navigation", new QLabel("page"));
  root->show();

  DisableSynthPage* page = openDialog(true, true);
  // A reason is chosen first to show that Cancel drops it and does not send it.
  choose(page->reasonPicker(), "Voice Cutting");
  click(page->cancelButton());
  EXPECT_TRUE(root->isTop("/navigation"));

  openDialog(true, true);
  QTest::mouseClick(root->widgetAt(root->depth() - 1), Qt::LeftButton, {}, QPoint(200, 30));  // above the panel
  settle();
  EXPECT_TRUE(root->isTop("/navigation"));

  // Unplugging the last microphone closes the microphone dialog; the incoming one stays.
  openDialog(false, false);
  // The microphone dialog is stacked on the incoming one, which makes depth 3 with the page.
  openDialog(true, true);
  EXPECT_EQ(root->depth(), 3u);
  setDevices(true, {});
  settle();
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/navigation", DisableSynthPage::kRoute}));
  // Both dialogs share one route name, so the argument is what tells which of them is left.
  EXPECT_FALSE(std::any_cast<DisableSynthArgs>(root->argument(1)).isMic);

  // Opened with no device at all: gone after its first frame.
  root->pop();
  // The microphones removed above are still gone, so the dialog closes itself while openDialog()
  // settles.
  openDialog(true, false);
  EXPECT_TRUE(root->isTop("/navigation"));
  // Covers the whole test: none of the ways to close the dialog sent a request.
  EXPECT_TRUE(toggles().empty());
}

TEST_F(ControlsTest, ReasonDialogScreenshot) {
  agent(ProductType::kAT);
  running(true, false, false);
  root->push("/navigation", new QLabel("page"));
  root->show();
  DisableSynthPage* page = openDialog(true, true);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->geometry().topLeft(), QPoint(10, 58));
  // 355 px from x 10 leaves 10 px at the right of the 375 px window; the picker takes 331 px, 24
  // less than the panel.
  EXPECT_EQ(page->width(), 355);
  EXPECT_EQ(page->reasonPicker()->width(), 375 - 44);
  for (const char* text : {"Warning", "Cancel", "Disable"})
    EXPECT_NE(findText(QString::fromUtf8(text)), nullptr) << text;
  QImage shot = screenshot("disable_synth");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  EXPECT_EQ(pixel(shot, 10 + 16, 58 + 3), QColor(55, 28, 26));  // panel below its rounded corner
  EXPECT_EQ(pixel(shot, 10 + 2, 58 + 1), pixel(shot, 5, 300));  // the corner is rounded: scrim shows
  // Button coordinates are mapped to root because the screenshot is addressed in root's
  // coordinates.
  const QPoint disableAt = page->disableButton()->mapTo(root.get(), QPoint(6, 26));
  // Grey 120 at alpha 0x88 over the panel.
  const QColor idle = pixel(shot, disableAt.x(), disableAt.y());
  // 0x88 is 136 and 0x77 is 119, together 255. Red is (120 * 136 + 55 * 119) / 255 = 89, and in
  // the same way green is 77 and blue 76. The tolerance of 3 leaves room for rounding in the
  // blend.
  EXPECT_TRUE(near(idle, QColor((120 * 0x88 + 55 * 0x77) / 255, (120 * 0x88 + 28 * 0x77) / 255,
                               (120 * 0x88 + 26 * 0x77) / 255), 3)) << idle.name().toStdString();

  // The list opens 4 px below the field, at most 110 px tall, as wide as the field.
  QComboBox* combo = page->reasonPicker()->comboBox();
  combo->showPopup();
  // view() sits inside the popup, so its window() gives the popup's own global geometry.
  const QRect popup = combo->view()->window()->geometry();
  EXPECT_EQ(popup.top(), combo->mapToGlobal(QPoint(0, combo->height())).y() + 4);
  EXPECT_EQ(popup.height(), 110);
  EXPECT_EQ(popup.width(), combo->width());
  // Closed again because choose() opens the list itself.
  combo->hidePopup();

  choose(page->reasonPicker(), "Customer asked if I was a robot");
  shot = screenshot("disable_synth_with_reason");
  // The same pixel as before the choice: the enabled button is opaque red and the panel no longer
  // shines through.
  EXPECT_EQ(pixel(shot, disableAt.x(), disableAt.y()), QColor(217, 45, 32));
  const QPoint cancelAt = page->cancelButton()->mapTo(root.get(), QPoint(6, 26));
  EXPECT_EQ(pixel(shot, cancelAt.x(), cancelAt.y()), QColor(Qt::white));
}

class FeedbackPageTest : public ControlsTest {
 protected:
  // The stack keeps its first route, so a plain page is put at the bottom once. The root->pop()
  // calls in these tests can then really remove the feedback page.
  FeedbackPage* open() {
    if (root->depth() == 0) root->push("/navigation", new QLabel("navigation"));  // stays first
    auto* page = new FeedbackPage(*ctx, [this] { ++wentHome; });
    root->push("/feedback", page);
    root->show();
    settle();
    return page;
  }
  // Plays the host's answer to a submission, which the form waits for behind its overlay.
  void feedbackEvent(bool success) {
    raise([&](vader_api::NativeEvents& ev) { ev.feedbackEvent(vader_api::FeedbackEventData{success}, {}, {}); });
    settle();
  }
  // The form as the agent sees it: rating, picker, buttons, overlay.
  static bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }
  // Counts calls of the page's home callback, which here leaves the stack unchanged.
  int wentHome = 0;
};

TEST_F(FeedbackPageTest, ListsPerRatingAndProduct) {
  // The negative list has 12 texts, and for AT it loses "Background noise exists", leaving 11. The
  // positive list has the same 5 for both products.
  struct Row {
    ProductType product;
    bool good;
    int entries;
    bool backgroundNoise;
  } rows[] = {{ProductType::kAT, false, 11, false},
              {ProductType::kNC, false, 12, true},
              {ProductType::kAT, true, 5, false},
              {ProductType::kNC, true, 5, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.product == ProductType::kAT ? "AT " : "NC ") + (row.good ? "good" : "bad"));
    // Set before open(), so the page finds the right product whether it reads it when built or
    // when a rating is clicked.
    Constants::isATMode = row.product == ProductType::kAT;
    FeedbackPage* page = open();
    EXPECT_FALSE(shown(page->picker()));  // nothing before a rating
    click(row.good ? page->goodButton() : page->badButton());
    ASSERT_TRUE(shown(page->picker()));
    const QStringList entries = page->picker()->entries();
    EXPECT_EQ(entries.size(), row.entries);
    EXPECT_EQ(entries.contains("Background noise exists"), row.backgroundNoise);
    EXPECT_EQ(entries, row.good ? positiveFeedbackTexts() : negativeFeedbackTexts(row.product == ProductType::kAT));
    // Each row needs a new page, because the check at its start expects no rating yet.
    root->pop();
    settle();
  }
  EXPECT_EQ(positiveFeedbackTexts(),
            (QStringList{"Vader is easy to use", "Improved my customer engagement",
                         "Increased my confidence while talking", "Vader has improved my KPIs", "Testing Ongoing"}));
  EXPECT_EQ(QString(displayText(NegativeFeedbackType::CCHA)), "Customer could not hear me");
  EXPECT_EQ(QString(displayText(NegativeFeedbackType::Testing)), "Testing Ongoing");
}

TEST_F(FeedbackPageTest, RatingTextAndButtons) {
  Constants::isATMode = false;
  FeedbackPage* page = open();
  FeedbackModel& model = *models->feedback;
  click(page->goodButton());
  EXPECT_TRUE(page->goodButton()->isChecked());
  EXPECT_FALSE(shown(page->submitButton()));  // no Submit before a text
  EXPECT_FALSE(shown(page->cancelButton()));
  choose(page->picker(), "Vader has improved my KPIs");
  EXPECT_EQ(model.description(), "Vader has improved my KPIs");
  EXPECT_TRUE(shown(page->submitButton()));
  EXPECT_TRUE(shown(page->cancelButton()));

  click(page->goodButton());  // the same rating keeps the text
  EXPECT_EQ(page->picker()->selected(), "Vader has improved my KPIs");

  click(page->badButton());  // another rating: fresh negative list, nothing chosen
  // The text belongs to the old rating, so it is cleared to no value and not kept as an empty
  // string.
  EXPECT_FALSE(model.description().has_value());
  EXPECT_TRUE(page->badButton()->isChecked());
  EXPECT_FALSE(page->goodButton()->isChecked());
  EXPECT_EQ(page->picker()->entries(), negativeFeedbackTexts());
  EXPECT_EQ(page->picker()->selected(), "");
  EXPECT_FALSE(shown(page->submitButton()));

  choose(page->picker(), "Testing Ongoing");
  click(page->cancelButton());  // back to no rating
  EXPECT_FALSE(model.sentiment().has_value());
  EXPECT_FALSE(shown(page->picker()));
  EXPECT_FALSE(page->badButton()->isChecked());
  // Covers the whole test: choosing, switching and cancelling never reach the host.
  EXPECT_TRUE(callsOf("submitFeedback").empty());
}

TEST_F(FeedbackPageTest, SubmitShowsTheOverlayThenThanks) {
  Constants::isATMode = true;
  FeedbackPage* page = open();
  click(page->badButton());
  choose(page->picker(), "There was lag during the call");
  QImage shot = screenshot("feedback_form");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  for (const char* text : {FeedbackPage::kTitle, "Good", "Bad", "Cancel", "Submit"})
    EXPECT_NE(findText(QString::fromUtf8(text)), nullptr) << text;
  // The point is the button's horizontal middle, 6 px below the top, which avoids the label.
  const QPoint bad = page->badButton()->mapTo(root.get(), QPoint(page->badButton()->width() / 2, 6));
  EXPECT_EQ(pixel(shot, bad.x(), bad.y()), QColor(134, 21, 12));  // the chosen rating's fill
  const QPoint good = page->goodButton()->mapTo(root.get(), QPoint(page->goodButton()->width() / 2, 6));
  EXPECT_EQ(pixel(shot, good.x(), good.y()), QColor(0x0E, 0x0E, 0x0E));  // the other has none
  EXPECT_EQ(page->picker()->width(), 375 - 24);

  click(page->submitButton());
  ASSERT_EQ(callsOf("submitFeedback").size(), 1u);
  // The arguments are the rating, false for bad, followed by the chosen text.
  EXPECT_EQ(callsOf("submitFeedback")[0], (vader_api::List{false, std::string("There was lag during the call")}));
  EXPECT_TRUE(shown(page->submittingOverlay()));
  EXPECT_NE(findText(FeedbackPage::kSubmitting), nullptr);
  EXPECT_FALSE(shown(page->submitButton()));  // no second submission
  EXPECT_EQ(page->submittingOverlay()->geometry(), page->rect());
  // The overlay takes the presses meant for the form.
  click(page->goodButton());
  // value_or(true) makes the check fail both when the rating changed to good and when it was lost.
  EXPECT_FALSE(models->feedback->sentiment().value_or(true));
  screenshot("feedback_submitting");

  feedbackEvent(true);
  // Until this event the overlay stays up, because the click alone does not tell whether the host
  // accepted the feedback.
  EXPECT_TRUE(shown(page->thankYouView()));
  EXPECT_FALSE(shown(page->form()));
  EXPECT_FALSE(shown(page->submittingOverlay()));
  EXPECT_NE(findText(FeedbackPage::kThanks), nullptr);
  shot = screenshot("feedback_thanks");
  const QPoint home = page->returnHomeButton()->mapTo(root.get(), QPoint(8, 26));
  EXPECT_EQ(pixel(shot, home.x(), home.y()), QColor(Qt::white));  // filled button
  EXPECT_EQ(page->returnHomeButton()->width(), 375 - 24);
  // The picture is drawn (green check on its dark disc) above the text.
  const QLabel* thanks = findText<QLabel>(FeedbackPage::kThanks);
  // The negative y is meant: it maps to a point 76 px above the top of the text, where the picture
  // is.
  const QPoint picture = thanks->mapTo(root.get(), QPoint(thanks->width() / 2, -16 - 60));
  EXPECT_GT(pixel(shot, picture.x(), picture.y()).green(), 50);
  click(page->returnHomeButton());
  EXPECT_EQ(wentHome, 1);

  // The next visit starts with an empty form.
  root->pop();
  settle();
  // The page is new but the feedback model is shared, so an old rating left in the model would
  // show here.
  FeedbackPage* again = open();
  EXPECT_TRUE(shown(again->form()));
  EXPECT_FALSE(shown(again->thankYouView()));
  EXPECT_FALSE(shown(again->picker()));
}

TEST_F(FeedbackPageTest, AFailedSubmissionShowsTheMessageAndAnEmptyForm) {
  struct Row {
    const char* name;
    // With a channel error the call itself fails and no event follows, so the page must leave the
    // submitting state without one.
    bool channelError;
  } rows[] = {{"failure event", false}, {"channel error, no event", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the message of the previous row, so the check below can only see the one from this
    // row.
    models->notifications->clearMessages();
    if (row.channelError) host.api.errors["submitFeedback"] = vader_api::NativeApiError("channel-error", "gone");
    FeedbackPage* page = open();
    click(page->goodButton());
    choose(page->picker(), "Vader is easy to use");
    click(page->submitButton());
    if (!row.channelError) {
      EXPECT_TRUE(shown(page->submittingOverlay()));
      feedbackEvent(false);
    }
    // Both kinds of failure must end alike: overlay gone, form back, rating and picker reset, and
    // one message to explain it.
    EXPECT_FALSE(shown(page->submittingOverlay()));
    EXPECT_TRUE(shown(page->form()));
    EXPECT_FALSE(shown(page->picker()));
    EXPECT_FALSE(page->goodButton()->isChecked());
    ASSERT_FALSE(models->notifications->isEmpty());
    EXPECT_EQ(models->notifications->firstMessage(), "Feedback submission failed");
    // The form works again.
    host.api.errors.clear();
    click(page->badButton());
    EXPECT_TRUE(shown(page->picker()));
    // Returns to the first route, so the next row starts with a new page.
    root->pop();
    settle();
  }
}

}  // namespace
}  // namespace vader::ui

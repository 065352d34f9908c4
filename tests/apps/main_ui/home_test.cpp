// The home screen, the update notice and sheet, and the navigation shell on the offscreen
// platform, over the real models and the fake host. The toggle, the personalisation notice and
// the Feedback and About pages belong to other screens: small labelled stand-ins take their
// place through the page factories. The update model is put into its states through the
// notice's source interface (a stand-in that keeps the model's once-per-state memory).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTest>

#include "apps/main_ui/pages/auto_update_notif.h"
#include "apps/main_ui/pages/home_page.h"
#include "apps/main_ui/pages/nav_page.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/shell_widgets.h"
#include "tests/apps/main_ui/ui_fixture.h"

namespace vader::ui {
namespace {

[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

using vader_api::AudioDevice;
using vader_api::DeviceType;
using vader_api::GenderVoiceType;
using vader_api::ProductType;
using S = AutoUpdateState;


// The update model as the notice sees it, settable by the test. Like the model, it answers
// shouldShowBottomSheet true once per state until the state is back at kChecking.
class FakeUpdate : public AutoUpdateSource {
 public:
  AutoUpdateState state() const override { return state_; }
  bool hasBeenUpdated() const override { return updated; }
  bool restartRequired() const override { return restart; }
  std::string startTimeText() const override { return "10:00 PM"; }
  std::string endTimeText() const override { return "06:00 AM"; }
  std::string forceTimeText() const override { return "10:10 PM"; }
  bool shouldShowBottomSheet() override {
    if (shown[state_]) return false;
    shown[state_] = true;
    return true;
  }
  void resetHasBeenUpdated() override {
    updated = false;
    notify();
  }
  void onUpdateNowClick() override { ++updateNowClicks; }
  ListenerId addListener(std::function<void()> l) override {
    listeners[next] = std::move(l);
    return next++;
  }
  void removeListener(ListenerId id) override { listeners.erase(id); }

  void set(AutoUpdateState s) {
    if (s == S::kChecking) shown.clear();
    state_ = s;
    notify();
  }
  void notify() {
    const auto copy = listeners;
    for (const auto& [id, l] : copy) l();
  }

  AutoUpdateState state_ = S::kUnknown;
  bool updated = false, restart = false;
  std::map<AutoUpdateState, bool> shown;
  int updateNowClicks = 0;
  std::map<ListenerId, std::function<void()>> listeners;
  ListenerId next = 1;
};

class HomeTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    window.size = QSizeF(375, 500);  // as the app sets it up before sign-in
    update = std::make_shared<FakeUpdate>();
    // Stand-ins for the other screens' pieces. The toggle does what the real one does when off:
    // it asks the synthesis model to switch on.
    ctx->pages.toggle = [this](UiContext& c, bool isMic, bool isAT) -> QWidget* {
      auto* b = new QPushButton(QString("toggle %1 %2").arg(isMic ? "mic" : "incoming", isAT ? "AT" : "NC"));
      b->setObjectName("standInToggle");
      b->setFixedSize(54, 24);
      QObject::connect(b, &QPushButton::clicked, [this, &c, isMic, isAT] {
        toggleTaps.push_back({isMic, isAT});
        if (isAT) c.models.synthesis->enableATSynthesis(isMic);
        else c.models.synthesis->enableNCSynthesis(isMic);
      });
      return b;
    };
    ctx->pages.voicePersonalisationNotif = [](UiContext&) -> QWidget* {
      return makeLabel("personalisation notice", 14);
    };
    ctx->pages.autoUpdateNotif = [this](UiContext& c) -> QWidget* { return new AutoUpdateNotif(c, update); };
    ctx->pages.home = [](UiContext& c) -> QWidget* { return new HomePage(c); };
    ctx->pages.feedback = [this](UiContext&, std::function<void()> goHome) -> QWidget* {
      auto* b = new QPushButton("feedback page");
      QObject::connect(b, &QPushButton::clicked, [goHome] { goHome(); });
      ++feedbackBuilds;
      return b;
    };
    ctx->pages.about = [](UiContext&) -> QWidget* { return new QLabel("about page"); };
    root->push("/activate", new QLabel("activate"));
    root->show();
  }

  static AgentPreferences Prefs(ProductType product, bool incomingAbility, bool feedback = true) {
    return AgentPrefs(product, incomingAbility, incomingAbility, feedback);
  }
  void SignIn(const AgentPreferences& prefs, const std::vector<AudioDevice>& devices = AgentDevices()) {
    SignInModels(*models->audioDevices, *models->synthesis, prefs, devices);
    settle();
    mark = host.api.calls().size();
  }
  std::vector<vader_api::SynthesisParams> sentSinceSignIn() const { return togglesSince(mark); }
  HomePage* ShowHome() {
    auto* home = new HomePage(*ctx);
    root->push("/home", home);
    settle();
    return home;
  }
  NavPage* ShowNav(const AgentPreferences* prefs) {
    auto* nav = new NavPage(*ctx, prefs);
    RouteOptions o;
    if (prefs) o.argument = *prefs;
    root->push(kNavigationRoute, nav, o);
    settle();
    return nav;
  }
  // The window's size as the home screen set it, applied to the test's window content.
  void FollowWindow() {
    root->resize(window.size.toSize());
    settle();
  }
  QPoint at(QWidget* w, QPoint p) const { return w->mapTo(root.get(), p); }
  static bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
  }
  // The colour of a fill with alpha over the page background.
  static QColor over(const QColor& fill, const QColor& base = kPageBackground) {
    const double a = fill.alphaF();
    return QColor(int(fill.red() * a + base.red() * (1 - a) + 0.5),
                  int(fill.green() * a + base.green() * (1 - a) + 0.5),
                  int(fill.blue() * a + base.blue() * (1 - a) + 0.5));
  }

  std::shared_ptr<FakeUpdate> update;
  std::vector<std::pair<bool, bool>> toggleTaps;
  int feedbackBuilds = 0;
  size_t mark = 0;
};

// ---- home screen ---------------------------------------------------------------------------

TEST_F(HomeTest, ToggleRuleNeedsAnInputDevice) {
  struct Row {
    const char* name;
    std::vector<AudioDevice> devices;
    ProductType product;
    bool sent;
  } rows[] = {
      {"NC agent with a mic", {Mic("mic-1")}, ProductType::kNC, true},
      {"NC agent without a mic", {Spk("spk-1")}, ProductType::kNC, false},
      {"AT agent with a mic", {Mic("mic-1")}, ProductType::kAT, true},
      {"AT agent without a mic", {}, ProductType::kAT, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentPreferences prefs = Prefs(row.product, false);
    prefs.synthEnabled = false;
    SignIn(prefs, row.devices);
    models->notifications->clearMessages();
    HomePage* home = ShowHome();
    // The first toggle of the page: AT for an AT agent, the product card's otherwise.
    QWidget* card = row.product == ProductType::kAT ? static_cast<QWidget*>(home->atCard())
                                                    : static_cast<QWidget*>(home->ncCard());
    auto* toggle = card->findChild<QPushButton*>("standInToggle");
    click(toggle);
    EXPECT_EQ(sentSinceSignIn().size(), row.sent ? 1u : 0u);
    if (!row.sent) {
      ASSERT_FALSE(models->notifications->isEmpty());
      EXPECT_EQ(models->notifications->firstMessage(), "Input device not found");
    }
    root->pop();
    settle();
  }
}

TEST_F(HomeTest, AtAgentLayoutAndWindowHeight) {
  struct Row {
    const char* name;
    ProductType product;
    bool incoming;
    int height;
  } rows[] = {
      {"AT agent without incoming ability", ProductType::kAT, false, 500},
      {"AT agent with incoming ability", ProductType::kAT, true, 590},
      {"NC agent with incoming ability", ProductType::kNC, true, 500},
      {"NC agent without incoming ability", ProductType::kNC, false, 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    window.size = QSizeF(375, 500);
    SignIn(Prefs(row.product, row.incoming));
    HomePage* home = ShowHome();
    const bool at = row.product == ProductType::kAT;
    EXPECT_EQ(home->atCard()->isVisibleTo(home), at);
    EXPECT_TRUE(home->ncCard()->isVisibleTo(home));
    EXPECT_TRUE(home->micPicker()->isVisibleTo(home));
    EXPECT_EQ(home->incomingSection()->isVisibleTo(home), row.incoming);
    EXPECT_EQ(window.size, QSizeF(375, row.height));
    EXPECT_EQ(home->micPicker()->width(), 375 - 42);
    EXPECT_NE(findText("Outgoing Audio", home), nullptr);
    EXPECT_EQ(findText("Incoming Audio", home) != nullptr, row.incoming);
    EXPECT_EQ(home->ncLabel()->text(), "Darev Uderazeruved");
    // Conversion is on: no conversion-off notice; the other two notices stay in the list.
    EXPECT_FALSE(home->offNotice()->isVisibleTo(home));
    EXPECT_NE(findText("personalisation notice", home), nullptr);
    root->pop();
    settle();
  }
  // Only a real change of height is applied.
  EXPECT_EQ(std::count(window.ops.begin(), window.ops.end(), "setSize 375x590"), 1);
}

TEST_F(HomeTest, NonAtAgentCardNamedByBuildMode) {
  Constants::isATMode = true;
  SignIn(Prefs(ProductType::kNC, false));
  HomePage* home = ShowHome();
  EXPECT_EQ(home->ncLabel()->text(), "Vidudo Dovezedived");
  EXPECT_FALSE(home->atCard()->isVisibleTo(home));
}

TEST_F(HomeTest, VoiceSelectorFollowsConversionAndMicrophones) {
  SignIn(Prefs(ProductType::kAT, false));
  HomePage* home = ShowHome();
  ASSERT_TRUE(home->voiceSelector()->isVisibleTo(home));
  auto* masculine = findText<QRadioButton>("Masculine", home);
  auto* feminine = findText<QRadioButton>("Feminine", home);
  ASSERT_NE(masculine, nullptr);
  ASSERT_NE(feminine, nullptr);
  EXPECT_TRUE(masculine->isChecked());
  EXPECT_LT(masculine->mapTo(home, QPoint()).x(), feminine->mapTo(home, QPoint()).x());

  // Picking the other voice sends it; the answer checks it.
  click(feminine);
  auto sent = sentSinceSignIn();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].gender, GenderVoiceType::kFeminine);
  EXPECT_TRUE(feminine->isChecked());

  // While AT is on the noise-cancellation row is dimmed and takes no taps.
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(home->ncRow()->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);
  EXPECT_EQ(home->ncCard()->color(), QColor(255, 255, 255, 0x10));
  // (Pointer input finds its target as childAt does.)
  QWidget* ncToggle = home->ncRow()->findChild<QPushButton*>("standInToggle");
  const QPoint ncTogglePos = at(ncToggle, ncToggle->rect().center());
  QWidget* hit = root->childAt(ncTogglePos);
  EXPECT_TRUE(hit != ncToggle && !home->ncRow()->isAncestorOf(hit)) << hit->metaObject()->className();

  // AT goes off: the selector goes, the NC row is live again.
  models->synthesis->disableATSynthesis(true, "Testing Ongoing");
  settle();
  EXPECT_FALSE(home->voiceSelector()->isVisibleTo(home));
  EXPECT_DOUBLE_EQ(effect->opacity(), 1.0);
  EXPECT_EQ(home->ncCard()->color(), QColor(255, 255, 255, 0x18));
  ASSERT_EQ(root->childAt(at(ncToggle, ncToggle->rect().center())), ncToggle);
  click(ncToggle);
  EXPECT_EQ(toggleTaps, (std::vector<std::pair<bool, bool>>{{true, false}}));

  // AT back on, then the last microphone goes: no selector without a mic.
  models->synthesis->enableATSynthesis(true);
  settle();
  EXPECT_TRUE(home->voiceSelector()->isVisibleTo(home));
  models->audioDevices->_handleNewDevices({Spk("spk-1")});
  settle();
  EXPECT_FALSE(home->voiceSelector()->isVisibleTo(home));
}

TEST_F(HomeTest, DevicePickerSendsOnlyAnotherDevice) {
  SignIn(Prefs(ProductType::kNC, true),
         {Mic("mic-1"), {"mic-2", "A microphone whose name is far too long to fit in the picker at all", DeviceType::kCapture, false},
          Spk("spk-1")});
  HomePage* home = ShowHome();
  QComboBox* combo = home->micPicker()->combo();
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_EQ(combo->itemData(1).toString(), "mic-2");
  EXPECT_TRUE(combo->currentText().endsWith(QChar(0x2026))) << combo->currentText().toStdString();
  EXPECT_EQ(combo->itemData(1, Qt::ToolTipRole).toString(),
            "A microphone whose name is far too long to fit in the picker at all");
  EXPECT_EQ(home->micPicker()->toolTip(), combo->itemData(1, Qt::ToolTipRole).toString());
  EXPECT_FALSE(combo->isEditable());
  EXPECT_EQ(combo->view()->maximumHeight(), DevicePicker::kListHeight);

  // Re-populating on a model change selects nothing by the agent (the model itself re-sends
  // the switch for its kept selection).
  models->audioDevices->_handleNewDevices({Mic("mic-1"), Mic("mic-2"), Mic("mic-3"), Spk("spk-1")});
  settle();
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_FALSE(logged("selByUser:true"));
  mark = host.api.calls().size();

  // The agent picks the selected device: nothing; another one: one switch for it.
  combo->showPopup();
  settle();
  EXPECT_LE(combo->view()->window()->height(), DevicePicker::kListHeight);
  QTest::keyClick(combo->view(), Qt::Key_Return);
  settle();
  EXPECT_TRUE(sentSinceSignIn().empty());
  emit combo->activated(combo->currentIndex());
  settle();
  EXPECT_TRUE(sentSinceSignIn().empty());
  emit combo->activated(0);
  settle();
  auto sent = sentSinceSignIn();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].deviceId, "mic-1");
  EXPECT_TRUE(sent[0].isMic);
  EXPECT_EQ(models->audioDevices->selDeviceId(true), "mic-1");
  EXPECT_EQ(combo->currentIndex(), 0);

  // The playback picker works the same way for its direction.
  QComboBox* speakers = home->playbackPicker()->combo();
  ASSERT_EQ(speakers->count(), 1);
  emit speakers->activated(0);
  settle();
  EXPECT_EQ(sentSinceSignIn().size(), 1u);
}

TEST_F(HomeTest, EmptyListShowsSelectedNameAndOnlyTheOffNotice) {
  SignIn(Prefs(ProductType::kNC, false), {Spk("spk-1")});
  ctx->pages.voicePersonalisationNotif = [](UiContext&) -> QWidget* { return new QWidget; };
  HomePage* home = ShowHome();
  EXPECT_EQ(home->micPicker()->combo()->count(), 0);
  EXPECT_EQ(home->micPicker()->shownText().toStdString(), models->audioDevices->selDeviceName(true));
  // No mic: conversion cannot be in use, the off notice is shown, the others show nothing.
  ASSERT_TRUE(home->offNotice()->isVisibleTo(home));
  EXPECT_EQ(home->offNoticeBody()->text(),
            "Vader is off right now. Turn it on to improve call quality and experience.");
  EXPECT_NE(findText("Not using Vader!", home), nullptr);
  EXPECT_EQ(home->findChild<AutoUpdateNotif*>()->isVisibleTo(home), false);

  // The administrator takes the switch away.
  vader_api::HeartbeatEventData beat;
  beat.isSynthesisToggleAbilityEnabled = false;
  beat.isIncomingSynthesisAbilityEnabled = false;
  models->synthesis->onHeartbeat(beat);
  settle();
  EXPECT_EQ(home->offNoticeBody()->text(), "Administrator has disabled Vader");
}

TEST_F(HomeTest, PersonalisedBadgeWithTooltip) {
  SignIn(Prefs(ProductType::kAT, false));
  HomePage* home = ShowHome();
  EXPECT_FALSE(home->badge()->isVisibleTo(home));
  models->voicePersonalisation->setIsPersonalised(true);
  models->voicePersonalisation->setShouldShowPersnSuccessLabel(true);
  settle();
  ASSERT_TRUE(home->badge()->isVisibleTo(home));
  auto* pill = home->badge()->findChild<RoundedCard*>("personalisedBadge");
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->toolTip(), "To re-personalise your audio \n experience, go to About page");
  auto* label = findText("Vader Personalised", home);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor::fromRgba(0xFF19CB75));
}

TEST_F(HomeTest, HomeScreenshots) {
  // AT agent with incoming ability: 375 x 590.
  SignIn(Prefs(ProductType::kAT, true));
  models->voicePersonalisation->setIsPersonalised(true);
  models->voicePersonalisation->setShouldShowPersnSuccessLabel(true);
  update->set(S::kChecking);
  AgentPreferences prefs = Prefs(ProductType::kAT, true);
  NavPage* nav = ShowNav(&prefs);
  auto* home = qobject_cast<HomePage*>(nav->currentPage());
  ASSERT_NE(home, nullptr);
  FollowWindow();
  QImage shot = screenshot("home_at_agent");
  EXPECT_EQ(shot.size(), QSize(375, 590));
  for (const char* text : {"Outgoing Audio", "Vidudo Dovezedived", "Darev Uderazeruved", "Masculine",
                           "Feminine", "Vader Personalised", "Incoming Audio"})
    EXPECT_NE(findText(text, home), nullptr) << text;
  EXPECT_TRUE(near(pixel(shot, 2, shot.height() - 2), kPageBackground));
  // The AT card (white 0x18) and the dimmed NC card (white 0x10) at their left edges.
  const QPoint atPoint = at(home->atCard(), QPoint(4, home->atCard()->height() - 4));
  EXPECT_TRUE(near(pixel(shot, atPoint.x(), atPoint.y()), over(QColor(255, 255, 255, 0x18))));
  const QPoint ncPoint = at(home->ncCard(), QPoint(4, home->ncCard()->height() - 4));
  EXPECT_TRUE(near(pixel(shot, ncPoint.x(), ncPoint.y()), over(QColor(255, 255, 255, 0x10))));
  // The incoming section ends above the footer of the taller window.
  EXPECT_LE(home->incomingSection()->mapTo(root.get(), QPoint(0, home->incomingSection()->height())).y(),
            nav->footer()->mapTo(root.get(), QPoint()).y());
  EXPECT_EQ(nav->appBar()->title(), "Home");
  root->pop();
  settle();

  // NC agent with incoming ability and conversion off: 375 x 500, the off notice in red.
  window.size = QSizeF(375, 500);
  AgentPreferences nc = Prefs(ProductType::kNC, true);
  nc.synthEnabled = false;
  SignIn(nc);
  nav = ShowNav(&nc);
  home = qobject_cast<HomePage*>(nav->currentPage());
  ASSERT_NE(home, nullptr);
  FollowWindow();
  shot = screenshot("home_nc_agent");
  EXPECT_EQ(shot.size(), QSize(375, 500));
  EXPECT_FALSE(home->atCard()->isVisibleTo(home));
  ASSERT_TRUE(home->offNotice()->isVisibleTo(home));
  const QPoint off = at(home->offNotice(), QPoint(home->offNotice()->width() - 6, home->offNotice()->height() - 6));
  EXPECT_TRUE(near(pixel(shot, off.x(), off.y()), over(kRedTint))) << pixel(shot, off.x(), off.y()).name().toStdString();
  EXPECT_NE(findText("Incoming Audio", home), nullptr);
  EXPECT_LE(home->offNotice()->mapTo(root.get(), QPoint(0, home->offNotice()->height())).y(),
            nav->footer()->mapTo(root.get(), QPoint()).y());
  // Conversion off: the footer is red.
  const QPoint footer = nav->footer()->mapTo(root.get(), QPoint(nav->footer()->width() / 2, 6));
  EXPECT_GT(pixel(shot, footer.x(), footer.y()).red(), 160);
}

// ---- update notice and sheet ---------------------------------------------------------------

TEST_F(HomeTest, UpdateSheetOpensOncePerPendingState) {
  SignIn(Prefs(ProductType::kNC, false));
  update->set(S::kChecking);
  HomePage* home = ShowHome();
  auto* notif = home->findChild<AutoUpdateNotif*>();
  ASSERT_NE(notif, nullptr);
  EXPECT_FALSE(notif->isVisibleTo(home));
  EXPECT_FALSE(root->isTop(kAutoUpdSheetRoute));

  // Entering kReadyToInstall opens the sheet once.
  update->set(S::kReadyToInstall);
  settle();
  ASSERT_TRUE(root->isTop(kAutoUpdSheetRoute));
  EXPECT_TRUE(notif->pendingCard()->isVisibleTo(home));
  EXPECT_NE(findText("New Version Available, Update Now!", home), nullptr);
  auto* sheet = qobject_cast<AutoUpdateDialog*>(root->top());
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->updateNowButton()->isVisibleTo(sheet));

  // Closed with its cross and the state stays: not reopened on the next changes.
  click(sheet->findChild<SvgPicture*>("closeButton"));
  EXPECT_FALSE(root->isTop(kAutoUpdSheetRoute));
  update->notify();
  settle();
  EXPECT_FALSE(root->isTop(kAutoUpdSheetRoute));
  // A tap on the notice does.
  click(notif->pendingCard());
  ASSERT_TRUE(root->isTop(kAutoUpdSheetRoute));
  // "Update Now" closes the sheet, then starts the installation.
  click(qobject_cast<AutoUpdateDialog*>(root->top())->updateNowButton());
  EXPECT_FALSE(root->isTop(kAutoUpdSheetRoute));
  EXPECT_EQ(update->updateNowClicks, 1);

  // Back to checking, then waiting for the window: a new state opens it again, without
  // "Update Now".
  update->set(S::kChecking);
  settle();
  update->set(S::kWaitingForScheduledTime);
  settle();
  ASSERT_TRUE(root->isTop(kAutoUpdSheetRoute));
  sheet = qobject_cast<AutoUpdateDialog*>(root->top());
  EXPECT_FALSE(sheet->updateNowButton()->isVisibleTo(sheet));
  EXPECT_NE(findText("Update Scheduled at 10:00 PM to 06:00 AM", home), nullptr);
  // Closed by a tap outside it; the forced update is a new state: it opens again.
  QTest::mouseClick(root->widgetAt(root->depth() - 1), Qt::LeftButton, {}, QPoint(5, 5));
  settle();
  EXPECT_FALSE(root->isTop(kAutoUpdSheetRoute));
  update->set(S::kForceUpdateScheduled);
  settle();
  ASSERT_TRUE(root->isTop(kAutoUpdSheetRoute));
  sheet = qobject_cast<AutoUpdateDialog*>(root->top());
  EXPECT_TRUE(sheet->updateNowButton()->isVisibleTo(sheet));
  EXPECT_NE(findText("Vader application will force update at 10:10 PM", home), nullptr);
  EXPECT_EQ(root->depth(), 3u);  // one sheet only

  // Leaving the pending states closes it.
  update->set(S::kInstalling);
  settle();
  EXPECT_FALSE(root->isTop(kAutoUpdSheetRoute));
  EXPECT_FALSE(notif->isVisibleTo(home));
}

TEST_F(HomeTest, OpenSheetFollowsTheNextPendingState) {
  SignIn(Prefs(ProductType::kNC, false));
  update->set(S::kWaitingForScheduledTime);
  ShowHome();
  ASSERT_TRUE(root->isTop(kAutoUpdSheetRoute));
  auto* sheet = qobject_cast<AutoUpdateDialog*>(root->top());
  update->set(S::kForceUpdateScheduled);
  settle();
  // The open sheet stays (no second one) and shows the forced-update text.
  EXPECT_EQ(root->depth(), 3u);
  EXPECT_EQ(root->top(), sheet);
  EXPECT_TRUE(sheet->message()->text().contains("10 minutes. "));
  EXPECT_TRUE(sheet->updateNowButton()->isVisibleTo(sheet));
}

TEST_F(HomeTest, SheetCheckOnlyWhileHomeIsShown) {
  SignIn(Prefs(ProductType::kNC, false));
  update->set(S::kChecking);
  ShowHome();
  root->push("/deactivate", new QLabel("deactivate"));
  settle();
  update->set(S::kReadyToInstall);
  settle();
  EXPECT_TRUE(root->isTop("/deactivate"));
  EXPECT_FALSE(update->shown[S::kReadyToInstall]);
  // Back on Home, the next refresh opens it.
  root->pop();
  update->notify();
  settle();
  EXPECT_TRUE(root->isTop(kAutoUpdSheetRoute));
}

TEST_F(HomeTest, SheetMessagesPerState) {
  FakeUpdate source;
  source.set(S::kWaitingForScheduledTime);
  EXPECT_EQ(autoUpdateMessageRuns(source),
            (std::vector<UpdateMessageRun>{
                {"Newer version of Vader is available, you are required to update at the earliest for "
                 "improved audio performance. ",
                 false},
                {"Please ensure that you are not part of an active call.\n\n", true},
                {"Update Scheduled at 10:00 PM to 06:00 AM.", true}}));
  source.set(S::kReadyToInstall);
  EXPECT_EQ(autoUpdateMessageRuns(source),
            (std::vector<UpdateMessageRun>{
                {"Newer version of Vader is available. You are required to update at the earliest for "
                 "improved audio performance. ",
                 false},
                {"Please ensure that you are not part of an active call.", true}}));
  source.set(S::kForceUpdateScheduled);
  EXPECT_EQ(autoUpdateMessageRuns(source),
            (std::vector<UpdateMessageRun>{{"Vader application will force update in the next ", false},
                                           {"10 minutes. ", true},
                                           {"Click to update now.\n\n", false},
                                           {"Please ensure that you are not on an active call.", true}}));
  source.set(S::kDownloading);
  EXPECT_TRUE(autoUpdateMessageRuns(source).empty());
  EXPECT_EQ(autoUpdateStateText(source), "");
}

TEST_F(HomeTest, UpdatedNoticeAndScreenshots) {
  SignIn(Prefs(ProductType::kNC, false));
  update->set(S::kChecking);
  update->updated = true;
  update->restart = true;
  HomePage* home = ShowHome();
  auto* notif = home->findChild<AutoUpdateNotif*>();
  ASSERT_TRUE(notif->updatedCard()->isVisibleTo(home));
  EXPECT_NE(findText("Vader application has been updated to a newer version, please restart your machine.", home),
            nullptr);
  auto* restart = findText<QPushButton>("Restart Now", home);
  ASSERT_NE(restart, nullptr);
  QImage shot = screenshot("update_notice_updated");
  const QPoint card = at(notif->updatedCard(), QPoint(3, notif->updatedCard()->height() / 2));
  EXPECT_TRUE(near(pixel(shot, card.x(), card.y()), QColor(0x1F, 0x1F, 0x1F)));
  // Tapping it opens nothing; Restart Now only records the press.
  click(notif->updatedCard());
  click(restart);
  EXPECT_FALSE(root->isTop(kAutoUpdSheetRoute));
  EXPECT_TRUE(logged("AutoUpdateNotif: Restart Now pressed"));
  // Without restart the shorter text and no button.
  update->restart = false;
  update->notify();
  settle();
  EXPECT_NE(findText("Vader application has been updated to a newer version.", home), nullptr);
  EXPECT_EQ(findText<QPushButton>("Restart Now", home), nullptr);
  // The cross removes it.
  click(notif->findChild<SvgPicture*>("updatedClose"));
  EXPECT_FALSE(update->updated);
  EXPECT_FALSE(notif->isVisibleTo(home));

  // The pending notice and the sheet.
  update->set(S::kReadyToInstall);
  settle();
  ASSERT_TRUE(root->isTop(kAutoUpdSheetRoute));
  root->pop();
  settle();
  shot = screenshot("update_notice_pending");
  const QPoint blue = at(notif->pendingCard(), QPoint(3, notif->pendingCard()->height() / 2));
  EXPECT_TRUE(near(pixel(shot, blue.x(), blue.y()), over(QColor::fromRgba(0x29007AFF))));
  auto* text = findText("New Version Available, Update Now!", home);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->palette().color(QPalette::WindowText), QColor::fromRgba(0xFFC7E2FF));

  click(notif->pendingCard());
  shot = screenshot("update_sheet");
  EXPECT_EQ(shot.size(), QSize(375, 500));
  auto* sheet = qobject_cast<AutoUpdateDialog*>(root->top());
  ASSERT_NE(sheet, nullptr);
  EXPECT_NE(findText("Update Scheduled", sheet), nullptr);
  EXPECT_NE(findText("Update Now", sheet), nullptr);
  const QRect g(sheet->mapTo(root.get(), QPoint()), sheet->size());
  EXPECT_EQ(g.bottom(), 499);
  EXPECT_EQ(g.width(), 375);
  EXPECT_TRUE(near(pixel(shot, 6, g.top() + 30), QColor(0x23, 0x23, 0x23)));
  auto* box = sheet->findChild<RoundedCard*>("updateMessageBox");
  const QPoint inBox = at(box, QPoint(box->width() - 4, box->height() / 2));
  EXPECT_TRUE(near(pixel(shot, inBox.x(), inBox.y()), QColor(0x35, 0x35, 0x35)));

  update->set(S::kChecking);
  update->set(S::kWaitingForScheduledTime);
  settle();
  screenshot("update_sheet_scheduled");
}

// ---- navigation shell ----------------------------------------------------------------------

TEST_F(HomeTest, NavigationItemsSelectionAndFeedbackRemoval) {
  struct Row {
    const char* name;
    std::optional<bool> feedback;  // none: no route argument
    std::vector<std::string> pages;
  } rows[] = {
      {"feedback disabled", false, {"Home", "About"}},
      {"feedback enabled", true, {"Home", "Feedback", "About"}},
      {"no argument", std::nullopt, {"Home", "Feedback", "About"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignIn(Prefs(ProductType::kNC, false));
    AgentPreferences prefs = Prefs(ProductType::kNC, false, row.feedback.value_or(false));
    NavPage* nav = ShowNav(row.feedback ? &prefs : nullptr);
    std::vector<std::string> pages;
    for (size_t i = 0; i < nav->items().size(); ++i) pages.push_back(nav->items()[i].page.toStdString());
    EXPECT_EQ(pages, row.pages);
    EXPECT_EQ(logged("Feedback page removed due to preferences data: {isFeedbackEnabled: false}"),
              row.feedback == false);

    // The drawer lists the same entries, Home marked.
    click(nav->menuIcon());
    ASSERT_TRUE(root->isTop(kNavDrawerRoute));
    std::vector<std::string> entries;
    std::vector<bool> marked;
    for (QWidget* e : root->top()->findChildren<QWidget*>("drawerEntry")) {
      entries.push_back(e->findChild<QLabel*>()->text().toStdString());
      marked.push_back(e->property("selected").toBool());
    }
    EXPECT_EQ(entries, row.pages);
    EXPECT_TRUE(marked.at(0));
    // Tapping the last entry switches to About and closes the drawer.
    click(root->top()->findChildren<QWidget*>("drawerEntry").back());
    EXPECT_FALSE(root->isTop(kNavDrawerRoute));
    EXPECT_TRUE(logged("User closed navigation drawer"));
    EXPECT_EQ(nav->appBar()->title(), "About");
    EXPECT_EQ(nav->currentPage()->property("text").toString(), "about page");
    EXPECT_TRUE(logged("User navigated to page data: {page: About}"));

    // Out of range selects the last item.
    nav->switchTo(2);
    settle();
    EXPECT_EQ(nav->items().selectedIndex, static_cast<int64_t>(row.pages.size()) - 1);
    EXPECT_EQ(nav->appBar()->title(), "About");
    nav->switchTo(-1);
    EXPECT_EQ(nav->appBar()->title(), "About");
    root->pop();
    settle();
    logStream.str("");
  }
}

TEST_F(HomeTest, PagesStartAfreshAndTheLogoGoesHome) {
  SignIn(Prefs(ProductType::kNC, false));
  AgentPreferences prefs = Prefs(ProductType::kNC, false);
  NavPage* nav = ShowNav(&prefs);
  QPointer<QWidget> firstHome = nav->currentPage();
  ASSERT_NE(qobject_cast<HomePage*>(firstHome.data()), nullptr);
  EXPECT_EQ(nav->appBar()->title(), "Home");
  // On Home: logo only, and the logo does nothing.
  EXPECT_EQ(nav->footerToggle(), nullptr);
  click(nav->footerLogo());
  EXPECT_EQ(nav->currentPage(), firstHome.data());

  nav->switchTo(1);
  settle();
  EXPECT_TRUE(firstHome.isNull());  // discarded with its state
  EXPECT_EQ(nav->appBar()->title(), "Feedback");
  EXPECT_EQ(feedbackBuilds, 1);
  // Off Home without incoming ability: the compact mic toggle.
  ASSERT_NE(nav->footerToggle(), nullptr);
  EXPECT_EQ(nav->footerToggle()->property("text").toString(), "toggle mic NC");
  // The feedback page's own "Return to Home" (its goHome).
  click(nav->currentPage());
  EXPECT_EQ(nav->appBar()->title(), "Home");
  EXPECT_EQ(nav->footerToggle(), nullptr);
  nav->switchTo(1);
  settle();
  EXPECT_EQ(feedbackBuilds, 2);  // a new form on each visit
  click(nav->footerLogo());
  EXPECT_EQ(nav->appBar()->title(), "Home");
  EXPECT_NE(qobject_cast<HomePage*>(nav->currentPage()), nullptr);

  // With the incoming ability no compact toggle, even off Home.
  vader_api::HeartbeatEventData beat;
  beat.isSynthesisToggleAbilityEnabled = true;
  beat.isIncomingSynthesisAbilityEnabled = true;
  nav->switchTo(2);
  models->synthesis->onHeartbeat(beat);
  settle();
  EXPECT_EQ(nav->footerToggle(), nullptr);

  // The notification tooltip sits over the body.
  models->notifications->showMessage("Feedback submission failed");
  settle();
  EXPECT_EQ(nav->tooltip()->text(), "Feedback submission failed");
  EXPECT_TRUE(nav->tooltip()->isVisibleTo(nav));

  // Ctrl+Alt+A opens the version dialog.
  root->show();
  root->activateWindow();
  settle();
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : nav, Qt::Key_A,
                  Qt::ControlModifier | Qt::AltModifier);
  settle();
  EXPECT_TRUE(root->isTop("/versionDialog"));
}

// Choosing the page already shown in the drawer only closes the drawer: the page (a
// half-filled feedback form) is kept as it is.
TEST_F(HomeTest, ReselectingTheShownPageKeepsIt) {
  SignIn(Prefs(ProductType::kNC, false));
  AgentPreferences prefs = Prefs(ProductType::kNC, false);
  NavPage* nav = ShowNav(&prefs);
  nav->switchTo(1);
  settle();
  QPointer<QWidget> form = nav->currentPage();
  ASSERT_EQ(feedbackBuilds, 1);
  click(nav->menuIcon());
  ASSERT_TRUE(root->isTop(kNavDrawerRoute));
  const auto entries = root->top()->findChildren<QWidget*>("drawerEntry");
  ASSERT_EQ(entries.size(), 3);
  click(entries[1]);
  settle();
  EXPECT_FALSE(root->isTop(kNavDrawerRoute));
  EXPECT_EQ(feedbackBuilds, 1) << "rebuilt";
  EXPECT_FALSE(form.isNull());
  EXPECT_EQ(nav->currentPage(), form.data());
  EXPECT_EQ(nav->appBar()->title(), "Feedback");
  EXPECT_TRUE(logged("User navigated to page data: {page: Feedback}"));
}

TEST_F(HomeTest, FooterTurnsRedAndBack) {
  SignIn(Prefs(ProductType::kNC, false));
  NavPage* nav = ShowNav(nullptr);
  ASSERT_FALSE(models->synthesis->showSynthDisabledWarning());
  auto footerTop = [&](const std::string& name = "nav_footer") {
    const QImage shot = screenshot(name, nav->footer());
    return shot.pixelColor(shot.width() / 2, 6);
  };
  EXPECT_FALSE(nav->footer()->warning());
  EXPECT_LT(footerTop().red(), 60);
  models->synthesis->disableNCSynthesis(true, "Testing Ongoing");
  settle();
  ASSERT_TRUE(models->synthesis->showSynthDisabledWarning());
  EXPECT_TRUE(nav->footer()->warning());
  const QColor red = footerTop("nav_footer_red");
  EXPECT_GT(red.red(), 160);
  EXPECT_LT(red.green(), 10);
  models->synthesis->enableNCSynthesis(true);
  settle();
  EXPECT_FALSE(nav->footer()->warning());
  EXPECT_LT(footerTop().red(), 60);
}

TEST_F(HomeTest, DrawerScreenshotWithLongUserId) {
  models->activate->userId = "agent.with.a.remarkably.long.identifier@example-workspace.test";
  SignIn(Prefs(ProductType::kAT, false, false));
  AgentPreferences prefs = Prefs(ProductType::kAT, false, false);
  NavPage* nav = ShowNav(&prefs);
  EXPECT_EQ(nav->menuIcon()->asset(), "assets/icons/drawer.svg");
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(nav->menuIcon(), &enter);
  EXPECT_EQ(nav->menuIcon()->asset(), "assets/icons/drawer_hover.svg");
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(nav->menuIcon(), &leave);
  EXPECT_EQ(nav->menuIcon()->asset(), "assets/icons/drawer.svg");

  const QImage home = screenshot("nav_home");
  EXPECT_EQ(nav->appBar()->title(), "Home");
  EXPECT_NE(findText("Home", nav->appBar()), nullptr);

  click(nav->menuIcon());
  ASSERT_TRUE(root->isTop(kNavDrawerRoute));
  QWidget* drawer = root->top();
  auto* user = drawer->findChild<QLabel*>("userId");
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->text().endsWith(QChar(0x2026)));
  EXPECT_LE(user->fontMetrics().horizontalAdvance(user->text()), 150);
  EXPECT_EQ(user->toolTip().toStdString(), models->activate->userId);
  const QImage shot = screenshot("nav_drawer");
  EXPECT_EQ(shot.size(), QSize(375, 500));
  const QPoint inDrawer(drawer->width() - 4, drawer->height() - 20);
  EXPECT_EQ(pixel(shot, inDrawer.x(), inDrawer.y()), QColor(41, 41, 41));
  EXPECT_NE(findText("About", drawer), nullptr);
  EXPECT_EQ(findText("Feedback", drawer), nullptr);
  // The close cross closes it.
  click(drawer->findChild<SvgPicture*>("drawerClose"));
  EXPECT_FALSE(root->isTop(kNavDrawerRoute));
  EXPECT_TRUE(logged("User closed navigation drawer"));
  // Closing again does nothing.
  nav->closeDrawer();
  EXPECT_EQ(logWith("User closed navigation drawer").size(), 1u);
}

TEST_F(HomeTest, AppFactoriesBuildTheShellOverTheRealModels) {
  const PageFactories real = makePageFactories();
  ASSERT_TRUE(real.navigation && real.home && real.autoUpdateNotif);
  ctx->pages.home = real.home;
  ctx->pages.autoUpdateNotif = real.autoUpdateNotif;
  SignIn(Prefs(ProductType::kNC, false));
  QWidget* nav = real.navigation(*ctx, nullptr);
  root->push(kNavigationRoute, nav);
  settle();
  auto* home = nav->findChild<HomePage*>();
  ASSERT_NE(home, nullptr);
  auto* notif = home->findChild<AutoUpdateNotif*>();
  ASSERT_NE(notif, nullptr);
  // The update model has no pending update: no notice, no sheet.
  EXPECT_FALSE(isUpdatePending(models->autoUpdate->state()));
  EXPECT_FALSE(notif->isVisibleTo(home));
  EXPECT_FALSE(root->isTop(kAutoUpdSheetRoute));
}

// The notice hears the real update model through its source: each change reaches a listener
// until it is removed.
TEST_F(HomeTest, UpdateModelChangesReachTheSourcesListenersUntilRemoved) {
  const auto source = autoUpdateSourceOf(*models->autoUpdate);
  int first = 0;
  int second = 0;
  const auto firstId = source->addListener([&] { ++first; });
  source->addListener([&] { ++second; });
  models->autoUpdate->resetHasBeenUpdated();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  source->removeListener(firstId);
  models->autoUpdate->resetHasBeenUpdated();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

}  // namespace
}  // namespace vader::ui

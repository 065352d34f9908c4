// The sign-in screens on the offscreen platform with the fake host: the activation screen
// (paste split, empty fields, automatic sign-in, results, sign-out, start-up error), the
// existing-session screen, the About page and the sign-out screen, with checked screenshots.
#include <chrono>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "apps/main_ui/pages/about_page.h"
#include "apps/main_ui/pages/activate_page.h"
#include "apps/main_ui/pages/deactivate_page.h"
#include "apps/main_ui/pages/existing_session_page.h"
#include "apps/main_ui/pages/page_parts.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "tests/apps/main_ui/ui_fixture.h"

namespace vader::ui {
namespace {

// Plays the agent and the host against the real sign-in pages. A test types or clicks, checks the
// call the fake host recorded, then raises the host's activation or deactivation event as the
// answer and checks the route stack, messages, log text or pixels. Most tests begin with
// startIdle(), because the model is busy until the first sign-in result arrives; those that need
// the busy state or the automatic attempt drive the model themselves. The initializer registers
// the environment before main() runs, so a QApplication can exist before a fixture builds widgets,
// and googletest takes ownership of it.
[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

using namespace std::chrono_literals;
using vader_api::ActivationEventData;
using vader_api::ActivationMechanism;
using vader_api::DeactivationEventData;
using vader_api::GroupInfoEventData;
using vader_api::ProductType;
using vader_api::UserProfileType;

// Builds on the fixture's SignedInEvent and fills in the preferences that must reach the
// navigation page. The two device ids match the ones startIdle() puts into the fake host; with
// other ids a sign-in could add device messages and upset the exact message checks.
ActivationEventData Success(const std::string& workspace, const std::string& user) {
  ActivationEventData e = SignedInEvent(workspace, user);
  e.modelType = ProductType::kNC;
  e.synthToggle = false;
  e.feedbackEnabled = true;
  e.prefMicId = "mic-7";
  e.prefSpkId = "spk-3";
  return e;
}

// Leaves the flags for specific reasons, such as existingSession and userDisabled, at their
// defaults, so a test switches on just the ones it is about. An empty message stands for a failure
// that shows the agent nothing, which is how the cached sign-in is ended quietly.
ActivationEventData Failure(const std::string& message) {
  ActivationEventData e;
  e.message = message;
  e.userId = "agent-7";
  e.workspaceId = "ws01";
  e.machineName = "DESK-42";
  return e;
}

// Only the mechanism and the profile type vary between tests. kAA with kAD starts an automatic
// attempt, kAA with kLocalOrWorkgroup is answered with an "unsupported" message, and kUAK shows no
// automatic button at all.
GroupInfoEventData GroupInfo(ActivationMechanism m, UserProfileType p) {
  GroupInfoEventData g;
  g.success = true;
  g.isInstallerIdValid = true;
  g.groupId = "grp-1";
  g.activationMechanism = m;
  g.userProfileType = p;
  return g;
}

// Where w's centre lies in the window.
QPoint centreIn(QWidget* root, QWidget* w) { return w->mapTo(root, w->rect().center()); }

// Gives each test a fresh activation page as the bottom route, in a shown window, with the model
// still busy. Events go in through activation() and deactivation(), which settle before they
// return, so a check can follow directly.
class SigninTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The full set of factories must be assigned first; the override below would be lost if the
    // order were reversed.
    ctx->pages = makePageFactories();
    // The navigation page belongs to another screen set: a stand-in records what it was given.
    ctx->pages.navigation = [this](UiContext&, const AgentPreferences* prefs) -> QWidget* {
      // A null argument is recorded as default preferences, so the list's size still counts how
      // often the page was built.
      navigationPrefs.push_back(prefs ? *prefs : AgentPreferences{});
      return new QLabel("navigation stand-in");
    };
    // The page is built after the factories are in place, and is pushed before the window is
    // shown. It stays at index 0 of the route stack, so the next screen's argument is argument(1).
    page = new ActivatePage(*ctx);
    root->push(ActivatePage::kRouteName, page);
    root->show();
    settle();
  }

  // Start-up: the cached sign-in is tried (group information first when given) and fails, so
  // the screen is idle and waits for the agent.
  void startIdle(std::optional<GroupInfoEventData> group = std::nullopt) {
    // The agent's devices exist, so a sign-in brings no device messages.
    host.api.devices = {{"mic-7", "Desk mic", vader_api::DeviceType::kCapture, true},
                        {"spk-3", "Speakers", vader_api::DeviceType::kRender, true}};
    // The fake device list has to be filled before this call, and the devices loaded before a
    // sign-in names mic-7 and spk-3.
    models->audioDevices->loadDevices();
    models->activate->initState();
    settle();
    // The group information must arrive before the cached failure, because that failure is the
    // moment at which the model decides whether to try automatically.
    if (group) raise([&](vader_api::NativeEvents& ev) { ev.groupInfoEvent(*group, {}, {}); });
    activation(Failure(""));
    // Guards against a group that does not end idle: kAA with kAD would begin an automatic attempt
    // here and stay busy. Tests of that pair call initState() and raise the events themselves. A
    // failed assertion leaves only this helper, not the calling test.
    ASSERT_FALSE(models->activate->isBusy());
  }
  // Stands for the host's answer to a sign-in, whether cached, typed or automatic; the page cannot
  // tell which test step caused it.
  void activation(const ActivationEventData& e) {
    raise([&](vader_api::NativeEvents& ev) { ev.activationEvent(e, {}, {}); });
    settle();
  }
  // Can be raised without a preceding deactivateUser call, as when the host ends the session on
  // its own.
  void deactivation(const DeactivationEventData& e) {
    raise([&](vader_api::NativeEvents& ev) { ev.deactivationEvent(e, {}, {}); });
    settle();
  }
  // Goes through the clipboard and QLineEdit::paste(), since the split reacts to pasted text and
  // not to typing. The paste lands at the cursor and replaces a selection, so callers clear the
  // field first when they need the exact result. The clipboard belongs to the application and
  // keeps the text afterwards.
  void paste(QLineEdit* edit, const QString& text) {
    QApplication::clipboard()->setText(text);
    edit->paste();
    settle();
  }
  // Copies the queue into a vector in queue order, so one comparison checks the number, the
  // wording and the order of the messages.
  std::vector<std::string> messages() const {
    const auto& q = models->notifications->messages();
    return {q.begin(), q.end()};
  }
  // Signs the agent in through the fields, as a person would.
  void signIn(const std::string& workspace = "ws01", const std::string& user = "agent-7") {
    // Needs an idle model and the activation page in front, so startIdle() comes first. It can be
    // repeated after a sign-out, because setText() replaces whatever the fields hold.
    page->workspaceField()->setText(QString::fromStdString(workspace));
    page->userIdField()->setText(QString::fromStdString(user));
    QTest::keyClick(page->userIdField(), Qt::Key_Return);
    settle();
    // Answers with the same ids that were typed, as a host would for an accepted key.
    activation(Success(workspace, user));
  }

  // Handed to root by push(); the fixture keeps this pointer only to reach the fields.
  ActivatePage* page = nullptr;
  // One entry for each navigation page built, in order.
  std::vector<AgentPreferences> navigationPrefs;
};

// Follows one key from paste to navigation. "ws01-agent-7" splits at the first dash into ws01 and
// agent-7, which also shows that the later dash stays in the user id.
TEST_F(SigninTest, PastedKeyIsSplitEnterSignsInAndSuccessOpensNavigation) {
  startIdle();
  paste(page->workspaceField(), "ws01-agent-7");
  EXPECT_EQ(page->workspaceField()->text(), "ws01");
  EXPECT_EQ(page->userIdField()->text(), "agent-7");
  // The typed text is drawn white inside the outline, under the label.
  const QImage shot = screenshot("activation_filled");
  auto* field = page->findChild<QWidget*>("userIdField");
  const QPoint origin = field->mapTo(root.get(), QPoint());
  bool white = false;
  // Looks for a single pure white pixel, since the edges of glyphs are blended. The scan skips the
  // top 20 rows, where the label sits, and a margin on the other sides, so neither the label nor
  // the outline can satisfy it.
  for (int y = 20; y < field->height() - 4 && !white; ++y)
    for (int x = 8; x < field->width() - 8 && !white; ++x)
      white = pixel(shot, origin.x() + x, origin.y() + y) == QColor(255, 255, 255);
  EXPECT_TRUE(white);

  // Return works from the workspace field as well; signIn() covers the user id field.
  QTest::keyClick(page->workspaceField(), Qt::Key_Return);
  settle();
  // The last value is false for an ordinary sign-in. The existing-session screen sends true after
  // the agent agrees to continue.
  EXPECT_EQ(callsOf("activateUser"), (std::vector<vader_api::List>{{"ws01", "agent-7", false}}));
  EXPECT_TRUE(models->activate->isBusy());
  EXPECT_NE(findText("Activating..."), nullptr);

  const ActivationEventData ok = Success("ws01", "agent-7");
  activation(ok);
  EXPECT_TRUE(root->isTop("/navigation"));
  const AgentPreferences expected = AgentPreferences::fromActivation(ok);
  // Checks both ways the preferences travel: as the route's argument here, and as the factory's
  // parameter below.
  EXPECT_EQ(std::any_cast<AgentPreferences>(root->argument(1)), expected);
  ASSERT_EQ(navigationPrefs.size(), 1u);
  EXPECT_EQ(navigationPrefs[0], expected);
  EXPECT_EQ(navigationPrefs[0].prefMicId, "mic-7");
  EXPECT_EQ(navigationPrefs[0].modelType, ProductType::kNC);
  // Success empties both fields, so the key is not waiting there after a sign-out. A failure
  // leaves them filled, which other tests use to press Return again without retyping.
  EXPECT_EQ(page->workspaceField()->text(), "");
  EXPECT_EQ(page->userIdField()->text(), "");
  EXPECT_EQ(messages(), (std::vector<std::string>{"Welcome, agent-7"}));
  // The device was found: no alert.
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate", "/navigation"}));
}

TEST_F(SigninTest, OnlyAPasteWithADashIsSplit) {
  startIdle();
  QLineEdit* ws = page->workspaceField();
  QLineEdit* user = page->userIdField();

  // Typed one character at a time: never split.
  QTest::keyClicks(ws, "a-b");
  // Settling before the check makes sure that no split follows on a later turn.
  settle();
  EXPECT_EQ(ws->text(), "a-b");
  EXPECT_EQ(user->text(), "");

  struct Case {
    QString pasted, workspace, user;
  };
  const QString longKey = QString(60, 'w') + "-" + QString(30, 'u');  // 91 characters
  for (const Case& c : {Case{"abcdef", "abcdef", "kept"},           // no "-": user untouched
                        Case{"ws-a-b", "ws", "a-b"},                // only the first "-" splits
                        Case{"-agent", "", "agent"},
                        Case{longKey, QString(60, 'w'), QString(10, 'u')}}) {  // cut at 71 first
    // The workspace field is emptied so the paste becomes its whole text, and "kept" marks the
    // user id field: it must survive a paste without a dash and be replaced by any other.
    ws->clear();
    user->setText("kept");
    settle();
    // For longKey the length limit acts before the split: 60 + 1 + 30 = 91 characters are cut to
    // 71, which leaves 60 for the workspace, the dash, and 71 - 61 = 10 for the user id.
    paste(ws, c.pasted);
    EXPECT_EQ(ws->text(), c.workspace) << c.pasted.toStdString();
    EXPECT_EQ(user->text(), c.user) << c.pasted.toStdString();
  }
  // After a split, typing on goes on from the kept part.
  ws->clear();
  paste(ws, "ws01-agent-7");
  // The cursor stands behind "ws01" after the split, so the typed characters are appended. The
  // dash typed here does not move anything to the other field.
  QTest::keyClicks(ws, "-x");
  EXPECT_EQ(ws->text(), "ws01-x");
  EXPECT_EQ(user->text(), "agent-7");
  // The workspace field takes more characters than the user id field because it must be able to
  // receive a whole pasted key before the split.
  EXPECT_EQ(ws->maxLength(), 71);
  EXPECT_EQ(user->maxLength(), 64);
}

// Return and the button must behave alike: each empty combination gives one log line that tells
// which field was empty, one message, and no call to the host.
TEST_F(SigninTest, EmptyFieldsWarnAndSendNothing) {
  startIdle();
  struct Case {
    QString workspace, user;
    bool viaButton;
    const char* data;
  };
  for (const Case& c : {Case{"", "agent-7", false, "{workspace_id_empty: true, user_id_empty: false}"},
                        Case{"ws01", "", true, "{workspace_id_empty: false, user_id_empty: true}"},
                        Case{"", "", true, "{workspace_id_empty: true, user_id_empty: true}"}}) {
    // Messages and log are emptied for each case; otherwise a line left by an earlier case could
    // satisfy the checks.
    models->notifications->clearMessages();
    logStream.str("");
    page->workspaceField()->setText(c.workspace);
    page->userIdField()->setText(c.user);
    if (c.viaButton) click(findText<QAbstractButton>("Activate Key"));
    else QTest::keyClick(page->userIdField(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(logged(std::string("[WARNING] Activation attempted with empty fields data: ") + c.data))
        << logStream.str();
    EXPECT_EQ(messages(), (std::vector<std::string>{"One or more fields are empty."}));
    // The label's parent is checked too, so the text has to be in the notification tooltip and not
    // merely somewhere on the page.
    EXPECT_EQ(findText<QLabel>("One or more fields are empty.")->parentWidget()->objectName(), "notifTooltip");
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(callsOf("activateUser").empty());

  // No trimming: a blank counts as text.
  page->workspaceField()->setText(" ");
  page->userIdField()->setText(" ");
  click(findText<QAbstractButton>("Activate Key"));
  // One blank in each field passes the emptiness check and reaches the host unchanged.
  EXPECT_EQ(callsOf("activateUser"), (std::vector<vader_api::List>{{" ", " ", false}}));
}

TEST_F(SigninTest, AutomaticSignInOnlyForItsMechanism) {
  // Without the automatic mechanism: no divider and no button.
  startIdle(GroupInfo(ActivationMechanism::kUAK, UserProfileType::kAD));
  // Null means that the text is not found, so these checks fail if the automatic part is present
  // for kUAK.
  EXPECT_EQ(findText(" or activate key with "), nullptr);
  EXPECT_EQ(findText("Auto Activate"), nullptr);
  EXPECT_TRUE(messages().empty());
}

TEST_F(SigninTest, FailedAutomaticSignInOffersARetryAndSignOutResetsIt) {
  // startIdle() cannot be used: with this group the cached failure starts another attempt and the
  // model does not become idle.
  models->activate->initState();
  settle();
  raise([&](vader_api::NativeEvents& ev) {
    ev.groupInfoEvent(GroupInfo(ActivationMechanism::kAA, UserProfileType::kAD), {}, {});
  });
  // The cached sign-in fails and the one automatic attempt follows at once.
  activation(Failure(""));
  // Exactly one attempt is made without a click. The label still reads "Auto Activate" while it
  // runs and changes to the retry wording only after it fails.
  EXPECT_EQ(callsOf("autoActivateUser").size(), 1u);
  EXPECT_NE(findText(" or activate key with "), nullptr);
  EXPECT_EQ(page->autoActivateLabel(), "Auto Activate");
  // Ends the automatic attempt, not the cached one. No further automatic call follows: the total
  // is 2 only after the click below.
  activation(Failure("Automatic sign-in failed"));
  EXPECT_FALSE(models->activate->isBusy());
  EXPECT_EQ(messages(), (std::vector<std::string>{"Automatic sign-in failed"}));
  auto* retry = findText<QAbstractButton>("Retry Auto Activate");
  ASSERT_NE(retry, nullptr);

  // The button clears what was typed and asks again.
  page->workspaceField()->setText("ws01");
  page->userIdField()->setText("agent-7");
  click(retry);
  // One automatic call plus the one from the button. The typed key is dropped and never sent.
  EXPECT_EQ(callsOf("autoActivateUser").size(), 2u);
  EXPECT_EQ(page->workspaceField()->text(), "");
  EXPECT_EQ(page->userIdField()->text(), "");

  activation(Success("ws01", "agent-7"));
  ASSERT_TRUE(root->isTop("/navigation"));
  // The sign-out resets the memory of the failed attempt, so the next agent sees the first wording
  // and not "Retry Auto Activate".
  deactivation(DeactivationEventData{true, false, false, false, ""});
  EXPECT_EQ(page->autoActivateLabel(), "Auto Activate");
  EXPECT_NE(findText<QAbstractButton>("Auto Activate"), nullptr);
}

TEST_F(SigninTest, AutomaticSignInUnsupportedForLocalAccounts) {
  // This group does end idle, because the unsupported account keeps the model from starting an
  // attempt after the cached failure.
  startIdle(GroupInfo(ActivationMechanism::kAA, UserProfileType::kLocalOrWorkgroup));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Auto activation unsupported for this user"}));
  // The button is still offered for this account type, but pressing it sends nothing to the host.
  click(findText<QAbstractButton>("Auto Activate"));
  EXPECT_TRUE(callsOf("autoActivateUser").empty());
}

TEST_F(SigninTest, FailedSignInShowsOneReasonOrTheExistingSessionScreen) {
  startIdle();
  page->workspaceField()->setText("ws01");
  page->userIdField()->setText("agent-7");
  QTest::keyClick(page->userIdField(), Qt::Key_Return);
  settle();
  // A specific reason outranks the rest. With both flags set the agent sees only "User is
  // disabled": the event's own message is left out and the existing-session screen does not open.
  ActivationEventData both = Failure("Sign-in failed");
  both.existingSession = true;
  both.userDisabled = true;
  activation(both);
  EXPECT_EQ(messages(), (std::vector<std::string>{"User is disabled"}));
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate"}));

  models->notifications->clearMessages();
  QTest::keyClick(page->userIdField(), Qt::Key_Return);
  settle();
  // With no flag set, the event's message is shown as it came.
  activation(Failure("Wrong key"));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Wrong key"}));

  QTest::keyClick(page->userIdField(), Qt::Key_Return);
  settle();
  ActivationEventData existing = Failure("In use elsewhere");
  existing.existingSession = true;
  // These ids differ from the typed ws01 and agent-7, so the checks below prove that the session
  // is taken from the host's event and not from the fields.
  existing.userId = "agent-1234567890";
  existing.workspaceId = "ws-0123456789";
  activation(existing);
  ASSERT_TRUE(root->isTop("/existingSession"));
  const auto session = std::any_cast<AgentExistingSession>(root->argument(1));
  EXPECT_EQ(session.workspaceId, "ws-0123456789");
  EXPECT_EQ(session.userId, "agent-1234567890");
  // The ids are the agent's key: the log masks them.
  EXPECT_TRUE(logged("[WARNING] Existing session detected data: {machine_name: DESK-42"));
  // Covers the whole log stream, so the full user id may not appear in any line written so far.
  EXPECT_FALSE(logged("agent-1234567890"));
  EXPECT_NE(findText("Existing user session identified"), nullptr);
}

TEST_F(SigninTest, ExistingSessionContinuesOnceAndCancelGoesBack) {
  startIdle();
  ActivationEventData existing = Failure("");
  existing.existingSession = true;
  page->workspaceField()->setText("ws01");
  page->userIdField()->setText("agent-7");
  QTest::keyClick(page->userIdField(), Qt::Key_Return);
  settle();
  activation(existing);
  ASSERT_TRUE(root->isTop("/existingSession"));
  // The sign-in ended with the event, so the busy overlay is gone and the new screen can be used.
  EXPECT_EQ(findText("Activating..."), nullptr);

  // Cancel goes back; the back control too.
  click(findText<QAbstractButton>("Cancel"));
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate"}));
  // The fields still hold the key, so going back allows another try without typing. The event is
  // raised again to reopen the screen for the next control.
  QTest::keyClick(page->userIdField(), Qt::Key_Return);
  settle();
  activation(existing);
  click(root->top()->findChild<QAbstractButton*>("backButton"));
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate"}));

  QTest::keyClick(page->userIdField(), Qt::Key_Return);
  settle();
  activation(existing);
  // An old message is put up on purpose: pressing Continue has to clear it.
  models->notifications->showMessage("old message");
  auto* cont = findText<QAbstractButton>("Continue");
  ASSERT_NE(cont, nullptr);
  // A double click followed by a click presses three times in a row, and only the first may count.
  QTest::mouseDClick(cont, Qt::LeftButton);
  click(cont);
  // Three sign-ins by Return plus one from Continue make four; a second accepted press would make
  // five.
  EXPECT_EQ(callsOf("activateUser").size(), 4u);
  EXPECT_EQ(callsOf("activateUser").back(), (vader_api::List{"ws01", "agent-7", true}));
  EXPECT_FALSE(cont->isEnabled());
  EXPECT_NE(findText("Activating..."), nullptr);
  EXPECT_TRUE(messages().empty());

  activation(Success("ws01", "agent-7"));
  // The existing-session route stays beneath navigation after a success. It is the sign-out that
  // takes the stack back to the first screen.
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate", "/existingSession", "/navigation"}));
}

// Each case stacks a sign-out page and a dialog on top of navigation, so one event has to remove
// several routes at once. The expected messages replace the older ones, and their order is fixed:
// the host's reason, then the other machine, disabled credentials and the unknown user. The reason
// appears only when the first flag is false and the text is not empty.
TEST_F(SigninTest, SignOutReturnsToTheFirstScreenWithTheReasons) {
  struct Case {
    DeactivationEventData event;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases{
      {{false, true, true, true, ""},
       {"You have logged in on another machine", "Your credentials are disabled", "User not found"}},
      {{false, false, true, false, "Key revoked"}, {"Key revoked", "Your credentials are disabled"}},
      {{true, false, false, true, "ignored when it worked"}, {"User not found"}},
      {{true, false, false, false, ""}, {}},
  };
  startIdle();
  for (const Case& c : cases) {
    // The cases share one fixture, so this also shows that the activation page works again after
    // each sign-out.
    signIn();
    ASSERT_TRUE(root->isTop("/navigation"));
    createCommonRoute(*root, "/deactivate", ctx->pages.deactivate(*ctx));
    showVersionDialog(*root);
    // Must be gone afterwards, together with the welcome text from signIn().
    models->notifications->showMessage("before");
    deactivation(c.event);
    EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate"}));
    EXPECT_EQ(messages(), c.shown) << c.event.reason;
  }
}

TEST_F(SigninTest, MissingVirtualDeviceShowsAnAlertThatOnlyClosesTheApp) {
  startIdle();
  page->workspaceField()->setText("ws01");
  page->userIdField()->setText("agent-7");
  QTest::keyClick(page->userIdField(), Qt::Key_Return);
  settle();
  ActivationEventData ok = Success("ws01", "agent-7");
  // The sign-in itself still succeeds. Navigation opens first and the alert is placed on top of
  // it.
  ok.isVaderDeviceFound = false;
  activation(ok);
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate", "/navigation", "/deviceNotFoundAlert"}));
  for (const char* text : {"Alert", "Vader device not found.", "Please restart machine to use Vader.",
                           "If issue persists, please reach out to administrator for assistance."})
    EXPECT_NE(findText(text, root->top()), nullptr) << text;
  // A tap outside does not close it.
  QTest::mouseClick(root->widgetAt(2), Qt::LeftButton, {}, QPoint(3, 3));
  settle();
  EXPECT_TRUE(root->isTop("/deviceNotFoundAlert"));
  EXPECT_FALSE(window.closed);
  const QImage shot = screenshot("activation_device_alert");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  // The scrim dims the page around the panel.
  EXPECT_LT(pixel(shot, 3, 3).red(), 0x0E);
  // The search is limited to the top route so that a button on a lower page cannot be taken by
  // mistake.
  click(findText<QAbstractButton>("OK", root->top()));
  EXPECT_TRUE(window.closed);
}

TEST_F(SigninTest, BusyOverlayTakesAllInput) {
  // Busy from the start until the first sign-in result.
  ASSERT_TRUE(models->activate->isBusy());
  EXPECT_NE(findText("Activating..."), nullptr);
  QWidget* button = findText<QAbstractButton>("Activate Key");
  ASSERT_NE(button, nullptr);
  // childAt() returns the frontmost visible child that accepts the mouse, which shows what a press
  // at the button's centre would reach.
  QWidget* hit = root->childAt(centreIn(root.get(), button));
  ASSERT_NE(hit, nullptr);
  EXPECT_TRUE(hit->objectName() == "busyOverlay" || hit->parentWidget()->objectName() == "busyOverlay" ||
              hit->objectName() == "notifTooltip")
      << hit->metaObject()->className();
  // A real click through the window lands on the overlay, not on the button.
  QTest::mouseClick(root->windowHandle(), Qt::LeftButton, {}, centreIn(root.get(), button));
  QTest::mouseClick(root->windowHandle(), Qt::LeftButton, {}, centreIn(root.get(), page->workspaceField()));
  settle();
  // Both fields are empty, so a press that reached the button would have written this warning.
  EXPECT_FALSE(logged("Activation attempted with empty fields"));
  EXPECT_FALSE(page->workspaceField()->hasFocus());
  models->notifications->showMessage("Feedback submission failed");
  const QImage shot = screenshot("activation_busy");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  // The overlay's fill is white at alpha 1: the page shows through unchanged to the eye.
  const QColor under = pixel(shot, 5, 300);
  // White at alpha 1 over 14 gives about 14 + 241 / 255, or 15 after rounding, so a difference of
  // one is allowed.
  EXPECT_LE(std::abs(under.red() - 0x0E), 1);
  // The tooltip lies above the overlay.
  QLabel* tip = findText<QLabel>("Feedback submission failed");
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(root->childAt(centreIn(root.get(), tip))->objectName(), "busyOverlay");  // tooltip lets presses through
  const QPoint tipTop = tip->parentWidget()->mapTo(root.get(), QPoint(0, 0));
  // The tooltip starts 220 px below the 56 px app bar, at y = 276.
  EXPECT_EQ(tipTop.y(), 56 + 220);
  models->notifications->clearMessages();

  activation(Failure(""));
  EXPECT_EQ(findText("Activating..."), nullptr);
  // Once the model is idle the same point finds the button itself, so the overlay no longer takes
  // part in hit testing.
  EXPECT_EQ(root->childAt(centreIn(root.get(), button)), button);
}

TEST_F(SigninTest, StartUpErrorOffersRetryAndQuit) {
  int retries = 0;
  // Stands in for the application's retry: it counts the call and clears the error. The form
  // returns because initError is empty, not because an initialisation succeeded.
  models->activate->onRetryInitialize = [&] {
    ++retries;
    models->activate->initError.reset();
  };
  models->activate->onInitializeFailed("initialize answered false");
  settle();
  EXPECT_EQ(findText("Activating..."), nullptr);
  // Shows the fixed text of the model; the detail passed to onInitializeFailed() is not what is
  // looked for here.
  EXPECT_NE(findText(ActivateModel::kInitFailedMessage, page->findChild<QWidget*>("initErrorBody")), nullptr);
  // The error panel takes the place of the form, so no sign-in can be started while the error
  // stands.
  EXPECT_EQ(findText("Activate Key"), nullptr);
  EXPECT_TRUE(messages().empty());  // shown once, in the panel

  const QImage shot = screenshot("activation_start_error");
  EXPECT_EQ(shot.size(), QSize(375, 500));
  auto* quit = findText<CommonButton>("Quit");
  auto* retry = findText<CommonButton>("Retry");
  ASSERT_NE(quit, nullptr);
  ASSERT_NE(retry, nullptr);
  const QPoint inRetry = retry->mapTo(root.get(), QPoint(8, 8));
  EXPECT_EQ(pixel(shot, inRetry.x(), inRetry.y()), QColor(255, 255, 255));

  click(findText<QAbstractButton>("Retry"));
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(findText("Retry"), nullptr);
  EXPECT_NE(findText("Activate Key"), nullptr);

  // A second failure brings the panel back after a retry, and Quit closes the window from there.
  models->activate->onInitializeFailed("again");
  settle();
  click(findText<QAbstractButton>("Quit"));
  EXPECT_TRUE(window.closed);
}

TEST_F(SigninTest, VersionDialogShortcutOnTheActivationScreen) {
  startIdle();
  // Qt matches shortcuts against the active window and the focused widget, so both are set before
  // the keys are sent. Focus is in a text field on purpose: typing there must not swallow the
  // combination.
  QApplication::setActiveWindow(root.get());
  page->workspaceField()->setFocus();
  settle();
  QTest::keyClick(root->windowHandle(), Qt::Key_A, Qt::ControlModifier | Qt::AltModifier);
  settle();
  EXPECT_TRUE(root->isTop("/versionDialog"));
}

// ---- screenshots ------------------------------------------------------------------------------

TEST_F(SigninTest, ActivationScreenLooksAsDrawn) {
  // Done by hand because the automatic group would leave startIdle() busy. Two failures are needed
  // to reach the retry wording: one for the cached sign-in and one for the automatic attempt.
  models->activate->initState();
  settle();
  raise([&](vader_api::NativeEvents& ev) {
    ev.groupInfoEvent(GroupInfo(ActivationMechanism::kAA, UserProfileType::kAD), {}, {});
  });
  // The cached failure leads into the automatic attempt; its failure leaves the screen idle.
  activation(Failure(""));
  activation(Failure(""));
  ASSERT_FALSE(models->activate->isBusy());
  // A tooltip in the picture would lie over the page and could disturb the pixel checks.
  models->notifications->clearMessages();
  const QImage shot = screenshot("activation");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  for (const char* text : {"Activate User Key", "Workspace ID *", "User ID *", "Forgot Key?", "Activate Key",
                           " or activate key with ", "Retry Auto Activate"})
    EXPECT_NE(findText(text), nullptr) << text;
  EXPECT_EQ(pixel(shot, 5, 200), QColor(0x0E, 0x0E, 0x0E));
  // The filled buttons are white.
  for (const char* text : {"Activate Key", "Retry Auto Activate"}) {
    QWidget* b = findText<QAbstractButton>(text);
    // Sampled near the left edge at half height, where the caption's ink is less likely to be hit
    // than at the centre.
    const QPoint at = b->mapTo(root.get(), QPoint(12, b->height() / 2));
    EXPECT_EQ(pixel(shot, at.x(), at.y()), QColor(255, 255, 255)) << text;
    EXPECT_GE(b->width(), 340) << text;  // full width
    EXPECT_GE(b->height(), 52) << text;
  }
  // The two fields share the row; the app bar is 56 px high.
  auto* ws = page->findChild<QWidget*>("workspaceField");
  auto* user = page->findChild<QWidget*>("userIdField");
  EXPECT_EQ(ws->mapTo(root.get(), QPoint()).y(), user->mapTo(root.get(), QPoint()).y());
  EXPECT_EQ(page->findChild<QWidget*>("appBarTitle")->parentWidget()->height(), 56);
}

TEST_F(SigninTest, ForgotKeyModeLooksAsDrawnAndReturns) {
  startIdle();
  click(findText<QAbstractButton>("Forgot Key?"));
  // The mode changes within the activation page; no route is pushed, so leaving it does not
  // involve the route stack.
  EXPECT_TRUE(page->isForgotKeyMode());
  const QImage shot = screenshot("activation_forgot_key");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  EXPECT_NE(findText("Forgot Key"), nullptr);
  EXPECT_NE(findText("Please reach out to the manager to receive the user activation key"), nullptr);
  EXPECT_EQ(findText("Workspace ID *"), nullptr);
  auto* picture = page->findChild<SvgPicture*>("keyPicture");
  ASSERT_NE(picture, nullptr);
  // isValid() covers the loaded picture and isVisibleTo() its place in the page. The pixel scan
  // below adds that something was really drawn.
  EXPECT_TRUE(picture->isVisibleTo(root.get()));
  EXPECT_TRUE(picture->isValid());
  EXPECT_EQ(picture->asset(), "assets/icons/key.svg");
  // The key's white stroke is drawn in the picture.
  bool white = false;
  const QPoint origin = picture->mapTo(root.get(), QPoint());
  for (int y = 0; y < picture->height() && !white; ++y)
    for (int x = 0; x < picture->width() && !white; ++x)
      white = pixel(shot, origin.x() + x, origin.y() + y) == QColor(255, 255, 255);
  EXPECT_TRUE(white);
  auto* back = findText<QAbstractButton>("Activate Key");
  ASSERT_NE(back, nullptr);
  // The window is 500 px high, so the button begins in its last fifth.
  EXPECT_GT(back->mapTo(root.get(), QPoint()).y(), 400);  // at the bottom

  click(back);
  EXPECT_FALSE(page->isForgotKeyMode());
  EXPECT_NE(findText("Activate User Key"), nullptr);
  EXPECT_NE(findText("Workspace ID *"), nullptr);
  // The same caption starts a sign-in on the form, but here it only leads back, so nothing may
  // have been sent.
  EXPECT_TRUE(callsOf("activateUser").empty());
}

TEST_F(SigninTest, ExistingSessionScreenLooksAsDrawn) {
  auto* screen = new ExistingSessionPage(*ctx, AgentExistingSession{"ws01", "agent-7"});
  // The session is given twice: to the page, which shows and uses it, and to the route as its
  // argument.
  createCommonRoute(*root, "/existingSession", screen, AgentExistingSession{"ws01", "agent-7"});
  startIdle();
  const QImage shot = screenshot("existing_session");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  for (const char* text :
       {"Existing session", "Existing user session identified",
        "It looks like you're active on another device. Would you like to end that session and continue here?",
        "Selecting continue will deactivate the key from the other machine even midst of Vader usage",
        "Cancel", "Continue"})
    EXPECT_NE(findText(text), nullptr) << text;
  QLabel* header = findText<QLabel>("Existing user session identified");
  EXPECT_EQ(header->palette().color(QPalette::WindowText), QColor(255, 139, 131));
  // The red-tinted box over the page background: 0x33D92D20 over #0E0E0E.
  auto* box = screen->findChild<RedTintBox*>();
  const QPoint inBox = box->mapTo(root.get(), QPoint(4, box->height() / 2));
  const QColor tint = pixel(shot, inBox.x(), inBox.y());
  // Blending by hand: 0x33 / 255 is 0.2, so red is 14 + 203 * 0.2, about 54, and green is 14 + 31
  // * 0.2, about 20. The tolerance of 2 allows for rounding in the painter.
  EXPECT_NEAR(tint.red(), 0x0E + (0xD9 - 0x0E) * 0x33 / 255, 2);
  EXPECT_NEAR(tint.green(), 0x0E + (0x2D - 0x0E) * 0x33 / 255, 2);
  auto* cancel = findText<CommonButton>("Cancel");
  auto* cont = findText<CommonButton>("Continue");
  EXPECT_NEAR(cancel->width(), cont->width(), 1);  // equal halves, up to the odd pixel
  const QPoint inCancel = cancel->mapTo(root.get(), QPoint(8, 8));
  EXPECT_EQ(pixel(shot, inCancel.x(), inCancel.y()), QColor(30, 30, 30));
  const QPoint inCont = cont->mapTo(root.get(), QPoint(8, 8));
  EXPECT_EQ(pixel(shot, inCont.x(), inCont.y()), QColor(255, 255, 255));
  EXPECT_NE(screen->findChild<QWidget*>("backButton"), nullptr);
}

// ---- About page and sign-out screen -------------------------------------------------------------

class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  // Kept in the order of the calls.
  std::vector<QUrl> opened;
 public slots:
  // Has to be a slot with this name and a QUrl parameter, since QDesktopServices finds the handler
  // by its name at run time.
  void open(const QUrl& url) { opened.push_back(url); }
};

TEST_F(SigninTest, AboutPageLocksPersonaliseForTwoSecondsAndOpensTheWebsite) {
  startIdle();
  signIn();
  // Shared by the whole process, so it is set before the page is built and keeps its value after
  // the test.
  Constants::modelVersion = "4.5.6";
  auto* about = new AboutPage(*ctx);
  createCommonRoute(*root, "/about", about);
  settle();
  // Absent while personalisation is off.
  EXPECT_EQ(findText("Personalise Voice"), nullptr);
  models->voicePersonalisation->setIsPersonalisationEnabled(true);
  settle();
  auto* personalise = findText<QAbstractButton>("Personalise Voice");
  ASSERT_NE(personalise, nullptr);

  // Counts the sent entries equal to 600; the growth of this number shows which clicks got through
  // the lock.
  auto shows = [&] {
    int n = 0;
    for (int t : sentTypes()) n += t == 600;
    return n;
  };
  click(personalise);
  click(personalise);
  // Two clicks give one entry: the first locks the button and the second falls into the lock.
  EXPECT_EQ(shows(), 1);
  EXPECT_TRUE(about->isPersonaliseLocked());
  // The fake clock stops 100 ms short of the two seconds, where a click must still be ignored. The
  // next 100 ms complete 2000 ms and release the lock.
  loop.advance(1900ms);
  settle();
  click(personalise);
  EXPECT_EQ(shows(), 1);
  loop.advance(100ms);
  settle();
  EXPECT_FALSE(about->isPersonaliseLocked());
  click(personalise);
  EXPECT_EQ(shows(), 2);

  // The website through the desktop's URL handler; a failed launch only logs.
  UrlRecorder recorder;
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  click(findText<QAbstractButton>(AboutPage::kWebsiteUrl));
  ASSERT_EQ(recorder.opened.size(), 1u);
  EXPECT_EQ(recorder.opened[0], QUrl(AboutPage::kWebsiteUrl));
  EXPECT_FALSE(logged("Could not launch URL"));
  // With no slot of that name the call cannot be made and openUrl() reports failure, which gives a
  // failed launch without touching a browser.
  QDesktopServices::setUrlHandler("https", &recorder, "noSuchSlot");
  click(findText<QAbstractButton>(AboutPage::kWebsiteUrl));
  // The handler is registered for the whole application, while the recorder lives on this stack,
  // so it is removed before the test ends.
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_TRUE(logged(std::string("[ERROR] Could not launch URL data: ") + AboutPage::kWebsiteUrl));
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate", "/navigation", "/about"}));

  // A lock timer that fires after the page went does nothing.
  click(personalise);
  // The second accepted click left a lock running. The page is popped while that timer is pending,
  // and advancing by 3000 ms takes the clock past its end.
  root->pop();
  settle();
  loop.advance(3000ms);
  settle();
}

TEST_F(SigninTest, AboutScreenLooksAsDrawn) {
  startIdle();
  signIn();  // an AT agent: the accent product's name
  Constants::modelVersion = "4.5.6";
  models->voicePersonalisation->setIsPersonalisationEnabled(true);
  auto* about = new AboutPage(*ctx);
  createCommonRoute(*root, "/about", about);
  const QImage shot = screenshot("about");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  for (const char* text : {"Vader Vidudo Dovezedived", "App version: ", "1.2.3", "Model version: ", "4.5.6",
                           "Environment: ", "Staging", "Personalise Voice", "Deactivate Key"})
    EXPECT_NE(findText(text), nullptr) << text;
  EXPECT_EQ(findText<QLabel>("App version: ")->palette().color(QPalette::WindowText), QColor(255, 255, 255, 153));
  auto* personalise = findText<QAbstractButton>("Personalise Voice");
  auto* deactivate = findText<QAbstractButton>("Deactivate Key");
  // Both buttons are 36 px high, so the sample points below, at y = 18, lie at half height.
  EXPECT_EQ(personalise->height(), 36);
  EXPECT_EQ(deactivate->height(), 36);
  EXPECT_GE(deactivate->width(), 340);
  const QPoint inP = personalise->mapTo(root.get(), QPoint(10, 18));
  EXPECT_EQ(pixel(shot, inP.x(), inP.y()), QColor(255, 255, 255));
  const QPoint inD = deactivate->mapTo(root.get(), QPoint(10, 18));
  EXPECT_EQ(pixel(shot, inD.x(), inD.y()), QColor(0x36, 0x36, 0x36));

  // Opens the sign-out screen and does not sign out by itself.
  click(deactivate);
  EXPECT_TRUE(root->isTop("/deactivate"));
}

TEST_F(SigninTest, SignOutScreenLooksAsDrawnAndDeactivatesOnce) {
  startIdle();
  signIn();
  auto* screen = ctx->pages.deactivate(*ctx);
  createCommonRoute(*root, "/deactivate", screen);
  const QImage shot = screenshot("sign_out");
  ASSERT_EQ(shot.size(), QSize(375, 500));
  for (const char* text : {"Deactivate User Key", "Are you sure you want to deactivate the key?", "Deactivate Key",
                           "Cancel"})
    EXPECT_NE(findText(text), nullptr) << text;
  QLabel* header = findText<QLabel>("Are you sure you want to deactivate the key?");
  EXPECT_EQ(header->palette().color(QPalette::WindowText), QColor(255, 139, 131));
  EXPECT_EQ(header->font().pixelSize(), 18);
  auto* paragraph = screen->findChild<QLabel*>("deactivateParagraph");
  for (const char* run : {"To get the most from Vader,", " we recommend leaving the user key active.",
                          " Do you still wish to deactivate?"})
    EXPECT_TRUE(paragraph->text().contains(run)) << run;
  // Red alone is checked, against the same blend as on the existing-session screen: about 54.
  auto* box = screen->findChild<RedTintBox*>();
  const QPoint inBox = box->mapTo(root.get(), QPoint(4, 4));
  EXPECT_NEAR(pixel(shot, inBox.x(), inBox.y()).red(), 0x0E + (0xD9 - 0x0E) * 0x33 / 255, 2);
  auto* deactivate = findText<CommonButton>("Deactivate Key");
  auto* cancel = findText<CommonButton>("Cancel");
  // The filled, more prominent style belongs to Cancel here, the reverse of the existing-session
  // screen, where Continue is white.
  EXPECT_EQ(deactivate->style(), CommonButton::Style::kOutlined);
  EXPECT_EQ(cancel->style(), CommonButton::Style::kFilled);
  const QPoint inCancel = cancel->mapTo(root.get(), QPoint(8, 8));
  EXPECT_EQ(pixel(shot, inCancel.x(), inCancel.y()), QColor(255, 255, 255));
  EXPECT_EQ(findText("Deactivating..."), nullptr);

  // Not pressable while the sign-out runs.
  QTest::mouseDClick(deactivate, Qt::LeftButton);
  click(deactivate);
  // The first press disables the button at once, so the other presses find it disabled and one
  // call is sent.
  EXPECT_EQ(callsOf("deactivateUser").size(), 1u);
  EXPECT_FALSE(deactivate->isEnabled());
  EXPECT_NE(findText("Deactivating..."), nullptr);
  screenshot("sign_out_busy");

  // The screen stays open until the host answers; the event, not the press, returns the agent to
  // the first screen.
  deactivation(DeactivationEventData{true, false, false, false, ""});
  EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate"}));
}

TEST_F(SigninTest, SignOutScreenCancelAndBackClose) {
  // Cancel is found by its caption and the back control by its object name. Each round needs a new
  // page, because the control closes the one before it.
  for (const char* control : {"Cancel", "backButton"}) {
    auto* screen = ctx->pages.deactivate(*ctx);
    createCommonRoute(*root, "/deactivate", screen);
    settle();
    QAbstractButton* b = std::string(control) == "Cancel" ? findText<QAbstractButton>(control, screen)
                                                         : screen->findChild<QAbstractButton*>(control);
    click(b);
    EXPECT_EQ(root->names(), (std::vector<std::string>{"/activate"})) << control;
  }
  // Checked after both rounds: leaving the screen by either way must not sign the agent out.
  EXPECT_TRUE(callsOf("deactivateUser").empty());
}

}  // namespace
}  // namespace vader::ui

#include "signin_test.moc"

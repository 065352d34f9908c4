// App start and state: the start flags, the window's set-up, the native side's start (and the
// retry after it failed), widget mode on the recording window and virtual time, the inter-app
// messages of the main window, the pointer state and disposal.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "apps/main_ui/app/app_main.h"
#include "apps/main_ui/app/vader_app.h"
#include "apps/main_ui/widgets/drop_down_field.h"
#include "apps/main_ui/widgets/route_stack.h"
#include "tests/apps/main_ui/ui_fixture.h"

namespace vader::ui {
namespace {

using namespace std::chrono_literals;

// The program's QApplication is set up in qt_window_facility_test.cpp.

TEST(DebouncerTest, OnlyTheLastActionWithinTheDelayRuns) {
  // The test follows the virtual clock. Call 1 at 0 ms is due at 200 ms; call 2 at 150 ms replaces
  // it and is due at 350 ms. At 300 ms nothing has run, at 350 ms only the second action has.
  test::VirtualScheduler loop;
  Debouncer debouncer(loop, 200ms);
  std::vector<int> ran;
  debouncer.call([&] { ran.push_back(1); });
  loop.advance(150ms);
  debouncer.call([&] { ran.push_back(2); });
  loop.advance(150ms);
  EXPECT_TRUE(ran.empty()) << "the second call restarted the delay";
  loop.advance(50ms);
  EXPECT_EQ(ran, std::vector<int>{2});
  debouncer.call([&] { ran.push_back(3); });
  // A cancel must drop the action already waiting, not just run it later, so the clock then goes a
  // whole second past the 200 ms delay.
  debouncer.cancel();
  loop.advance(1s);
  EXPECT_EQ(ran, std::vector<int>{2});
}

// A flag counts when one argument equals it exactly. Other case, a value after "=" and both flags
// joined in a single argument are not taken, while order and unrelated arguments do not matter.
TEST(StartupFlagsTest, ExactCaseSensitiveElements) {
  struct Case { std::vector<std::string> args; bool autoLaunched, restart; };
  for (const Case& c : {Case{{"--autolaunch"}, true, false}, Case{{"x", "--restartrequired"}, false, true},
                        Case{{"--restartrequired", "--autolaunch"}, true, true}, Case{{"--AutoLaunch"}, false, false},
                        Case{{"--autolaunch=1"}, false, false}, Case{{"--autolaunch --restartrequired"}, false, false},
                        Case{{"--RestartRequired"}, false, false}, Case{{}, false, false}}) {
    const StartupFlags f = parseStartupFlags(c.args);
    EXPECT_EQ(f.isAutoLaunched, c.autoLaunched) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.isRestartRequired, c.restart) << ::testing::PrintToString(c.args);
  }
}

// Fixture that puts a whole VaderApp on the fakes of UiTest: tests raise window events or feed
// messages in, move the virtual loop, then read the window's operations, the messages sent, the
// native calls and the log.
class AppStartTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The native side reports these two microphones. The "hasAudioDevices":true in the widget
    // messages and the switch from mic-1 to mic-2 in the 802 test build on them.
    host.api.devices = {vader_api::AudioDevice{"mic-1", "Mic one", vader_api::DeviceType::kCapture, true},
                        vader_api::AudioDevice{"mic-2", "Mic two", vader_api::DeviceType::kCapture, false}};
  }
  void TearDown() override {
    // The app was built on the fixture's models, window and channel, so it is destroyed before the
    // base class does its own tear-down.
    app.reset();
    UiTest::TearDown();
  }

  // The app with a stand-in for the activation screen, started.
  void startApp() {
    PageFactories pages;
    pages.activate = [](UiContext&) { return new QLabel("activation stand-in"); };
    app = std::make_unique<VaderApp>(VaderAppServices{*models, window, loop, *log, ipcMgr, channel}, pages);
    // With this attribute Qt treats the widget as shown, with layout and visibility, without
    // putting a window on the display.
    app->setAttribute(Qt::WA_DontShowOnScreen);
    app->resize(375, 500);
    app->start();
    // Runs the queued work until it is done. The native start finishes in here, which is why
    // startActivated() can check isCoreInitialised straight after startApp().
    settle();
  }
  VaderAppState& st() { return app->state(); }
  // Started, signed in with the widget allowed in accent-translation mode.
  void startActivated() {
    startApp();
    // A failed ASSERT leaves this helper and not the calling test, so the test would go on without
    // the values set below.
    ASSERT_TRUE(st().isCoreInitialised);
    // The sign-in is written into the model by hand. isActivated, isWidgetEnabled and isATMode are
    // the conditions for widget mode, which WidgetCriteria takes away one at a time;
    // isWidgetCloseable is merely passed on in message 200.
    models->activate->isActivated = true;
    models->activate->isWidgetEnabled = true;
    models->activate->isWidgetCloseable = true;
    models->synthesis->agentPrefs = AgentPreferences{};
    Constants::isATMode = true;
    // Starting the app sends and logs on its own. Clearing both here lets the tests compare
    // complete message lists and count log lines from zero.
    ipc.clear();
    logStream.str("");
  }
  void ipcIn(const std::string& text) {
    // Enters where a message from another window of the program would arrive, so parsing and
    // dispatch by msgType are tested as well.
    ipcMgr.onChannelCall("send", text);
    settle();
  }

  std::unique_ptr<VaderApp> app;
};

TEST_F(AppStartTest, WindowSetUpInOrder) {
  // The whole list of operations is compared, so an added, dropped or reordered call fails. Size,
  // colours and title are set before show, so the window does not appear half set up.
  configureWindow(window);
  settle();
  EXPECT_EQ(window.ops, (std::vector<std::string>{
                            "ensureInitialized", "waitUntilReadyToShow", "setTitleBarStyle hidden nobuttons",
                            "setSize 375x500", "setBackgroundColor 255,14,14,14", "setSkipTaskbar false",
                            "setClosable true", "setResizable false", "setBackgroundColor 255,14,14,14",
                            "setOpacity 1.000000", "setTitle Vader Desktop Application", "show", "focus"}));
}

TEST_F(AppStartTest, InitAppCoreStartsTheNativeSideAndInstallsTheHooks) {
  startApp();
  EXPECT_TRUE(app->routes().isTop("/activate"));
  EXPECT_NE(findText("activation stand-in", app.get()), nullptr);
  EXPECT_TRUE(logged("Application starting in Prod environment with version 0.1.0 OS: linux")) << logStream.str();
  EXPECT_TRUE(logged("_VaderAppState::initAppCore: success:true"));
  ASSERT_EQ(callsOf("initialize").size(), 1u);
  // The parameters travel as one custom value inside the call's first argument, hence the two
  // unpacking steps.
  const auto params = std::get<vader_api::InitParams>(std::get<vader_api::CustomValue>(callsOf("initialize")[0].at(0).v));
  EXPECT_EQ(params.configDirectory, getConfigDirectory());
  EXPECT_EQ(params.modelsDirectory, getModelsDirectory());
  EXPECT_EQ(params.appEnvironment, vader_api::AppEnvironment::kProd);
  const auto ops = host.api.operations();
  // The model version may be asked for only after initialize, so the positions of the two calls
  // are compared.
  EXPECT_LT(std::find(ops.begin(), ops.end(), "initialize"), std::find(ops.begin(), ops.end(), "getModelVersion"));
  EXPECT_EQ(callsOf("getDevices").size(), 1u) << "devices loaded";
  // Sign-in can begin with either of these two calls, so their sum is checked and exactly one of
  // them must have been made.
  EXPECT_EQ(callsOf("getGroupInfo").size() + callsOf("cachedActivateUser").size(), 1u) << "sign-in started";
  EXPECT_EQ(Constants::modelVersion, "1.0.0");
  EXPECT_TRUE(st().isCoreInitialised);
  EXPECT_FALSE(models->activate->initError);
  // The taskbar overlay follows 500 ms later.
  EXPECT_TRUE(callsOf("setTaskbarOverlay").empty());
  loop.advance(500ms);
  EXPECT_EQ(callsOf("setTaskbarOverlay").size(), 1u);
  // The position is read once the core is up.
  window.moveTo({120, 80});
  EXPECT_EQ(st().windowPosition, QPointF(120, 80));

  // Hooks: a synthesis change tells the widget (203); a close request closes it (202).
  ipc.clear();
  // The hook does not set the synthesis flag itself here, so the test sets the field and passes
  // the same value to the hook.
  models->synthesis->isATSynthEnabled = true;
  models->synthesis->onSynthStateChanged(true);
  ASSERT_EQ(sentTypes(), std::vector<int>{203});
  EXPECT_EQ(sentBody(0).dump(), R"({"isSynthEnabled":true,"hasAudioDevices":true})");
  // Widget mode is switched on by hand, without a message 200, so the 202 and the cleared flag
  // come from the close request alone.
  st().isWidgetMode = true;
  models->activate->onCloseWidget();
  EXPECT_EQ(sentTypes(), (std::vector<int>{203, 202}));
  EXPECT_FALSE(st().isWidgetMode);
}

TEST_F(AppStartTest, FailedInitializeShowsTheStartErrorAndCanBeRetried) {
  // The native side can fail in two ways: it answers false, or the call itself ends in an error.
  // Both must end in the same state and both must be open to a retry.
  struct Case { const char* name; bool answerFalse; };
  for (const Case c : {Case{"false answer", true}, Case{"channel error", false}}) {
    SCOPED_TRACE(c.name);
    // Both rounds share one host that keeps recording, so the calls are compared with these
    // starting counts and not with fixed numbers.
    const size_t devicesBefore = callsOf("getDevices").size();
    const size_t versionsBefore = callsOf("getModelVersion").size();
    if (c.answerFalse) host.api.boolResults["initialize"] = false;
    else host.api.errors["initialize"] = vader_api::NativeApiError{"sdk", "no engine", {}};
    // In the second round this destroys the app of the first. It has to happen before the clearing
    // below, since disposal logs and sends messages too.
    app.reset();
    ipc.clear();
    models->activate->initError.reset();
    logStream.str("");
    startApp();
    // The success:false line belongs to the false answer. With a channel error it is absent, so
    // the expected value is the case's own flag.
    EXPECT_EQ(logged("_VaderAppState::initAppCore: success:false"), c.answerFalse) << logStream.str();
    EXPECT_FALSE(logged("success:true"));
    EXPECT_FALSE(st().isCoreInitialised);
    // Not the endless busy overlay: the start screen gets a message to show.
    EXPECT_FALSE(models->activate->isBusy());
    ASSERT_TRUE(models->activate->initError);
    EXPECT_EQ(*models->activate->initError, ActivateModel::kInitFailedMessage);
    // A failed initialize must stop the start there: neither the model version nor the devices are
    // asked for.
    EXPECT_EQ(callsOf("getModelVersion").size(), versionsBefore);
    EXPECT_EQ(callsOf("getDevices").size(), devicesBefore);
    // Widget mode stays off.
    window.raise(WindowEvent::kMinimised);
    // 300 ms is past the 200 ms widget delay, so an empty list means the change was refused and is
    // not just still waiting.
    loop.advance(300ms);
    EXPECT_TRUE(sentTypes().empty()) << ::testing::PrintToString(sentTypes());
    EXPECT_FALSE(logged("Widget Mode Toggle: Skipped")) << "nothing logged before the core is up";
    window.raise(WindowEvent::kRestored);
    loop.advance(300ms);

    // The retry starts it again; this time the native side comes up.
    host.api.boolResults.erase("initialize");
    // Both entries are erased whichever one the case had set; after that the host answers as in a
    // normal start.
    host.api.errors.erase("initialize");
    // The start screen reaches the retry through the activation model.
    ASSERT_TRUE(models->activate->onRetryInitialize);
    // The state is checked before settle() turns the loop, so the retry has to mark itself as
    // running and clear the old error within this call.
    models->activate->onRetryInitialize();
    EXPECT_TRUE(st().isInitializing());
    EXPECT_TRUE(models->activate->isBusy()) << "busy again while it starts";
    EXPECT_FALSE(models->activate->initError);
    // Refused because the retry above is still running. The device count below, exactly one
    // higher, confirms that no second start slipped in.
    EXPECT_FALSE(app->retryInitialize()) << "one start at a time";
    settle();
    EXPECT_TRUE(st().isCoreInitialised);
    EXPECT_TRUE(logged("_VaderAppState::initAppCore: success:true"));
    EXPECT_EQ(callsOf("getDevices").size(), devicesBefore + 1);
    EXPECT_FALSE(app->retryInitialize()) << "nothing to retry once it is up";
  }
}

TEST_F(AppStartTest, WidgetModeFollowsTheWindow) {
  startActivated();
  window.moveTo({30, 40});
  // Minimised: the widget is shown 200 ms later with the window's position.
  window.raise(WindowEvent::kMinimised);
  // 199 ms and then 1 ms: the change must come at 200 ms and not earlier.
  loop.advance(199ms);
  EXPECT_TRUE(sentTypes().empty());
  loop.advance(1ms);
  ASSERT_EQ(sentTypes(), std::vector<int>{200});
  // The text is compared, so the order of the keys counts, and the position has to go out as
  // decimals: 30 is written 30.0.
  EXPECT_EQ(sentBody(0).dump(),
            R"({"dx":30.0,"dy":40.0,"isWidgetCloseable":true,"isSynthEnabled":false,"hasAudioDevices":true})");
  EXPECT_TRUE(st().isWidgetMode);
  EXPECT_TRUE(logged("widget: onWindowMinimize"));
  EXPECT_TRUE(logged("Widget Mode Toggle, Show = true"));
  // Restored: hidden again.
  window.raise(WindowEvent::kRestored);
  loop.advance(200ms);
  EXPECT_EQ(sentTypes(), (std::vector<int>{200, 201}));
  EXPECT_FALSE(st().isWidgetMode);
  // Maximised while off: nothing to change.
  window.raise(WindowEvent::kMaximised);
  // A maximised window asks for no widget, and the widget is already off, so the decision is
  // logged but no message goes out.
  loop.advance(200ms);
  EXPECT_EQ(sentTypes(), (std::vector<int>{200, 201}));
  EXPECT_TRUE(logged("Widget Mode Toggle: No change needed, already in desired state: false"));

  // Minimise and restore within 200 ms: only the restore is weighed, and nothing changes.
  ipc.clear();
  logStream.str("");
  // Minimised at 0 ms the change is due at 200 ms; the restore at 100 ms replaces it and is due at
  // 300 ms. By 400 ms one decision has been logged, for "off", and nothing was sent.
  window.raise(WindowEvent::kMinimised);
  loop.advance(100ms);
  window.raise(WindowEvent::kRestored);
  loop.advance(300ms);
  EXPECT_TRUE(sentTypes().empty());
  EXPECT_EQ(logWith("Widget Mode Toggle").size(), 1u);
  EXPECT_TRUE(logged("Widget Mode Toggle: No change needed, already in desired state: false"));
}

// Each row takes away one of the three conditions. A missing sign-in has its own reason; a
// disabled widget and a mode other than accent translation share one.
TEST_F(AppStartTest, WidgetCriteria) {
  startActivated();
  struct Case { const char* name; bool activated, widgetEnabled, atMode; const char* reason; };
  for (const Case c : {Case{"not signed in", false, true, true, "Widget Mode Toggle: Not activated Yet"},
                       Case{"widget off", true, false, true, "Widget Mode Toggle: Multi-lingual mode requirements not met"},
                       Case{"not AT", true, true, false, "Widget Mode Toggle: Multi-lingual mode requirements not met"}}) {
    SCOPED_TRACE(c.name);
    models->activate->isActivated = c.activated;
    models->activate->isWidgetEnabled = c.widgetEnabled;
    Constants::isATMode = c.atMode;
    logStream.str("");
    window.raise(WindowEvent::kMinimised);
    loop.advance(200ms);
    EXPECT_TRUE(sentTypes().empty());
    EXPECT_FALSE(st().isWidgetMode);
    EXPECT_TRUE(logged(std::string("Widget Mode Toggle: Skipped - ") + c.reason)) << logStream.str();
    // The window is restored and the delay run out, so no waiting change reaches the next row.
    window.raise(WindowEvent::kRestored);
    loop.advance(200ms);
  }
}

TEST_F(AppStartTest, BlurMinimisesWhenTheHostAllowsIt) {
  startActivated();
  // A blur while a button is held in the window is discarded.
  st().isPointerDown = true;
  window.raise(WindowEvent::kBlurred);
  // One second is well past the 500 ms pause, so the missing host call shows that the blur was
  // dropped and not put off.
  loop.advance(1s);
  EXPECT_TRUE(logged("widget: onWindowBlur called with pointer down, discard"));
  EXPECT_TRUE(callsOf("shouldDisplayWidget").empty());
  st().isPointerDown = false;

  // The host's check runs after a 500 ms pause (a timer, the loop keeps turning).
  window.ops.clear();
  window.raise(WindowEvent::kBlurred);
  loop.advance(499ms);
  EXPECT_TRUE(callsOf("shouldDisplayWidget").empty());
  loop.advance(1ms);
  EXPECT_EQ(callsOf("shouldDisplayWidget").size(), 1u);
  // The app answers an allowed blur by minimising its window; it does not send the widget message
  // straight from here.
  EXPECT_EQ(window.ops, std::vector<std::string>{"minimize"});
  // The two window attributes are joined with a comma, so an empty second one leaves ", " before
  // the bracket.
  EXPECT_TRUE(logged("widget: onBlur minimizing: Window attributes: {Shell_TrayWnd, }"));

  // Not allowed: only the reason is logged.
  window.ops.clear();
  // From here on the host refuses. Its two attributes and its reason must turn up in the log line
  // below.
  host.api.widget = {false, "Chrome_WidgetWin_1", "Call - Browser", "Foreground window not allowed"};
  // Message 807 reports the blur of another window of the program and goes through the same 500 ms
  // pause and host check as the main window's own blur.
  ipcIn(R"({"msgType":807,"body":{}})");
  loop.advance(500ms);
  EXPECT_TRUE(window.ops.empty());
  EXPECT_TRUE(logged("IPC: IpcMessageType.eMainAppPersonalisationWindowBlur"));
  EXPECT_TRUE(logged("widget: onBlur Not displaying widget, Reason: Foreground window not allowed, "
                     "Window attributes: {Chrome_WidgetWin_1, Call - Browser}"));

  // After a sign-in while minimised the widget comes; while shown and not focused, the blur
  // check runs.
  window.minimized = true;
  // The window was marked minimised without raising an event, so this call has to look at the
  // window's state itself. The widget then follows after the usual 200 ms.
  models->activate->onActivatedChanged();
  EXPECT_TRUE(logged("widget: onActivatedChanged, false, true"));
  loop.advance(200ms);
  EXPECT_EQ(sentTypes(), std::vector<int>{200});
}

TEST_F(AppStartTest, MessagesForTheMainWindow) {
  startActivated();
  // Messages 204 and 802 both work on the selected microphone, so one is selected first. The
  // number of toggles is read afterwards, because the selection may already have caused some.
  models->audioDevices->selectDevice(std::string("mic-1"), true, false);
  settle();
  const size_t before = toggles().size();

  // 204 toggles accent translation on the microphone, unless the agent may not.
  models->synthesis->_isSynthToggleAbilityEnabled = false;
  // The message is the same as the one after it; the ability flag alone decides whether a toggle
  // reaches the native side.
  ipcIn(R"({"msgType":204,"body":{"isSynthEnabled":true}})");
  EXPECT_EQ(toggles().size(), before);
  models->synthesis->_isSynthToggleAbilityEnabled = true;
  ipcIn(R"({"msgType":204,"body":{"isSynthEnabled":true}})");
  ASSERT_EQ(toggles().size(), before + 1);
  EXPECT_TRUE(toggles().back().enabled);
  EXPECT_TRUE(logged("IPC: IpcMessageType.eMainWndSetSynthByWidget"));

  // 802: no mic changes nothing; the selected one only logs; another one is selected.
  ipcIn(R"({"msgType":802,"body":{}})");
  EXPECT_EQ(models->audioDevices->selDeviceId(true), std::string("mic-1"));
  ipcIn(R"({"msgType":802,"body":{"selectedMic":"mic-1"}})");
  EXPECT_TRUE(logged("Mic already selected: mic-1, no change needed"));
  ipcIn(R"({"msgType":802,"body":{"selectedMic":"mic-2"}})");
  EXPECT_TRUE(logged("Changing mic from mic-1 to: mic-2"));
  EXPECT_EQ(models->audioDevices->selDeviceId(true), std::string("mic-2"));

  // 205 shows and focuses; 805 brings the window to the front.
  window.ops.clear();
  // 205 and 805 arrive here without a body, so their handling must not depend on one.
  ipcIn(R"({"msgType":205})");
  EXPECT_EQ(window.ops, (std::vector<std::string>{"show", "focus"}));
  window.ops.clear();
  window.minimized = true;
  ipcIn(R"({"msgType":805})");
  // The minimised window is restored before it is shown. Always-on-top goes on and straight off
  // again, which lifts the window over others without keeping it pinned there.
  EXPECT_EQ(window.ops, (std::vector<std::string>{"restore", "show", "focus", "setAlwaysOnTop true",
                                                  "setAlwaysOnTop false"}));
  EXPECT_TRUE(logged("IPC: IpcMessageType.eMainAppBringToFront"));
}

// Height decides. 375x520 and 375x590.5 are taller than the default 500 and are reset; 400x500
// differs in width alone and is left as it is.
TEST_F(AppStartTest, DeactivationResetsATallWindowOnly) {
  startActivated();
  struct Case { QSizeF size; bool resized; };
  for (const Case c : {Case{{375, 520}, true}, Case{{400, 500}, false}, Case{{375, 590.5}, true}}) {
    window.size = c.size;
    window.ops.clear();
    logStream.str("");
    // Widget mode is switched on in every round, since the widget has to close whether or not the
    // window is resized.
    st().isWidgetMode = true;
    ipc.clear();
    raise([](vader_api::NativeEvents& ev) { vader_api::DeactivationEventData d;
      d.success = true;
      ev.deactivationEvent(d, {}, {}); });
    settle();
    const auto sent = sentTypes();
    // Other messages may go out with the deactivation, so the 202s are counted instead of
    // comparing the whole list.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 202), 1) << "the widget closes";
    EXPECT_FALSE(st().isWidgetMode);
    if (c.resized) {
      EXPECT_EQ(window.ops, std::vector<std::string>{"setSize 375x500"});
      EXPECT_EQ(window.size, QSizeF(375, 500));
    } else {
      EXPECT_TRUE(window.ops.empty());
    }
  }
  // The log is cleared at the start of each round, so this line is from the last case, 590.5.
  EXPECT_TRUE(logged("Resetting window size to default on deactivation: 590.5 -> 500.0"));
  // Heights are logged with a decimal even when they are whole.
  EXPECT_EQ(heightText(520), "520.0");
}

// A drop-down's list opens on the press and takes its release: the press is over all the same,
// and a later blur is not taken for one with the button held.
TEST_F(AppStartTest, APressEndedInADropDownListIsOver) {
  PageFactories pages;
  DropDownField* field = nullptr;
  // startApp() would put a plain label here, but this test needs a real drop-down. The factory
  // runs while the app starts and hands the field out through the captured pointer.
  pages.activate = [&field](UiContext&) {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    field = new DropDownField("Microphone", "Choose", 200, page);
    field->setEntries({"Mic one", "Mic two"});
    column->addWidget(field);
    column->addStretch(1);
    return page;
  };
  app = std::make_unique<VaderApp>(VaderAppServices{*models, window, loop, *log, ipcMgr, channel}, pages);
  app->setAttribute(Qt::WA_DontShowOnScreen);
  app->resize(375, 500);
  app->start();
  settle();
  // The list can open only from a visible combo box; WA_DontShowOnScreen still keeps everything
  // off the display.
  app->show();
  settle();
  ASSERT_NE(field, nullptr);
  QComboBox* combo = field->comboBox();
  QTest::mousePress(combo, Qt::LeftButton, {}, combo->rect().center());
  EXPECT_TRUE(st().isPointerDown);
  QWidget* list = combo->view()->viewport();
  ASSERT_TRUE(list->isVisible()) << "the list opened on the press";
  // The release goes to the list, a popup with its own window, and not to the page that got the
  // press. The app must notice it there too, or isPointerDown would stay set.
  QTest::mouseRelease(list, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(st().isPointerDown);
  combo->hidePopup();
  // Had the press been left open, this blur would log "discard", as in
  // BlurMinimisesWhenTheHostAllowsIt.
  window.raise(WindowEvent::kBlurred);
  loop.advance(1s);
  EXPECT_FALSE(logged("discard")) << logStream.str();
}

TEST_F(AppStartTest, PointerStateAndDisposal) {
  startActivated();
  app->show();
  settle();
  QWidget* page = app->routes().currentPage();
  QTest::mousePress(page, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(st().isPointerDown);
  // The position is set directly and no move is reported, so {7, 9} can reach the state only by
  // the read at the release.
  window.position = {7, 9};
  QTest::mouseRelease(page, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(st().isPointerDown);
  EXPECT_EQ(st().windowPosition, QPointF(7, 9)) << "read again on release";

  // A pending widget change is dropped, the widget closed, and nothing listens any more.
  const size_t listeners = window.listenerCount();
  const size_t ipcListeners = ipcMgr.listenerCount();
  // The widget change is now waiting out its 200 ms, and the app is destroyed before they are
  // over.
  window.raise(WindowEvent::kMinimised);
  ipc.clear();
  app.reset();
  EXPECT_TRUE(logged("App disposal"));
  // Disposal sends the close message although widget mode had not come on yet.
  EXPECT_EQ(sentTypes(), std::vector<int>{202});
  EXPECT_EQ(window.listenerCount(), listeners - 1);
  EXPECT_EQ(ipcMgr.listenerCount(), ipcListeners - 1);
  // The activation model outlives the app, so a retry hook left in it would call into a destroyed
  // object.
  EXPECT_FALSE(models->activate->onRetryInitialize);
  // Runs past the 200 ms of the minimise above. A change that survived disposal would show up here
  // as an extra 200.
  loop.advance(1s);
  EXPECT_EQ(sentTypes(), std::vector<int>{202});
}

}  // namespace
}  // namespace vader::ui

// The sign-in sequence on virtual time with the fake host: group information with retries,
// cached, agent and automatic sign-in, sign-out and heartbeats, and how the neighbour models
// are told.
#include "apps/main_ui/models/activate_model.h"

#include <chrono>
#include <functional>

#include "apps/main_ui/models/synthesis_model.h"
#include "apps/main_ui/models/voice_personalisation_model.h"
#include "apps/main_ui/utils/constants.h"
#include "tests/apps/main_ui/model_fixture.h"

namespace vader::ui {
namespace {

using namespace std::chrono_literals;
using vader_api::ActivationEventData;
using vader_api::ActivationMechanism;
using vader_api::AudioDevice;
using vader_api::DeactivationEventData;
using vader_api::DeviceType;
using vader_api::GroupInfoEventData;
using vader_api::HeartbeatEventData;
using vader_api::ProductType;
using vader_api::SynthesisContext;
using vader_api::UserProfileType;

// The workspace key and the connection string are filled in whatever the outcome, so failed
// answers carry them too and the log checks of the start-up test cover both kinds. The defaults
// describe an answer with mechanism kUAK and an unknown profile type.
GroupInfoEventData GroupInfo(bool success, ActivationMechanism m = ActivationMechanism::kUAK,
                             UserProfileType p = UserProfileType::kUnknown) {
  GroupInfoEventData g;
  g.success = success;
  g.isInstallerIdValid = success;
  g.groupId = success ? "grp-portal" : "";
  g.workspaceKey = "wk-0123456789abcdef";
  g.idpConnectionString = "Server=idp.example;Password=hunter22";
  g.activationMechanism = m;
  g.userProfileType = p;
  return g;
}

// Success changes just the flag and the message: a failed event still has the ids, the voice type
// and the widget flags of a good one. Tests that need existingSession or userDisabled set it on
// the returned copy.
ActivationEventData Activation(bool success) {
  ActivationEventData e = SignedInEvent("ws-abcdefgh12345678", "user-1234567890abcdef");
  e.success = success;
  e.message = success ? "" : "Sign-in failed";
  e.voiceType = vader_api::GenderVoiceType::kFeminine;
  e.isVoicePersonalisationEnabled = true;
  e.isWidgetEnabled = true;
  return e;
}

// Wires the model to real neighbour models over the fake host and records what it reports. Member
// order matters: each model is built from those above it, and the counters and vectors are
// declared before the model because its hooks write to them, so they also outlive it on
// destruction.
struct ActivateRig : ModelRig {
  std::string registryGroupId = "grp-registry";
  int registryReads = 0;
  int updateActivated = 0;
  int updateDeactivated = 0;
  std::vector<std::string> callbacks;
  std::vector<ActivationEventData> pageActivated;
  std::vector<DeactivationEventData> pageDeactivated;
  std::vector<std::string> messages;

  NotificationsModel notifications{loop};
  AudioDevicesModel audio{services(), notifications};
  SynthesisModel synth{services(), audio};
  VoicePersonalisationModel persn{services(), audio};
  ActivateModel model{services(), synth,
                      AutoUpdateHooks{[this] { ++updateActivated; },
                                      [this] { ++updateDeactivated; }},
                      persn, [this] {
                        // Runs at each registry read and returns the current value of
                        // registryGroupId, so a test can change the id after the rig is built, as
                        // the one with "grp-late" does.
                        ++registryReads;
                        return registryGroupId;
                      }};

  ActivateRig() {
    // Constants holds static state that a sign-in writes, such as isATMode and modelVersion.
    // Resetting it here and in the destructor keeps one test's sign-in from showing in the next.
    Constants::reset();
    // The start-up test expects these ids in its toggles: mic-2 for kAT, although its last flag is
    // false, and spk-1 for kNC. Changes to this list can therefore break expectations far from
    // here.
    host.api.devices = {{"mic-1", "Headset", DeviceType::kCapture, true},
                        {"mic-2", "Desk mic", DeviceType::kCapture, false},
                        {"spk-1", "Speakers", DeviceType::kRender, true}};
    // The shared callbacks list keeps the order between different callbacks, while the typed
    // vectors keep the events themselves. Messages shown to the user go to their own list and do
    // not appear in the order checks.
    model.onPageActivated = [this](const ActivationEventData& e) {
      callbacks.push_back("pageActivated");
      pageActivated.push_back(e);
    };
    model.onPageDeactivated = [this](const DeactivationEventData& e) {
      callbacks.push_back("pageDeactivated");
      pageDeactivated.push_back(e);
    };
    model.onShowMessage = [this](const std::string& m) { messages.push_back(m); };
    model.onActivatedChanged = [this] { callbacks.push_back("activatedChanged"); };
    model.onCloseWidget = [this] { callbacks.push_back("closeWidget"); };
    model.onResetWindowSize = [this] { callbacks.push_back("resetWindowSize"); };
  }
  ~ActivateRig() { Constants::reset(); }

  // Raises the event through the host's NativeEvents, unlike the tests that call the model's
  // _handleGroupInfoEvent directly.
  void groupInfo(const GroupInfoEventData& g) {
    raise([&](vader_api::NativeEvents& ev) { ev.groupInfoEvent(g, {}, {}); });
  }
  void activation(const ActivationEventData& e) {
    raise([&](vader_api::NativeEvents& ev) { ev.activationEvent(e, {}, {}); });
  }
  void deactivation(const DeactivationEventData& e) {
    raise([&](vader_api::NativeEvents& ev) { ev.deactivationEvent(e, {}, {}); });
  }
  size_t count(const std::string& op) const { return callsOf(op).size(); }
};

class ActivateModelTest : public ::testing::Test, public ActivateRig {};

TEST_F(ActivateModelTest, ScriptedStartUpRetriesGroupInfoThenSignsInFromTheCache) {
  audio.loadDevices();
  model.initState();
  loop.runUntilIdle();
  // Comparing the whole list proves both that there was one request and that it used the id from
  // the registry.
  ASSERT_EQ(callsOf("getGroupInfo"), (std::vector<vader_api::List>{{"grp-registry"}}));
  EXPECT_TRUE(model.isBusy());

  // One failed answer has two effects: the cached sign-in starts at once, without waiting for the
  // group information, and a retry is scheduled for 5 s later.
  groupInfo(GroupInfo(false));
  EXPECT_EQ(count("cachedActivateUser"), 1u);
  // Stopping 1 ms short and then adding 1 ms pins the delay to exactly 5 s; a single 5 s step
  // would also accept a shorter one.
  loop.advance(4999ms);
  EXPECT_EQ(count("getGroupInfo"), 1u);
  loop.advance(1ms);  // +5 s
  EXPECT_EQ(count("getGroupInfo"), 2u);
  groupInfo(GroupInfo(false));
  loop.advance(9999ms);
  EXPECT_EQ(count("getGroupInfo"), 2u);
  loop.advance(1ms);  // +10 s
  EXPECT_EQ(count("getGroupInfo"), 3u);
  // The counter counts retries, not requests: three requests have gone out, the first from
  // initState and two from the retries.
  EXPECT_EQ(model.retryMechanism()->currentAttempt(), 2);
  // The success resets the retry counter, the kAA and kAAD pair turns automatic sign-in on, and
  // the group id of the answer replaces the one from the registry.
  groupInfo(GroupInfo(true, ActivationMechanism::kAA, UserProfileType::kAAD));
  EXPECT_EQ(model.retryMechanism()->currentAttempt(), 0);
  EXPECT_TRUE(model.isAutoActivationSupported);
  EXPECT_EQ(model.groupId, "grp-portal");
  // The cached request is still under way: no second one.
  EXPECT_EQ(count("cachedActivateUser"), 1u);

  activation(Activation(true));
  EXPECT_TRUE(model.isActivated);
  EXPECT_FALSE(model.isBusy());
  EXPECT_FALSE(model.isCachedActivation);
  EXPECT_TRUE(Constants::isATMode);
  EXPECT_EQ(Constants::modelVersion, "1.0.0");
  EXPECT_EQ(model.userId, "user-1234567890abcdef");
  EXPECT_EQ(updateActivated, 1);
  // The order is part of the check: the page gets the event before the change of the activated
  // state is announced.
  EXPECT_EQ(callbacks, (std::vector<std::string>{"pageActivated", "activatedChanged"}));
  const auto t = toggles();
  // A sign-in sends two toggles, first kAT on the microphone and then kNC on the speakers. Both
  // take the voice type from the activation event.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], (vader_api::SynthesisParams{true, ProductType::kAT, "mic-2",
                                              vader_api::GenderVoiceType::kFeminine,
                                              SynthesisContext::kUserPreference, "", true}));
  EXPECT_EQ(t[1], (vader_api::SynthesisParams{true, ProductType::kNC, "spk-1",
                                              vader_api::GenderVoiceType::kFeminine,
                                              SynthesisContext::kUserPreference, "", false}));
  // Message 600 goes out 3 s after the sign-in, not with it, so nothing may have been sent 1 ms
  // earlier.
  loop.advance(2999ms);
  EXPECT_TRUE(sentTypes().empty());
  loop.advance(1ms);
  EXPECT_EQ(sentTypes(), std::vector<int>{600});
  EXPECT_EQ(loop.pendingTimers(), 0u);  // no retry left behind

  for (const char* line : {
           "[INFO] ActivateModel: Attempting to get group info",
           "[INFO] RetryMechanism: GroupInfoFetch: Starting retry attempt 1/12 after 5s delay",
           "[INFO] RetryMechanism: GroupInfoFetch: Executing retry attempt 1/12",
           "[INFO] RetryMechanism: GroupInfoFetch: Starting retry attempt 2/12 after 10s delay",
           "[INFO] RetryMechanism: GroupInfoFetch: Resetting retry mechanism to initial state",
           "[INFO] ActivateModel: Attempting to cached-activate user",
           "[INFO] ActivateModel: Model version: 1.0.0",
       })
    EXPECT_TRUE(logged(line)) << line;
  // The secrets of the group information never reach the log.
  EXPECT_FALSE(logged("hunter22"));
  EXPECT_FALSE(logged("wk-0123456789abcdef"));
}

TEST_F(ActivateModelTest, FiveFailuresThenSuccessWaitFiveToTwentyFiveSeconds) {
  model.initState();
  loop.runUntilIdle();
  for (int delay : {5, 10, 15, 20, 25}) {
    SCOPED_TRACE(delay);
    // Counts from the current total, because the requests of the earlier passes add up: one before
    // the first pass, five before the last. Each failure raised below answers the request that the
    // previous pass produced.
    const size_t before = count("getGroupInfo");
    groupInfo(GroupInfo(false));
    loop.advance(std::chrono::seconds(delay) - 1ms);
    EXPECT_EQ(count("getGroupInfo"), before);
    loop.advance(1ms);
    EXPECT_EQ(count("getGroupInfo"), before + 1);
  }
  // Five retries have run after waits of 5 + 10 + 15 + 20 + 25 = 75 s. The success that follows
  // must clear the count, or a later failure would go on from the sixth interval.
  EXPECT_EQ(model.retryMechanism()->currentAttempt(), 5);
  groupInfo(GroupInfo(true));
  EXPECT_EQ(model.retryMechanism()->currentAttempt(), 0);
  EXPECT_FALSE(model.retryMechanism()->isRetrying());
}

TEST_F(ActivateModelTest, AfterTwelveFailuresTheThirteenthStopsRetriesUntilASuccess) {
  model.initState();
  loop.runUntilIdle();
  // Each pass fails the latest request and lets its retry run, so the total is the first request
  // plus 12 retries, 13 in all.
  for (int i = 0; i < 12; ++i) {
    model._handleGroupInfoEvent(GroupInfo(false));
    // The step must be at least as long as the longest retry interval; with a shorter one, a retry
    // would not yet have run and the count below would fall short of 13.
    loop.advance(60s);
  }
  EXPECT_EQ(count("getGroupInfo"), 13u);
  // The thirteenth failure finds no attempt left. The mechanism then enters its stopped state, in
  // which the next failure is refused with a warning and no timer is set.
  model._handleGroupInfoEvent(GroupInfo(false));
  EXPECT_TRUE(logged("[WARNING] RetryMechanism: GroupInfoFetch: All retry attempts exhausted "
                     "(12 attempts), stopping retries"));
  EXPECT_TRUE(logged("[WARNING] ActivateModel: All group info retry attempts exhausted"));
  EXPECT_TRUE(model.retryMechanism()->isStopped());
  model._handleGroupInfoEvent(GroupInfo(false));
  EXPECT_TRUE(logged("[WARNING] RetryMechanism: GroupInfoFetch: Retry mechanism has been "
                     "stopped, cannot start"));
  loop.advance(120s);
  EXPECT_EQ(count("getGroupInfo"), 13u);
  // A success lifts the stopped state, and the failure after it begins again with the first
  // interval: 5 s later comes request 14.
  model._handleGroupInfoEvent(GroupInfo(true));
  model._handleGroupInfoEvent(GroupInfo(false));
  loop.advance(5s);
  EXPECT_EQ(count("getGroupInfo"), 14u);
}

TEST_F(ActivateModelTest, NoGroupIdSignsInFromTheCacheAtOnce) {
  // Without a group id there is no answer to wait for, so initState goes straight to the cached
  // sign-in.
  registryGroupId = "";
  model.initState();
  loop.runUntilIdle();
  EXPECT_EQ(count("getGroupInfo"), 0u);
  EXPECT_EQ(count("cachedActivateUser"), 1u);
  EXPECT_TRUE(logged("[WARNING] ActivateModel: GroupId is empty, skipping getGroupInfo call"));
}

TEST_F(ActivateModelTest, ARetryWithoutAGroupIdRereadsTheRegistryThenStops) {
  // The group id went missing after a failure: the retry reads the registry again.
  registryGroupId = "";
  model.groupId = "";
  // Starts the mechanism by hand, without initState, so the one registry read counted below can
  // come just from the retry.
  model.retryMechanism()->startRetrying();
  loop.advance(5s);
  EXPECT_EQ(registryReads, 1);
  EXPECT_EQ(count("getGroupInfo"), 0u);
  EXPECT_TRUE(logged("[ERROR] ActivateModel: GroupId still empty after registry fetch, cannot retry"));
  // With the registry empty as well, the mechanism stops instead of using up its remaining
  // attempts.
  EXPECT_TRUE(model.retryMechanism()->isStopped());
  // A stopped mechanism refuses to start, so it has to be reset before the second round, which
  // then waits the first 5 s interval again.
  model.retryMechanism()->reset();
  registryGroupId = "grp-late";
  model.retryMechanism()->startRetrying();
  loop.advance(5s);
  EXPECT_EQ(callsOf("getGroupInfo"), (std::vector<vader_api::List>{{"grp-late"}}));
}

TEST(RetryMechanismTest, IntervalsMustBePositive) {
  test::VirtualScheduler loop;
  std::ostringstream out;
  std::vector<std::unique_ptr<LogOutput>> outs;
  outs.push_back(std::make_unique<ConsoleOutput>(out));
  Logger log([&] { return loop.nowUtc(); }, std::move(outs));
  // The list {5, 0} shows that the entries after the first are checked too, and that zero is
  // refused as well as negative values.
  for (const std::vector<int>& bad : {std::vector<int>{5, 0}, std::vector<int>{-1}}) {
    try {
      RetryMechanism r(loop, log, bad, "Op", [] {}, [] {});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "All retry intervals must be positive");
    }
  }
  // An operation that throws ends its attempt with an error line.
  RetryMechanism r(loop, log, {1}, "Op", [] { throw std::runtime_error("boom"); }, [] {});
  // The exception must stay inside the mechanism: if it came out of the timer, the advance below
  // would throw and end the test.
  r.startRetrying();
  loop.advance(1s);
  EXPECT_FALSE(r.isRetrying());
  EXPECT_NE(out.str().find("[ERROR] RetryMechanism: Op: Retry operation failed data: boom"),
            std::string::npos);
}

// Each row sends one activation outcome to a new rig and checks what the page is told, and whether
// an automatic sign-in follows. The rows differ in who asked, the cached start or the agent, since
// the same failure is handled differently for each.
TEST(ActivationOutcomes, Table) {
  struct Row {
    const char* name;
    bool aaSupported;
    bool agentRequest;  // the agent's own sign-in instead of the cached one
    std::function<ActivationEventData()> event;
    bool activated;
    bool pageExistingSession;
    std::string pageMessage;
    size_t autoCalls;
    bool busyAfter;
  } rows[] = {
      {"cached success", false, false, [] { return Activation(true); }, true, false, "", 0, false},
      {"cached failure with an existing session: cleared", false, false,
       [] {
         auto e = Activation(false);
         // For the cached sign-in the model clears both this flag and the message before the page
         // sees the event, so the start screen shows no error.
         e.existingSession = true;
         return e;
       },
       false, false, "", 0, false},
      {"agent's failure with an existing session: kept", false, true,
       [] {
         auto e = Activation(false);
         // The same event as in the row above, but requested by the agent: flag and message reach
         // the page unchanged.
         e.existingSession = true;
         return e;
       },
       false, true, "Sign-in failed", 0, false},
      {"cached failure, automatic allowed: one attempt", true, false,
       [] { return Activation(false); }, false, false, "Sign-in failed", 1, true},
      {"cached failure of a disabled user: no attempt", true, false,
       [] {
         auto e = Activation(false);
         // A disabled user rules out the automatic attempt even though it is allowed, so the busy
         // indicator goes at once.
         e.userDisabled = true;
         return e;
       },
       false, false, "Sign-in failed", 0, false},
      {"agent's failure, automatic allowed: no attempt", true, true,
       [] { return Activation(false); }, false, false, "Sign-in failed", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig per row, because isAutoActivationAttempted, the recorded calls and the page events
    // would otherwise carry over.
    auto rig = std::make_unique<ActivateRig>();
    // The empty id makes initState request the cached sign-in directly, with no group information
    // and no retry timer in the way. That is also why the next line sets the support flag by hand.
    rig->registryGroupId = "";
    rig->model.isAutoActivationSupported = row.aaSupported;
    if (row.agentRequest) {
      // The model is busy from construction and ignores activateUser while it is, so the indicator
      // has to be cleared first.
      rig->model._setBusyIndicatorVisible(false);
      rig->model.activateUser("ws-abcdefgh12345678", "user-1234567890abcdef");
    } else {
      rig->model.initState();
    }
    rig->loop.runUntilIdle();
    rig->activation(row.event());
    EXPECT_EQ(rig->model.isActivated, row.activated);
    ASSERT_EQ(rig->pageActivated.size(), 1u);
    EXPECT_EQ(rig->pageActivated[0].existingSession, row.pageExistingSession);
    EXPECT_EQ(rig->pageActivated[0].message, row.pageMessage);
    EXPECT_EQ(rig->count("autoActivateUser"), row.autoCalls);
    EXPECT_EQ(rig->model.isAutoActivationAttempted, row.autoCalls > 0);
    // Busy remains just in the row where the automatic request has taken over from the cached one.
    EXPECT_EQ(rig->model.isBusy(), row.busyAfter);
    if (row.autoCalls > 0) {
      // The automatic attempt fails too: no second one, the busy indicator goes.
      rig->activation(Activation(false));
      EXPECT_EQ(rig->count("autoActivateUser"), 1u);
      EXPECT_FALSE(rig->model.isBusy());
    }
  }
}

TEST_F(ActivateModelTest, AutomaticSignInNotAllowedShowsTheMessage) {
  model._setBusyIndicatorVisible(false);
  // The support flag still has its default here, as no group answer has arrived, so the call ends
  // in a message and sends no request.
  model.tryAutoActivate();
  loop.runUntilIdle();
  EXPECT_EQ(count("autoActivateUser"), 0u);
  EXPECT_EQ(messages, std::vector<std::string>{"Auto activation unsupported for this user"});
}

TEST_F(ActivateModelTest, AGroupInfoEventDuringTheAgentsSignInLeavesItTheAgents) {
  registryGroupId = "";
  model.initState();
  loop.runUntilIdle();
  activation(Activation(false));  // the cached sign-in failed: start screen
  ASSERT_FALSE(model.isBusy());
  model.activateUser("ws-abcdefgh12345678", "user-1234567890abcdef", true);
  loop.runUntilIdle();
  // A late group-information answer arrives while the agent's request is under way.
  groupInfo(GroupInfo(true, ActivationMechanism::kAA, UserProfileType::kAD));
  // The one call is the earlier cached sign-in. A second would compete with the agent's request,
  // and a set isCachedActivation would make the model treat the agent's outcome as a cached one
  // and clear its existing session.
  EXPECT_EQ(count("cachedActivateUser"), 1u);
  EXPECT_FALSE(model.isCachedActivation);
  auto e = Activation(false);
  e.existingSession = true;
  e.message = "Signed in on PC-9";
  activation(e);
  // The agent sees the existing-session screen; no automatic attempt follows.
  EXPECT_TRUE(pageActivated.back().existingSession);
  EXPECT_EQ(pageActivated.back().message, "Signed in on PC-9");
  EXPECT_EQ(count("autoActivateUser"), 0u);
  EXPECT_EQ(callsOf("activateUser"),
            (std::vector<vader_api::List>{{"ws-abcdefgh12345678", "user-1234567890abcdef", true}}));
  // The log masks the workspace id completely and keeps the last four characters of the user id.
  EXPECT_TRUE(logged("[INFO] ActivateModel: Attempting to activate user data: {workspaceId: "
                     "***, userId: ***cdef, skipLoginCheck: true, method: activateUser}"));
}

TEST_F(ActivateModelTest, RequestsWhileBusyOrSignedInAreIgnored) {
  // Busy from the start until the first outcome.
  model.activateUser("ws", "user");
  model.deactivateUser();
  loop.runUntilIdle();
  EXPECT_EQ(count("activateUser"), 0u);
  EXPECT_EQ(count("deactivateUser"), 0u);
  // Delivers an outcome with no request before it: that is enough to end the busy state and sign
  // the model in, after which activateUser is ignored for the second reason.
  model._handleActivatedEvent(Activation(true));
  model.activateUser("ws", "user");
  loop.runUntilIdle();
  EXPECT_EQ(count("activateUser"), 0u);
  model.deactivateUser();
  // The first call has already made the model busy, before the loop runs, so this one is dropped
  // and one request is counted.
  model.deactivateUser();  // busy now
  loop.runUntilIdle();
  EXPECT_EQ(count("deactivateUser"), 1u);
  EXPECT_TRUE(logged("[INFO] ActivateModel: Deactivating user data: {user_id: ***cdef}"));
}

TEST_F(ActivateModelTest, AFailedInitializeClearsBusyAndLeavesAnError) {
  ChangeCounter changes{model};
  ASSERT_TRUE(model.isBusy());
  model.onInitializeFailed("initialize answered false");
  EXPECT_FALSE(model.isBusy());
  EXPECT_EQ(model.initError, ActivateModel::kInitFailedMessage);
  EXPECT_EQ(messages, std::vector<std::string>{ActivateModel::kInitFailedMessage});
  // Clearing busy and setting the error are announced together, in one notification.
  EXPECT_EQ(changes.count, 1);
  EXPECT_TRUE(logged("[ERROR] ActivateModel: Native initialisation failed, sign-in cannot start "
                     "data: initialize answered false"));
}

// Whatever the reason, and even with success false, a deactivation event must leave the model and
// its neighbours in the same signed-out state; the rows differ just in the event and its log text.
TEST(DeactivationReasons, Table) {
  struct Row {
    const char* name;
    DeactivationEventData event;
    // Text to look for in the log. The first row spells out the whole record, the others name the
    // one flag that they set.
    const char* logData;
  } rows[] = {
      {"requested", {true, false, false, false, "Signed out"},
       "{success: true, loginExpired: false, userDisabled: false, userNotFound: false, reason: "
       "Signed out}"},
      {"login expired", {false, true, false, false, "expired"}, "loginExpired: true"},
      {"user disabled", {false, false, true, false, "disabled"}, "userDisabled: true"},
      {"user not found", {false, false, false, true, "gone"}, "userNotFound: true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = std::make_unique<ActivateRig>();
    rig->audio.loadDevices();
    rig->loop.runUntilIdle();
    rig->activation(Activation(true));
    // Lets the delayed message of the sign-in go out first, so that after the clearing below the
    // recorded messages belong to the sign-out alone.
    rig->loop.advance(3s);
    rig->ipc.clear();
    rig->callbacks.clear();
    // A retry is left waiting on purpose: the sign-out has to cancel it.
    rig->model.retryMechanism()->startRetrying();
    ChangeCounter changes{rig->model};
    rig->deactivation(row.event);
    EXPECT_FALSE(rig->model.isActivated);
    EXPECT_FALSE(rig->model.isBusy());
    EXPECT_FALSE(rig->model.retryMechanism()->isRetrying());
    EXPECT_FALSE(rig->synth.agentPrefs.has_value());
    EXPECT_FALSE(rig->audio.isAgentActivated);
    EXPECT_EQ(rig->updateDeactivated, 1);
    EXPECT_FALSE(rig->persn.isPersonalisationEnabled());
    EXPECT_EQ(rig->synth.taskbarOverlay, vader_api::TaskbarOverlayType::kOff);
    ASSERT_EQ(rig->pageDeactivated.size(), 1u);
    EXPECT_EQ(rig->pageDeactivated[0], row.event);
    // The sign-out does not call onActivatedChanged; the page is told first, then the widget is
    // closed and the window size reset.
    EXPECT_EQ(rig->callbacks,
              (std::vector<std::string>{"pageDeactivated", "closeWidget", "resetWindowSize"}));
    EXPECT_GE(changes.count, 1);
    rig->loop.advance(500ms);
    EXPECT_EQ(rig->sentTypes(), (std::vector<int>{404, 603}));
    EXPECT_TRUE(rig->logged(std::string("[INFO] ActivateModel: User deactivated data: ")))
        << row.name;
    EXPECT_TRUE(rig->logged(row.logData));
  }
}

TEST_F(ActivateModelTest, HeartbeatsAdjustWidgetFlagsAndTellTheNeighbours) {
  audio.loadDevices();
  loop.runUntilIdle();
  activation(Activation(true));
  // The sign-in has sent toggles of its own, so the heartbeat's are counted from here.
  const size_t mark = toggles().size();
  ChangeCounter changes{model};
  // Repeats the widget flags the model already has, enabled and not closable, and requests no
  // state. The event is logged, but no widget settings line is written.
  HeartbeatEventData same{true, true, std::nullopt, std::nullopt, true, false, true};
  raise([&](vader_api::NativeEvents& ev) { ev.heartbeatEvent(same, {}, {}); });
  EXPECT_FALSE(logged("Widget settings on heartbeat"));
  EXPECT_TRUE(logged("[INFO] ActivateModel: Heartbeat event received data: "
                     "{isSynthesisToggleAbilityEnabled: true, isIncomingSynthesisAbilityEnabled: "
                     "true, requestedSynthState: null, requestedIncomingSynthState: null, "
                     "isWidgetEnabled: true, isWidgetCloseable: false}"));
  // Two values differ from the first heartbeat: the requested synthesis state is now false and the
  // widget is closable.
  HeartbeatEventData changed{true, true, false, std::nullopt, true, true, true};
  raise([&](vader_api::NativeEvents& ev) { ev.heartbeatEvent(changed, {}, {}); });
  EXPECT_TRUE(logged("[INFO] ActivateModel: Widget settings on heartbeat: enabled: true, "
                     "closable: true"));
  EXPECT_TRUE(model.isWidgetCloseable);
  EXPECT_EQ(changes.count, 0);  // widget flags change without a notification
  // The synthesis model applied the administrator's request.
  const auto t = toggles();
  // The requested state adds one toggle, while the incoming state, which is null, adds none.
  // Turning synthesis off is expected as kNC with enabled true, not as a toggle that disables.
  ASSERT_EQ(t.size(), mark + 1);
  EXPECT_EQ(t.back().context, SynthesisContext::kAdmin);
  EXPECT_EQ(t.back().productType, ProductType::kNC);
  EXPECT_TRUE(t.back().enabled);
}

}  // namespace
}  // namespace vader::ui

// The native channel client against the landed host-side handlers, on a virtual UI loop.
#include "apps/main_ui/channel/native_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/main_ui/channel/log_forms.h"
#include "apps/native_api/codec.h"
#include "tests/support/fake_host.h"
#include "tests/support/virtual_scheduler.h"

namespace vader::ui {
namespace {

using test::FakeHost;
using test::VirtualScheduler;
using vader_api::List;
using vader_api::Value;

// Only some fields are set and the others keep their defaults. Product type and model type differ
// on purpose of the checks, so a mix-up of the two shows both in the delivery test and in the log
// text.
ActivationEventData SampleActivation() {
  ActivationEventData d;
  d.success = true;
  d.machineName = "PC-7";
  d.prefMicId = "mic-1";
  d.prefSpkId = "spk-1";
  d.userId = "user-1234567890abcdef";
  d.workspaceId = "ws-abcdefgh12345678";
  d.productType = vader_api::ProductType::kAT;
  d.voiceType = vader_api::GenderVoiceType::kMasculine;
  d.synthEnabled = true;
  d.isWidgetEnabled = true;
  d.modelType = vader_api::ProductType::kNC;
  return d;
}

class NativeChannelTest : public ::testing::Test {
 protected:
  // The loop comes first because host and channel are built on it; members are destroyed in
  // reverse, so it also goes last.
  VirtualScheduler loop;
  FakeHost host{loop};
  Channel channel{host.messenger(), loop};
};

TEST_F(NativeChannelTest, InitializeAnswersTrueAndAnEventFromAnotherThreadArrivesOneTurnLater) {
  // Stays empty until the continuation runs, which tells "no answer yet" from an answer of false.
  std::optional<ErrorOr<bool>> result;
  InitParams params{"/home/agent/.local/share/vadercorp", "/opt/vader/models",
                    vader_api::AppEnvironment::kProd};
  channel.initialize(params, [&](ErrorOr<bool> r) { result.emplace(std::move(r)); });
  loop.runUntilIdle();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_error());
  EXPECT_TRUE(result->value());
  ASSERT_EQ(host.api.calls().size(), 1u);
  EXPECT_EQ(host.api.calls()[0].operation, "initialize");
  // The parameters arrive as one object in a list of one argument, not spread over several.
  EXPECT_EQ(host.api.calls()[0].args, (List{params}));

  std::vector<ActivationEventData> delivered;
  channel.activateListener = ActivateListener{
      [&](const ActivationEventData& d) { delivered.push_back(d); }, {}, {}};
  // Shared ownership keeps the outcome alive for the reply callbacks, and its mutex guards the
  // fields that they and the test both use.
  auto outcome = std::make_shared<FakeHost::EventOutcome>();
  const std::thread::id uiThread = std::this_thread::get_id();
  std::thread::id deliveredOn;
  // Only this slot is replaced. The channel looks the slot up when an event is delivered, so a
  // change made after the listener was set still takes effect.
  channel.activateListener->onActivated = [&](const ActivationEventData& d) {
    deliveredOn = std::this_thread::get_id();
    // The host's send has completed before the model sees the event.
    std::lock_guard lock(outcome->mu);
    EXPECT_TRUE(outcome->answered);
    delivered.push_back(d);
  };
  host.raiseFromThread([&](vader_api::NativeEvents& events) {
    events.activationEvent(SampleActivation(), FakeHost::OnSuccess(outcome),
                           FakeHost::OnError(outcome));
  });
  // The event starts on another thread, so the test waits until work has reached the loop. Without
  // that, the first turn could run with nothing queued and the count of turns would be off.
  ASSERT_TRUE(loop.waitForPosted());
  // Turn 1: the receiver answers [] and queues the delivery.
  loop.runOneTurn();
  {
    // The lock is held only in this block. The listener takes the same mutex on this thread in
    // turn 2, so holding it any longer would block the test for good.
    std::lock_guard lock(outcome->mu);
    EXPECT_TRUE(outcome->answered);
    EXPECT_FALSE(outcome->error.has_value());
  }
  // The host has its reply by now but the listener has not run: the answer does not wait for the
  // model's work.
  EXPECT_TRUE(delivered.empty());
  // Turn 2: delivered on the loop's thread.
  loop.runOneTurn();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], SampleActivation());
  // The event was raised on a different thread, yet the listener runs on the one that drives the
  // loop, so models need no locking of their own for it.
  EXPECT_EQ(deliveredOn, uiThread);
}

// No listener is set at all. The host still gets a normal reply, so an event nobody wants is no
// error on its side.
TEST_F(NativeChannelTest, EventsWithoutAListenerAreAnsweredAndDropped) {
  auto outcome = std::make_shared<FakeHost::EventOutcome>();
  host.raiseFromThread([&](vader_api::NativeEvents& events) {
    events.heartbeatEvent(HeartbeatEventData{}, FakeHost::OnSuccess(outcome),
                          FakeHost::OnError(outcome));
  });
  loop.runUntilIdle();
  std::lock_guard lock(outcome->mu);
  EXPECT_TRUE(outcome->answered);
  EXPECT_FALSE(outcome->error.has_value());
}

TEST_F(NativeChannelTest, BackToBackEventsArriveInOrderEachAfterItsReply) {
  std::vector<std::string> seen;
  auto a = std::make_shared<FakeHost::EventOutcome>();
  auto h = std::make_shared<FakeHost::EventOutcome>();
  // The listeners note what they saw as text, so the one comparison at the end checks both the
  // order of the events and that each reply came first.
  channel.activateListener = ActivateListener{
      [&](const ActivationEventData&) {
        std::lock_guard lock(a->mu);
        seen.push_back(a->answered ? "activation after reply" : "activation before reply");
      },
      {},
      [&](const HeartbeatEventData&) {
        std::lock_guard lock(h->mu);
        seen.push_back(h->answered ? "heartbeat after reply" : "heartbeat before reply");
      }};
  // Both events are raised in one go, without waiting for the first to be answered, so they can be
  // under way at the same time.
  host.raiseFromThread([&](vader_api::NativeEvents& events) {
    events.activationEvent(SampleActivation(), FakeHost::OnSuccess(a), FakeHost::OnError(a));
    events.heartbeatEvent(HeartbeatEventData{}, FakeHost::OnSuccess(h), FakeHost::OnError(h));
  });
  loop.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"activation after reply", "heartbeat after reply"}));
}

TEST_F(NativeChannelTest, NullEventArgumentGetsTheErrorReplyAndReachesNoModel) {
  bool delivered = false;
  channel.voicePersonalisationListener =
      VoicePersonalisationListener{[&](const VoicePersonalisationResult&) { delivered = true; }};
  const std::string name = vader_api::NativeEventsChannel("voicePersonalisationEvent");
  // The outer optional says whether a reply came, the inner one whether it holds an error. A
  // single level could not tell "no reply" from "accepted".
  std::optional<std::optional<vader_api::NativeApiError>> read;
  // Goes past the typed event methods, which take a value, and sends a hand-made list with one
  // null argument.
  host.messenger().Send(
      name, vader_api::EncodeMessage(List{nullptr}, vader_api::kHostPolicy),
      [&](ui_engine::Bytes reply) {
        read = vader_api::ReadEventReply(reply, vader_api::kHostPolicy, name);
      });
  loop.runUntilIdle();
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->code, "error");
  // The text names the full channel, so the host can tell which event was refused.
  EXPECT_EQ((*read)->message, "Argument for " + name + " was null, expected non-null value.");
  EXPECT_FALSE(delivered);
}

TEST_F(NativeChannelTest, ALaterListenerReplacesTheEarlierOne) {
  int first = 0, second = 0;
  channel.feedbackListener = FeedbackListener{[&](const FeedbackEventData&) { ++first; }};
  host.raiseFromThread([](auto& events) { events.feedbackEvent({true}, {}, {}); });
  // The loop must run before the listener is swapped; otherwise the first event would still be
  // queued and could reach the second listener.
  loop.runUntilIdle();
  channel.feedbackListener = FeedbackListener{[&](const FeedbackEventData&) { ++second; }};
  host.raiseFromThread([](auto& events) { events.feedbackEvent({true}, {}, {}); });
  loop.runUntilIdle();
  // One call each: assigning a listener replaces the old one and does not add to it.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

// Six listeners cover eight events, because ActivateListener holds three slots. Each writes a
// value from its data where it can, so an event that lands in the wrong slot shows up in the list.
TEST_F(NativeChannelTest, EveryEventReachesItsSlot) {
  std::vector<std::string> got;
  // Reading the second device shows that the whole list arrives and keeps its order.
  channel.audioDevicesListener = AudioDevicesListener{[&](const std::vector<AudioDevice>& d) {
    got.push_back("devices " + std::to_string(d.size()) + " " + d.at(1).deviceName);
  }};
  channel.activateListener =
      ActivateListener{[&](const auto&) { got.push_back("activated"); },
                       [&](const DeactivationEventData& d) { got.push_back("deactivated " + d.reason); },
                       [&](const HeartbeatEventData& d) {
                         // An unset requestedSynthState must stay unset on its way through the
                         // channel; it must not turn into false or a default state.
                         got.push_back(std::string("heartbeat ") +
                                       (d.requestedSynthState.has_value() ? "set" : "absent"));
                       }};
  channel.feedbackListener = FeedbackListener{[&](const auto&) { got.push_back("feedback"); }};
  channel.autoUpdateListener =
      AutoUpdateListener{[&](const AutoUpdateEventData& d) { got.push_back("update " + d.version); }};
  channel.groupInfoListener =
      GroupInfoListener{[&](const GroupInfoEventData& d) { got.push_back("group " + d.groupId); }};
  channel.voicePersonalisationListener = VoicePersonalisationListener{
      [&](const VoicePersonalisationResult& r) { got.push_back("voice " + enumText(r.result)); }};
  host.raiseFromThread([](vader_api::NativeEvents& e) {
    e.updateDevices({{"id1", "Mic", vader_api::DeviceType::kCapture, true},
                     {"id2", "Headset", vader_api::DeviceType::kRender, false}},
                    {}, {});
    e.activationEvent({}, {}, {});
    DeactivationEventData d;
    d.reason = "expired";
    e.deactivationEvent(d, {}, {});
    e.feedbackEvent({}, {}, {});
    AutoUpdateEventData u;
    u.version = "2.1.0";
    e.autoUpdateEvent(u, {}, {});
    e.heartbeatEvent({}, {}, {});
    GroupInfoEventData g;
    g.groupId = "g-1";
    e.groupInfoEvent(g, {}, {});
    e.voicePersonalisationEvent({vader_api::SpeakerEnrollmentResult::kDeviceNotFound,
                                 vader_api::VoicePersonalisationType::kAuto},
                                {}, {});
  });
  loop.runUntilIdle();
  // The expected order is the order of raising, across different channels: the heartbeat comes
  // after the update even though its listener was set earlier.
  EXPECT_EQ(got, (std::vector<std::string>{"devices 2 Headset", "activated", "deactivated expired",
                                           "feedback", "update 2.1.0", "heartbeat absent",
                                           "group g-1",
                                           "voice SpeakerEnrollmentResult.kDeviceNotFound"}));
}

TEST_F(NativeChannelTest, CallsForwardArgumentsAndResultsAndErrorsUnchanged) {
  host.api.devices = {{"id1", "Mic", vader_api::DeviceType::kCapture, true}};
  host.api.modelVersion = "m-4.2";
  host.api.proxy = "proxy.local:3128";
  host.api.enrollment = SpeakerEnrollmentResult::kError;
  // Errors are looked up by operation name, so only this call fails and the others still get their
  // prepared answers.
  host.api.errors["deactivateUser"] = NativeApiError("sdk-error", "Not signed in", Value("x"));
  host.api.errors["stopSpeakerEnrollment"] = NativeApiError("busy", std::nullopt);
  std::vector<std::string> got;
  auto err = [](const NativeApiError& e) {
    return "error " + e.code + "/" + e.message.value_or("<none>");
  };
  channel.getDevices([&](ErrorOr<std::vector<AudioDevice>> r) {
    got.push_back(r.has_error() ? err(r.error()) : "devices " + r.value().at(0).deviceUid);
  });
  channel.getModelVersion([&](ErrorOr<std::string> r) { got.push_back(r.value()); });
  channel.getProxyForUrl("https://updates.example/x", [&](ErrorOr<std::string> r) {
    got.push_back(r.value());
  });
  channel.startSpeakerEnrollment("id1", [&](ErrorOr<SpeakerEnrollmentResult> r) {
    got.push_back(enumText(r.value()));
  });
  // The test sets no answer for this call; the reason expected below is the fake host's own
  // default.
  channel.shouldDisplayWidget([&](ErrorOr<WidgetDisplayData> r) {
    got.push_back(r.value().reason);
  });
  channel.deactivateUser([&](ErrorOr<bool> r) { got.push_back(err(r.error())); });
  channel.activateUser("ws", "user", true, [&](ErrorOr<bool> r) {
    got.push_back(r.value() ? "activate true" : "activate false");
  });
  // This operation has no result value, so its continuation gets an optional error, and an empty
  // one means success.
  channel.stopSpeakerEnrollment([&](std::optional<NativeApiError> e) {
    got.push_back(e ? err(*e) : "stopped");
  });
  channel.setTaskbarOverlay(TaskbarOverlayType::kOn, [&](ErrorOr<bool> r) {
    got.push_back(r.value() ? "overlay" : "no overlay");
  });
  // All nine calls are queued before the loop runs, so they are under way together and the answers
  // must still come back in call order.
  loop.runUntilIdle();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "devices id1", "m-4.2", "proxy.local:3128", "SpeakerEnrollmentResult.kError",
                     "Foreground window allowed", "error sdk-error/Not signed in",
                     "activate true", "error busy/<none>", "overlay"}));
  const auto calls = host.api.calls();
  ASSERT_EQ(calls.size(), 9u);
  // Calls count from 0, so 6 is activateUser and 8 is setTaskbarOverlay. The enum arrives as its
  // own type, not as a bare number.
  EXPECT_EQ(calls[6].args, (List{std::string("ws"), std::string("user"), true}));
  EXPECT_EQ(calls[8].args, (List{TaskbarOverlayType::kOn}));
}

TEST_F(NativeChannelTest, AHostWithoutHandlersIsAConnectionError) {
  // Registering with a null API takes the handlers away again, so the next call finds nobody to
  // answer it.
  vader_api::NativeApi::RegisterHandlers(&host.messenger(), nullptr);
  std::optional<ErrorOr<bool>> result;
  channel.sendTelemetryEvent("E", "{}", [&](ErrorOr<bool> r) { result.emplace(std::move(r)); });
  loop.runUntilIdle();
  // The continuation must still run: a host that does not answer gives an error, and the caller is
  // not left waiting. The first half guards the reading of an empty optional.
  ASSERT_TRUE(result && result->has_error());
  EXPECT_EQ(result->error().code, "channel-error");
}

// A caller can finish changing its own state after the call, since its continuation runs two loop
// turns later at the earliest.
TEST_F(NativeChannelTest, AContinuationNeverRunsInsideTheSend) {
  bool done = false;
  channel.getModelVersion([&](ErrorOr<std::string>) { done = true; });
  EXPECT_FALSE(done);
  loop.runOneTurn();  // the host's handler answers
  EXPECT_FALSE(done);
  loop.runOneTurn();  // the continuation
  EXPECT_TRUE(done);
}

TEST(NativeLogForms, PrintByteForByteWithSecretsMasked) {
  // The user id has 21 characters and keeps its last four. The workspace id has 19 and would keep
  // four under the same rule, but it is treated as a secret and hidden in full.
  EXPECT_EQ(logText(toJson(SampleActivation())),
            "{success: true, existingSession: false, userDisabled: false, machine: PC-7, "
            "prefMicId: mic-1, prefSpkId: spk-1, user_id: ***cdef, workspace_id: ***, "
            "product_type: ProductType.kAT, voice_type: GenderVoiceType.kMasculine, "
            "synth_enabled: true, synth_toggle: false, inc_synth_enabled: false, "
            "inc_synth_toggle: false, feedback_enabled: false, is_vader_device_found: false, "
            "is_widget_enabled: true, is_widget_closeable: false, model_type: ProductType.kNC}");
  // The values fill the fields in order: success, loginExpired, userDisabled, userNotFound, then
  // the reason, which is logged unchanged.
  DeactivationEventData d{true, false, true, false, "Signed out elsewhere"};
  EXPECT_EQ(logText(toJson(d)),
            "{success: true, loginExpired: false, userDisabled: true, userNotFound: false, "
            "reason: Signed out elsewhere}");
  GroupInfoEventData g;
  g.success = true;
  g.isInstallerIdValid = true;
  g.groupId = "grp-42";
  g.workspaceKey = "wk-0123456789ABCD";
  g.idpConnectionString = "Server=idp.example;User=agent;Password=hunter2";
  g.activationMechanism = vader_api::ActivationMechanism::kAA;
  g.userProfileType = vader_api::UserProfileType::kAAD;
  // The group id stays readable while the key and the connection string are hidden in full. The
  // success field is not part of this text, and the enums appear without their type name, unlike
  // those of the activation text.
  EXPECT_EQ(logText(toJson(g)),
            "{groupId: grp-42, userProfileType: kAAD, isInstallerIdValid: true, "
            "activationMechanism: kAA, workspaceKey: ***, idpConnectionString: ***}");
  // Empty secrets print as empty, not as ***, so the log still shows whether the host sent one.
  g.workspaceKey.clear();
  g.idpConnectionString.clear();
  EXPECT_EQ(logText(toJson(g)),
            "{groupId: grp-42, userProfileType: kAAD, isInstallerIdValid: true, "
            "activationMechanism: kAA, workspaceKey: , idpConnectionString: }");
}

TEST(NativeLogForms, ValueTexts) {
  EXPECT_EQ(doubleText(520.0), "520.0");
  EXPECT_EQ(doubleText(240.5), "240.5");
  // Whole numbers keep one decimal, so a double can be told from an integer in the log; compare a
  // and b in the map below.
  EXPECT_EQ(doubleText(-3), "-3.0");
  // Texts are printed without quotes, even with a blank inside, so this form is for reading and
  // cannot be parsed back reliably.
  EXPECT_EQ(logText(LogMap{{"a", 1}, {"b", 2.0}, {"c", nullptr}, {"d", "x y"}}),
            "{a: 1, b: 2.0, c: null, d: x y}");
  EXPECT_EQ(enumText(vader_api::SynthesisContext::kAdmin), "SynthesisContext.kAdmin");
  EXPECT_EQ(maskId(""), "");
  // Eleven characters are too few to show any part; from twelve on, the last four remain, as the
  // next line shows.
  EXPECT_EQ(maskId("12345678901"), "***");
  EXPECT_EQ(maskId("123456789012"), "***9012");
  EXPECT_EQ(maskSecret(""), "");
  EXPECT_EQ(maskSecret("x"), "***");
  // The mask is the same for one character and for many, so it does not give away the length of
  // the secret.
  EXPECT_EQ(maskSecret("Password=correct-horse-battery-staple"), "***");
}

TEST(NativeChannelInstance, CreatedOnceAndReachableEverywhere) {
  VirtualScheduler loop;
  FakeHost host(loop);
  EXPECT_FALSE(Channel::hasInstance());
  // Asking too early throws; the instance is not created on demand, because it needs a messenger
  // and a loop.
  EXPECT_THROW(Channel::instance(), std::logic_error);
  Channel& c = Channel::createInstance(host.messenger(), loop);
  EXPECT_EQ(&Channel::instance(), &c);
  // A second creation is refused and does not replace the first, so references handed out earlier
  // stay valid until the reset.
  EXPECT_THROW(Channel::createInstance(host.messenger(), loop), std::logic_error);
  // The channel was built on the local host and loop, so it has to go before they are destroyed at
  // the end of the test.
  Channel::resetInstance();
  EXPECT_FALSE(Channel::hasInstance());
}

}  // namespace
}  // namespace vader::ui

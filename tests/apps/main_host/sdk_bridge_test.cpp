// The SDK bridge with the recording SDK: requests as the UI code sends them, the records
// converted both ways, events on the SDK's thread, and the teardown.
#include <gtest/gtest.h>

#include <QThread>
#include <QWidget>

#include <atomic>
#include <thread>

#include "apps/main_host/sdk_bridge.h"
#include "apps/native_api/codec.h"
#include "apps/native_api/envelope.h"
#include "tests/support/qt_test_env.h"
#include "tests/support/fake_vader_sdk.h"

namespace vader::host {
namespace {

using test::ProcessEventsUntil;
using vader_api::ErrorOr;
using vader_api::List;
using vader_api::Value;

// Joins a real engine's messenger to the channel under test, with fake SDKs coming from a factory
// in place of a real one. A request goes from Call through the codec and the messenger to the
// channel, and its reply comes back the same way. No SDK exists until a test calls Initialize;
// after that the fake is reached through factory_.last, to set its answers, read what it recorded
// or raise its callbacks.
class SdkBridgeTest : public ::testing::Test {
 protected:
  SdkBridgeTest() {
    engine_ = std::make_unique<ui_engine::Engine>(ui_engine::EngineProject{});
    // The channel gets raw pointers to the engine and the window, so both must exist before it.
    channel_ = std::make_unique<Channel>(engine_.get(), &window_, factory_.Make(), nullptr, "/nowhere");
  }

  // One request as the UI code sends it; the reply as the UI code reads it.
  ErrorOr<Value> Call(const std::string& op, Value args = Value()) {
    const auto& codec = vader_api::NativeApiCodec::GetInstance();
    // Stays empty until the reply callback runs, which tells "no reply yet" apart from an error
    // reply.
    std::optional<ErrorOr<Value>> out;
    engine_->messenger().Send(vader_api::NativeApiChannel(op), codec.EncodeMessage(args),
                              [&](ui_engine::Bytes reply) {
                                // The last argument is false for stopSpeakerEnrollment alone,
                                // whose test looks only for the absence of an error and reads no
                                // value.
                                out = vader_api::ReadCallReply(reply, codec.policy(), vader_api::NativeApiChannel(op),
                                                               op != "stopSpeakerEnrollment");
                              });
    // EXPECT and not ASSERT, because ASSERT needs a function returning void; a missing reply falls
    // through to the "timeout" error below.
    EXPECT_TRUE(ProcessEventsUntil([&] { return out.has_value(); })) << op;
    return out ? *out : ErrorOr<Value>(vader_api::NativeApiError("timeout", {}));
  }
  // Arguments travel as a list by position, so even a single structure is wrapped in one.
  ErrorOr<Value> Initialize(vader_api::InitParams p) { return Call("initialize", Value(List{Value(p)})); }

  // Members are destroyed from the last to the first: the channel goes before the engine and
  // window it points to.
  QWidget window_;
  test::FakeSdkFactory factory_;
  std::unique_ptr<ui_engine::Engine> engine_;
  std::unique_ptr<Channel> channel_;
};

// Each default has the type of the operation's normal reply (an empty list, false or an empty
// string), so the UI code can read it as usual without knowing that no SDK exists.
TEST_F(SdkBridgeTest, OperationsBeforeInitializeAnswerHarmlessDefaults) {
  EXPECT_EQ(Call("getDevices").value(), Value(List{}));
  EXPECT_EQ(Call("synthesisToggle", Value(List{Value(vader_api::SynthesisParams{})})).value(), Value(false));
  EXPECT_EQ(Call("cachedActivateUser").value(), Value(false));
  EXPECT_EQ(Call("deactivateUser").value(), Value(false));
  EXPECT_EQ(Call("getModelVersion").value(), Value(""));
  EXPECT_EQ(Call("getProxyForUrl", Value(List{Value("https://x")})).value(), Value(""));
  // Enrollment has no neutral result to give, so starting it without an SDK is an error, while
  // stopping it is accepted.
  EXPECT_TRUE(Call("startSpeakerEnrollment", Value(List{Value("mic")})).has_error());
  EXPECT_FALSE(Call("stopSpeakerEnrollment").has_error());
  // These two need no SDK.
  auto widget = Call("shouldDisplayWidget");
  ASSERT_FALSE(widget.has_error());
  EXPECT_EQ(vader_api::CustomAs<vader_api::WidgetDisplayData>(widget.value()).reason, "Foreground window not found");
  EXPECT_EQ(Call("setTaskbarOverlay", Value(List{Value(vader_api::TaskbarOverlayType::kNone)})).value(), Value(true));
  // None of the requests above may create an SDK as a side effect.
  EXPECT_EQ(factory_.created, 0);
  // And again after the SDK is released.
  ASSERT_EQ(Initialize({"c", "m", vader_api::AppEnvironment::kDev}).value(), Value(true));
  // The channel outlives its SDK: after the release it must fall back to the same defaults and not
  // use the old object.
  channel_->ReleaseSdk();
  EXPECT_FALSE(channel_->HasSdk());
  EXPECT_EQ(Call("getDevices").value(), Value(List{}));
  EXPECT_EQ(Call("autoActivateUser").value(), Value(false));
}

TEST_F(SdkBridgeTest, InitializeMakesOneSdkWithTheMappedParameters) {
  ASSERT_EQ(Initialize({"", "", vader_api::AppEnvironment::kStaging}).value(), Value(true));
  ASSERT_TRUE(factory_.last);
  const AppInitParams& p = factory_.last->params();
  EXPECT_EQ(p.env_type, EnvironmentType::Staging);
  EXPECT_EQ(p.config_dir, "") << "empty directories passed as they are";
  EXPECT_EQ(p.model_dir, "");
  // An unset callback would mean that its event never reaches the UI, so each one the bridge
  // forwards is checked.
  EXPECT_TRUE(p.devices_callback && p.activation_callback && p.deactivation_callback && p.heartbeat_callback &&
              p.feedback_callback && p.voice_personalisation_callback && p.auto_update_callback &&
              p.group_info_callback);
  EXPECT_FALSE(p.audio_session_callback);
  // The new directories and environment are ignored, yet the answer is true because an SDK is
  // there.
  EXPECT_EQ(Initialize({"/other", "/dirs", vader_api::AppEnvironment::kDev}).value(), Value(true));
  EXPECT_EQ(factory_.created, 1) << "a second initialize keeps the first SDK";

  EXPECT_EQ(ToSdkEnvironment(vader_api::AppEnvironment::kDev), EnvironmentType::Dev);
  EXPECT_EQ(ToSdkEnvironment(vader_api::AppEnvironment::kUat), EnvironmentType::Uat);
  EXPECT_EQ(ToSdkEnvironment(vader_api::AppEnvironment::kProd), EnvironmentType::Prod);
  // A number without an enumerator falls back to Prod.
  EXPECT_EQ(ToSdkEnvironment(static_cast<vader_api::AppEnvironment>(9)), EnvironmentType::Prod);
}

TEST_F(SdkBridgeTest, FailedCreationIsRetriedByTheNextCall) {
  factory_.fail = true;
  // A creation that yields no SDK is an ordinary false, unlike the throw below, which becomes an
  // error.
  EXPECT_EQ(Initialize({}).value(), Value(false));
  factory_.fail = false;
  factory_.throws = true;
  auto thrown = Initialize({});
  EXPECT_TRUE(thrown.has_error()) << "a throw becomes the handler's error reply";
  factory_.throws = false;
  EXPECT_EQ(Initialize({}).value(), Value(true));
  // The factory counts attempts, not successes: one refused, one thrown, one that worked.
  EXPECT_EQ(factory_.created, 3);
}

TEST_F(SdkBridgeTest, OperationsReachTheSdk) {
  // The fake does not exist before initialize, so its answers are given through this hook, which
  // has to be set first.
  factory_.setup = [](test::FakeVaderAppSdk& sdk) {
    sdk.devices = {{"spk", "Speaker", DeviceType::Render, false}};
    sdk.enrollment = SpeakerEnrollmentResult::DeviceNotFound;
  };
  ASSERT_EQ(Initialize({}).value(), Value(true));
  auto devices = Call("getDevices").value().Get<List>();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(vader_api::CustomAs<vader_api::AudioDevice>(devices[0]),
            (vader_api::AudioDevice{"spk", "Speaker", vader_api::DeviceType::kRender, false}));
  // Arguments go by position; the final true is what the fake records as "skip" in the call
  // checked below.
  EXPECT_EQ(Call("activateUser", Value(List{Value("w"), Value("u"), Value(true)})).value(), Value(true));
  EXPECT_EQ(Call("getModelVersion").value(), Value("model-1"));
  // A failed enrollment is a normal value once an SDK exists, not an error reply.
  EXPECT_EQ(vader_api::CustomAs<vader_api::SpeakerEnrollmentResult>(
                Call("startSpeakerEnrollment", Value(List{Value("mic")})).value()),
            vader_api::SpeakerEnrollmentResult::kDeviceNotFound);
  EXPECT_EQ(Call("getGroupInfo", Value(List{Value("g1")})).value(), Value(true));
  // One copy of the record, so that begin and end below belong to the same vector; the entries are
  // searched for because the other operations may be recorded too.
  const auto calls = factory_.last->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ActivateUser w u skip"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "GetGroupInfo g1"), calls.end());
}

// The conversion switch answers what the SDK answered (a refusal reaches the UI as false).
TEST_F(SdkBridgeTest, SynthesisToggleAnswersTheSdksAnswer) {
  ASSERT_EQ(Initialize({}).value(), Value(true));
  for (const bool answer : {false, true}) {
    // Changed on the live fake between two requests, so an answer remembered from the first would
    // fail the second.
    factory_.last->synthesisAnswer = answer;
    EXPECT_EQ(Call("synthesisToggle", Value(List{Value(vader_api::SynthesisParams{})})).value(), Value(answer));
  }
}

// The conversions are free functions, so this needs neither an engine nor a channel.
TEST(SdkBridgeConversions, BothDirections) {
  struct SynthCase {
    vader_api::SynthesisParams in;
    ProductType product;
    VoiceType gender;
    SynthesisContext context;
  };
  // The first two rows map value to value. The last two feed numbers cast to the enums: product 5
  // gives NC, gender 4 gives Feminine, and contexts 6 and 42 give None. The empty braces stand for
  // zero, which gives NC and Feminine.
  const SynthCase synth[] = {
      {{true, vader_api::ProductType::kAT, "d", vader_api::GenderVoiceType::kMasculine, vader_api::SynthesisContext::kAdmin, "r", true},
       ProductType::AT, VoiceType::Masculine, SynthesisContext::Admin},
      {{false, vader_api::ProductType::kNC, "", vader_api::GenderVoiceType::kFeminine, vader_api::SynthesisContext::kDeactivation, "", false},
       ProductType::NC, VoiceType::Feminine, SynthesisContext::Deactivation},
      {{false, static_cast<vader_api::ProductType>(5), "", static_cast<vader_api::GenderVoiceType>(4),
        static_cast<vader_api::SynthesisContext>(6), "", false},
       ProductType::NC, VoiceType::Feminine, SynthesisContext::None},
      {{false, {}, "", {}, static_cast<vader_api::SynthesisContext>(42), "", false}, ProductType::NC, VoiceType::Feminine,
       SynthesisContext::None},
  };
  for (const auto& c : synth) {
    SynthesisParams out = ToSdkSynthesis(c.in);
    EXPECT_EQ(out.productType, c.product);
    EXPECT_EQ(out.gender, c.gender);
    EXPECT_EQ(out.context, c.context);
    EXPECT_EQ(out.deviceId, c.in.deviceId);
    EXPECT_EQ(out.isMic, c.in.isMic);
  }

  ActivationEventData a;
  // The product and the model differ on purpose, so that swapping the two fields would show.
  a.productType = ProductType::Unknown;
  a.modelType = ProductType::AT;
  a.voiceType = VoiceType::Feminine;
  a.userId = "u";
  a.isVolumeOptimizationEnabled = true;
  auto api = ToApi(a);
  EXPECT_EQ(api.productType, vader_api::ProductType::kNC) << "Unknown(2) → kNC";
  EXPECT_EQ(api.modelType, vader_api::ProductType::kAT);
  EXPECT_EQ(api.voiceType, vader_api::GenderVoiceType::kFeminine);
  EXPECT_EQ(api.userId, "u");

  GroupInfoEventData g;
  g.activationMechanism = ActivateMechanism::Unrecognised;
  g.userProfileType = UserProfileType::Unknown;
  // Unlike the product type, these two enums have an unknown value on the API side, so nothing has
  // to be replaced by a real one.
  EXPECT_EQ(ToApi(g).activationMechanism, vader_api::ActivationMechanism::kUnknown);
  EXPECT_EQ(ToApi(g).userProfileType, vader_api::UserProfileType::kUnknown);
  g.activationMechanism = ActivateMechanism::SSO;
  g.userProfileType = UserProfileType::LocalOrWorkgroup;
  EXPECT_EQ(ToApi(g).activationMechanism, vader_api::ActivationMechanism::kSSO);
  EXPECT_EQ(ToApi(g).userProfileType, vader_api::UserProfileType::kLocalOrWorkgroup);
  g.userProfileType = static_cast<UserProfileType>(9);
  EXPECT_EQ(ToApi(g).userProfileType, vader_api::UserProfileType::kUnknown);

  HeartbeatEventData h;
  // An unset optional must stay unset: turned into false it would read as a request to switch
  // synthesis off.
  EXPECT_FALSE(ToApi(h).requestedSynthState.has_value());
  EXPECT_FALSE(ToApi(h).requestedIncomingSynthState.has_value());
  h.requestedSynthState = true;
  EXPECT_EQ(ToApi(h).requestedSynthState, std::optional<bool>(true));

  // Result 7 becomes kError and type 2 becomes kAuto, so an unexpected number never looks like a
  // success.
  EXPECT_EQ(ToApi(VoicePersonalisationResult{static_cast<SpeakerEnrollmentResult>(7), static_cast<VoicePersonalisationType>(2)}),
            (vader_api::VoicePersonalisationResult{vader_api::SpeakerEnrollmentResult::kError, vader_api::VoicePersonalisationType::kAuto}));
  EXPECT_EQ(ToApi(VoicePersonalisationResult{SpeakerEnrollmentResult::DeviceNotFound, VoicePersonalisationType::Manual}),
            (vader_api::VoicePersonalisationResult{vader_api::SpeakerEnrollmentResult::kDeviceNotFound, vader_api::VoicePersonalisationType::kManual}));

  AutoUpdateEventData u;
  // Numbers pass through unclamped, negative ones as well as the largest 32-bit signed value.
  u.force_update_days = -3;
  u.network_throttling_speed_in_kbps = 2147483647;
  u.sha_256_hash = "h";
  EXPECT_EQ(ToApi(u).forceUpdateDays, -3);
  EXPECT_EQ(ToApi(u).networkThrottlingSpeedInKbps, 2147483647);
  EXPECT_EQ(ToApi(u).sha256Hash, "h");
}

TEST_F(SdkBridgeTest, CallbacksOnTheSdkThreadBecomeEvents) {
  ASSERT_EQ(Initialize({}).value(), Value(true));
  std::vector<std::string> seen;
  const auto& codec = vader_api::NativeApiCodec::GetInstance();
  for (const char* event : {"updateDevices", "activationEvent", "deactivationEvent", "feedbackEvent",
                            "autoUpdateEvent", "heartbeatEvent", "groupInfoEvent", "voicePersonalisationEvent"}) {
    // The event name is captured by value because the handlers run after the loop variable is
    // gone.
    engine_->messenger().SetMessageHandler(vader_api::NativeEventsChannel(event),
                                           [&, event](const ui_engine::Bytes& message, ui_engine::BinaryReply reply) {
                                             // Delivery on the GUI thread is also why `seen` needs
                                             // no lock.
                                             EXPECT_EQ(QThread::currentThread(), qApp->thread());
                                             Value v = codec.DecodeMessage(message);
                                             if (std::string(event) == "heartbeatEvent") {
                                               // An event carries its data as the first element of
                                               // a list, like the arguments of a request.
                                               auto hb = vader_api::CustomAs<vader_api::HeartbeatEventData>(v.Get<List>()[0]);
                                               EXPECT_FALSE(hb.requestedSynthState.has_value());
                                             }
                                             seen.push_back(event);
                                             reply(codec.EncodeMessage(Value(List{})));
                                           });
  }
  std::thread io([sdk = factory_.last] { sdk->RaiseAll(); });
  // This thread handles no events while it joins, so a callback that waited for the GUI thread
  // would hang here; callbacks must queue their event and return.
  io.join();
  // One message for each of the eight names registered above.
  ASSERT_TRUE(ProcessEventsUntil([&] { return seen.size() == 8; }));
  EXPECT_EQ(seen.front(), "updateDevices");
}

// Callbacks keep coming from the SDK's thread while the engine goes and the SDK is released:
// they are dropped, nothing reaches a destroyed messenger (run under AddressSanitizer too).
TEST_F(SdkBridgeTest, CallbacksDuringTeardownAreDropped) {
  ASSERT_EQ(Initialize({}).value(), Value(true));
  // Atomic because the raising thread reads it while this one writes it.
  std::atomic<bool> stop{false};
  std::atomic<bool> released{false};
  factory_.last->onDestroy = [&] { released = true; };
  std::shared_ptr<test::FakeVaderAppSdk> sdk = factory_.last;
  std::weak_ptr<test::FakeVaderAppSdk> weak = sdk;
  // The test gives up its own references, here and with `sdk` below, so that the channel's release
  // can really destroy the SDK.
  factory_.last.reset();
  // The thread uses only the callbacks it copied, as the SDK's I/O thread would.
  const AppInitParams params = sdk->params();
  sdk.reset();
  std::thread io([&stop, params] {
    // A second fake built from the copied parameters raises the channel's own callbacks without
    // keeping the first SDK alive.
    test::FakeVaderAppSdk raiser(params);
    while (!stop) raiser.RaiseAll();
  });
  // Lets some events through while the engine still exists, with more being queued all the time.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  engine_.reset();  // the runner destroys the engine first
  // Events queued before the engine went come up now and must be discarded.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  channel_->ReleaseSdk();
  // The SDK is destroyed within ReleaseSdk, although its callbacks are still being raised.
  EXPECT_TRUE(released);
  EXPECT_FALSE(channel_->HasSdk());
  // The thread is stopped and joined before the channel is destroyed, since it calls the channel's
  // callbacks until then.
  stop = true;
  io.join();
  channel_.reset();
}

}  // namespace
}  // namespace vader::host

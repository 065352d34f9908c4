// Voice personalisation: offering timers, heartbeats and the enrolment with the
// personalisation window, on virtual time with the fake host and a recording pipe bridge.
#include "apps/main_ui/models/voice_personalisation_model.h"

#include <chrono>
#include <functional>

#include "apps/main_ui/models/synthesis_model.h"
#include "tests/apps/main_ui/model_fixture.h"

namespace vader::ui {
namespace {

using namespace std::chrono_literals;
using vader_api::ActivationEventData;
using vader_api::AudioDevice;
using vader_api::DeviceType;
using vader_api::HeartbeatEventData;
using vader_api::ProductType;
using vader_api::SpeakerEnrollmentResult;
using vader_api::VoicePersonalisationResult;
using vader_api::VoicePersonalisationType;

// Drives the voice personalisation model from two sides and checks what comes out. Sign-in,
// sign-out and heartbeat events arrive from the host side, numbered messages arrive from the
// personalisation window, and the tests compare the recorded window messages and native calls.
// This builder makes the sign-in that earns an offer, and tests spoil one condition at a time.
// Delays run on virtual time, so a delayed message appears once a test has advanced the loop far
// enough. Tests clear the recorded messages between steps, so an index into them counts from the
// last clear.
ActivationEventData AtSignIn(bool enabled = true, bool personalised = false) {
  ActivationEventData e;
  // Success, this product type and a found device are each needed for an offer. The offer table
  // switches them off one by one.
  e.success = true;
  e.productType = ProductType::kAT;
  e.isVaderDeviceFound = true;
  e.isVoicePersonalisationEnabled = enabled;
  e.isSpeakerVoicePersonalised = personalised;
  return e;
}

// The member order matters: audio is built with notifications, and model with audio, so each must
// be declared after what it uses. The rig does not depend on the test class, which lets the table
// tests build a fresh one for each row.
struct PersnRig : ModelRig {
  NotificationsModel notifications{loop};
  AudioDevicesModel audio{services(), notifications};
  VoicePersonalisationModel model{services(), audio};

  PersnRig() {
    // The speaker is here to be filtered out: the device list sent to the window must hold the two
    // capture devices only.
    audio._handleNewDevices({{"mic-1", "Headset", DeviceType::kCapture, true},
                             {"mic-2", "Desk mic", DeviceType::kCapture, false},
                             {"spk-1", "Speakers", DeviceType::kRender, true}});
    // Gives the audio model a selected input, which an enrolment falls back to when neither the
    // message nor an earlier pick names a microphone.
    audio.confirmSelectedDevice(true, "mic-1");
  }
  // Delivers a message as the window would and then drains the loop, so the model's reactions can
  // be checked as soon as this returns. The body is pasted in as it stands and must already be
  // JSON: fromWindow(800) sends {"msgType":800,"body":{}}.
  void fromWindow(int type, const std::string& body = "{}") {
    ipcMgr.onChannelCall("send", "{\"msgType\":" + std::to_string(type) + ",\"body\":" + body + "}");
    loop.runUntilIdle();
  }
};

class VoicePersonalisationModelTest : public ::testing::Test, public PersnRig {};

TEST_F(VoicePersonalisationModelTest, AnATSignInOpensTheWindowThreeSecondsLater) {
  ChangeCounter changes{model};
  model.onActivated(AtSignIn());
  // One millisecond short of the three-second delay: neither the message nor the enabled flag may
  // appear early.
  loop.advance(2999ms);
  EXPECT_TRUE(ipc.sent().empty());
  EXPECT_FALSE(model.isPersonalisationEnabled());
  loop.advance(1ms);
  EXPECT_TRUE(model.isPersonalisationEnabled());
  EXPECT_FALSE(model.shouldShowPersnSuccessLabel());
  EXPECT_EQ(changes.count, 3);
  ASSERT_EQ(sentTypes(), std::vector<int>{600});
  EXPECT_TRUE(ipc.sent()[0].startArg);
  // The whole text is compared, so the order of the keys and of the devices counts as well as the
  // values.
  EXPECT_EQ(sentBody(0).dump(),
            R"({"selectedMic":"mic-1","hasInputDevices":true,"micDevices":[)"
            R"({"deviceUid":"mic-1","deviceName":"Headset","isDefault":true},)"
            R"({"deviceUid":"mic-2","deviceName":"Desk mic","isDefault":false}]})");
  EXPECT_TRUE(logged("VoicePersonalisationModel: OnActivated called with "
                     "isVoicePersonalisationEnabled: true, isSpeakerVoicePersonalised: false, "
                     "Product type: ProductType.kAT"));
}

TEST_F(VoicePersonalisationModelTest, OfferTable) {
  struct Row {
    const char* name;
    // A function rather than a ready event, so a row can start from the standard sign-in and
    // change one field.
    std::function<ActivationEventData()> event;
    bool enabled, personalised, label;
    std::vector<int> sent;
  } rows[] = {
      {"personalised: label, no window", [] { return AtSignIn(true, true); }, true, true, true, {}},
      {"not enabled", [] { return AtSignIn(false, false); }, false, false, false, {}},
      {"noise-cancellation product", [] {
         auto e = AtSignIn();
         e.productType = ProductType::kNC;
         return e;
       }, false, false, false, {}},
      {"virtual device missing", [] {
         auto e = AtSignIn();
         e.isVaderDeviceFound = false;
         return e;
       }, false, false, false, {}},
      {"failed sign-in", [] {
         auto e = AtSignIn();
         e.success = false;
         return e;
       }, false, false, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig per row keeps the flags, timers and recorded messages of one row out of the next.
    auto rig = std::make_unique<PersnRig>();
    // Starting from true shows that a refused sign-in really clears the flag. From false, a model
    // that did nothing would pass as well.
    rig->model.setIsPersonalisationEnabled(true);  // cleared by the not-offered rows
    rig->model.onActivated(row.event());
    // Well past the 3000 ms delay, so an empty message list means that no window opens, not that
    // it is still waiting.
    rig->loop.advance(5000ms);
    EXPECT_EQ(rig->model.isPersonalisationEnabled(), row.enabled);
    EXPECT_EQ(rig->model.isPersonalised(), row.personalised);
    EXPECT_EQ(rig->model.shouldShowPersnSuccessLabel(), row.label);
    EXPECT_EQ(rig->sentTypes(), row.sent);
  }
}

TEST_F(VoicePersonalisationModelTest, ASignOutWithinThreeSecondsCancelsTheOffer) {
  model.onActivated(AtSignIn());
  loop.advance(1000ms);
  model.onDeactivated();
  EXPECT_EQ(sentTypes(), std::vector<int>{404});  // toast closed at once
  loop.advance(499ms);
  EXPECT_EQ(sentTypes(), std::vector<int>{404});
  // The window message 603 follows the sign-out by exactly 500 ms, while the toast message 404 did
  // not wait.
  loop.advance(1ms);
  EXPECT_EQ(sentTypes(), (std::vector<int>{404, 603}));
  // Goes far beyond the 3000 ms at which the offer was due. An offer timer that survived the
  // sign-out would add a 600 and set the flag.
  loop.advance(10000ms);
  EXPECT_FALSE(model.isPersonalisationEnabled());
  EXPECT_EQ(sentTypes(), (std::vector<int>{404, 603}));
}

TEST_F(VoicePersonalisationModelTest, HeartbeatTable) {
  struct Row {
    const char* name;
    bool personalised;
    ProductType product;
    // Used as the enabled field of the sign-in, so it sets the state that the heartbeat is
    // compared with.
    bool offeredBefore;
    bool heartbeat;
    std::vector<int> sent;
    bool enabledAfter;
  } rows[] = {
      {"newly offered, not personalised: toast", false, ProductType::kAT, false, true, {400}, true},
      {"newly offered, personalised: nothing", true, ProductType::kAT, false, true, {}, true},
      {"withdrawn: close toast, window later", false, ProductType::kAT, true, false, {404, 603},
       false},
      {"unchanged: nothing", false, ProductType::kAT, true, true, {}, true},
      {"noise-cancellation product: nothing", false, ProductType::kNC, false, true, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = std::make_unique<PersnRig>();
    auto e = AtSignIn(row.offeredBefore, row.personalised);
    e.productType = row.product;
    rig->model.onActivated(e);
    // Lets the sign-in's own offer run out first. The clear below then removes its 600, and what
    // is recorded afterwards comes from the heartbeat alone.
    rig->loop.advance(3000ms);
    rig->ipc.clear();
    HeartbeatEventData h;
    h.isVoicePersonalisationEnabled = row.heartbeat;
    // Only a change against the sign-in's state has an effect here. False to true sends the toast
    // 400, unless the speaker is already personalised, and true to false sends 404 and then 603.
    rig->model.onHeartbeat(h);
    // Long enough for the delayed 603 of a withdrawn offer, which comes 500 ms after its 404.
    rig->loop.advance(1000ms);
    EXPECT_EQ(rig->sentTypes(), row.sent);
    EXPECT_EQ(rig->model.isPersonalisationEnabled(), row.enabledAfter);
  }
}

TEST_F(VoicePersonalisationModelTest, EnrolmentEndToEndWithTheWindow) {
  model.onActivated(AtSignIn());
  loop.advance(3000ms);
  ipc.clear();
  // Message 802 only records the microphone chosen in the window. The enrolment starts with 800,
  // which may name a device itself.
  fromWindow(802, R"({"selectedMic":"mic-2"})");
  EXPECT_EQ(model.selectedMic, "mic-2");
  fromWindow(800);  // no "selectedMic": the one picked last
  ASSERT_EQ(callsOf("startSpeakerEnrollment").size(), 1u);
  EXPECT_EQ(callsOf("startSpeakerEnrollment")[0], (vader_api::List{"mic-2"}));
  EXPECT_TRUE(model._isEnrollmentInProgress);
  ASSERT_EQ(sentTypes(), std::vector<int>{604});
  EXPECT_EQ(sentBody(0).dump(), R"({"isCaptureStarted":true})");
  fromWindow(802, R"({"selectedMic":"mic-2"})");  // same device while recording: nothing
  EXPECT_TRUE(model._isEnrollmentInProgress);
  fromWindow(801);
  // Stopping asks the host to end the recording but decides nothing about its outcome, so the
  // progress flag stays set until a manual result arrives.
  EXPECT_EQ(callsOf("stopSpeakerEnrollment").size(), 1u);
  EXPECT_TRUE(model._isEnrollmentInProgress);  // until the result event
  // An automatic enrolment's result changes nothing.
  raise([](vader_api::NativeEvents& ev) {
    ev.voicePersonalisationEvent({SpeakerEnrollmentResult::kSuccess, VoicePersonalisationType::kAuto},
                                 {}, {});
  });
  EXPECT_EQ(sentTypes(), std::vector<int>{604});
  EXPECT_FALSE(model.isPersonalised());
  // Created this late so that it counts only the notifications of the manual result.
  ChangeCounter changes{model};
  raise([](vader_api::NativeEvents& ev) {
    ev.voicePersonalisationEvent(
        {SpeakerEnrollmentResult::kSuccess, VoicePersonalisationType::kManual}, {}, {});
  });
  // Nothing was cleared since the start, so the 604 is still first and the result's body is at
  // index 1.
  EXPECT_EQ(sentTypes(), (std::vector<int>{604, 601}));
  EXPECT_EQ(sentBody(1).dump(), R"({"isValidationSuccessful":true})");
  EXPECT_TRUE(model.isPersonalised());
  EXPECT_TRUE(model.shouldShowPersnSuccessLabel());
  EXPECT_FALSE(model._isEnrollmentInProgress);
  // The personalised state, the label and the progress flag all change under a single
  // notification, so a listener does not see them half updated.
  EXPECT_EQ(changes.count, 1);
  // A later failed result does not undo the personalisation.
  model._handleVoicePersonalisationEvent(
      {SpeakerEnrollmentResult::kError, VoicePersonalisationType::kManual});
  // The failure is still reported to the window as a 601 with false, but a personalisation once
  // gained stays.
  EXPECT_TRUE(model.isPersonalised());
  EXPECT_EQ(sentBody(2).dump(), R"({"isValidationSuccessful":false})");
}

TEST_F(VoicePersonalisationModelTest, StartCaptureFallbacksAndFailures) {
  // No message device and none picked: the input selection.
  fromWindow(800, R"({"selectedMic":""})");
  // An empty device text counts as no device. The order of choice is the message's device, then
  // the last pick, then the audio model's selection, which is mic-1 in this rig.
  EXPECT_EQ(callsOf("startSpeakerEnrollment").at(0), (vader_api::List{"mic-1"}));
  // A native error answers 604 false and leaves no recording.
  host.api.errors["startSpeakerEnrollment"] = vader_api::NativeApiError("channel-error", "x");
  ipc.clear();
  fromWindow(800, R"({"selectedMic":"mic-2"})");
  EXPECT_EQ(sentTypes(), std::vector<int>{604});
  EXPECT_EQ(sentBody(0).dump(), R"({"isCaptureStarted":false})");
  // If the flag stayed set after a failed start, a later stop message would ask the host to end a
  // recording that never began.
  EXPECT_FALSE(model._isEnrollmentInProgress);
  EXPECT_TRUE(logged("[ERROR] VoicePersonalisationModel: Platform channel error in "
                     "startSpeakerEnrollment: NativeApiError(channel-error, x)"));
  // A refused start (device not found) also answers false.
  host.api.errors.clear();
  // Here the call itself succeeds and the refusal is in its result, so this takes a different path
  // from the thrown error above, with the same answer to the window.
  host.api.enrollment = SpeakerEnrollmentResult::kDeviceNotFound;
  ipc.clear();
  fromWindow(800);
  EXPECT_EQ(sentBody(0).dump(), R"({"isCaptureStarted":false})");
  EXPECT_FALSE(model._isEnrollmentInProgress);
  // Stop without a recording only warns.
  fromWindow(801);
  EXPECT_TRUE(callsOf("stopSpeakerEnrollment").empty());
  EXPECT_TRUE(logged("[WARNING] VoicePersonalisationModel: No speaker enrollment in progress to stop"));
}

TEST_F(VoicePersonalisationModelTest, NoDeviceAtAllOnlyWarns) {
  // Replaces the rig's devices with an empty list, so even the last fallback finds nothing.
  audio._handleNewDevices({});
  fromWindow(800);
  EXPECT_TRUE(callsOf("startSpeakerEnrollment").empty());
  // Unlike a start that fails, this case sends the window no 604 at all.
  EXPECT_TRUE(ipc.sent().empty());
  EXPECT_TRUE(logged("[WARNING] VoicePersonalisationModel: No mic device available for speaker "
                     "enrollment"));
}

TEST_F(VoicePersonalisationModelTest, AMicChangeDuringRecordingCancelsIt) {
  model.startSpeakerEnrollment("mic-1");
  loop.runUntilIdle();
  // Drops the 604 of the start, so the cancellation's message is at index 0.
  ipc.clear();
  fromWindow(802, R"({"selectedMic":"mic-2"})");
  EXPECT_FALSE(model._isEnrollmentInProgress);
  EXPECT_EQ(sentTypes(), std::vector<int>{601});
  // The window learns of the cancelled recording as a failed validation, the same body that an
  // error result gives.
  EXPECT_EQ(sentBody(0).dump(), R"({"isValidationSuccessful":false})");
  fromWindow(802, "{}");  // empty body: nothing
  // A message without a device must not wipe the earlier pick.
  EXPECT_EQ(model.selectedMic, "mic-2");
}

TEST_F(VoicePersonalisationModelTest, SkippedSendsTelemetryOnlyWithASource) {
  fromWindow(806, R"({"source":""})");
  EXPECT_TRUE(callsOf("sendTelemetryEvent").empty());
  fromWindow(806, R"({"source":"Toast"})");
  ASSERT_EQ(callsOf("sendTelemetryEvent").size(), 1u);
  EXPECT_EQ(callsOf("sendTelemetryEvent")[0],
            (vader_api::List{"VoicePersonalisationEvent", R"({"Source":"Toast","Action":"Skipped"})"}));
  // A telemetry failure is caught and logged. The model keeps working, as the next window message
  // shows.
  host.api.errors["sendTelemetryEvent"] = vader_api::NativeApiError("channel-error", "down");
  fromWindow(806, R"({"source":"Window"})");
  EXPECT_TRUE(logged("[ERROR] VoicePersonalisationModel: Error sending VoicePersonalisationEvent "
                     "telemetry: NativeApiError(channel-error, down)"));
  // Message 804 makes the model send 600 at once, with no sign-in and no delay. It is the only
  // message recorded, so the skips above sent the window nothing.
  fromWindow(804);
  EXPECT_EQ(sentTypes(), std::vector<int>{600});
}

TEST_F(VoicePersonalisationModelTest, DeviceModelChangesReachTheWindowAndDisposeUnhooks) {
  audio.isAgentActivated = true;
  audio.selectDevice("mic-2", true);
  ASSERT_EQ(sentTypes(), std::vector<int>{602});
  EXPECT_EQ(sentBody(0).at("selectedMic"), "mic-2");
  EXPECT_EQ(model.selectedMic, "mic-2");
  model.dispose();
  // Dispose has to undo three hooks: the window listener, the native event listener and the one on
  // the audio model. The first two are checked directly, the third by the device change below,
  // which must send nothing.
  EXPECT_EQ(ipcMgr.listenerCount(), 0u);
  EXPECT_FALSE(channel.voicePersonalisationListener.has_value());
  audio.selectDevice("mic-1", true);
  fromWindow(804);
  EXPECT_EQ(sentTypes(), std::vector<int>{602});
}

}  // namespace
}  // namespace vader::ui

// Device lists and conversion switches against the fake host, as rule tables.
#include "apps/main_ui/models/audio_devices_model.h"
#include "apps/main_ui/models/synthesis_model.h"

#include <functional>

#include "tests/apps/main_ui/model_fixture.h"

namespace vader_api {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the namespace of
// SynthesisParams. With it, a failed comparison of switch lists prints readable fields instead of
// raw bytes.
inline void PrintTo(const SynthesisParams& p, std::ostream* os) {
  *os << "{enabled " << p.enabled << ", " << vader::ui::enumText(p.productType) << ", '"
      << p.deviceId << "', " << vader::ui::enumText(p.gender) << ", "
      << vader::ui::enumText(p.context) << ", '" << p.reason << "', isMic " << p.isMic << "}";
}
}  // namespace vader_api

namespace vader::ui {
namespace {

using vader_api::AudioDevice;
using vader_api::DeviceType;
using vader_api::GenderVoiceType;
using vader_api::HeartbeatEventData;
using vader_api::ProductType;
using vader_api::SynthesisContext;
using vader_api::SynthesisParams;
using vader_api::TaskbarOverlayType;


class AudioDevicesListTest : public ModelTest {};

// Each row sets up a list by hand, feeds it one new device list and checks the result. The rules
// apply in order: the preferred device wins if present, then a longer list moves to its first
// device, then the selection stays if still present, else the first device is taken, or none from
// an empty list. So {a, b} with b selected, growing to {c, b, a}, gives c although b is still
// there.
TEST_F(AudioDevicesListTest, ListStepTable) {
  struct Row {
    const char* name;
    // An empty DeviceId means no device, which the log prints as null.
    DeviceId pref;
    std::vector<std::string> before;
    DeviceId selected;
    std::vector<std::string> after;
    DeviceId expected;
  } rows[] = {
      {"preferred present wins", "b", {"a", "b"}, "a", {"a", "b"}, "b"},
      {"preferred absent, selection kept", "z", {"a", "b"}, "b", {"a", "b"}, "b"},
      {"preferred absent, list grew -> first", "z", {"a", "b"}, "b", {"c", "b", "a"}, "c"},
      {"selection vanished -> first", {}, {"a", "b"}, "b", {"a"}, "a"},
      {"shrunk but selection present", {}, {"a", "b"}, "a", {"a"}, "a"},
      {"empty list -> none", "a", {"a"}, "a", {}, {}},
      {"nothing selected -> first", {}, {}, {}, {"a"}, "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AudioDevicesList list;
    for (const auto& id : row.before) list.devices.push_back(Mic(id));
    list._agentPrefDevId = row.pref;
    list.selectedDeviceId = row.selected;
    std::vector<std::pair<DeviceId, bool>> changes;
    // The callback stores its arguments, so both the number of reports and their origin can be
    // checked after the step.
    list.onSelectionChanged = [&](const DeviceId& id, bool byUser) {
      changes.push_back({id, byUser});
    };
    std::vector<AudioDevice> all{Spk("s")};  // other direction is filtered out
    for (const auto& id : row.after) all.push_back(Mic(id));
    list._handleNewDevices(all, DeviceType::kCapture, *log);
    EXPECT_EQ(list.selectedDeviceId, row.expected);
    // The speaker added to the input does not count here, which proves that the list keeps just
    // the requested direction.
    EXPECT_EQ(list.devices.size(), row.after.size());
    // One report is expected even when the selection stays the same, as in the row that keeps b.
    // Code that listens for it must cope with an unchanged id.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, row.expected);
    EXPECT_FALSE(changes[0].second);
    EXPECT_EQ(list._agentPrefDevId, row.pref);  // not chosen by the agent
  }
  EXPECT_TRUE(logged("AudioDevicesModel: New list of kCapture length:2"));
  // This entry comes from the row with the empty list: the selection is gone while the preferred
  // device a is still remembered.
  EXPECT_TRUE(logged("AudioDevicesModel: selectDevice devId:null selByUser:false _agentPrefDevId:a"));
}

// A synthesis model over the fake host with mic-1, mic-2 and spk-1.
struct SynthRig : ModelRig {
  // The order of these members matters: audio takes notifications and synth takes audio, and C++
  // builds members in the order of declaration and destroys them in reverse.
  NotificationsModel notifications{loop};
  AudioDevicesModel audio{services(), notifications};
  SynthesisModel synth{services(), audio};
  std::vector<bool> stateChanges;
  // Number of host calls made by the end of the sign-in. sent() starts there, so tests see just
  // the switches their own actions cause.
  size_t mark = 0;

  // The incoming direction starts switched off, whether or not the agent has the ability to use
  // it. These are separate settings, and the tables vary them separately.
  static AgentPreferences Prefs(ProductType product, bool incomingAbility = true) {
    return AgentPrefs(product, /*incSynthEnabled=*/false, incomingAbility, /*feedback=*/false);
  }
  void SignIn(const AgentPreferences& prefs, const std::vector<AudioDevice>& devices = AgentDevices()) {
    // The callback is set before the sign-in so that the state changes of the sign-in itself are
    // recorded too.
    synth.onSynthStateChanged = [this](bool v) { stateChanges.push_back(v); };
    SignInModels(audio, synth, prefs, devices);
    // The sign-in switches finish on the loop. Taking the mark before it is idle would count them
    // as part of the test's own actions.
    loop.runUntilIdle();
    mark = host.api.calls().size();
  }
  // Switches sent since the sign-in.
  std::vector<SynthesisParams> sent() const { return togglesSince(mark); }
  // Counts from the start of the rig and not from the mark, so the overlay call of the sign-in is
  // included.
  size_t overlayCalls() const { return callsOf("setTaskbarOverlay").size(); }
};

// Inheriting the rig gives each test its models as plain members. The tests that walk a table of
// sign-ins create a separate rig for each row instead.
class SynthesisModelTest : public ::testing::Test, public SynthRig {};

TEST_F(SynthesisModelTest, SignInAppliesThePreferencesThroughTwoSwitches) {
  SignIn(SynthRig::Prefs(ProductType::kAT));
  // toggles() is used instead of sent(), because the switches under test go out during the
  // sign-in, before the mark.
  const auto all = toggles();
  // Before sign-in the device lists' own selections were refused (no preferences).
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (SynthesisParams{true, ProductType::kAT, "mic-2", GenderVoiceType::kMasculine,
                                     SynthesisContext::kUserPreference, "", true}));
  // The incoming switch is sent even though it asks for off, and it carries kNC although the
  // agent's product is AT.
  EXPECT_EQ(all[1], (SynthesisParams{false, ProductType::kNC, "spk-1",
                                     GenderVoiceType::kMasculine,
                                     SynthesisContext::kUserPreference, "", false}));
  EXPECT_TRUE(synth.isATSynthEnabled);
  EXPECT_TRUE(synth.isMicSynthEnabled);
  EXPECT_FALSE(synth.isIncomingSynthEnabled);
  EXPECT_EQ(audio.selDeviceId(true), "mic-2");
  EXPECT_EQ(audio.selDeviceName(true), "Mic mic-2");
  EXPECT_EQ(synth.taskbarOverlay, TaskbarOverlayType::kOn);
  // Two switches were accepted but the overlay was set once, since the incoming one did not change
  // it.
  EXPECT_EQ(callsOf("setTaskbarOverlay").size(), 1u);
  EXPECT_TRUE(logged("SynthesisModel: Skipping synthesis toggle - not activated"));
  EXPECT_TRUE(logged("SynthesisModel: Set Taskbar overlay to: kOn result:true"));
  EXPECT_TRUE(logged("[DEBUG] SynthesisModel: _toggleSynthesis: data: {device_id: mic-2, "
                     "enabled: true, isATMode: true, gender: GenderVoiceType.kMasculine, reason: "
                     ", context: SynthesisContext.kUserPreference, isMic: true}"));
}

TEST_F(SynthesisModelTest, SwitchTable) {
  // The action runs on a rig that is already signed in, and expected lists the switches it sends
  // after that. An empty list means the request must not reach the host at all.
  struct Row {
    const char* name;
    ProductType product;
    bool incomingAbility;
    std::function<void(SynthesisModel&)> act;
    std::vector<SynthesisParams> expected;
  };
  // The rows share these short names. Direct calls carry kUser and heartbeats carry kAdmin, which
  // tells the host who asked.
  const auto M = GenderVoiceType::kMasculine;
  const auto U = SynthesisContext::kUser;
  const auto A = SynthesisContext::kAdmin;
  const Row rows[] = {
      {"disable AT on the mic falls back to NC", ProductType::kAT, true,
       [](SynthesisModel& s) { s.disableATSynthesis(true, "too slow"); },
       {{true, ProductType::kNC, "mic-2", M, U, "too slow", true}}},
      {"disable AT on incoming does nothing", ProductType::kAT, true,
       [](SynthesisModel& s) { s.disableATSynthesis(false, "x"); }, {}},
      {"enable AT while on does nothing", ProductType::kAT, true,
       [](SynthesisModel& s) { s.enableATSynthesis(true); }, {}},
      {"enable NC on incoming", ProductType::kAT, true,
       [](SynthesisModel& s) { s.enableNCSynthesis(false); },
       {{true, ProductType::kNC, "spk-1", M, U, "", false}}},
      {"incoming ignored without the ability", ProductType::kAT, false,
       [](SynthesisModel& s) { s.enableNCSynthesis(false); }, {}},
      {"disable NC on the mic", ProductType::kNC, true,
       [](SynthesisModel& s) { s.disableNCSynthesis(true, "echo"); },
       {{false, ProductType::kNC, "mic-2", M, U, "echo", true}}},
      {"disable NC on incoming while off does nothing", ProductType::kNC, true,
       [](SynthesisModel& s) { s.disableNCSynthesis(false, ""); }, {}},
      {"gender change", ProductType::kAT, true,
       [](SynthesisModel& s) { s.setGenderVoiceType(GenderVoiceType::kFeminine); },
       {{true, ProductType::kAT, "mic-2", GenderVoiceType::kFeminine, U, "", true}}},
      {"same gender does nothing", ProductType::kAT, true,
       [](SynthesisModel& s) { s.setGenderVoiceType(GenderVoiceType::kMasculine); }, {}},
      {"heartbeat incoming off, AT product keeps it on with NC", ProductType::kAT, true,
       [](SynthesisModel& s) {
         // The fourth value carries the incoming request and the third the microphone's, where
         // nullopt asks for no change. With the AT product a false for incoming does not switch it
         // off: NC is sent as enabled, even though incoming was off after the sign-in.
         HeartbeatEventData h{true, true, std::nullopt, false, false, false, false};
         s.onHeartbeat(h);
       },
       {{true, ProductType::kNC, "spk-1", M, A, "", false}}},
      {"heartbeat mic off, AT product moves to NC", ProductType::kAT, true,
       [](SynthesisModel& s) {
         // A false for the microphone takes AT away but leaves the agent with NC, the same
         // fallback as disabling AT by hand, apart from the context.
         s.onHeartbeat(HeartbeatEventData{true, true, false, std::nullopt, false, false, false});
       },
       {{true, ProductType::kNC, "mic-2", M, A, "", true}}},
      {"heartbeat mic off, NC product switches off", ProductType::kNC, true,
       [](SynthesisModel& s) {
         // The same event as in the row before. With the NC product there is nothing to fall back
         // to, so the switch is sent as disabled.
         s.onHeartbeat(HeartbeatEventData{true, true, false, std::nullopt, false, false, false});
       },
       {{false, ProductType::kNC, "mic-2", M, A, "", true}}},
      {"heartbeat turns the incoming ability on: its value is the request", ProductType::kNC,
       false,
       [](SynthesisModel& s) {
         // This event equals the one in the last row. The difference is the sign-in without the
         // incoming ability, so here the ability itself is what changes, and it counts as a
         // request to switch incoming on.
         s.onHeartbeat(HeartbeatEventData{true, true, std::nullopt, std::nullopt, false, false,
                                          false});
       },
       {{true, ProductType::kNC, "spk-1", M, A, "", false}}},
      {"heartbeat without changes sends nothing", ProductType::kNC, true,
       [](SynthesisModel& s) {
         // The ability is already on and neither direction carries a request, so a repeated
         // heartbeat must not produce repeated switches.
         s.onHeartbeat(HeartbeatEventData{true, true, std::nullopt, std::nullopt, false, false,
                                          false});
       },
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row keeps flags, selection and recorded calls of one row from changing
    // the result of the next.
    auto rig = std::make_unique<SynthRig>();
    rig->SignIn(SynthRig::Prefs(row.product, row.incomingAbility));
    row.act(rig->synth);
    // Switches are carried out on the loop, so the calls are complete only once it is idle.
    rig->loop.runUntilIdle();
    EXPECT_EQ(rig->sent(), row.expected);
  }
}

TEST_F(SynthesisModelTest, ARefusedOrFailedSwitchLeavesEveryFlagUnchanged) {
  SignIn(SynthRig::Prefs(ProductType::kAT));
  // The host can fail in two ways, by answering false or by raising an error, and both must leave
  // the model as it was.
  for (bool channelError : {false, true}) {
    SCOPED_TRACE(channelError ? "channel error" : "answer false");
    if (channelError) {
      host.api.errors["synthesisToggle"] = vader_api::NativeApiError("channel-error", "gone");
    } else {
      host.api.boolResults["synthesisToggle"] = false;
    }
    // Created after the sign-in, so it counts just the notifications caused by this one switch.
    ChangeCounter changes{synth};
    const size_t before = stateChanges.size();
    synth.disableATSynthesis(true, "");
    loop.runUntilIdle();
    // The request was to leave AT for NC. That AT is still set shows that the flags follow the
    // host's answer and not the request.
    EXPECT_TRUE(synth.isATSynthEnabled);
    EXPECT_TRUE(synth.isMicATMode);
    EXPECT_TRUE(synth.isMicSynthEnabled);
    EXPECT_EQ(synth.taskbarOverlay, TaskbarOverlayType::kOn);
    EXPECT_EQ(changes.count, 0);
    EXPECT_EQ(stateChanges.size(), before);
    EXPECT_TRUE(logged("[ERROR] SynthesisModel: Native synthesis toggle failed"));
  }
}

TEST_F(SynthesisModelTest, AcceptedSwitchesSetTheFlagsAndTheOverlayOnlyOnChange) {
  // The overlay count runs through the whole test: 1 after the sign-in, 2 when AT goes off, still
  // 2 after the gender change, 3 when AT returns and 4 on sign-out.
  SignIn(SynthRig::Prefs(ProductType::kAT));
  ASSERT_EQ(overlayCalls(), 1u);  // kOn at sign-in
  synth.disableATSynthesis(true, "");
  loop.runUntilIdle();
  EXPECT_FALSE(synth.isATSynthEnabled);
  // The microphone is still processed, now by NC, but the overlay turns off because AT is no
  // longer running.
  EXPECT_TRUE(synth.isNCSynthEnabled);
  EXPECT_FALSE(synth.isMicATMode);
  EXPECT_TRUE(synth.showSynthDisabledWarning());  // AT product, AT off
  EXPECT_EQ(synth.taskbarOverlay, TaskbarOverlayType::kOff);
  EXPECT_EQ(overlayCalls(), 2u);
  synth.setGenderVoiceType(GenderVoiceType::kFeminine);  // overlay stays kOff: no call
  loop.runUntilIdle();
  EXPECT_EQ(synth.gender, GenderVoiceType::kFeminine);
  EXPECT_EQ(overlayCalls(), 2u);
  synth.enableATSynthesis(true);
  loop.runUntilIdle();
  EXPECT_TRUE(synth.isATSynthEnabled);
  EXPECT_EQ(overlayCalls(), 3u);
  // Sign-in: microphone on, incoming off; then the three accepted switches.
  EXPECT_EQ(stateChanges, (std::vector<bool>{true, false, true, true, true}));
  // Signing out changes the overlay but sends no switch, so the count of three at the end covers
  // just the accepted ones.
  synth.onDeActivated();
  loop.runUntilIdle();
  EXPECT_EQ(synth.taskbarOverlay, TaskbarOverlayType::kOff);
  EXPECT_EQ(overlayCalls(), 4u);
  synth.enableNCSynthesis(false);  // refused before sign-in
  loop.runUntilIdle();
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(SynthesisModelTest, NoDevicesShowTheMessageInsteadOfSwitching) {
  // The list holds a speaker but no microphone, so the message already appears during the sign-in.
  SignIn(SynthRig::Prefs(ProductType::kAT), {Spk("spk-1")});
  EXPECT_EQ(notifications.messages(), (std::deque<std::string>{"Input device not found"}));
  // Both requests stop at the missing device and raise the same message again, which is not added
  // because it equals the last one.
  synth.enableATSynthesis(true);
  synth.enableNCSynthesis(true);
  loop.runUntilIdle();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(notifications.messages().size(), 1u);  // a repeat of the last is not queued
  // The sign-in switch went out with an empty device id.
  EXPECT_EQ(toggles().at(0).deviceId, "");
  EXPECT_TRUE(logged("SynthesisModel: audio device not selected/unplugged"));
  EXPECT_FALSE(synth.isSynthAllowedByDev(true));
}

// The ability decides whether an incoming switch is sent at all. The preference then decides
// whether it asks for on or off, so with the ability on and the preference off there is still one
// switch, and the flag stays false.
TEST_F(SynthesisModelTest, IncomingFlagsFollowTheIncomingSwitchAtSignIn) {
  struct Row {
    const char* name;
    bool ability;
    bool incEnabled;
    bool expectedFlag;
    size_t incomingSwitches;
  } rows[] = {
      {"ability off, preference off: nothing runs, flag off", false, false, false, 0},
      {"ability off, preference on: nothing runs, flag off", false, true, false, 0},
      {"ability on, preference off", true, false, false, 1},
      {"ability on, preference on", true, true, true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = std::make_unique<SynthRig>();
    auto prefs = SynthRig::Prefs(ProductType::kAT, row.ability);
    // Prefs() sets this to false, so the row's value has to be written over it before the sign-in.
    prefs.incSynthEnabled = row.incEnabled;
    rig->SignIn(prefs);
    EXPECT_EQ(rig->synth.isIncomingSynthEnabled, row.expectedFlag);
    size_t incoming = 0;
    // Counts over the full list, since sent() would leave out what went out during the sign-in.
    for (const auto& t : rig->toggles()) incoming += t.isMic ? 0 : 1;
    EXPECT_EQ(incoming, row.incomingSwitches);
  }
}

TEST_F(SynthesisModelTest, DeviceChoicesUseTheRightContextAndState) {
  SignIn(SynthRig::Prefs(ProductType::kNC));
  std::vector<DeviceId> micChanges;
  // Set after the sign-in, so the first choice of mic-2 is not recorded.
  audio.onMicDeviceChanged = [&](const DeviceId& id) { micChanges.push_back(id); };
  // The agent picks mic-1: kUser with the current state, remembered as preferred.
  audio.selectDevice("mic-1", true);
  // mic-2 is still the current device, so this call sends no switch and the earlier request for
  // mic-1 stands. That is why s[0] is followed directly by the switches of the new list.
  audio.selectDevice("mic-2", true);  // still the selection until the native side confirms
  loop.runUntilIdle();
  // A new list without the preferred device: the application moves to the first device and
  // applies the requested state.
  raise([](vader_api::NativeEvents& ev) {
    // Neither the preferred mic-1 nor any other old microphone is in this list, so the first one,
    // mic-3, is taken. The speaker is unchanged but reported again, which leads to the third
    // switch.
    ev.updateDevices({Mic("mic-3"), Spk("spk-1")}, {}, {});
  });
  const auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (SynthesisParams{true, ProductType::kNC, "mic-1", GenderVoiceType::kMasculine,
                                   SynthesisContext::kUser, "", true}));
  EXPECT_EQ(s[1].context, SynthesisContext::kApplication);
  EXPECT_EQ(s[1].deviceId, "mic-3");
  EXPECT_TRUE(s[1].enabled);
  EXPECT_EQ(s[2].context, SynthesisContext::kApplication);
  EXPECT_EQ(s[2].deviceId, "spk-1");
  // A move made by the application does not replace the agent's choice, so by the list rules mic-1
  // is taken again once it comes back.
  EXPECT_EQ(audio.inputDevices._agentPrefDevId, "mic-1");
  EXPECT_EQ(micChanges, (std::vector<DeviceId>{"mic-1", "mic-3"}));
  EXPECT_EQ(audio.selDeviceId(true), "mic-3");
  // Signed out: an empty input list shows nothing and tells nobody.
  synth.onDeActivated();
  // The same lack of microphones raises a message while signed in. After sign-out the list must
  // change without a message and without a call to the listener.
  raise([](vader_api::NativeEvents& ev) { ev.updateDevices({Spk("spk-1")}, {}, {}); });
  EXPECT_TRUE(notifications.isEmpty());
  EXPECT_EQ(micChanges.size(), 2u);
}

}  // namespace
}  // namespace vader::ui

#pragma once
// Shared fixture of the model tests: virtual loop, fake host with the channel, recording
// inter-app sender, and a log written into a string.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/main_ui/channel/ipc_mgr.h"
#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/models/agent_preferences.h"
#include "apps/main_ui/models/audio_devices_model.h"
#include "apps/main_ui/models/synthesis_model.h"
#include "apps/main_ui/models/change_notifier.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/native_api/codec.h"
#include "tests/support/fake_host.h"
#include "tests/support/recording_ipc_sender.h"
#include "tests/support/virtual_scheduler.h"

namespace vader::ui {

// Everything a model needs, in the order it must be destroyed (models declared by a derived
// rig go first).
struct ModelRig {
  ModelRig() {
    std::vector<std::unique_ptr<LogOutput>> outs;
    outs.push_back(std::make_unique<ConsoleOutput>(logStream));
    log = std::make_unique<Logger>([this] { return loop.nowUtc(); }, std::move(outs));
  }

  // Raises host events from another thread, as the SDK does, and lets the loop deliver them.
  void raise(const std::function<void(vader_api::NativeEvents&)>& fn) {
    host.raiseFromThread(fn);
    loop.runUntilIdle();
  }

  ModelServices services() { return ModelServices{channel, loop, *log, ipcMgr}; }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(logStream.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Lines holding text.
  std::vector<std::string> logWith(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& l : logLines())
      if (l.find(text) != std::string::npos) found.push_back(l);
    return found;
  }
  bool logged(const std::string& text) const { return !logWith(text).empty(); }

  // The calls of one operation the host received.
  std::vector<vader_api::List> callsOf(const std::string& op) const {
    std::vector<vader_api::List> out;
    for (const auto& c : host.api.calls())
      if (c.operation == op) out.push_back(c.args);
    return out;
  }
  std::vector<vader_api::SynthesisParams> toggles() const { return togglesSince(0); }
  // The switches sent after the host's first `mark` calls (mark: calls().size() at some point).
  std::vector<vader_api::SynthesisParams> togglesSince(size_t mark) const {
    std::vector<vader_api::SynthesisParams> out;
    const auto calls = host.api.calls();
    for (size_t i = mark; i < calls.size(); ++i)
      if (calls[i].operation == "synthesisToggle")
        out.push_back(std::get<vader_api::SynthesisParams>(
            std::get<vader_api::CustomValue>(calls[i].args.at(0).v)));
    return out;
  }
  // The message types sent to the other programs, in order.
  std::vector<int> sentTypes() const {
    std::vector<int> out;
    for (const auto& s : ipc.sent())
      out.push_back(nlohmann::json::parse(s.msgArg).at("msgType").get<int>());
    return out;
  }
  nlohmann::ordered_json sentBody(size_t i) const {
    return nlohmann::ordered_json::parse(ipc.sent().at(i).msgArg).at("body");
  }

  test::VirtualScheduler loop;
  test::FakeHost host{loop};
  Channel channel{host.messenger(), loop};
  test::RecordingIpcSender ipc;
  IpcMgr ipcMgr{&ipc};
  std::ostringstream logStream;
  std::unique_ptr<Logger> log;
};

class ModelTest : public ::testing::Test, public ModelRig {};

// Devices as the host lists them ("Mic mic-1", "Speakers spk-1"), none the system default.
inline vader_api::AudioDevice Mic(const std::string& id) {
  return {id, "Mic " + id, vader_api::DeviceType::kCapture, false};
}
inline vader_api::AudioDevice Spk(const std::string& id) {
  return {id, "Speakers " + id, vader_api::DeviceType::kRender, false};
}
// The devices the signed-in agents below work with: two microphones and one speaker.
inline std::vector<vader_api::AudioDevice> AgentDevices() { return {Mic("mic-1"), Mic("mic-2"), Spk("spk-1")}; }

// The preferences of a signed-in agent of product: masculine voice, the conversion of the
// microphone on and switchable, on mic-2 and spk-1. Incoming audio and feedback as given.
inline AgentPreferences AgentPrefs(vader_api::ProductType product, bool incSynthEnabled, bool incSynthToggle,
                                   bool feedback) {
  AgentPreferences p;
  p.productType = product;
  p.modelType = product;
  p.gender = vader_api::GenderVoiceType::kMasculine;
  p.synthEnabled = true;
  p.synthToggle = true;
  p.incSynthEnabled = incSynthEnabled;
  p.incSynthToggle = incSynthToggle;
  p.isFeedbackEnabled = feedback;
  p.prefMicId = "mic-2";
  p.prefSpkId = "spk-1";
  return p;
}

// Signs the device and synthesis models in as the app does: the device list first, then the
// preferences. The caller runs its loop afterwards.
inline void SignInModels(AudioDevicesModel& audio, SynthesisModel& synth, const AgentPreferences& prefs,
                         const std::vector<vader_api::AudioDevice>& devices) {
  audio._handleNewDevices(devices);
  synth.onActivated(prefs);
}

// The answer of a sign-in that worked: an AT agent with a masculine voice, both conversions on
// and switchable, on mic-2 and spk-1, a conversion device found. Tests change what they are about.
inline vader_api::ActivationEventData SignedInEvent(const std::string& workspace, const std::string& user) {
  vader_api::ActivationEventData e;
  e.success = true;
  e.userId = user;
  e.workspaceId = workspace;
  e.productType = vader_api::ProductType::kAT;
  e.modelType = vader_api::ProductType::kAT;
  e.voiceType = vader_api::GenderVoiceType::kMasculine;
  e.synthEnabled = true;
  e.synthToggle = true;
  e.incSynthEnabled = true;
  e.incSynthToggle = true;
  e.prefMicId = "mic-2";
  e.prefSpkId = "spk-1";
  e.isVaderDeviceFound = true;
  return e;
}

// Counts changed() signals of a model.
struct ChangeCounter {
  explicit ChangeCounter(ChangeNotifier& model) {
    QObject::connect(&model, &ChangeNotifier::changed, [this] { ++count; });
  }
  int take() {
    const int n = count;
    count = 0;
    return n;
  }
  int count = 0;
};

}  // namespace vader::ui

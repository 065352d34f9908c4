/*
 * Lets a test act as the engine behind a conversion pipeline without audio hardware or a model.
 * Calls made through the interface go into the log and change the public fields, which the test
 * reads back or sets beforehand to steer the next call. Both directions can write to one log, so
 * the order between microphone and speaker calls can be checked as well. Nothing here locks, so
 * calls and checks must not overlap across threads.
 */
#pragma once
// A conversion pipeline that records its control calls in a log shared by both directions
// ("mic ..." / "spk ..."), with settable failures, running state, device ids and drops, and
// counts the stops and starts made while its audio system was held.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/audio/engine_service.h"

namespace vader::test {

struct PipelineLog {
  std::vector<std::string> calls;
  // Empties the log as it returns it, so the next check sees only the calls made since this one.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
};

class FakePipeline : public IConversionPipeline {
 public:
  struct Load {
    std::string file;
    std::string key;
    int32_t frameMs = 0;
    bool speakerValid = false;
    size_t speakerSize = 0;
    bool hasOverride = false;
  };

  FakePipeline(bool isMic, StreamFinishedHandler onFinished, std::shared_ptr<PipelineLog> log)
      : isMic(isMic), onFinished(std::move(onFinished)), log_(std::move(log)) {}

  void Initialize(const std::string&, const std::string&, int32_t capSizeMs) override {
    Record("Initialize(" + std::to_string(capSizeMs) + ")");
  }
  void LoadModel(const std::string& file, const std::string& key, int32_t frameMs, const SpeakerEmbeddingInfo* speaker,
                 const ModelConfigOverride* override) override {
    Record("LoadModel(" + file + "," + key + "," + std::to_string(frameMs) + ")");
    Load load{file, key, frameMs};
    if (speaker != nullptr) {
      load.speakerValid = speaker->isValid;
      // speakerSize stays 0 when the speaker is held as anything other than a float vector.
      if (const auto* values = std::get_if<std::vector<float>>(&speaker->speaker)) load.speakerSize = values->size();
    }
    load.hasOverride = override != nullptr;
    // Stored before the failure check, so a load that throws still shows up in `loads` and in the
    // log.
    loads.push_back(load);
    if (failLoads > 0) {
      --failLoads;
      throw std::runtime_error("model file unreadable");
    }
  }
  void UseInputDevice(const std::string& id) override {
    // Thrown before recording, so a refused call leaves no log entry and keeps the old device id.
    if (running) throw std::runtime_error("UseInputDevice- invoked when pipeline is running");
    Record("UseInputDevice(" + id + ")");
    inputId = id;
  }
  void UseOutputDevice(const std::string& id) override {
    if (running) throw std::runtime_error("UseOutputDevice- invoked when pipeline is running");
    Record("UseOutputDevice(" + id + ")");
    outputId = id;
  }
  void EnableSynthesis(bool enabled) override {
    Record(std::string("EnableSynthesis(") + (enabled ? "1" : "0") + ")");
    synthesisEnabled = enabled;
  }
  void SetAgcEnabled(bool enabled) override { Record(std::string("SetAgcEnabled(") + (enabled ? "1" : "0") + ")"); }
  void Start() override {
    if (running) throw std::runtime_error("Start- invoked when pipeline is running");
    Record("Start");
    // Counted before failStarts is looked at, so a start that fails under a hold counts too.
    if (*holdsAlive > 0) ++startsHeld;
    if (failStarts > 0) {
      --failStarts;  // the real pipeline logs, stops and stays stopped
      return;
    }
    running = true;
  }
  void Stop() override {
    Record("Stop");
    if (*holdsAlive > 0) ++stopsHeld;
    running = false;
  }
  // A token that counts itself alive; stops and starts made while one lives are counted.
  std::shared_ptr<void> HoldAudioSystem() override {
    ++holdsTaken;
    ++*holdsAlive;
    // The deleter keeps its own reference to the counter, so a token may outlive the pipeline and
    // still count itself down.
    return std::shared_ptr<void>(new int(0), [alive = holdsAlive](int* p) {
      --*alive;
      delete p;
    });
  }
  bool IsRunning() override { return running; }
  std::string GetDeviceId(bool input) override { return input ? inputId : outputId; }
  // Reading resets the count: with drops = 3 the first call gives 3 and the next gives 0.
  uint32_t TakeFrameDropCount() override { return std::exchange(drops, 0); }

  const bool isMic;
  StreamFinishedHandler onFinished;
  bool running = false;
  bool synthesisEnabled = false;
  std::string inputId;
  std::string outputId;
  uint32_t drops = 0;
  // Number of coming loads that throw: with 2, two loads fail and the third succeeds.
  int failLoads = 0;
  int failStarts = 0;
  std::vector<Load> loads;
  // Grows with each token and never falls, while holdsAlive drops again when a token is released.
  int holdsTaken = 0;
  int stopsHeld = 0;
  int startsHeld = 0;
  std::shared_ptr<int> holdsAlive = std::make_shared<int>(0);

 private:
  void Record(const std::string& call) { log_->calls.push_back((isMic ? "mic " : "spk ") + call); }
  std::shared_ptr<PipelineLog> log_;
};

}  // namespace vader::test

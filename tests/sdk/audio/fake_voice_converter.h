#pragma once
// A stand-in for the engine's voice converter: identity or an n-fold upsampler (each sample
// repeated), with rates, a failing mode and a load hook set by the test. The test keeps the
// shared state; the converter under test owns the fake.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "infer_core/engine_interfaces.h"

namespace vader::test {

struct FakeConverterState {
  struct LoadCall {
    std::string file;
    std::string key;
    std::optional<SpeakerEmbeddingInfo> info;
    std::optional<LoadModelOptions> options;
  };
  std::mutex mutex;
  std::vector<LoadCall> loads;
  std::atomic<int32_t> inRate{16000};
  std::atomic<int32_t> outRate{16000};
  std::atomic<int> factor{1};  // output samples per input sample
  std::atomic<bool> fail{false};
  std::atomic<int> processed{0};
  std::atomic<bool> unloaded{false};
  std::function<void()> onLoad;  // runs inside LoadUnifiedModel (may block or throw)
  std::function<void()> onProcess;  // runs inside ProcessSamples (may block); set before the load

  std::vector<LoadCall> Loads() {
    std::lock_guard lock(mutex);
    return loads;
  }
};

class FakeVoiceConverter : public IVoiceConverter {
 public:
  explicit FakeVoiceConverter(std::shared_ptr<FakeConverterState> state) : s_(std::move(state)) {}

  void SetModelsDirectory(const std::string&) override {}
  void SetLogDirectory(const std::string&) override {}
  void ReservedOperation() override {}
  std::string GetModelMetadata(const std::string&) override { return "{}"; }
  void LoadUnifiedModel(const std::string& file, const std::string& key, const SpeakerEmbeddingInfo* speaker,
                        const LoadModelOptions* options) override {
    {
      std::lock_guard lock(s_->mutex);
      FakeConverterState::LoadCall call{file, key, {}, {}};
      if (speaker != nullptr) call.info = *speaker;
      if (options != nullptr) call.options = *options;
      s_->loads.push_back(call);
    }
    if (s_->onLoad) s_->onLoad();
  }
  void UnloadModel() override { s_->unloaded = true; }
  void ProcessSamples(std::vector<float>& samples) override {
    ++s_->processed;
    if (s_->onProcess) s_->onProcess();
    if (s_->fail) {
      samples.assign(samples.size(), -9.0f);  // a failure may leave the buffer damaged
      throw std::runtime_error("fake conversion failure");
    }
    const int f = s_->factor;
    if (f > 1) {
      std::vector<float> up;
      up.reserve(samples.size() * static_cast<size_t>(f));
      for (float v : samples) up.insert(up.end(), static_cast<size_t>(f), v);
      samples.swap(up);
    }
  }
  void SetMaxBufferSize(int32_t) override {}
  int32_t GetInputFrequency() override { return s_->inRate; }
  int32_t GetOutputFrequency() override { return s_->outRate; }
  int32_t GetLookAhead() override { return 0; }

 private:
  std::shared_ptr<FakeConverterState> s_;
};

}  // namespace vader::test

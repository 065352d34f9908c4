#pragma once
// Stand-ins that let a benchmark drive a microphone pipeline itself: device elements that only
// keep the pipeline's callbacks (the benchmark calls them as the device threads would) and a
// fixed system volume for the gain control.
#include <memory>
#include <string>

#include "sdk/audio/agc_processor.h"
#include "sdk/audio/audio_element.h"
#include "sdk/audio/converter_engine.h"
#include "sdk/audio/volume_controller.h"

namespace vader::bench {

class HeldElement : public vader::IAudioElement {
 public:
  HeldElement(vader::AudioElementType k, PaStreamCallback** cb, void** data) : IAudioElement(k), cb_(cb), data_(data) {}
  int32_t Start(const std::string&, int32_t, int32_t, PaStreamCallback* cb, void* data) override {
    *cb_ = cb;
    *data_ = data;
    return 0;
  }
  void Stop() override {}
  int32_t GetChannelCount() override { return 1; }

 private:
  PaStreamCallback** cb_;
  void** data_;
};

class FixedVolume : public vader::VolumeController {
 public:
  float getVolume() override { return 0.6f; }
  void setVolume(float) override {}
  bool isAvailable() override { return true; }
  void setMute(bool) override {}
};

// The device callbacks of a pipeline made with Factories(): the benchmark calls them.
struct HeldDevices {
  PaStreamCallback* inCb = nullptr;
  PaStreamCallback* outCb = nullptr;
  void* inData = nullptr;
  void* outData = nullptr;

  // Devices that hand their callbacks here, gain control on a FixedVolume.
  vader::ConverterEngine::Factories Factories() {
    vader::ConverterEngine::Factories f;
    f.element = [this](vader::AudioElementType k) -> std::unique_ptr<vader::IAudioElement> {
      if (k == vader::AudioElementType::PortAudioSource) return std::make_unique<HeldElement>(k, &inCb, &inData);
      return std::make_unique<HeldElement>(k, &outCb, &outData);
    };
    f.agc = [](const std::string& id, int32_t rate, int32_t ch) {
      return vader::CreateAGCProcessor(id, rate, ch, std::make_unique<FixedVolume>());
    };
    return f;
  }
};

}  // namespace vader::bench

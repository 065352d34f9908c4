// The conversion pipeline with scripted elements, a recording converter and a recording gain
// control: start order and rates, refusals while running, failed starts that leave PortAudio
// as they found it, the callbacks' downmix, gain control and widening, model loads with
// synthesis on and a rate change while running.
#include "sdk/audio/converter_engine.h"

#include <gtest/gtest.h>

#include <portaudio.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "sdk/audio/audio_engine_exception.h"
#include "tests/sdk/audio/fake_voice_converter.h"
#include "tests/support/log_capture.h"

namespace vader {
namespace {

bool PortAudioInitialised() { return Pa_GetDeviceCount() != paNotInitialized; }

// What the test sees of the elements the pipeline made.
struct ElementScript {
  std::mutex mutex;
  std::vector<std::string> events;  // "start <kind> <id> <rate> <frames>", "stop <kind>"
  std::map<AudioElementType, int32_t> channels;
  std::map<AudioElementType, int32_t> result;  // Start's result per kind (0 when absent)
  std::map<AudioElementType, std::pair<PaStreamCallback*, void*>> callbacks;

  void Add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  int Call(AudioElementType kind, const void* in, void* out, unsigned long frames) {
    const auto [cb, data] = callbacks.at(kind);
    return cb(in, out, frames, nullptr, 0, data);
  }
};

class ScriptedElement : public IAudioElement {
 public:
  ScriptedElement(AudioElementType k, ElementScript* s) : IAudioElement(k), s_(s) {}
  int32_t Start(const std::string& id, int32_t rate, int32_t frames, PaStreamCallback* cb, void* data) override {
    s_->Add("start " + std::to_string(int(kind)) + " " + id + " " + std::to_string(rate) + " " +
            std::to_string(frames));
    const int32_t rc = s_->result.count(kind) ? s_->result[kind] : 0;
    if (rc == 0) s_->callbacks[kind] = {cb, data};
    return rc;
  }
  void Stop() override { s_->Add("stop " + std::to_string(int(kind))); }
  int32_t GetChannelCount() override { return s_->channels.count(kind) ? s_->channels[kind] : 1; }

 private:
  ElementScript* s_;
};

struct ConverterScript {
  std::vector<std::pair<bool, std::vector<float>>> writes;
  std::vector<bool> readNoWait;
  bool readResult = true;
  float readValue = 0.0f;
  bool readThrows = false;
  int32_t inRate = 16000;
  int32_t outRate = 16000;
  bool loadThrows = false;
  std::function<void()> onLoad;
  int maxBuffer = 0;
  std::string modelsDir, logsDir;
};

class RecordingConverter : public IVoiceConverterBase {
 public:
  explicit RecordingConverter(ConverterScript* s) : s_(s) {}
  void SetModelsDirectory(const std::string& d) override { s_->modelsDir = d; }
  void SetLogDirectory(const std::string& d) override { s_->logsDir = d; }
  void ReservedOperation() override {}
  std::string GetMetadata(const std::string&) override { return "{}"; }
  uint32_t TakeFrameDropCount() override { return 7; }
  void LoadUnifiedModel(const std::string&, const std::string&, int32_t, const SpeakerEmbeddingInfo*,
                        const ModelConfigOverride*) override {
    if (s_->onLoad) s_->onLoad();
    if (s_->loadThrows) throw std::runtime_error("bad model");
    rates_ = {s_->inRate, s_->outRate};
  }
  void Unload() override {}
  void Write(bool notify, const float* samples, size_t count) override {
    s_->writes.emplace_back(notify, std::vector<float>(samples, samples + count));
  }
  bool Read(bool, float* out, size_t count, bool noWait) override {
    s_->readNoWait.push_back(noWait);
    if (s_->readThrows) throw std::runtime_error("read broke");
    if (!s_->readResult) return false;
    for (size_t i = 0; i < count; ++i) out[i] = s_->readValue + float(i);
    return true;
  }
  void SetMaxBufferSize(int32_t n) override { s_->maxBuffer = n; }
  int32_t GetInputFrequency() override { return rates_.first; }
  int32_t GetOutputFrequency() override { return rates_.second; }

 private:
  ConverterScript* s_;
  std::pair<int32_t, int32_t> rates_{8000, 8000};
};

struct AgcScript {
  std::vector<std::vector<float>> blocks;
  std::vector<std::string> created;  // "id rate channels"
  std::atomic<int> alive{0};
};

class RecordingAgc : public IAGCProcessor {
 public:
  RecordingAgc(const std::string& id, int32_t rate, int32_t ch, AgcScript* s)
      : IAGCProcessor(id, rate, ch, nullptr), s_(s) {
    ++s_->alive;
  }
  ~RecordingAgc() override { --s_->alive; }
  void ProcessAudio(float* samples, size_t count) override { s_->blocks.emplace_back(samples, samples + count); }

 private:
  AgcScript* s_;
};

class ConversionPipelineTest : public ::testing::Test {
 protected:
  std::unique_ptr<ConverterEngine> Make(bool isMic) {
    ConverterEngine::Factories f;
    f.element = [this](AudioElementType k) { return std::make_unique<ScriptedElement>(k, &elements_); };
    f.converter = [this] { return std::make_unique<RecordingConverter>(&converter_); };
    f.agc = [this](const std::string& id, int32_t rate, int32_t ch) -> std::unique_ptr<IAGCProcessor> {
      agc_.created.push_back(id + " " + std::to_string(rate) + " " + std::to_string(ch));
      return std::make_unique<RecordingAgc>(id, rate, ch, &agc_);
    };
    auto e = std::make_unique<ConverterEngine>(
        isMic, platform::DefaultPulseConnector(),
        [this](DeviceType t, std::string id) { finished_.emplace_back(t, id); }, std::move(f));
    e->Initialize("/models", "/logs", 20);
    return e;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(elements_.mutex);
    return elements_.events;
  }

  ElementScript elements_;
  ConverterScript converter_;
  AgcScript agc_;
  std::vector<std::pair<DeviceType, std::string>> finished_;
};

constexpr auto kPaIn = AudioElementType::PortAudioSource;
constexpr auto kPaOut = AudioElementType::PortAudioSink;
constexpr auto kFifoIn = AudioElementType::FifoSource;
constexpr auto kFifoOut = AudioElementType::FifoSink;

TEST_F(ConversionPipelineTest, StartsOutputFirstAtTheModelRatesAndRefusesWhileRunning) {
  auto e = Make(true);
  EXPECT_EQ(converter_.maxBuffer, 3200);
  EXPECT_EQ(converter_.modelsDir, "/models/");
  EXPECT_EQ(converter_.logsDir, "/logs/");
  converter_.outRate = 48000;
  e->LoadModel("m.hdf5", "voice", 100, nullptr, nullptr);
  EXPECT_EQ(e->InputFramesPerBuffer(), 320);
  EXPECT_EQ(e->OutputFramesPerBuffer(), 960);
  e->UseInputDevice("headset_mic");
  e->Start();
  ASSERT_TRUE(e->IsRunning());
  EXPECT_TRUE(PortAudioInitialised());
  EXPECT_EQ(Events(), (std::vector<std::string>{"start 3  48000 960", "start 0 headset_mic 16000 320"}));
  EXPECT_EQ(agc_.created, (std::vector<std::string>{"headset_mic 16000 1"}));

  test::LogCapture log;
  try {
    e->Start();
    ADD_FAILURE() << "no refusal";
  } catch (const AudioEngineException& x) {
    EXPECT_STREQ(x.what(), "Start- invoked when pipeline is running");
  }
  EXPECT_THROW(e->UseInputDevice("other"), AudioEngineException);
  EXPECT_THROW(e->UseOutputDevice("other"), AudioEngineException);
  EXPECT_TRUE(log.Contains("error Start- invoked when pipeline is running errno 0, error msg Success")) << log.Text();
  EXPECT_TRUE(log.Contains("error UseInputDevice- invoked when pipeline is running errno 0, error msg Success"));
  EXPECT_EQ(e->GetDeviceId(true), "headset_mic");
  EXPECT_EQ(Events().size(), 2u);  // the running streams were not touched
  EXPECT_TRUE(e->IsRunning());
  EXPECT_EQ(e->TakeFrameDropCount(), 7u);

  e->Stop();
  EXPECT_FALSE(e->IsRunning());
  EXPECT_EQ(Events(), (std::vector<std::string>{"start 3  48000 960", "start 0 headset_mic 16000 320", "stop 0",
                                                "stop 3"}));
  EXPECT_EQ(agc_.alive, 0);
  EXPECT_FALSE(PortAudioInitialised());

  // Only the first Initialize counts.
  e->Initialize("/elsewhere", "/elsewhere", 40);
  EXPECT_EQ(converter_.modelsDir, "/models/");
  EXPECT_EQ(e->InputFramesPerBuffer(), 320);
}

TEST_F(ConversionPipelineTest, AFailedStartEndsStoppedWithPortAudioAsBefore) {
  struct Case {
    const char* name;
    bool isMic;
    AudioElementType failing;
    const char* what;
    std::vector<std::string> events;
  };
  for (const Case& c : {Case{"virtual microphone", true, kFifoOut, "OutStream failed",
                             {"start 3 headset 16000 320", "stop 3"}},
                        Case{"microphone", true, kPaIn, "InStream failed",
                             {"start 3 headset 16000 320", "start 0 mic 16000 320", "stop 0", "stop 3"}},
                        Case{"headset", false, kPaOut, "OutStream failed", {"start 1 headset 16000 320", "stop 1"}}}) {
    SCOPED_TRACE(c.name);
    elements_.events.clear();
    elements_.result = {{c.failing, paInvalidDevice}};
    auto e = Make(c.isMic);
    e->LoadModel("m.hdf5", "voice", 50, nullptr, nullptr);
    e->UseInputDevice("mic");
    e->UseOutputDevice("headset");
    test::LogCapture log;
    EXPECT_NO_THROW(e->Start());
    EXPECT_FALSE(e->IsRunning());
    EXPECT_FALSE(PortAudioInitialised());
    EXPECT_TRUE(log.Contains(std::string("error ConverterEngine::Start failed: ") + c.what)) << log.Text();
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(agc_.alive, 0);
  }
}

TEST_F(ConversionPipelineTest, InputCallbackDownmixesFeedsTheGainControlAndTheConverter) {
  elements_.channels[kPaIn] = 2;
  auto e = Make(true);
  e->LoadModel("m.hdf5", "voice", 100, nullptr, nullptr);
  e->UseInputDevice("mic");
  e->Start();
  ASSERT_TRUE(e->IsRunning());

  std::vector<float> stereo(2 * 320);
  for (size_t i = 0; i < 320; ++i) {
    stereo[2 * i] = 0.2f;
    stereo[2 * i + 1] = 0.4f;
  }
  EXPECT_EQ(elements_.Call(kPaIn, stereo.data(), nullptr, 320), 0);  // gain control off
  e->SetAgcEnabled(true);
  e->EnableSynthesis(true);
  EXPECT_EQ(elements_.Call(kPaIn, stereo.data(), nullptr, 320), 0);
  ASSERT_EQ(converter_.writes.size(), 2u);
  EXPECT_FALSE(converter_.writes[0].first);
  EXPECT_TRUE(converter_.writes[1].first);
  EXPECT_EQ(converter_.writes[1].second, std::vector<float>(320, 0.3f));
  ASSERT_EQ(agc_.blocks.size(), 1u);
  EXPECT_EQ(agc_.blocks[0], std::vector<float>(320, 0.3f));

  // A block longer than the one the pipeline was started for never overruns the mono
  // buffer: it is converted in pieces, nothing lost.
  std::vector<float> longer(2 * 800, 0.5f);
  converter_.writes.clear();
  EXPECT_EQ(elements_.Call(kPaIn, longer.data(), nullptr, 800), 0);
  size_t total = 0;
  for (const auto& w : converter_.writes) total += w.second.size();
  EXPECT_EQ(total, 800u);

  // The virtual-microphone writer may wait in the converter; -1 when nothing came.
  std::vector<float> out(320, -5.0f);
  converter_.readResult = false;
  EXPECT_EQ(elements_.Call(kFifoOut, nullptr, out.data(), 320), -1);
  EXPECT_FALSE(converter_.readNoWait.back());
  converter_.readResult = true;
  converter_.readThrows = true;
  test::LogCapture log;
  EXPECT_EQ(elements_.Call(kFifoOut, nullptr, out.data(), 320), 2);
  EXPECT_TRUE(log.Contains("error ConverterEngine::ProcessRawOutSamples read broke")) << log.Text();
  e->Stop();
}

TEST_F(ConversionPipelineTest, SpeakerOutputNeverWaitsAndIsWidenedToStereo) {
  elements_.channels[kPaOut] = 2;
  auto e = Make(false);
  converter_.outRate = 48000;
  e->LoadModel("m.hdf5", "voice", 50, nullptr, nullptr);
  e->UseOutputDevice("headset");
  e->Start();
  ASSERT_TRUE(e->IsRunning());
  EXPECT_EQ(Events(), (std::vector<std::string>{"start 1 headset 48000 960", "start 2  16000 320"}));
  EXPECT_TRUE(agc_.created.empty());  // no gain control on the virtual speaker

  std::vector<float> out(2 * 960, -5.0f);
  converter_.readValue = 1.0f;
  EXPECT_EQ(elements_.Call(kPaOut, nullptr, out.data(), 960), 0);
  EXPECT_TRUE(converter_.readNoWait.back());
  for (size_t i = 0; i < 960; ++i) {
    ASSERT_EQ(out[2 * i], 1.0f + float(i)) << i;
    ASSERT_EQ(out[2 * i + 1], 1.0f + float(i)) << i;
  }
  converter_.readResult = false;
  EXPECT_EQ(elements_.Call(kPaOut, nullptr, out.data(), 960), 0);

  // Stream ends are passed on with the device's id while running, and ignored after.
  e->OnStreamFinished(DeviceType::Render);
  e->Stop();
  e->OnStreamFinished(DeviceType::Render);
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].first, DeviceType::Render);
  EXPECT_EQ(finished_[0].second, "headset");
}

TEST_F(ConversionPipelineTest, ModelLoadsSwitchSynthesisOffMeanwhile) {
  auto e = Make(true);
  e->EnableSynthesis(true);
  std::vector<bool> during;
  converter_.onLoad = [&] { during.push_back(e->IsSynthEnabled()); };
  e->LoadModel("m.hdf5", "voice", 100, nullptr, nullptr);
  EXPECT_TRUE(e->IsSynthEnabled());
  converter_.loadThrows = true;
  converter_.inRate = 48000;
  EXPECT_THROW(e->LoadModel("bad.hdf5", "voice", 100, nullptr, nullptr), std::runtime_error);
  EXPECT_FALSE(e->IsSynthEnabled());
  EXPECT_EQ(e->InputSampleRate(), 16000);
  EXPECT_EQ(e->InputFramesPerBuffer(), 320);
  EXPECT_EQ(during, (std::vector<bool>{false, false}));
}

// A hold is one more user of PortAudio's shared initialisation: a stop under it leaves
// PortAudio up for the start that follows. Without an initialisation to keep it takes none
// (that would probe every device for nothing).
TEST_F(ConversionPipelineTest, AHoldKeepsPortAudioUpFromStopToStart) {
  ASSERT_FALSE(PortAudioInitialised());
  EXPECT_EQ(ConverterEngine::HoldPortAudio(), nullptr);
  EXPECT_FALSE(PortAudioInitialised());
  auto e = Make(true);
  e->LoadModel("m.hdf5", "voice", 100, nullptr, nullptr);
  e->UseInputDevice("mic");
  e->Start();
  ASSERT_TRUE(e->IsRunning());
  {
    const std::shared_ptr<void> hold = ConverterEngine::HoldPortAudio();
    ASSERT_NE(hold, nullptr);
    e->Stop();
    EXPECT_TRUE(PortAudioInitialised());
    e->Start();
    ASSERT_TRUE(e->IsRunning());
  }
  EXPECT_TRUE(PortAudioInitialised());  // the running pipeline's own
  e->Stop();
  EXPECT_FALSE(PortAudioInitialised());
}

TEST_F(ConversionPipelineTest, ARateChangeWhileRunningRestartsThePipeline) {
  auto e = Make(true);
  e->LoadModel("m.hdf5", "voice", 100, nullptr, nullptr);
  e->UseInputDevice("mic");
  e->Start();
  ASSERT_TRUE(e->IsRunning());
  // Same rates (a change of voice): the streams run on.
  e->LoadModel("m.hdf5", "other", 100, nullptr, nullptr);
  EXPECT_EQ(Events().size(), 2u);
  // New rates: stopped and started at the new block sizes.
  converter_.inRate = 24000;
  e->LoadModel("m24.hdf5", "voice", 100, nullptr, nullptr);
  EXPECT_TRUE(e->IsRunning());
  EXPECT_EQ(Events(), (std::vector<std::string>{"start 3  16000 320", "start 0 mic 16000 320", "stop 0", "stop 3",
                                                "start 3  16000 320", "start 0 mic 24000 480"}));
  std::vector<float> block(480, 0.25f);
  EXPECT_EQ(elements_.Call(kPaIn, block.data(), nullptr, 480), 0);
  e->Stop();
  EXPECT_FALSE(PortAudioInitialised());
}

}  // namespace
}  // namespace vader

namespace vader {
namespace {

// The speaker pipeline on the real local converter (a stand-in engine), 50 ms frames, started;
// the virtual speaker's blocks are numbered 1, 2, 3 ... in order.
class ConversionPipelineReserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConverterEngine::Factories f;
    f.element = [this](AudioElementType k) { return std::make_unique<ScriptedElement>(k, &elements); };
    f.converter = [this] { return std::make_unique<VoiceConverterLocal>(std::make_unique<test::FakeVoiceConverter>(state)); };
    engine = std::make_unique<ConverterEngine>(false, platform::DefaultPulseConnector(), nullptr, std::move(f));
    engine->Initialize("/models", "/logs", 20);
    engine->LoadModel("m.hdf5", "voice", 50, nullptr, nullptr);
    engine->UseOutputDevice("headset");
    engine->Start();
    ASSERT_TRUE(engine->IsRunning());
  }
  void TearDown() override { engine->Stop(); }

  // Blocks arriving from the virtual speaker.
  void burst(int blocks) {
    for (int b = 0; b < blocks; ++b) {
      std::vector<float> block(320);
      for (float& v : block) v = next++;
      ASSERT_EQ(elements.Call(kFifoIn, block.data(), nullptr, 320), 0);
    }
  }
  // One pull of the sound card.
  const std::vector<float>& play() {
    EXPECT_EQ(elements.Call(kPaOut, nullptr, out.data(), 320), 0);
    return out;
  }

  std::shared_ptr<test::FakeConverterState> state = std::make_shared<test::FakeConverterState>();
  ElementScript elements;
  std::unique_ptr<ConverterEngine> engine;
  float next = 1.0f;
  std::vector<float> out = std::vector<float>(320);
};

// The speaker pipeline's sound-card output on the real local converter (a stand-in engine):
// silence until four blocks are held, then every block in order, and after running dry
// silence again until the reserve is refilled.
TEST_F(ConversionPipelineReserveTest, SoundCardPlaysFromAReserveFilledByBursts) {
  // The converter's queues take a 64 ms burst on a partly filled 50 ms frame.
  auto* local = dynamic_cast<VoiceConverterLocal*>(engine->Converter());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->InputCapacity(), ConverterEngine::kSpeakerQueueFrames * 800u);
  EXPECT_EQ(local->OutputCapacity(), ConverterEngine::kSpeakerQueueFrames * 800u);
  EXPECT_GE(ConverterEngine::kSpeakerQueueFrames, 3u);
  burst(3);
  EXPECT_EQ(play(), std::vector<float>(320, 0.0f));  // three blocks held: not yet
  burst(1);
  float expected = 1.0f;
  for (int b = 0; b < 4; ++b) {
    const auto got = play();
    ASSERT_EQ(got.front(), expected) << b;
    ASSERT_EQ(got.back(), expected + 319.0f) << b;
    expected += 320.0f;
  }
  EXPECT_EQ(play(), std::vector<float>(320, 0.0f));  // ran dry
  burst(2);
  EXPECT_EQ(play(), std::vector<float>(320, 0.0f));  // refilling: two blocks are not enough
  burst(2);
  EXPECT_EQ(play().front(), expected);  // nothing lost across the gap
}

// A backlog (the sound card's stream stalled while the audio kept coming) is not kept as
// latency: after a second in which the reserve never held fewer than four blocks, it is cut
// back to one block at its lowest point, once, and plays on in order from there.
TEST_F(ConversionPipelineReserveTest, ABacklogHeldForASecondIsCutBack) {
  std::vector<float> firsts;
  burst(7);  // seven blocks waiting when the sound card starts: six stay after its first pull
  for (int i = 0; i < 2 * ConverterEngine::kReserveWindowBlocks; ++i) {
    play();
    ASSERT_EQ(out.back(), out.front() + 319.0f);
    firsts.push_back(out.front());
    burst(1);
  }
  const size_t window = ConverterEngine::kReserveWindowBlocks;
  for (size_t i = 0; i < firsts.size(); ++i) {
    // Five blocks are dropped after the first window; the second one holds a block at most.
    const float expected = 1.0f + 320.0f * static_cast<float>(i < window ? i : i + 5);
    ASSERT_EQ(firsts[i], expected) << i;
  }
}

// The microphone pipeline's steady 20 ms capture keeps the converter's two-frame queues.
TEST_F(ConversionPipelineReserveTest, MicrophonePipelineKeepsTwoFrameQueues) {
  ConverterEngine::Factories f;
  f.converter = [&] { return std::make_unique<VoiceConverterLocal>(std::make_unique<test::FakeVoiceConverter>(state)); };
  ConverterEngine e(true, platform::DefaultPulseConnector(), nullptr, std::move(f));
  e.Initialize("/models", "/logs", 20);
  e.LoadModel("m.hdf5", "voice", 100, nullptr, nullptr);
  auto* local = dynamic_cast<VoiceConverterLocal*>(e.Converter());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->InputCapacity(), 2u * 1600u);
  EXPECT_EQ(local->OutputCapacity(), 2u * 1600u);
}

}  // namespace
}  // namespace vader

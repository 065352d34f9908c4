// The local voice converter around a stand-in engine: queue sizing, reads and writes, the
// pass-through path at many rate pairs, failing conversions, reads while no conversion runs,
// and what a load passes to the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <latch>
#include <numeric>
#include <thread>

#include "sdk/audio/voice_converter_local.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/sdk/audio/fake_voice_converter.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeConverterState;

class VoiceConverterLocalTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConverterState> state_ = std::make_shared<FakeConverterState>();
  std::unique_ptr<VoiceConverterLocal> vc_ =
      std::make_unique<VoiceConverterLocal>(std::make_unique<test::FakeVoiceConverter>(state_));

  void Load(int32_t procBufMS, const SpeakerEmbeddingInfo* info = nullptr,
            const ModelConfigOverride* overrides = nullptr) {
    vc_->LoadUnifiedModel("model.hdf5", "key", procBufMS, info, overrides);
  }
  void Rates(int32_t in, int32_t out) {
    state_->inRate = in;
    state_->outRate = out;
  }
};

std::vector<float> Ramp(size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST_F(VoiceConverterLocalTest, QueuesHoldTwoFramesAndReloadsKeepThemWhileTheFramesFit) {
  Load(100);
  EXPECT_EQ(vc_->FrameSize(), 1600u);
  EXPECT_EQ(vc_->InputCapacity(), 3200u);
  EXPECT_EQ(vc_->OutputCapacity(), 3200u);

  // Same input frame, lower output rate: capacities stay, queues are emptied.
  const auto ramp = Ramp(1000);
  vc_->Write(false, ramp.data(), ramp.size());
  Rates(16000, 8000);
  Load(100);
  EXPECT_EQ(vc_->InputCapacity(), 3200u);
  EXPECT_EQ(vc_->OutputCapacity(), 3200u);
  EXPECT_EQ(vc_->InputCount(), 0u);

  // Same input frame, output frame of 4800 that two of would not fit: the output queue grows.
  Rates(16000, 48000);
  Load(100);
  EXPECT_EQ(vc_->InputCapacity(), 3200u);
  EXPECT_EQ(vc_->OutputCapacity(), 9600u);

  // Another input frame: new queues for both.
  Rates(16000, 16000);
  Load(50);
  EXPECT_EQ(vc_->FrameSize(), 800u);
  EXPECT_EQ(vc_->InputCapacity(), 1600u);
  EXPECT_EQ(vc_->OutputCapacity(), 1600u);

  EXPECT_THROW(Load(0), std::invalid_argument);
}

TEST_F(VoiceConverterLocalTest, WritesThatDoNotFitChangeNothingAndOnlyNotifyWakesTheThread) {
  Rates(10000, 10000);
  Load(10);  // frames of 100, queues of 200
  const auto block = Ramp(150);
  vc_->Write(false, block.data(), block.size());
  vc_->Write(false, block.data(), block.size());  // 300 > 200: refused whole
  EXPECT_EQ(vc_->InputCount(), 150u);
  // A full frame written without notify wakes nobody.
  EXPECT_FALSE(test::WaitFor([&] { return state_->processed.load() > 0; }, 200ms));
  vc_->Write(true, block.data(), 0);
  ASSERT_TRUE(test::WaitFor([&] { return vc_->OutputCount() == 100u; }));
  EXPECT_EQ(vc_->InputCount(), 50u);
  std::vector<float> out(100);
  ASSERT_TRUE(vc_->Read(true, out.data(), out.size(), false));
  EXPECT_EQ(out, Ramp(100));
}

// A source that delivers 64 ms bursts (1024 samples at 16 kHz) onto 50 ms frames: while the
// conversion thread is busy with one frame, a burst lands on a partly filled one. Two-frame
// queues drop its last block; three-frame queues keep all of it, and the three frames
// converted before any read fit the output queue.
TEST_F(VoiceConverterLocalTest, ThreeFrameQueuesKeepABurstThatLandsOnAPartlyFilledFrame) {
  struct Case {
    size_t frames;
    size_t kept;  // input queued while the first frame is being converted
  };
  for (const Case& c : {Case{2, 1484}, Case{3, 1804}}) {
    SCOPED_TRACE(c.frames);
    auto state = std::make_shared<FakeConverterState>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    state->onProcess = [released, &state] {
      if (state->processed.load() == 1) released.wait();
    };
    VoiceConverterLocal vc(std::make_unique<test::FakeVoiceConverter>(state));
    vc.SetQueueFrames(c.frames);
    vc.LoadUnifiedModel("model.hdf5", "key", 50, nullptr, nullptr);
    ASSERT_EQ(vc.FrameSize(), 800u);
    EXPECT_EQ(vc.InputCapacity(), 800u * c.frames);
    EXPECT_EQ(vc.OutputCapacity(), 800u * c.frames);

    const auto input = Ramp(800 + 780 + 1024);
    const float* p = input.data();
    vc.Write(true, p, 800);
    p += 800;
    ASSERT_TRUE(test::WaitFor([&] { return state->processed.load() == 1 && vc.InputCount() == 0; }));
    vc.Write(true, p, 780);  // a partly filled frame
    p += 780;
    for (size_t n : {320, 320, 320, 64}) {  // the burst, as the reader delivers it
      vc.Write(true, p, n);
      p += n;
    }
    EXPECT_EQ(vc.InputCount(), c.kept);
    release.set_value();
    const size_t converted = 800 * (1 + c.kept / 800);
    ASSERT_TRUE(test::WaitFor([&] { return vc.OutputCount() == converted; }));
    if (c.frames == 3) {
      std::vector<float> out(converted);
      ASSERT_TRUE(vc.Read(true, out.data(), out.size(), true));
      EXPECT_EQ(out, std::vector<float>(input.begin(), input.begin() + static_cast<long>(converted)));
    }
  }
}

// Conversion off: the thread takes nothing (the input is left to pass-through); switched on
// again, frames converted before the switch-off are not played.
TEST_F(VoiceConverterLocalTest, ConversionSwitchedOffLeavesInputToPassThroughAndDropsStaleFrames) {
  Rates(10000, 10000);
  Load(10);
  const auto old = Ramp(100, 1000.0f);
  vc_->Write(true, old.data(), old.size());
  ASSERT_TRUE(test::WaitFor([&] { return vc_->OutputCount() == 100u; }));
  std::vector<float> out(100);
  for (int i = 0; i < 3; ++i) {
    const auto block = Ramp(100, 100.0f * static_cast<float>(i));
    vc_->Write(false, block.data(), block.size());
    ASSERT_TRUE(vc_->Read(false, out.data(), out.size(), false));
    EXPECT_EQ(out, block);
  }
  EXPECT_EQ(state_->processed.load(), 1);
  EXPECT_EQ(vc_->OutputCount(), 100u);  // converted before the switch-off
  const auto fresh = Ramp(100, 5000.0f);
  vc_->Write(true, fresh.data(), fresh.size());
  ASSERT_TRUE(test::WaitFor([&] { return vc_->OutputCount() == 100u && state_->processed.load() == 2; }));
  ASSERT_TRUE(vc_->Read(true, out.data(), out.size(), true));
  EXPECT_EQ(out, fresh);
}

TEST_F(VoiceConverterLocalTest, ShortQueuesGiveZerosWithoutWaitingAndFalseAfterTwentyMsWhenWaiting) {
  Rates(10000, 10000);
  Load(10);
  const auto frame = Ramp(100);
  vc_->Write(true, frame.data(), frame.size());
  ASSERT_TRUE(test::WaitFor([&] { return vc_->OutputCount() == 100u; }));

  std::vector<float> out(480, 5.0f);
  EXPECT_TRUE(vc_->Read(true, out.data(), out.size(), true));
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));
  EXPECT_EQ(vc_->OutputCount(), 100u);

  std::fill(out.begin(), out.end(), 5.0f);
  const auto start = Clock::now();
  EXPECT_FALSE(vc_->Read(true, out.data(), out.size(), false));
  EXPECT_GE(Clock::now() - start, 19ms);
  EXPECT_EQ(out, std::vector<float>(480, 5.0f));
  EXPECT_EQ(vc_->OutputCount(), 100u);

  // The pass-through path alike, from the input queue.
  std::fill(out.begin(), out.end(), 5.0f);
  EXPECT_FALSE(vc_->Read(false, out.data(), out.size(), false));
  EXPECT_EQ(out, std::vector<float>(480, 5.0f));
  EXPECT_TRUE(vc_->Read(false, out.data(), out.size(), true));
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));
}

TEST_F(VoiceConverterLocalTest, PassThroughSixteenToFortyEightKiloHertzTakesAThirdOfTheSamples) {
  Rates(16000, 48000);
  state_->factor = 3;
  Load(50);
  const auto tone = test::Sine(440.0, 16000.0, 800, 0.5);
  vc_->Write(false, tone.data(), tone.size());
  std::vector<float> out(480);
  ASSERT_TRUE(vc_->Read(false, out.data(), out.size(), false));
  EXPECT_EQ(vc_->InputCount(), 800u - 160u);
  EXPECT_GT(test::Rms(out), 0.1);
}

// Every pair reads whole 20 ms blocks: none is refused by the resampler, the input is taken
// at the rate ratio, and the tone keeps its pitch.
TEST_F(VoiceConverterLocalTest, PassThroughServesEveryBlockAtAnyRatePair) {
  const std::pair<int32_t, int32_t> pairs[] = {{44100, 48000}, {44100, 24000}, {22050, 24000}, {22050, 48000},
                                               {11025, 48000}, {11025, 16000}, {48000, 11025}, {48000, 44100},
                                               {16000, 48000}, {24000, 16000}};
  for (const auto& [in, out] : pairs) {
    SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
    state_ = std::make_shared<FakeConverterState>();
    vc_ = std::make_unique<VoiceConverterLocal>(std::make_unique<test::FakeVoiceConverter>(state_));
    Rates(in, out);
    Load(100);
    std::vector<float> heard;
    size_t written = 0;
    test::LogCapture log;
    // The writer runs one block ahead, as a device's buffering does: rates such as 11025 Hz
    // have no whole number of samples in 20 ms, so a read may need half a sample more than
    // the blocks written in step with it hold.
    for (int b = 0; b < 50; ++b) {
      const size_t inBlock = static_cast<size_t>(in) * static_cast<size_t>(b + 2) / 50 - written;
      const auto chunk = test::Sine(300.0, in, inBlock, 0.5, written);
      vc_->Write(false, chunk.data(), chunk.size());
      written += chunk.size();
      std::vector<float> o(static_cast<size_t>(out) * static_cast<size_t>(b + 1) / 50 - heard.size(), 7.0f);
      ASSERT_TRUE(vc_->Read(false, o.data(), o.size(), false)) << "block " << b;
      heard.insert(heard.end(), o.begin(), o.end());
    }
    // What stays queued is the block written ahead plus the rounding of one read.
    EXPECT_LE(vc_->InputCount(), static_cast<size_t>(in / 50) + 2);
    EXPECT_FALSE(log.ContainsText("does not match")) << log.Text();
    // Past the resampler's start-up, the tone is whole.
    const std::vector<float> steady(heard.begin() + static_cast<long>(heard.size() / 5), heard.end());
    EXPECT_NEAR(test::EstimateFrequency(steady, out), 300.0, 3.0);
    EXPECT_NEAR(test::Rms(steady), 0.5 / std::sqrt(2.0), 0.03);
  }
}

TEST_F(VoiceConverterLocalTest, FailingConversionsQueueTheInputAtTheOutputRateAndLogOnce) {
  test::LogCapture log;
  state_->fail = true;
  Rates(10000, 10000);
  Load(10);
  const auto frame = Ramp(100);
  for (int i = 0; i < 5; ++i) {
    vc_->Write(true, frame.data(), frame.size());
    std::vector<float> out(100);
    ASSERT_TRUE(test::WaitFor([&] { return vc_->OutputCount() >= 100u; }));
    ASSERT_TRUE(vc_->Read(true, out.data(), out.size(), true));
    EXPECT_EQ(out, frame);  // unconverted, not the damaged buffer
  }
  EXPECT_TRUE(log.Contains("critical VoiceConverterLocal::RunNNThread failed, fake conversion failure")) << log.Text();
  size_t lines = 0;
  for (const auto& l : log.Lines()) lines += l.find("RunNNThread failed") != std::string::npos;
  EXPECT_EQ(lines, 1u);

  // Rates that differ: the queued frame is the input resampled to the output rate.
  state_->factor = 3;
  Rates(16000, 48000);
  Load(20);  // 320 in, 960 out
  const auto tone = test::Sine(500.0, 16000.0, 320, 0.5);
  size_t total = 0;
  std::vector<float> heard;
  for (int i = 0; i < 6; ++i) {
    const auto chunk = test::Sine(500.0, 16000.0, 320, 0.5, total);
    total += 320;
    vc_->Write(true, chunk.data(), chunk.size());
    std::vector<float> out(960);
    ASSERT_TRUE(test::WaitFor([&] { return vc_->OutputCount() >= 960u; }));
    ASSERT_TRUE(vc_->Read(true, out.data(), out.size(), true));
    heard.insert(heard.end(), out.begin(), out.end());
  }
  const std::vector<float> steady(heard.begin() + 960, heard.end());
  EXPECT_NEAR(test::EstimateFrequency(steady, 48000), 500.0, 5.0);
  EXPECT_EQ(vc_->TakeFrameDropCount(), 0u);
  vc_.reset();  // its thread logs: it ends while the capture is still there
}

TEST_F(VoiceConverterLocalTest, WhileALoadRunsReadsWaitTheirBlockAndServePassThroughOrSilence) {
  Rates(16000, 16000);
  Load(20);
  std::latch release(1);
  std::latch entered(1);
  state_->onLoad = [&] {
    entered.count_down();
    release.wait();
  };
  auto loading = std::async(std::launch::async, [&] { Load(20); });
  entered.wait();
  EXPECT_TRUE(vc_->Stopped());

  // Nothing queued: a waiting read, converted or not, waits ~20 ms and gives silence.
  std::vector<float> out(320, 5.0f);
  for (bool converted : {true, false}) {
    const auto start = Clock::now();
    EXPECT_TRUE(vc_->Read(converted, out.data(), out.size(), false));
    EXPECT_GE(Clock::now() - start, 19ms);
    EXPECT_EQ(out, std::vector<float>(320, 0.0f));
  }
  // Input written meanwhile comes straight back, converted asked or not, waiting or not.
  const auto block = Ramp(320);
  vc_->Write(true, block.data(), block.size());
  EXPECT_TRUE(vc_->Read(true, out.data(), out.size(), false));
  EXPECT_EQ(out, block);
  vc_->Write(true, block.data(), block.size());
  EXPECT_TRUE(vc_->Read(true, out.data(), out.size(), true));
  EXPECT_EQ(out, block);

  release.count_down();
  loading.get();
  EXPECT_FALSE(vc_->Stopped());
}

TEST_F(VoiceConverterLocalTest, AFailedLoadLeavesPassThroughAtTheLastRates) {
  Rates(16000, 48000);
  state_->factor = 3;
  Load(20);
  state_->onLoad = [] { throw std::runtime_error("Unable to open file"); };
  EXPECT_THROW(Load(20), std::runtime_error);
  EXPECT_TRUE(vc_->Stopped());
  std::vector<float> heard;
  for (int i = 0; i < 10; ++i) {
    const auto tone = test::Sine(400.0, 16000.0, 320, 0.5, 320u * static_cast<size_t>(i));
    vc_->Write(true, tone.data(), tone.size());
    std::vector<float> out(960);
    ASSERT_TRUE(vc_->Read(true, out.data(), out.size(), false));
    heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_EQ(vc_->InputCount(), 0u);
  EXPECT_NEAR(test::EstimateFrequency(std::vector<float>(heard.begin() + 960, heard.end()), 48000), 400.0, 4.0);

  // A later good load converts again.
  state_->onLoad = nullptr;
  Load(20);
  const auto block = Ramp(320);
  vc_->Write(true, block.data(), block.size());
  std::vector<float> out(960);
  ASSERT_TRUE(test::WaitFor([&] { return vc_->OutputCount() >= 960u; }));
  ASSERT_TRUE(vc_->Read(true, out.data(), out.size(), true));
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[959], 320.0f);
}

TEST_F(VoiceConverterLocalTest, UnloadStopsConversionAndEmptiesTheQueues) {
  Load(20);
  const auto block = Ramp(320);
  vc_->Write(false, block.data(), block.size());
  vc_->Unload();
  EXPECT_TRUE(state_->unloaded);
  EXPECT_TRUE(vc_->Stopped());
  EXPECT_EQ(vc_->InputCount(), 0u);
  vc_->Write(true, block.data(), block.size());
  std::vector<float> out(320);
  EXPECT_TRUE(vc_->Read(true, out.data(), out.size(), false));
  EXPECT_EQ(out, block);
  EXPECT_EQ(state_->processed.load(), 0);
}

TEST_F(VoiceConverterLocalTest, OverridesAndSpeakerInformationReachTheEngine) {
  test::LogCapture log;
  struct Case {
    const char* name;
    std::optional<ModelConfigOverride> overrides;
    std::optional<SpeakerEmbeddingInfo> info;
    std::optional<int32_t> provider;    // nullopt: no options passed
    std::optional<int32_t> speakerId;   // the id passed, when an id is passed
    bool embeddingPassed;
    const char* logTail;
  };
  ModelConfigOverride ov;
  ov.provider = 1;
  ov.numThreads = 3;
  ov.speakerId = 7;
  ModelConfigOverride onnx = ov;
  onnx.provider = 0;
  ModelConfigOverride other = ov;
  other.provider = 5;
  SpeakerEmbeddingInfo embedding{std::vector<float>{0.1f, 0.2f}, true};
  SpeakerEmbeddingInfo noId{int32_t{-1}, true};
  SpeakerEmbeddingInfo emptyEmbedding{std::vector<float>{}, true};
  SpeakerEmbeddingInfo id5{int32_t{5}, true};
  const Case cases[] = {
      {"OV override", ov, embedding, 3, 7, false, "with overrides - provider:OV threads:3 speakerId:7"},
      {"ONNX override", onnx, std::nullopt, 0, 7, false, "with overrides - provider:ONNX threads:3 speakerId:7"},
      {"other provider", other, std::nullopt, 0, 7, false, "with overrides - provider:ONNX threads:3 speakerId:7"},
      {"embedding", std::nullopt, embedding, std::nullopt, std::nullopt, true, "with Speaker Embedding"},
      {"speaker id", std::nullopt, id5, std::nullopt, 5, false, "with Speaker Id:5"},
      {"id -1", std::nullopt, noId, std::nullopt, std::nullopt, false, "using model defaults"},
      {"empty embedding", std::nullopt, emptyEmbedding, std::nullopt, std::nullopt, false, "using model defaults"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, "using model defaults"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(50, c.info ? &*c.info : nullptr, c.overrides ? &*c.overrides : nullptr);
    const auto call = state_->Loads().back();
    EXPECT_EQ(call.file, "model.hdf5");
    EXPECT_EQ(call.key, "key");
    ASSERT_EQ(call.options.has_value(), c.provider.has_value());
    if (c.provider) {
      EXPECT_EQ(call.options->provider, *c.provider);
      EXPECT_EQ(call.options->numThreads, 3);
    }
    const bool passed = c.speakerId.has_value() || c.embeddingPassed;
    ASSERT_EQ(call.info.has_value(), passed);
    if (c.speakerId) {
      ASSERT_TRUE(std::holds_alternative<int32_t>(call.info->speaker));
      EXPECT_EQ(std::get<int32_t>(call.info->speaker), *c.speakerId);
      EXPECT_TRUE(call.info->isValid);
    }
    if (c.embeddingPassed) {
      EXPECT_EQ(std::get<std::vector<float>>(call.info->speaker), (std::vector<float>{0.1f, 0.2f}));
    }
    EXPECT_TRUE(log.Contains(std::string("info LoadUnifiedModel file:'model.hdf5' key:'key' procBufMS:50 ") + c.logTail))
        << log.Text();
  }
  EXPECT_TRUE(log.Contains("info PerfMonitor::Configure threshold:50ms"));
  // The last load's conversion thread may still be writing its start line: it ends while
  // the capture (the default logger it writes to) is still there.
  vc_.reset();
}

TEST(SampleFifoTest, PushPopAndPopIntoAcrossTheWrap) {
  SampleFifo q(5);
  std::vector<float> buf{9.0f};
  EXPECT_TRUE(q.Push(Ramp(4).data(), 4));
  EXPECT_FALSE(q.Push(Ramp(2).data(), 2));
  EXPECT_EQ(q.Count(), 4u);
  float out[3];
  EXPECT_TRUE(q.Pop(out, 3));
  EXPECT_EQ(std::vector<float>(out, out + 3), Ramp(3));
  EXPECT_TRUE(q.Push(Ramp(4, 10.0f).data(), 4));  // wraps
  EXPECT_FALSE(q.PopInto(buf, 6));
  EXPECT_EQ(buf, std::vector<float>{9.0f});
  EXPECT_TRUE(q.PopInto(buf, 5));
  EXPECT_EQ(buf, (std::vector<float>{4.0f, 10.0f, 11.0f, 12.0f, 13.0f}));
  EXPECT_FALSE(q.Pop(out, 1));
  EXPECT_EQ(out[0], 0.0f);
  SampleFifo none;
  EXPECT_FALSE(none.Push(out, 1));
  EXPECT_TRUE(none.Push(out, 0));
}

}  // namespace
}  // namespace vader

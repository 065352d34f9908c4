// The local voice converter around the real engine, on generated models: exact streaming
// through a stateful model, a soak at real-time pace with conversion switched off and on and
// a reload while running, the reading thread's processor time while no conversion runs, a
// frame the engine refuses, and models picked from a catalogue folder with overrides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "platform/cpu_usage.h"
#include "platform/thread_priority.h"
#include "sdk/audio/model_discovery.h"
#include "sdk/audio/voice_converter_local.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/sdk/audio/fake_voice_converter.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConverterEngineTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"vader-converter"};
  std::unique_ptr<VoiceConverterLocal> Make() {
    auto vc = std::make_unique<VoiceConverterLocal>();
    vc->SetModelsDirectory(dir_.path().string());
    vc->SetLogDirectory(dir_.path().string());
    vc->SetMaxBufferSize(3200);
    return vc;
  }
};

std::vector<float> Stamps(uint64_t from, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = test::Stamp(from + i);
  return v;
}

TEST_F(ConverterEngineTest, StatefulModelDelaysTheStreamSampleBySample) {
  test::WriteConverter(dir_ / "AT4.0.BASE.US.ONNX.hdf5", {.keys = {"Masculine", "Feminine"}});
  auto vc = Make();
  vc->LoadUnifiedModel("AT4.0.BASE.US.ONNX.hdf5", "Masculine", 100, nullptr, nullptr);
  EXPECT_EQ(vc->GetInputFrequency(), 16000);
  EXPECT_EQ(vc->GetOutputFrequency(), 16000);
  std::vector<float> heard;
  for (uint64_t b = 0; b < 3; ++b) {
    const auto frame = Stamps(b * 1600, 1600);
    vc->Write(true, frame.data(), frame.size());
    std::vector<float> out(1600);
    ASSERT_TRUE(test::WaitFor([&] { return vc->OutputCount() >= 1600u; }));
    ASSERT_TRUE(vc->Read(true, out.data(), out.size(), true));
    heard.insert(heard.end(), out.begin(), out.end());
  }
  for (size_t i = 0; i < heard.size(); ++i) {
    const int64_t expected = static_cast<int64_t>(i) - static_cast<int64_t>(test::kModelDelay);
    ASSERT_EQ(test::Position(heard[i]), std::max<int64_t>(expected, -1)) << i;
  }
}

// A producer writes 20 ms blocks at real-time pace and a consumer reads them like the
// virtual-microphone writer (waiting reads, straight to the next turn after a false). Each
// event (switch-off, switch-on, reload) starts an epoch; within an epoch, once settled, the
// consumer must hear the stamped stream without a gap or a repeat.
TEST_F(ConverterEngineTest, RealTimeSoakStaysContinuousAcrossSwitchesAndAReload) {
  test::WriteConverter(dir_ / "OB-NC1.0.ONNX.hdf5", {.keys = {"snc_model"}});
  auto vc = Make();
  vc->LoadUnifiedModel("OB-NC1.0.ONNX.hdf5", "snc_model", 100, nullptr, nullptr);

  std::atomic<bool> convert{true};
  std::atomic<bool> done{false};
  std::atomic<int> epoch{0};
  struct Block {
    int epoch;
    std::vector<float> samples;
  };
  std::mutex mutex;
  std::vector<Block> blocks;

  // Both run at the priority the device threads have (where the system grants it), so a
  // loaded machine does not starve them into dropping blocks the converter never saw.
  std::thread writer([&] {
    platform::RaiseCurrentThreadToTimeCritical();
    uint64_t written = 0;
    auto next = Clock::now();
    while (!done) {
      const auto block = Stamps(written, 320);
      vc->Write(convert, block.data(), block.size());
      written += 320;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::thread reader([&] {
    platform::RaiseCurrentThreadToTimeCritical();
    std::vector<float> out(320);
    while (!done) {
      const int e = epoch;
      if (!vc->Read(convert, out.data(), out.size(), false)) continue;
      if (epoch != e) continue;  // a read across an event belongs to neither epoch
      std::lock_guard lock(mutex);
      blocks.push_back({e, out});
    }
  });

  auto phase = [&](std::chrono::milliseconds length) { std::this_thread::sleep_for(length); };
  phase(1500ms);  // epoch 0: converted
  convert = false;
  ++epoch;
  phase(1000ms);  // epoch 1: pass-through
  convert = true;
  ++epoch;
  phase(1200ms);  // epoch 2: converted again, without a reload
  ++epoch;
  vc->LoadUnifiedModel("OB-NC1.0.ONNX.hdf5", "snc_model", 100, nullptr, nullptr);
  phase(1500ms);  // epoch 3: after a reload while running
  done = true;
  writer.join();
  reader.join();

  // An epoch settles within 300 ms: a frame to fill, the model's carried-over state to
  // flush, and the output to catch up.
  constexpr size_t kSettleBlocks = 15;
  for (int e = 0; e <= 3; ++e) {
    SCOPED_TRACE("epoch " + std::to_string(e));
    std::vector<float> heard;
    size_t seen = 0;
    for (const Block& b : blocks) {
      if (b.epoch != e) continue;
      if (++seen <= kSettleBlocks) continue;
      heard.insert(heard.end(), b.samples.begin(), b.samples.end());
    }
    ASSERT_GE(heard.size(), 320u * 20) << "too little audio";
    int64_t previous = test::Position(heard.front());
    ASSERT_GE(previous, 0);
    size_t breaks = 0;
    for (size_t i = 1; i < heard.size(); ++i) {
      const int64_t p = test::Position(heard[i]);
      if (p != previous + 1) {
        ++breaks;
        ADD_FAILURE() << "sample " << i << " is position " << p << " after " << previous;
        if (breaks > 3) break;
      }
      previous = p;
    }
  }
}

// Models reloaded while the streams run, switching the output rate between 48 kHz and 24 kHz
// for 16 kHz input, as a product change does. A pass-through reader (waiting reads of 960
// samples) that started to wait for input under one load is woken under the next: what it
// delivers must follow the new rates, never a need worked out for the old ones. The writer
// gives 320 samples every 20 ms, the device's pace; the reloads land anywhere in its period.
TEST_F(ConverterEngineTest, PassThroughReaderSurvivesReloadsThatLowerTheOutputRate) {
  test::WriteConverter(dir_ / "wide.hdf5", {.keys = {"snc_model"}, .inFs = 16000, .outFs = 48000});
  test::WriteConverter(dir_ / "narrow.hdf5", {.keys = {"snc_model"}, .inFs = 16000, .outFs = 24000});
  auto vc = Make();
  vc->LoadUnifiedModel("wide.hdf5", "snc_model", 20, nullptr, nullptr);
  ASSERT_EQ(vc->GetOutputFrequency(), 48000);

  std::atomic<bool> done{false};
  std::atomic<size_t> audible{0};
  std::thread writer([&] {
    // 440 whole cycles in a second: the loop over it stays continuous.
    const auto tone = test::Sine(440.0, 16000.0, 16000, 0.5);
    size_t at = 0;
    auto next = Clock::now();
    while (!done) {
      vc->Write(false, tone.data() + at, 320);
      at = (at + 320) % tone.size();
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::thread reader([&] {
    std::vector<float> out(960);
    while (!done) {
      if (vc->Read(false, out.data(), out.size(), false) && test::Rms(out) > 0.01) ++audible;
    }
  });

  constexpr int kReloads = 40;
  for (int i = 0; i < kReloads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * (i % 5)));
    vc->LoadUnifiedModel(i % 2 == 0 ? "narrow.hdf5" : "wide.hdf5", "snc_model", 20, nullptr, nullptr);
  }
  // After the last load (48 kHz again) the reader still hears the microphone.
  EXPECT_EQ(vc->GetOutputFrequency(), 48000);
  const size_t before = audible;
  EXPECT_TRUE(test::WaitFor([&] { return audible >= before + 10; }));
  done = true;
  writer.join();
  reader.join();
}

// The reading thread of the virtual microphone calls Read in a loop and goes straight to
// the next turn after a false. While no conversion runs it must not spin: its processor
// time, from /proc/self/task/<tid>/stat, stays under 10 % of one core over 2 s.
class ReaderLoop {
 public:
  explicit ReaderLoop(VoiceConverterLocal& vc) : vc_(vc), thread_([this] { Run(); }) {
    ready_.wait();
  }
  ~ReaderLoop() {
    done_ = true;
    thread_.join();
  }
  double CpuSecondsOver(std::chrono::milliseconds span) {
    const auto before = platform::ThreadCpuSeconds(tid_);
    std::this_thread::sleep_for(span);
    const auto after = platform::ThreadCpuSeconds(tid_);
    EXPECT_TRUE(before && after);
    return before && after ? *after - *before : 1e9;
  }
  size_t NonSilentBlocks() const { return nonSilent_; }
  size_t Reads() const { return reads_; }

 private:
  void Run() {
    tid_ = platform::CurrentThreadId();
    ready_.count_down();
    std::vector<float> out(320);
    while (!done_) {
      ++reads_;
      if (vc_.Read(true, out.data(), out.size(), false) && test::Rms(out) > 0.0) ++nonSilent_;
    }
  }
  VoiceConverterLocal& vc_;
  std::latch ready_{1};
  std::atomic<bool> done_{false};
  std::atomic<size_t> reads_{0};
  std::atomic<size_t> nonSilent_{0};
  pid_t tid_ = 0;
  std::thread thread_;
};

TEST_F(ConverterEngineTest, ReaderDoesNotSpinDuringALoadNorAfterAFailedOne) {
  constexpr double kLimit = 0.2;  // 10 % of one core over 2 s
  {
    // During a load (the stand-in engine holds the load for as long as the test needs).
    auto state = std::make_shared<test::FakeConverterState>();
    VoiceConverterLocal vc(std::make_unique<test::FakeVoiceConverter>(state));
    vc.LoadUnifiedModel("m", "k", 20, nullptr, nullptr);
    std::latch release(1);
    std::latch entered(1);
    state->onLoad = [&] {
      entered.count_down();
      release.wait();
    };
    auto loading = std::async(std::launch::async, [&] { vc.LoadUnifiedModel("m", "k", 20, nullptr, nullptr); });
    entered.wait();
    ReaderLoop reader(vc);
    const double cpu = reader.CpuSecondsOver(2s);
    std::printf("reader processor time during a load: %.3f s over 2 s, %zu reads\n", cpu, reader.Reads());
    EXPECT_LT(cpu, kLimit);
    EXPECT_LE(reader.Reads(), 2000u / 20u + 10u) << "reads did not wait their block";
    release.count_down();
    loading.get();
  }
  // After a failed load of the real engine: pass-through keeps the microphone audible.
  test::WriteConverter(dir_ / "AT4.0.BASE.US.ONNX.hdf5", {.keys = {"Masculine"}});
  auto vc = Make();
  vc->LoadUnifiedModel("AT4.0.BASE.US.ONNX.hdf5", "", 20, nullptr, nullptr);
  test::LogCapture log;
  EXPECT_THROW(vc->LoadUnifiedModel("AT9.9.BASE.US.ONNX.hdf5", "", 20, nullptr, nullptr), std::exception);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    uint64_t written = 0;
    auto next = Clock::now();
    while (!done) {
      const auto block = Stamps(written, 320);
      vc->Write(true, block.data(), block.size());
      written += 320;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  {
    ReaderLoop reader(*vc);
    const double cpu = reader.CpuSecondsOver(2s);
    std::printf("reader processor time after a failed load: %.3f s over 2 s, %zu reads\n", cpu, reader.Reads());
    EXPECT_LT(cpu, kLimit);
    EXPECT_GE(reader.NonSilentBlocks(), 50u) << "no pass-through after the failed load";
  }
  done = true;
  writer.join();
}

TEST_F(ConverterEngineTest, FramesLongerThanTheEngineTakesPassThroughWithOneLogLine) {
  // 100 ms at 48 kHz is 4800 samples, above the 3200 the pipeline allows per call.
  test::WriteConverter(dir_ / "IB-NC1.0.ONNX.hdf5", {.keys = {"snc_model"}, .inFs = 48000});
  auto vc = Make();
  test::LogCapture log;
  vc->LoadUnifiedModel("IB-NC1.0.ONNX.hdf5", "snc_model", 100, nullptr, nullptr);
  for (uint64_t b = 0; b < 4; ++b) {
    const auto frame = Stamps(b * 4800, 4800);
    vc->Write(true, frame.data(), frame.size());
    std::vector<float> out(4800);
    ASSERT_TRUE(test::WaitFor([&] { return vc->OutputCount() >= 4800u; }));
    ASSERT_TRUE(vc->Read(true, out.data(), out.size(), true));
    EXPECT_EQ(out, frame);
  }
  size_t lines = 0;
  for (const auto& l : log.Lines()) {
    if (l.rfind("critical VoiceConverterLocal::RunNNThread failed, Assertion", 0) == 0) ++lines;
  }
  EXPECT_EQ(lines, 1u) << log.Text();
}

// A catalogue folder of real containers: discovery picks by version, direction and
// overrides; the picked files load with the override's provider and convert, the OpenVINO
// ones through the engine's OpenVINO operator.
TEST_F(ConverterEngineTest, ModelsPickedFromTheCatalogueLoadAndConvert) {
  const std::vector<std::string> voices{"Masculine_v2", "Feminine"};
  test::WriteConverter(dir_ / "AT4.10.BASE.US.ONNX.hdf5", {.keys = voices});
  test::WriteConverter(dir_ / "AT4.2.BASE.US.OV.hdf5", {.keys = voices, .runtime = test::Runtime::OpenVino});
  test::WriteConverter(dir_ / "OB-NC1.3ONNX.hdf5", {.keys = {"snc_model"}});
  test::WriteConverter(dir_ / "IB-NC1.0.OV.hdf5", {.keys = {"snc_model"}, .runtime = test::Runtime::OpenVino});
  test::TempDir config("vader-config");
  std::ofstream(config / "model_config.json") << R"({"model_configs": [
      {"model_type": "AT", "masculine": "Masculine_v2", "provider": "ONNX", "num_threads": 2},
      {"model_type": "NC", "provider": "OV", "speaker_id": null}]})";

  ModelDiscovery discovery(dir_.path().string(), config.path().string());
  ASSERT_TRUE(discovery.FetchModels());
  const auto at = discovery.GetBestModel(ProductType::AT, false, 0, 3);
  const auto nc = discovery.GetBestModel(ProductType::NC, true, 0, 3);
  ASSERT_TRUE(at && nc);
  EXPECT_EQ(at->fileName, "AT4.10.BASE.US.ONNX.hdf5");
  EXPECT_EQ(at->masculineKey, "Masculine_v2");
  EXPECT_EQ(at->provider, 0);
  EXPECT_EQ(nc->fileName, "IB-NC1.0.OV.hdf5");
  EXPECT_EQ(nc->provider, 1);

  const std::vector<std::tuple<std::string, std::string, ProductType>> picks{
      {at->fileName, at->masculineKey, ProductType::AT},
      {"AT4.2.BASE.US.OV.hdf5", at->feminineKey, ProductType::AT},
      {nc->fileName, nc->masculineKey, ProductType::NC}};
  for (const auto& [file, key, type] : picks) {
    SCOPED_TRACE(file);
    auto vc = Make();
    vc->LoadUnifiedModel(file, key, 50, nullptr, discovery.GetModelConfigOverride(type));
    const auto frame = Stamps(0, 800);
    vc->Write(true, frame.data(), frame.size());
    std::vector<float> out(800);
    ASSERT_TRUE(test::WaitFor([&] { return vc->OutputCount() >= 800u; }));
    ASSERT_TRUE(vc->Read(true, out.data(), out.size(), true));
    EXPECT_EQ(test::Position(out[test::kModelDelay - 1]), -1);
    EXPECT_EQ(test::Position(out[test::kModelDelay]), 0);
    EXPECT_EQ(test::Position(out[799]), 799 - static_cast<int64_t>(test::kModelDelay));
  }
}

}  // namespace
}  // namespace vader

// The automatic gain control on generated blocks with a recording volume controller and a
// test clock for its log throttles: windowing, the level measurements, one table row per
// decision with its boundaries, the cooldown between raises, the throttled messages.
#include "sdk/audio/agc_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "platform/pulse_client_fake.h"
#include "tests/support/log_capture.h"

namespace vader {
namespace {

// Reads a settable volume and records every write (which it then reads back, clamped as
// the real controller clamps).
class FakeVolumeController : public VolumeController {
 public:
  explicit FakeVolumeController(float v) : volume(v) {}
  float getVolume() override { return volume; }
  void setVolume(float v) override {
    sets.push_back(v);
    volume = std::max(std::min(v, 1.0f), 0.15f);
  }
  bool isAvailable() override { return true; }
  void setMute(bool) override {}

  float volume;
  std::vector<float> sets;
};

std::chrono::steady_clock::time_point g_now{std::chrono::hours(1)};
std::chrono::steady_clock::time_point TestNow() { return g_now; }

class AgcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAgcLogClock(&TestNow);
    ResetAgcLogThrottles();
  }
  void TearDown() override {
    SetAgcLogClock(nullptr);
    ResetAgcLogThrottles();
  }

  VaderAGCProcessor& Make(float volume, int32_t rate = 16000) {
    auto c = std::make_unique<FakeVolumeController>(volume);
    controller_ = c.get();
    agc_ = std::make_unique<VaderAGCProcessor>("mic", rate, 1, std::move(c));
    return *agc_;
  }
  // One window as three 20 ms blocks; the third call analyses it.
  void FeedWindow(const std::vector<float>& window) {
    const size_t block = window.size() / 3;
    for (size_t i = 0; i < 3; ++i) agc_->ProcessAudio(const_cast<float*>(window.data()) + i * block, block);
  }
  std::vector<float> Silence() const { return std::vector<float>(agc_->WindowSize(), 0.0f); }
  std::vector<float> Constant(float c) const { return std::vector<float>(agc_->WindowSize(), c); }
  std::vector<float> Impulse(float a) const {
    auto w = Silence();
    w[w.size() / 2] = a;
    return w;
  }

  FakeVolumeController* controller_ = nullptr;
  std::unique_ptr<VaderAGCProcessor> agc_;
};

// The float amplitude near `start` for which `measure` gives exactly `db` (levels are
// rounded to float, so boundary rows need amplitudes found this way to compare exact values).
float ScanFor(const std::function<float(float)>& measure, float start, float db) {
  float up = start;
  float down = start;
  for (int i = 0; i < 200000; ++i) {
    if (measure(up) == db) return up;
    if (measure(down) == db) return down;
    up = std::nextafter(up, 2.0f);
    down = std::nextafter(down, 0.0f);
  }
  ADD_FAILURE() << "no amplitude for " << db;
  return start;
}
// An amplitude whose peak level is exactly `db`.
float AmplitudeForDb(float db) {
  return ScanFor([](float a) { return VaderAGCProcessor::computePeakDb({a}); },
                 static_cast<float>(std::pow(10.0, db / 20.0)), db);
}
// An amplitude of about `db` (rows that are not on a boundary).
float Amplitude(float db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

TEST_F(AgcTest, WindowsOfSixtyMillisecondsOneAnalysisPerCall) {
  auto& agc = Make(0.5f, 48000);
  EXPECT_EQ(agc.WindowSize(), 2880u);
  std::vector<float> block(960, 0.0f);
  agc.ProcessAudio(block.data(), block.size());
  agc.ProcessAudio(block.data(), block.size());
  EXPECT_TRUE(agc.RmsHistory().empty());
  EXPECT_EQ(agc.FifoFill(), 1920u);
  agc.ProcessAudio(block.data(), block.size());
  EXPECT_EQ(agc.RmsHistory().size(), 1u);
  EXPECT_EQ(agc.FifoFill(), 0u);

  // A block that does not fit the room left (1920 + 3841 > 5760) is dropped whole.
  agc.ProcessAudio(block.data(), 960);
  agc.ProcessAudio(block.data(), 960);
  std::vector<float> big(3841, 0.0f);
  agc.ProcessAudio(big.data(), big.size());
  EXPECT_EQ(agc.FifoFill(), 1920u);
  EXPECT_EQ(agc.RmsHistory().size(), 1u);
  // One that just fits fills both windows; each call still analyses only one.
  agc.ProcessAudio(big.data(), 3840);
  EXPECT_EQ(agc.RmsHistory().size(), 2u);
  EXPECT_EQ(agc.FifoFill(), 2880u);
  agc.ProcessAudio(block.data(), 0);
  EXPECT_EQ(agc.RmsHistory().size(), 3u);
  EXPECT_EQ(agc.FifoFill(), 0u);

  // The history keeps the last ten windows.
  for (int i = 0; i < 12; ++i) FeedWindow(Constant(0.001f * float(i + 1)));
  const auto h = agc.RmsHistory();
  ASSERT_EQ(h.size(), 10u);
  EXPECT_FLOAT_EQ(h.back(), VaderAGCProcessor::computeRmsDb(Constant(0.012f)));
  EXPECT_FLOAT_EQ(h.front(), VaderAGCProcessor::computeRmsDb(Constant(0.003f)));
}

TEST_F(AgcTest, LevelMeasurements) {
  using A = VaderAGCProcessor;
  for (size_t n : {960u, 2880u}) {
    SCOPED_TRACE(n);
    for (float c : {0.5f, -0.25f, 0.01f}) {
      const std::vector<float> w(n, c);
      EXPECT_NEAR(A::computeRmsDb(w), 20.0 * std::log10(std::fabs(c)), 1e-3);
      EXPECT_NEAR(A::computePeakDb(w), 20.0 * std::log10(std::fabs(c)), 1e-4);
    }
    std::vector<float> impulse(n, 0.0f);
    impulse[7] = 0.5f;
    EXPECT_NEAR(A::computeRmsDb(impulse), 20.0 * std::log10(0.5) - 10.0 * std::log10(double(n)), 1e-3);
    EXPECT_NEAR(A::computePeakDb(impulse), 20.0 * std::log10(0.5), 1e-4);
    EXPECT_EQ(A::computeRmsDb(std::vector<float>(n, 0.0f)), -70.0f);
    EXPECT_EQ(A::computePeakDb(std::vector<float>(n, 0.0f)), -70.0f);
    EXPECT_EQ(A::computeRmsDb(std::vector<float>(n, 1e-6f)), -70.0f);  // below the floor
  }
  EXPECT_EQ(A::computeRmsDb({}), -70.0f);
  EXPECT_EQ(A::computePeakDb({}), -70.0f);
  // 16 kHz impulse of 0.01: about -69.8 dB, just above the floor.
  std::vector<float> quiet(960, 0.0f);
  quiet[0] = 0.01f;
  EXPECT_NEAR(A::computeRmsDb(quiet), -69.82, 0.01);

  std::vector<float> w{1.0f, 0.95f, 1.5f, -1.0f, -3.0f, 0.5f, 0.96f};
  A::applySoftLimiter(w);
  EXPECT_FLOAT_EQ(w[0], 0.955f);
  EXPECT_FLOAT_EQ(w[1], 0.95f);
  EXPECT_FLOAT_EQ(w[2], 1.0f);
  EXPECT_FLOAT_EQ(w[3], -0.955f);
  EXPECT_FLOAT_EQ(w[4], -1.0f);
  EXPECT_FLOAT_EQ(w[5], 0.5f);
  EXPECT_FLOAT_EQ(w[6], 0.951f);
}

TEST_F(AgcTest, BaselineBandsLabelsAndLimits) {
  struct Row {
    float volume;
    float baseline;
    float limit;
    const char* label;
  };
  for (const Row& r : {Row{0.0f, -1, -5, "Dynamic High Sensitivity (-1.000000dB baseline)"},
                       Row{-0.1f, -1, -5, "Dynamic High Sensitivity (-1.000000dB baseline)"},
                       Row{0.2999f, -5, -13, "Dynamic Extreme Sensitivity (-5.000000dB baseline)"},
                       Row{0.3f, -2, -9, "Dynamic Very High Sensitivity (-2.000000dB baseline)"},
                       Row{0.4999f, -2, -9, "Dynamic Very High Sensitivity (-2.000000dB baseline)"},
                       Row{0.5f, 0, -5, "Dynamic High Sensitivity (0.000000dB baseline)"},
                       Row{1.0f, 0, -5, "Dynamic High Sensitivity (0.000000dB baseline)"}}) {
    SCOPED_TRACE(r.volume);
    auto& agc = Make(r.volume);
    EXPECT_EQ(agc.getHeadsetBaseline(), r.baseline);
    EXPECT_EQ(agc.getClippingLimitForHeadset(), r.limit);
    EXPECT_EQ(agc.getSensitivityLabel(), r.label);
  }
  VaderAGCProcessor none("mic", 16000, 1, nullptr);
  EXPECT_EQ(none.getHeadsetBaseline(), -1.0f);
  EXPECT_EQ(none.getClippingLimitForHeadset(), -5.0f);
  none.ProcessAudio(nullptr, 0);  // no controller, no block: nothing happens
}

TEST_F(AgcTest, DecisionTable) {
  const float limitHigh = -5.0f;  // volume 0.5 and above
  struct Row {
    const char* name;
    float volume;
    std::vector<std::vector<float>> windows;  // the last one decides
    std::optional<float> set;                 // the write of the last window, if any
    int32_t cooldown = 0;                     // after the last window
  };
  Make(0.5f);  // for the window helpers
  const float a8 = AmplitudeForDb(limitHigh - 3.0f);                        // peak exactly limit - 3
  const float a79 = Amplitude(limitHigh - 2.9f);                            // peak limit - 2.9
  const float quietAt9 = AmplitudeForDb(-12.0f);                            // limit -9, margin exactly
  // An impulse whose window level is exactly -40 dB (one square in the sum keeps it exact).
  const float a40 = ScanFor([&](float a) { return VaderAGCProcessor::computeRmsDb(Impulse(a)); },
                            std::sqrt(0.096f), -40.0f);
  const std::vector<Row> rows{
      {"auto-boost from 20 % whatever the audio", 0.20f, {Silence()}, 0.25f},
      {"auto-boost also on clipping audio", 0.20f, {Constant(1.5f)}, 0.25f},
      {"0.24996 rounds to 25 %: no auto-boost", 0.24996f, {Silence()}, std::nullopt},
      {"silence never changes the volume", 0.5f, {Silence()}, std::nullopt},
      {"peak -4 at 60 %: down 2 points", 0.60f, {Constant(Amplitude(-4.0f))}, 0.58f},
      {"peak exactly at the limit clips", 0.60f, {Impulse(AmplitudeForDb(limitHigh))}, 0.58f},
      {"clipping at 26 % stops at 25 %", 0.26f, {Constant(1.5f)}, 0.25f},
      {"quiet speech at 40 % up 0.7 points", 0.40f, {Silence(), Impulse(0.1f)}, 0.407f, 10},
      {"quiet speech at the ceiling: no raise", 0.85f, {Impulse(0.01f)}, std::nullopt},
      {"quiet speech with the peak exactly 3 dB below the limit raises", 0.40f,
       {Silence(), Silence(), Silence(), Impulse(quietAt9)}, 0.407f, 10},
      {"quiet speech with the peak 2.9 dB below the limit is blocked", 0.40f,
       {Silence(), Silence(), Silence(), Impulse(Amplitude(-11.9f))}, std::nullopt},
      {"average exactly -55 with a peak above is normal speech (up 0.35)", 0.5f, {Silence(), Impulse(a40)}, 0.5035f,
       10},
      {"normal speech at 84.8 % stops at the ceiling", 0.848f, {Impulse(Amplitude(-15.0f))}, 0.85f, 10},
      {"normal speech at 85 %: no raise", 0.85f, {Impulse(Amplitude(-15.0f))}, std::nullopt},
      {"normal speech loud enough (-20 dB): no raise", 0.5f, {Constant(Amplitude(-20.0f))}, std::nullopt},
      {"normal speech, peak exactly 3 dB below the limit raises", 0.5f, {Impulse(a8)}, 0.5035f, 10},
      {"normal speech, peak 2.9 dB below the limit is blocked", 0.5f, {Impulse(a79)}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Make(r.volume);
    for (size_t i = 0; i + 1 < r.windows.size(); ++i) FeedWindow(r.windows[i]);
    controller_->sets.clear();
    FeedWindow(r.windows.back());
    if (r.set) {
      ASSERT_EQ(controller_->sets.size(), 1u);
      EXPECT_NEAR(controller_->sets[0], *r.set, 1e-6);
    } else {
      EXPECT_TRUE(controller_->sets.empty()) << controller_->sets[0];
    }
    EXPECT_EQ(agc_->Cooldown(), r.cooldown);
  }
}

TEST_F(AgcTest, RaisesAreSpacedByTheCooldown) {
  auto& agc = Make(0.40f);
  // 16 kHz impulses of 0.01: average about -69.8 dB with a peak of -40: quiet speech.
  const auto w = Impulse(0.01f);
  std::vector<int> raisedAt;
  int call = 0;
  test::LogCapture log("%l %v");
  for (int window = 0; window < 9; ++window) {
    for (size_t i = 0; i < 3; ++i) {
      ++call;
      const size_t before = controller_->sets.size();
      agc.ProcessAudio(const_cast<float*>(w.data()) + i * 320, 320);
      if (controller_->sets.size() != before) raisedAt.push_back(call);
    }
  }
  // Raised at call 3; the next nine calls cannot raise, so the window at call 12 is held
  // back and the one at call 15 raises again.
  EXPECT_EQ(raisedAt, (std::vector<int>{3, 15, 27}));
  EXPECT_NEAR(controller_->volume, 0.421f, 1e-6);
  EXPECT_TRUE(log.Contains("debug ProcessAudio: VOLUME INCREASE COOLDOWN 1 frames remaining (Dynamic Very High "
                           "Sensitivity (-2.000000dB baseline))"))
      << log.Text();
  EXPECT_TRUE(log.Contains("debug ProcessAudio: BOOST QUIET SPEECH -69.82dBFS (Dynamic Very High Sensitivity "
                           "(-2.000000dB baseline)) -> Gentle up 0.70% to 40.70%"))
      << log.Text();
}

TEST_F(AgcTest, ClippingMessagesAreThrottledButEveryWindowLowersTheVolume) {
  auto& agc = Make(0.60f);
  (void)agc;
  test::LogCapture log("%l %v");
  const auto clip = Constant(1.5f);  // limited to 1.0: 0 dB exactly
  FeedWindow(clip);
  FeedWindow(clip);
  g_now += std::chrono::milliseconds(1999);
  FeedWindow(clip);
  g_now += std::chrono::milliseconds(1);
  FeedWindow(clip);
  FeedWindow(clip);
  ASSERT_EQ(controller_->sets.size(), 5u);
  EXPECT_NEAR(controller_->sets.back(), 0.50f, 1e-6);
  std::vector<std::string> warnings;
  for (const auto& l : log.Lines()) {
    if (l.rfind("warning", 0) == 0) warnings.push_back(l);
  }
  const std::string text =
      "warning ProcessAudio: ABSOLUTE CLIPPING LIMIT HIT! Peak:0.00dBFS RMS:0.00dBFS > -5.00dBFS (Dynamic High "
      "Sensitivity (0.000000dB baseline)) -> AGGRESSIVE down 2.00% to ";
  ASSERT_EQ(warnings.size(), 2u) << log.Text();
  EXPECT_EQ(warnings[0], text + "58.00%");
  EXPECT_EQ(warnings[1], text + "52.00% (skipped 2 similar logs)");
  // Process-wide: a new gain control inherits the throttle's state.
  Make(0.60f);
  FeedWindow(clip);
  EXPECT_EQ(controller_->sets.size(), 1u);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("warning", 0) == 0; }), 2);
}

TEST_F(AgcTest, AnUnreadableVolumeIsTakenAsHalf) {
  auto server = platform::FakePulseServer::Create();
  test::LogCapture log("%l %v");
  auto agc = CreateAGCProcessor("gone", 16000, 2, server->Connector());
  EXPECT_TRUE(log.Contains("info VaderAGCProcessor Current volume: 50.0%")) << log.Text();
  auto& v = static_cast<VaderAGCProcessor&>(*agc);
  EXPECT_EQ(v.getClippingLimitForHeadset(), -5.0f);
  EXPECT_EQ(v.getSensitivityLabel(), "Dynamic High Sensitivity (0.000000dB baseline)");
  std::vector<float> clip(960, 1.5f);
  for (int i = 0; i < 3; ++i) agc->ProcessAudio(clip.data() + i * 320, 320);
  EXPECT_TRUE(log.ContainsText("-> AGGRESSIVE down 2.00% to 48.00%")) << log.Text();
  EXPECT_TRUE(log.Contains("error setVolume: setVolume called but vol_ctrl_ is null")) << log.Text();
}

}  // namespace
}  // namespace vader

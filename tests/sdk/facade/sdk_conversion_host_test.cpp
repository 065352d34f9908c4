// The SDK as its host uses it, end to end with real audio: a host program that includes only
// the public interface and links only libVaderSdk.so creates the SDK against the loopback test
// portal, a private PulseAudio daemon (with the virtual audio device's folder) and a model
// folder holding a generated AT model that delays, flips and halves its input. It signs in,
// picks the test microphone and switches conversion on: what the virtual microphone carries
// then matches the model's transform of the signal played into the microphone and not the
// signal itself. Switched off, the signal passes through; signed out, the virtual microphone
// goes away.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/vader_sdk.h"
#include "tests/sdk/audio/model_fixtures.h"
#include "tests/sdk/audio/signal_match.h"
#include "tests/sdk/facade/sdk_portal_test.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVirtualMic = "vader_virtual_mic";  // the virtual microphone's source
constexpr int kRecordRate = 16000;

class SdkConversionTest : public test::SdkPortalTest {
 protected:
  void SetUp() override {
    if (test::PulseDaemon::ProgramPath().empty()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup installs it)";
    daemon_ = std::make_unique<test::PulseDaemon>();
    ASSERT_TRUE(daemon_->Running()) << daemon_->Error();
    const fs::path vadDir = daemon_->Dir() / "vad";
    fs::create_directories(vadDir);
    ::chmod(vadDir.c_str(), 0700);
    env_.push_back(std::make_unique<test::ScopedEnv>("PULSE_SERVER", daemon_->ServerAddress()));
    env_.push_back(std::make_unique<test::ScopedEnv>("HOME", daemon_->HomeDir().string()));
    env_.push_back(std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", daemon_->RuntimeDir().string()));
    env_.push_back(std::make_unique<test::ScopedEnv>("VADER_VAD_DIR", vadDir.string()));
    // The agent signs in with AT; its best model is this one, with both voices.
    test::WriteConverter(modelDir_ / "AT4.2.BASE.US.ONNX.hdf5",
                         {.keys = {"Masculine", "Feminine"}, .model = "vc_delay_flip"});
  }
  void TearDown() override {
    env_.clear();
    daemon_.reset();
  }

  bool HasSource(const std::string& name) const {
    const auto r = daemon_->RunClient({"pactl", "list", "short", "sources"});
    return r.status.Success() && r.output.find(name) != std::string::npos;
  }

  // Plays the test signal into the test microphone and records the virtual microphone.
  std::vector<float> RecordVirtualMic(const std::vector<float>& input48) {
    return test::RecordWhile(*daemon_, kVirtualMic, kRecordRate,
                             [&] { test::PlayInto(*daemon_, "testfeed", input48, 48000); });
  }

  std::unique_ptr<test::PulseDaemon> daemon_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

TEST_F(SdkConversionTest, SignInConvertTheMicrophoneSwitchOffAndSignOut) {
  std::mutex m;
  std::vector<DeactivationEventData> signOuts;
  AppInitParams params;
  params.env_type = EnvironmentType::Prod;
  params.config_dir = configDir_.string();
  params.model_dir = modelDir_.string();
  params.deactivation_callback = [&](const DeactivationEventData& r) {
    std::lock_guard lock(m);
    signOuts.push_back(r);
  };
  std::shared_ptr<IVaderAppSdk> sdk = CreateVaderAppSdk(params);
  ASSERT_NE(sdk, nullptr);

  // The daemon's devices are listed; the virtual microphone appears only with a sign-in.
  bool micListed = false;
  for (const AudioDevice& d : sdk->GetDevices()) micListed |= d.deviceUid == "testmic" && d.type == DeviceType::Capture;
  EXPECT_TRUE(micListed);
  EXPECT_FALSE(HasSource(kVirtualMic));

  const ActivationEventData in = sdk->ActivateUserSync(test::kWorkspace, "alice.smith", false);
  ASSERT_TRUE(in.success) << in.message;
  EXPECT_EQ(in.productType, ProductType::AT);
  EXPECT_TRUE(in.isVaderDeviceFound);
  ASSERT_TRUE(test::WaitFor([&] { return HasSource(kVirtualMic); }));

  SynthesisParams on;
  on.enabled = true;
  on.productType = ProductType::AT;
  on.deviceId = "testmic";
  on.gender = VoiceType::Masculine;
  on.context = SynthesisContext::User;
  on.isMic = true;
  ASSERT_TRUE(sdk->Synthesis(on));
  // A waiting call runs after the queued switch, so the pipeline has started once it returns.
  EXPECT_EQ(sdk->GetModelVersion(), "4.2");

  const double seconds = 2.0;
  const auto input48 = test::SignalAt(48000, seconds);
  const auto input16 = test::SignalAt(kRecordRate, seconds);
  {
    SCOPED_TRACE("converted");
    const auto rec = RecordVirtualMic(input48);
    const test::Match match = test::Align(rec, input16, kRecordRate);
    ASSERT_GE(match.lag, 0) << "the signal never reached the virtual microphone";
    const test::Pieces pieces = test::AlignPieces(rec, input16, match.lag);
    // The transform is -0.5 x the (delayed) input: its correlation is minus the input's.
    const double withTransform = -pieces.median;
    const double withInput = pieces.median;
    std::printf("converted: correlation with the transform %.3f, with the input %.3f, gain %.3f, jumps %d in %zu\n",
                withTransform, withInput, match.gain, pieces.jumps, pieces.count);
    EXPECT_GE(withTransform, 0.9);
    EXPECT_LE(withInput, 0.1);
    EXPECT_NEAR(match.gain, 0.5, 0.1);
  }
  // The switch reached the portal as the agent's preference.
  EXPECT_TRUE(test::WaitFor([&] {
    const auto agent = portal_.Agent("alice.smith");
    const auto it = agent->preferenceUpdates.find("IsSynthesisEnabled");
    return it != agent->preferenceUpdates.end() && it->second == true;
  }));

  SynthesisParams off = on;
  off.enabled = false;
  ASSERT_TRUE(sdk->Synthesis(off));
  (void)sdk->GetModelVersion();
  {
    SCOPED_TRACE("switched off");
    const auto rec = RecordVirtualMic(input48);
    const test::Match match = test::Align(rec, input16, kRecordRate);
    ASSERT_GE(match.lag, 0) << "the signal never reached the virtual microphone";
    const test::Pieces pieces = test::AlignPieces(rec, input16, match.lag);
    std::printf("switched off: correlation with the input %.3f, gain %.3f, jumps %d in %zu\n", pieces.median,
                match.gain, pieces.jumps, pieces.count);
    EXPECT_GE(pieces.median, 0.9);
    EXPECT_NEAR(match.gain, 1.0, 0.2);
  }
  EXPECT_TRUE(test::WaitFor([&] {
    const auto agent = portal_.Agent("alice.smith");
    const auto it = agent->preferenceUpdates.find("IsSynthesisEnabled");
    return it != agent->preferenceUpdates.end() && it->second == false;
  }));

  const DeactivationEventData out = sdk->DeactivateUserSync();
  EXPECT_TRUE(out.success) << out.reason;
  EXPECT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(m);
    return signOuts.size() == 1;
  }));
  EXPECT_TRUE(test::WaitFor([&] { return !HasSource(kVirtualMic); }));
  sdk.reset();

  const std::string log = test::ReadSdkLog(configDir_);
  EXPECT_EQ(log.find("SdkImpl: job on the io context threw"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to load model"), std::string::npos) << log;
  EXPECT_NE(log.find("SdkImpl: Exit.."), std::string::npos) << log;
}

}  // namespace
}  // namespace vader

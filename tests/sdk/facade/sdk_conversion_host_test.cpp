// The SDK as its host uses it, end to end with real audio: a host program that includes only
// the public interface and links only libVaderSdk.so creates the SDK against the loopback test
// portal, a private PulseAudio daemon (with the virtual audio device's folder) and a model
// folder holding a generated AT model that delays, flips and halves its input. It signs in,
// picks the test microphone and switches conversion on: what the virtual microphone carries
// then matches the model's transform of the signal played into the microphone and not the
// signal itself. Switched off, the signal passes through; signed out, the virtual microphone
// goes away. A speaker enrolment on the test microphone gives an embedding (a generated
// extractor) that reaches the portal and the converter, in this session and the next.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vader/vader_sdk.h"
#include "tests/sdk/audio/signal_match.h"
#include "tests/sdk/facade/sdk_portal_test.h"
#include "tests/support/model_fixtures.h"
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

  // A production SDK over this test's configuration and model folders; callbacks are added by
  // the test.
  AppInitParams Params() const {
    AppInitParams params;
    params.env_type = EnvironmentType::Prod;
    params.config_dir = configDir_.string();
    params.model_dir = modelDir_.string();
    return params;
  }

  // Signs alice.smith in and waits for the virtual microphone the sign-in brings; the caller
  // checks HasFailure() before going on.
  ActivationEventData SignIn(IVaderAppSdk& sdk) const {
    const ActivationEventData in = sdk.ActivateUserSync(test::kWorkspace, "alice.smith", false);
    EXPECT_TRUE(in.success) << in.message;
    if (in.success) {
      EXPECT_TRUE(test::WaitFor([&] { return HasSource(kVirtualMic); }));
    }
    return in;
  }

  // Turns the AT conversion of the test microphone on (masculine voice), as the user does.
  static SynthesisParams MicOn() {
    SynthesisParams on;
    on.enabled = true;
    on.productType = ProductType::AT;
    on.deviceId = "testmic";
    on.gender = VoiceType::Masculine;
    on.context = SynthesisContext::User;
    on.isMic = true;
    return on;
  }

  // Plays the test signal into the test microphone and records the virtual microphone.
  std::vector<float> RecordVirtualMic(const std::vector<float>& input48) {
    return test::RecordWhile(*daemon_, kVirtualMic, kRecordRate, double(input48.size()) / 48000.0,
                             [&] { test::PlayInto(*daemon_, "testfeed", input48, 48000); });
  }

  std::unique_ptr<test::PulseDaemon> daemon_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

// The floats of a stored embedding: standard base64 of their little-endian bytes.
std::vector<float> DecodeEmbedding(const std::string& text) {
  static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t v = kDigits.find(c);
    if (v == std::string::npos) return {};
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(char((bits >> count) & 0xff));
    }
  }
  if (bytes.size() % sizeof(float) != 0) return {};
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

double Median(std::vector<float> v) {
  if (v.empty()) return std::nan("");
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

TEST_F(SdkConversionTest, SignInConvertTheMicrophoneSwitchOffAndSignOut) {
  std::mutex m;
  std::vector<DeactivationEventData> signOuts;
  AppInitParams params = Params();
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

  const ActivationEventData in = SignIn(*sdk);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(in.productType, ProductType::AT);
  EXPECT_TRUE(in.isVaderDeviceFound);

  const SynthesisParams on = MicOn();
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

// A manual enrolment on the test microphone while its conversion runs: the recording becomes
// an embedding through the generated extractor ("wav2identity2.hdf5"), the host hears of it
// through its callback, the portal gets it as the agent's "SpeakerEnrollment" preference, and
// the converter takes it at once. The model used here adds the sum of the embedding to every
// sample, so the virtual microphone carries that sum as a level of its own while the test
// microphone is silent. At the next sign-in the embedding comes back from the portal and the
// converter takes it again. Released while converting, the services stop in order.
TEST_F(SdkConversionTest, EnrolTheSpeakerOnTheMicrophoneAndConvertWithTheEmbedding) {
  portal_.UpdateAgent("alice.smith", [](test::PortalAgent& a) { a.appConfig["isVoicePersonalisationEnabled"] = true; });
  test::WriteConverter(modelDir_ / "AT4.2.BASE.US.ONNX.hdf5", {.keys = {"Masculine", "Feminine"}, .withEmbedding = true});
  test::WriteExtractor(modelDir_ / "wav2identity2.hdf5");

  std::mutex m;
  std::vector<VoicePersonalisationResult> enrolments;
  std::vector<AudioSessionEventData> sessions;
  AppInitParams params = Params();
  params.voice_personalisation_callback = [&](const VoicePersonalisationResult& r) {
    std::lock_guard lock(m);
    enrolments.push_back(r);
  };
  params.audio_session_callback = [&](const AudioSessionEventData& s) {
    std::lock_guard lock(m);
    sessions.push_back(s);
  };
  std::shared_ptr<IVaderAppSdk> sdk = CreateVaderAppSdk(params);
  ASSERT_NE(sdk, nullptr);

  const ActivationEventData in = SignIn(*sdk);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(in.isVoicePersonalisationEnabled);  // the engine has an AT model of 4.0 or later
  EXPECT_FALSE(in.isSpeakerVoicePersonalised);

  const SynthesisParams on = MicOn();
  ASSERT_TRUE(sdk->Synthesis(on));
  EXPECT_EQ(sdk->GetModelVersion(), "4.2");

  // The enrolment: a 300 Hz tone at 0.4 played into the microphone while it records.
  ASSERT_EQ(sdk->StartSpeakerEnrollment("testmic"), SpeakerEnrollmentResult::Success);
  std::vector<float> tone(48000 * 3 / 2);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.4 * std::sin(2.0 * M_PI * 300.0 * double(i) / 48000.0));
  test::PlayInto(*daemon_, "testfeed", tone, 48000);  // returns once played out
  sdk->StopSpeakerEnrollment();
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(m);
    return !enrolments.empty();
  }));
  {
    std::lock_guard lock(m);
    ASSERT_EQ(enrolments.size(), 1u);
    EXPECT_EQ(enrolments[0], (VoicePersonalisationResult{SpeakerEnrollmentResult::Success,
                                                         VoicePersonalisationType::Manual}));
  }

  // The portal got the embedding as the agent's preference, set by the user, with the
  // extractor's version and the time it was set.
  const std::string prefs = "/api/agents/7/preferences";
  nlohmann::json value;
  ASSERT_TRUE(test::WaitFor([&] {
    const auto agent = portal_.Agent("alice.smith");
    const auto it = agent->preferenceUpdates.find("SpeakerEnrollment");
    if (it == agent->preferenceUpdates.end()) return false;
    value = it->second;
    return true;
  }));
  ASSERT_TRUE(value.is_object()) << value.dump();
  EXPECT_EQ(value.value("speakerEmbeddingModelVersion", ""), "2");
  EXPECT_TRUE(std::regex_match(value.value("enabledAt", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*Z)")))
      << value.dump();
  const std::vector<float> embedding = DecodeEmbedding(value.value("speakerEmbedding", ""));
  ASSERT_EQ(embedding.size(), 4u) << value.dump();  // mean |x|, rms, max, min of the recording
  EXPECT_NEAR(embedding[2], 0.4, 0.05);
  EXPECT_NEAR(embedding[3], -0.4, 0.05);
  EXPECT_GT(embedding[1], 0.05);  // the tone, not silence, was recorded
  int uploads = 0;
  for (const auto& r : portal_.Requests(prefs)) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.value("preferenceName", "") != "SpeakerEnrollment") continue;
    ++uploads;
    EXPECT_EQ(body.value("loginId", ""), "alice.smith");
    EXPECT_EQ(body["metadata"].value("updatedBy", ""), "user");
    EXPECT_EQ(body["newValue"], value);
  }
  EXPECT_EQ(uploads, 1);
  const double sum = double(embedding[0]) + embedding[1] + embedding[2] + embedding[3];
  std::printf("embedding %.4f %.4f %.4f %.4f, sum %.4f\n", embedding[0], embedding[1], embedding[2], embedding[3], sum);

  // What the virtual microphone carries while the test microphone is silent: the sum.
  const std::vector<float> silence(48000 / 2, 0.0f);
  const auto level = [&] { return Median(RecordVirtualMic(silence)); };
  {
    SCOPED_TRACE("enrolled in this session");
    const double got = level();
    std::printf("enrolled: virtual microphone level %.4f\n", got);
    EXPECT_NEAR(got, sum, 0.01);
  }
  // Recording the virtual microphone is an audio session the host hears of.
  EXPECT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(m);
    return std::any_of(sessions.begin(), sessions.end(), [](const AudioSessionEventData& s) {
      return s.type == DeviceType::Capture && s.inUse;
    });
  }));

  // Signed out and in again, the embedding comes back from the portal.
  ASSERT_TRUE(sdk->DeactivateUserSync().success);
  ASSERT_TRUE(test::WaitFor([&] { return !HasSource(kVirtualMic); }));
  const ActivationEventData again = SignIn(*sdk);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(again.isVoicePersonalisationEnabled);
  EXPECT_TRUE(again.isSpeakerVoicePersonalised);
  ASSERT_TRUE(sdk->Synthesis(on));
  EXPECT_EQ(sdk->GetModelVersion(), "4.2");
  {
    SCOPED_TRACE("after the next sign-in");
    const double got = level();
    std::printf("signed in again: virtual microphone level %.4f\n", got);
    EXPECT_NEAR(got, sum, 0.01);
  }
  {
    std::lock_guard lock(m);
    EXPECT_EQ(enrolments.size(), 1u);  // no automatic enrolment over a stored embedding
  }

  // Released while converting: the I/O thread ends first, then the engine stops and drops
  // its pipelines, then the audio service gives back the virtual devices; the exit line is the
  // last one, and the virtual microphone is gone.
  sdk.reset();
  EXPECT_TRUE(test::WaitFor([&] { return !HasSource(kVirtualMic); }));
  const std::string log = test::ReadSdkLog(configDir_);
  EXPECT_EQ(log.find("SdkImpl: job on the io context threw"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to load model"), std::string::npos) << log;
  EXPECT_NE(log.find("SpeakerEnrollment: embedding extracted successfully, type:Manual"), std::string::npos) << log;
  const size_t ioExit = log.find("SdkImpl: exit io context");
  ASSERT_NE(ioExit, std::string::npos) << log;
  const size_t engineStop = log.find("ConverterEngine::Stop, isMic:true", ioExit);
  const size_t engineGone = log.rfind("ConverterEngine::~ConverterEngine");
  const size_t deviceOff = log.find("JackInDeviceImpl code:", ioExit);
  const size_t exitLine = log.find("SdkImpl: Exit..");
  ASSERT_NE(engineStop, std::string::npos) << log.substr(ioExit);
  ASSERT_NE(engineGone, std::string::npos) << log.substr(ioExit);
  ASSERT_NE(deviceOff, std::string::npos) << log.substr(ioExit);
  ASSERT_NE(exitLine, std::string::npos) << log.substr(ioExit);
  EXPECT_LT(engineStop, engineGone);
  EXPECT_LT(engineGone, deviceOff) << log.substr(ioExit);
  EXPECT_LT(deviceOff, exitLine);
  EXPECT_EQ(log.find('\n', exitLine), log.size() - 1) << "lines after the exit line";
}

}  // namespace
}  // namespace vader

// Enrolment recording under a private PulseAudio daemon: what the test microphone was fed
// is what the recorder holds, the limit and device loss, PortAudio's initialisation after
// failed starts, and the road from a recording to an embedding applied to the converter.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "sdk/audio/audio_recorder.h"
#include "sdk/audio/voice_converter_local.h"
#include "sdk/audio/voice_personalisation.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;

// The stop callback's reasons, gathered from PortAudio's thread.
struct Reasons {
  std::mutex mutex;
  std::vector<std::string> list;
  AudioRecorder::StopCallback Callback() {
    return [this](const std::string& r) {
      std::lock_guard lock(mutex);
      list.push_back(r);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return list;
  }
};

bool PortAudioInitialised() { return Pa_GetDeviceCount() != paNotInitialized; }

// The capture element the audio service gives its recorders, on the test's server.
AudioRecorder::ElementFactory PortAudioCapture() {
  return [] { return GetAudioElement(AudioElementType::PortAudioSource, platform::DefaultPulseConnector()); };
}

class AudioRecorderTest : public test::PulseDaemonTest {
 protected:
  // Plays stereo 48 kHz frames into the sink behind "testmic" (in the background).
  std::optional<platform::Process> Feed(const std::vector<int16_t>& interleaved) {
    const auto file = daemon_->Dir() / "feed.raw";
    test::WriteS16File(file, interleaved);
    return daemon_->StartClient({"pacat", "-d", "testfeed", "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=2", file.string()});
  }
  // Left = dcLeft + tone, right = dcRight + tone.
  static std::vector<int16_t> Tone(double seconds, double freq, double amplitude, double dcLeft, double dcRight) {
    const size_t frames = static_cast<size_t>(48000 * seconds);
    std::vector<int16_t> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      const double s = amplitude * std::sin(2.0 * M_PI * freq * double(i) / 48000.0);
      out[2 * i] = static_cast<int16_t>(std::lround((dcLeft + s) * 32767.0));
      out[2 * i + 1] = static_cast<int16_t>(std::lround((dcRight + s) * 32767.0));
    }
    return out;
  }
  // Records from the test microphone until the log shows `samples` recorded, then stops.
  std::vector<float> RecordTone(const std::vector<int16_t>& feed, size_t samples) {
    auto player = Feed(feed);
    EXPECT_TRUE(player.has_value());
    test::LogCapture log;
    AudioRecorder recorder("testmic", 60, nullptr, PortAudioCapture());
    EXPECT_TRUE(recorder.Start());
    EXPECT_EQ(recorder.InputChannelCount(), 2);
    EXPECT_TRUE(test::WaitFor(
        [&] { return log.ContainsText("Samples Recorded for Personalisation: " + std::to_string(samples)); }, 20s));
    EXPECT_TRUE(recorder.Stop());
    if (player) {
      player->Kill(SIGTERM);
      player->Wait(3s);
    }
    return recorder.TakeSamples();
  }
  static std::vector<float> Loud(const std::vector<float>& x, double threshold) {
    std::vector<float> loud;
    for (size_t i = 0; i + 320 <= x.size(); i += 320) {
      std::vector<float> b(x.begin() + long(i), x.begin() + long(i + 320));
      if (test::Rms(b) > threshold) loud.insert(loud.end(), b.begin(), b.end());
    }
    return loud;
  }
};

// A stereo microphone whose channels carry +0.5 and -0.5 besides the voice records the voice
// alone: the two are averaged into one 16 kHz channel.
TEST_F(AudioRecorderTest, RecordsTheTestMicrophoneAsOneSixteenKiloHertzChannel) {
  const auto recorded = RecordTone(Tone(6.0, 440.0, 0.3, 0.5, -0.5), 64000);
  const auto loud = Loud(recorded, 0.1);
  ASSERT_GE(loud.size(), 8000u) << "recorded " << recorded.size();
  double mean = 0;
  for (float v : loud) mean += v;
  mean /= double(loud.size());
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(test::EstimateFrequency(loud, 16000), 440.0, 2.0);
  EXPECT_NEAR(test::Rms(loud), 0.3 / std::sqrt(2.0), 0.02);
}

TEST_F(AudioRecorderTest, TheLimitKeepsOneMoreBlockAndThenReportsEveryBlock) {
  Reasons reasons;
  test::LogCapture log;
  AudioRecorder recorder("hsmic", 2, reasons.Callback(), PortAudioCapture());
  ASSERT_TRUE(recorder.Start());
  EXPECT_EQ(recorder.InputChannelCount(), 1);
  ASSERT_TRUE(test::WaitFor([&] { return reasons.Get().size() >= 3; }, 20s));
  EXPECT_TRUE(recorder.Stop());
  EXPECT_EQ(recorder.Samples().size(), 32000u + 320u);
  for (const auto& r : reasons.Get()) EXPECT_EQ(r, "Max samples captured");
  EXPECT_TRUE(log.Contains("info Samples Recorded for Personalisation: 0"));
  EXPECT_TRUE(log.Contains("info Samples Recorded for Personalisation: 32000"));
  EXPECT_TRUE(log.Contains("info AudioRecorder::Started with InputChannelCount:1"));
  EXPECT_TRUE(log.Contains("info Stopping audio recorder for device: hsmic"));
  EXPECT_FALSE(PortAudioInitialised());
}

TEST_F(AudioRecorderTest, ALostDeviceDiscardsTheRecording) {
  Reasons reasons;
  test::LogCapture log;
  AudioRecorder recorder("hsmic", 60, reasons.Callback(), PortAudioCapture());
  ASSERT_TRUE(recorder.Start());
  ASSERT_TRUE(test::WaitFor([&] { return log.ContainsText("Samples Recorded for Personalisation: 0"); }));
  AbortPortAudioStreamsOnDevice("hsmic");  // what the device layer does when the device goes
  ASSERT_TRUE(test::WaitFor([&] { return !reasons.Get().empty(); }));
  EXPECT_EQ(reasons.Get(), std::vector<std::string>{"Device Disconnected"});
  EXPECT_TRUE(recorder.Stop());
  EXPECT_TRUE(recorder.Samples().empty());
  EXPECT_EQ(reasons.Get().size(), 1u);  // the stop itself is not reported
}

// A capture element whose start fails with a PortAudio code after it opened its stream.
class FailingElement : public IAudioElement {
 public:
  explicit FailingElement(std::atomic<int>& stops, std::atomic<int>& deaths)
      : IAudioElement(AudioElementType::PortAudioSource), stops_(stops), deaths_(deaths) {}
  ~FailingElement() override { ++deaths_; }
  int32_t Start(const std::string&, int32_t, int32_t, PaStreamCallback*, void*) override { return paDeviceUnavailable; }
  void Stop() override { ++stops_; }
  int32_t GetChannelCount() override { return 1; }

 private:
  std::atomic<int>& stops_;
  std::atomic<int>& deaths_;
};

TEST_F(AudioRecorderTest, FailedStartsLeavePortAudioAsTheyFoundIt) {
  test::LogCapture log;
  ASSERT_FALSE(PortAudioInitialised());
  {
    AudioRecorder unknown("no-such-microphone", 60, nullptr, PortAudioCapture());
    EXPECT_FALSE(unknown.Start());
    EXPECT_TRUE(log.Contains("error AudioRecorder Exception: Start failed: Couldn't retrieve device from collection"));
    EXPECT_FALSE(PortAudioInitialised());
  }
  std::atomic<int> stops{0};
  std::atomic<int> deaths{0};
  {
    AudioRecorder failing("hsmic", 60, nullptr, [&] { return std::make_unique<FailingElement>(stops, deaths); });
    EXPECT_FALSE(failing.Start());
    EXPECT_TRUE(log.Contains(std::string("error AudioRecorder::Start failed: ") + Pa_GetErrorText(paDeviceUnavailable)));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_FALSE(PortAudioInitialised());
    EXPECT_FALSE(failing.Stop());
  }
  // Started and stopped: PortAudio's count back where it was. Stop on an idle recorder
  // terminates nothing.
  PortAudioInitialization outer;
  AudioRecorder recorder("hsmic", 60, nullptr, PortAudioCapture());
  EXPECT_FALSE(recorder.Stop());
  EXPECT_TRUE(log.Contains("debug AudioRecorder::Stop, Audio recorder is not running"));
  EXPECT_TRUE(PortAudioInitialised());
  ASSERT_TRUE(recorder.Start());
  EXPECT_TRUE(recorder.Stop());
  EXPECT_FALSE(recorder.Stop());
  EXPECT_TRUE(PortAudioInitialised());
  outer.Terminate();
  EXPECT_FALSE(PortAudioInitialised());
}

// Speaker enrolment end to end: the recording becomes an embedding, travels as base64, is
// checked and applied to the converter, whose model adds its values to every sample.
TEST_F(AudioRecorderTest, ARecordingBecomesAnEmbeddingThatTheConverterApplies) {
  test::TempDir models("vader-models");
  test::WriteExtractor(models / "wav2identity1.0.hdf5");
  test::WriteConverter(models / "AT4.2.BASE.US.ONNX.hdf5", {.keys = {"Masculine"}, .withEmbedding = true});

  auto recorded = RecordTone(Tone(6.0, 300.0, 0.4, 0.0, 0.0), 64000);
  VoicePersonalisation personalisation(models.path().string(), models.path().string());
  std::string reason;
  const SpeakerEmbeddingInfo info = personalisation.GetSpeakerEmbedding(recorded, 1, reason);
  ASSERT_EQ(reason, "Success");
  const auto& embedding = std::get<std::vector<float>>(info.speaker);
  EXPECT_NEAR(embedding[2], 0.4, 0.05);  // the recording's peak

  const std::string stored = SpeakerEmbeddingToBase64(embedding);
  const std::vector<float> decoded = Base64ToSpeakerEmbedding(stored);
  ASSERT_EQ(decoded, embedding);
  ASSERT_TRUE(IsUsableSpeakerEmbedding(decoded, personalisation.GetEmbeddingSize()));
  std::vector<float> poisoned = decoded;
  poisoned[1] = std::nanf("");
  EXPECT_FALSE(IsUsableSpeakerEmbedding(Base64ToSpeakerEmbedding(SpeakerEmbeddingToBase64(poisoned)),
                                        personalisation.GetEmbeddingSize()));

  VoiceConverterLocal vc;
  vc.SetModelsDirectory(models.path().string());
  vc.SetLogDirectory(models.path().string());
  vc.SetMaxBufferSize(3200);
  const SpeakerEmbeddingInfo apply{decoded, true};
  vc.LoadUnifiedModel("AT4.2.BASE.US.ONNX.hdf5", "Masculine", 100, &apply, nullptr);
  const float sum = decoded[0] + decoded[1] + decoded[2] + decoded[3];
  std::vector<float> frame(1600, 0.25f);
  vc.Write(true, frame.data(), frame.size());
  std::vector<float> out(1600);
  ASSERT_TRUE(test::WaitFor([&] { return vc.OutputCount() >= 1600u; }));
  ASSERT_TRUE(vc.Read(true, out.data(), out.size(), true));
  EXPECT_FLOAT_EQ(out[0], sum);                // the model's delay: silence plus the embedding
  EXPECT_FLOAT_EQ(out[1599], 0.25f + sum);
}

}  // namespace
}  // namespace vader

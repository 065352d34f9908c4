// PortAudio capture and playback elements against a private PulseAudio daemon, through
// ALSA's "pulse" plug-in.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "sdk/audio/audio_engine_exception.h"
#include "sdk/audio/audio_utils.h"
#include "sdk/audio/portaudio_elements.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/sdk/audio/tone_measure.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PortAudioPulseTest : public test::PulseDaemonTest {
 protected:
  void SetUp() override {
    PulseDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pa_ = std::make_unique<PortAudioInitialization>();
    ASSERT_TRUE(pa_->Initialized()) << Pa_GetErrorText(pa_->Error());
  }
  void TearDown() override {
    pa_.reset();
    PulseDaemonTest::TearDown();
  }
  std::unique_ptr<PortAudioInitialization> pa_;
};

const PortAudioDevice* Find(const std::vector<PortAudioDevice>& list, const std::string& id) {
  for (const auto& d : list) {
    if (d.deviceUid == id) return &d;
  }
  return nullptr;
}

TEST_F(PortAudioPulseTest, DevicesAreTheServersSourcesAndSinksByName) {
  const auto inputs = AudioUtils::GetDevices(0, platform::DefaultPulseConnector());
  const auto outputs = AudioUtils::GetDevices(1, platform::DefaultPulseConnector());
  const auto* hsmic = Find(inputs, "hsmic");
  const auto* testmic = Find(inputs, "testmic");
  const auto* headset = Find(outputs, "headset");
  ASSERT_NE(hsmic, nullptr);
  ASSERT_NE(testmic, nullptr);
  ASSERT_NE(headset, nullptr);
  EXPECT_EQ(hsmic->name, "Test Headset Microphone");
  EXPECT_EQ(hsmic->channelCount, 1);
  EXPECT_EQ(hsmic->defaultSampleRate, 48000);
  EXPECT_EQ(hsmic->isOutput, 0);
  EXPECT_GT(hsmic->suggestedLatency, 0.0);
  EXPECT_EQ(testmic->channelCount, 2);
  EXPECT_EQ(headset->name, "Test Headset");
  EXPECT_EQ(headset->channelCount, 2);
  EXPECT_EQ(headset->isOutput, 1);
  // A sink's monitor is no input; a sink is no input and a source no output.
  EXPECT_EQ(Find(inputs, "headset.monitor"), nullptr);
  EXPECT_EQ(Find(inputs, "headset"), nullptr);
  EXPECT_EQ(Find(outputs, "hsmic"), nullptr);

  EXPECT_EQ(AudioUtils::GetInputDevice("testmic", platform::DefaultPulseConnector()).deviceUid, "testmic");
  for (const std::string id : {"headset", "nope", "HSMIC", "hsmic "}) {
    try {
      AudioUtils::GetInputDevice(id, platform::DefaultPulseConnector());
      ADD_FAILURE() << "found " << id;
    } catch (const AudioEngineException& e) {
      EXPECT_STREQ(e.what(), "Couldn't retrieve device from collection");
    }
  }
  EXPECT_THROW(AudioUtils::GetOutputDevice("hsmic", platform::DefaultPulseConnector()), AudioEngineException);
  // Empty id: the server's defaults.
  EXPECT_EQ(AudioUtils::GetInputDevice("", platform::DefaultPulseConnector()).deviceUid, "hsmic");
  EXPECT_EQ(AudioUtils::GetOutputDevice("", platform::DefaultPulseConnector()).deviceUid, "headset");

  // With the server up but PortAudio not initialised, there is nothing to open.
  pa_->Terminate();
  EXPECT_TRUE(AudioUtils::GetDevices(0, platform::DefaultPulseConnector()).empty());
  EXPECT_TRUE(AudioUtils::GetDevices(1, platform::DefaultPulseConnector()).empty());
  EXPECT_THROW(AudioUtils::GetInputDevice("hsmic", platform::DefaultPulseConnector()), AudioEngineException);
  EXPECT_TRUE(AudioUtils::GetOutputDevice("", platform::DefaultPulseConnector()).deviceUid.empty());
}

TEST_F(PortAudioPulseTest, UnknownDeviceFailsTheStartWithTheLookupError) {
  PortAudioSource source{platform::DefaultPulseConnector()};
  try {
    source.Start("no-such-device", 48000, 960, nullptr, nullptr);
    FAIL() << "started";
  } catch (const AudioEngineException& e) {
    EXPECT_STREQ(e.what(), "Couldn't retrieve device from collection");
  }
  source.Stop();
}

// Counts callbacks and keeps what a capture callback received. Like every owner of an
// element, it is the stream's user data and hears of the stream's end.
struct Counter : IStreamFinishedCallback {
  void OnStreamFinished(DeviceType) override { ++finished; }
  std::atomic<int> finished{0};
  std::atomic<int> calls{0};
  std::atomic<unsigned long> frames{0};
  std::mutex mutex;
  std::vector<float> captured;  // left channel (or mono)
  int channels = 1;
  bool produceTone = false;
  size_t produced = 0;

  static int Callback(const void* input, void* output, unsigned long n,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Counter*>(user);
    self->frames = n;
    if (input != nullptr) {
      const auto* in = static_cast<const float*>(input);
      std::lock_guard lock(self->mutex);
      for (unsigned long i = 0; i < n; ++i) self->captured.push_back(in[i * self->channels]);
    }
    if (output != nullptr) {
      auto* out = static_cast<float*>(output);
      for (unsigned long i = 0; i < n; ++i) {
        const float s = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 1000.0 * double(self->produced + i) / 48000.0));
        for (int c = 0; c < self->channels; ++c) out[i * self->channels + c] = s;
      }
      self->produced += n;
    }
    ++self->calls;
    return paContinue;
  }

  // Waits (bounded) until the stream flows, then for 100 more callbacks (2 s of 20 ms
  // blocks), and gives their rate per second. A loaded machine stalls the server now and
  // then; over 100 blocks it catches up, and the bound only decides when a stream counts as
  // stalled (0 when it never got there).
  double CallbacksPerSecondOnceFlowing() {
    test::WaitFor([&] { return calls.load() >= 10; }, 8s);
    const int before = calls.load();
    const auto from = Clock::now();
    if (!test::WaitFor([&] { return calls.load() >= before + 100; }, 20s)) return 0.0;
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    return (calls.load() - before) / seconds;
  }

  // The blocks (of `block` samples of the kept channel) that carry the tone.
  std::vector<float> Loud(size_t block = 960) {
    std::lock_guard lock(mutex);
    return LoudBlocks(captured, block);
  }

  static std::vector<float> LoudBlocks(const std::vector<float>& x, size_t block) {
    std::vector<float> loud;
    for (size_t i = 0; i + block <= x.size(); i += block) {
      std::vector<float> b(x.begin() + long(i), x.begin() + long(i + block));
      if (test::Rms(b) > 0.2) loud.insert(loud.end(), b.begin(), b.end());
    }
    return loud;
  }
};

// 20 ms blocks come 50 times a second. The bounds leave room for a loaded machine (late
// callbacks are caught up from the server's buffer) and still tell a clocked stream from an
// unclocked one, which would run thousands of times faster, and from a stalled one.
void ExpectRealTimePace(double perSecond) {
  EXPECT_GE(perSecond, 10.0);
  EXPECT_LE(perSecond, 75.0);
}

TEST_F(PortAudioPulseTest, CaptureFromAMonoDeviceRunsAtRealTimePace) {
  PortAudioSource source{platform::DefaultPulseConnector()};
  Counter counter;
  test::LogCapture log;
  ASSERT_EQ(source.Start("hsmic", 48000, 960, &Counter::Callback, &counter), 0);
  EXPECT_EQ(source.GetChannelCount(), 1);
  const double perSecond = counter.CallbacksPerSecondOnceFlowing();
  source.Stop();
  // One line tells how the stream thread is scheduled.
  EXPECT_NE(log.Text().find("PortAudioSource: stream thread runs "), std::string::npos) << log.Text();
  EXPECT_EQ(counter.frames.load(), 960u);
  ExpectRealTimePace(perSecond);
}

TEST_F(PortAudioPulseTest, CaptureReceivesAToneFedIntoTheTestMicrophone) {
  // A 1 kHz tone, 4 s, played into the sink behind "testmic".
  std::vector<int16_t> tone(48000 * 4 * 2);
  for (size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] =
        static_cast<int16_t>(12000 * std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0));
  }
  const auto file = daemon_->Dir() / "tone.raw";
  test::WriteS16File(file, tone);
  auto player = daemon_->StartClient({"pacat", "-d", "testfeed", "--raw", "--format=s16le",
                                      "--rate=48000", "--channels=2", file.string()});
  ASSERT_TRUE(player.has_value());

  PortAudioSource source{platform::DefaultPulseConnector()};
  Counter counter;
  counter.channels = 2;
  ASSERT_EQ(source.Start("testmic", 48000, 960, &Counter::Callback, &counter), 0);
  EXPECT_EQ(source.GetChannelCount(), 2);
  const double perSecond = counter.CallbacksPerSecondOnceFlowing();
  // The tone may start late (pacat starting on a loaded machine): capture until a second of
  // it has come, within a bound.
  test::WaitFor([&] { return counter.Loud().size() >= 48000u; });
  source.Stop();
  player->Kill(SIGTERM);
  player->Wait(3s);

  ExpectRealTimePace(perSecond);
  // Keep the loud part (the tone may start after some silence).
  const std::vector<float> loud = counter.Loud();
  ASSERT_GE(loud.size(), 48000u / 2) << "captured " << counter.captured.size() << " samples";
  // Against the captured samples themselves: late blocks leave gaps, never a different pitch.
  EXPECT_NEAR(test::EstimateFrequencyAcrossGaps(counter.captured, 48000), 1000.0, 2.0);
  EXPECT_NEAR(test::Rms(loud), 12000.0 / 32768.0 / std::sqrt(2.0), 0.02);
}

TEST_F(PortAudioPulseTest, PlaybackToTheHeadsetIsHeardOnItsMonitorAtRealTimePace) {
  const auto file = daemon_->Dir() / "played.raw";
  auto recorder = daemon_->StartRecorder("headset.monitor", 48000, file);
  ASSERT_TRUE(recorder.has_value());

  PortAudioSink sink{platform::DefaultPulseConnector()};
  Counter counter;
  counter.channels = 2;
  ASSERT_EQ(sink.Start("headset", 48000, 960, &Counter::Callback, &counter), 0);
  EXPECT_EQ(sink.GetChannelCount(), 2);
  const double perSecond = counter.CallbacksPerSecondOnceFlowing();
  // Let the played blocks reach the monitor (bounded).
  auto recordedLeft = [&] {
    const auto stereo = test::ReadS16File(file);
    std::vector<float> left;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) left.push_back(stereo[i] / 32768.0f);
    return left;
  };
  test::WaitFor([&] { return Counter::LoudBlocks(recordedLeft(), 960).size() >= 48000u; });
  sink.Stop();
  recorder->Kill(SIGINT);
  recorder->Wait(3s);

  ExpectRealTimePace(perSecond);
  const auto recorded = recordedLeft();
  const std::vector<float> loud = Counter::LoudBlocks(recorded, 960);
  ASSERT_GE(loud.size(), 48000u / 2) << "recorded " << recorded.size() << " frames";
  // Against the recorded samples themselves: blocks played late leave gaps of silence, whose
  // phase jumps would shift a count over the loud blocks joined together.
  EXPECT_NEAR(test::EstimateFrequencyAcrossGaps(recorded, 48000), 1000.0, 2.0);
  EXPECT_NEAR(test::Rms(loud), 0.4 / std::sqrt(2.0), 0.02);
}

// Devices with more than two channels open with two; audio flows on them.
TEST_F(PortAudioPulseTest, DevicesWithMoreThanTwoChannelsOpenWithTwo) {
  for (const std::string line :
       {"module-null-sink sink_name=quad rate=48000 channels=4",
        "module-null-source source_name=quadmic rate=48000 channels=6"}) {
    std::vector<std::string> argv{"pactl", "load-module"};
    std::stringstream words(line);
    for (std::string w; words >> w;) argv.push_back(w);
    const auto r = daemon_->RunClient(argv);
    ASSERT_TRUE(r.status.Success()) << r.output;
  }
  EXPECT_EQ(AudioUtils::GetOutputDevice("quad", platform::DefaultPulseConnector()).channelCount, 2);
  EXPECT_EQ(AudioUtils::GetInputDevice("quadmic", platform::DefaultPulseConnector()).channelCount, 2);

  PortAudioSink sink{platform::DefaultPulseConnector()};
  PortAudioSource source{platform::DefaultPulseConnector()};
  Counter sinkOwner;
  Counter sourceOwner;
  sinkOwner.channels = 2;
  sourceOwner.channels = 2;
  ASSERT_EQ(sink.Start("quad", 48000, 960, &Counter::Callback, &sinkOwner), 0);
  ASSERT_EQ(source.Start("quadmic", 48000, 960, &Counter::Callback, &sourceOwner), 0);
  EXPECT_EQ(sink.GetChannelCount(), 2);
  EXPECT_EQ(source.GetChannelCount(), 2);
  test::WaitFor([&] { return sinkOwner.calls.load() >= 3 && sourceOwner.calls.load() >= 3; });
  sink.Stop();
  source.Stop();
  EXPECT_GE(sinkOwner.calls.load(), 3);
  EXPECT_GE(sourceOwner.calls.load(), 3);
  EXPECT_EQ(sourceOwner.frames.load(), 960u);
}

// A stream started without an owner's callback runs silent instead of calling through null.
TEST_F(PortAudioPulseTest, StreamWithoutCallbackRunsSilent) {
  PortAudioSource source{platform::DefaultPulseConnector()};
  test::LogCapture log;
  ASSERT_EQ(source.Start("hsmic", 48000, 960, nullptr, nullptr), 0);
  // The first stream callback logs one line; a null call would have crashed right there.
  test::WaitFor([&] { return log.ContainsText("PortAudioSource: stream thread runs"); });
  source.Stop();
  EXPECT_NE(log.Text().find("PortAudioSource: stream thread runs"), std::string::npos);
}

// Playback that ends by the callback's abort tells the owner (the user data) once.
class FinishedOwner : public IStreamFinishedCallback {
 public:
  void OnStreamFinished(DeviceType type) override {
    std::lock_guard lock(mutex);
    types.push_back(type);
  }
  std::mutex mutex;
  std::vector<DeviceType> types;
};

int AbortAtOnce(const void*, void* output, unsigned long n, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void*) {
  if (output != nullptr) std::fill_n(static_cast<float*>(output), n * 2, 0.0f);
  return paAbort;
}

TEST_F(PortAudioPulseTest, StreamEndedByTheCallbackNotifiesTheOwner) {
  FinishedOwner owner;
  PortAudioSource source{platform::DefaultPulseConnector()};
  ASSERT_EQ(source.Start("testmic", 48000, 960, &AbortAtOnce, &owner), 0);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::lock_guard lock(owner.mutex);
        return !owner.types.empty();
      },
      5s))
      << "no stream-finished notification";
  source.Stop();
  std::lock_guard lock(owner.mutex);
  EXPECT_EQ(owner.types, std::vector<DeviceType>{DeviceType::Capture});
}

// The sound server moves a stream off a vanished device instead of ending it; the device
// layer's removal hook ends the streams on that device so their owners hear of it.
TEST_F(PortAudioPulseTest, RemovalHookEndsTheStreamsOnThatDeviceOnly) {
  PortAudioSource mic{platform::DefaultPulseConnector()};
  PortAudioSink speaker{platform::DefaultPulseConnector()};
  Counter micOwner;
  Counter speakerOwner;
  speakerOwner.channels = 2;
  ASSERT_EQ(mic.Start("hsmic", 48000, 960, &Counter::Callback, &micOwner), 0);
  ASSERT_EQ(speaker.Start("headset", 48000, 960, &Counter::Callback, &speakerOwner), 0);
  test::WaitFor([&] { return micOwner.calls.load() >= 3; }, 8s);
  ASSERT_GE(micOwner.calls.load(), 3);

  AbortPortAudioStreamsOnDevice("testmic");  // nothing runs there
  AbortPortAudioStreamsOnDevice("hsmic");
  test::WaitFor([&] { return micOwner.finished.load() != 0; }, 8s);
  EXPECT_EQ(micOwner.finished.load(), 1);
  const int callsAfterEnd = micOwner.calls.load();
  // Five blocks of the stream that still runs: the ended one would have called meanwhile.
  const int speakerCalls = speakerOwner.calls.load();
  EXPECT_TRUE(test::WaitFor([&] { return speakerOwner.calls.load() >= speakerCalls + 5; }, 8s));
  EXPECT_EQ(micOwner.calls.load(), callsAfterEnd) << "the ended stream still calls its owner";
  EXPECT_EQ(speakerOwner.finished.load(), 0);

  mic.Stop();
  speaker.Stop();
  EXPECT_EQ(speakerOwner.finished.load(), 1);  // closing a running stream ends it too
}

}  // namespace
}  // namespace vader

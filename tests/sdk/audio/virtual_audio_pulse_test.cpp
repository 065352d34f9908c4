// The virtual audio device on Linux, end to end: jack-in makes the virtual microphone and
// speaker appear in a private PulseAudio daemon, audio written by the microphone element is
// recorded by parec, audio played by pacat reaches the speaker element.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/process.h"
#include "platform/thread_priority.h"
#include "platform/virtual_audio_fifo.h"
#include "sdk/audio/audio_utils.h"
#include "sdk/audio/ioctl_audio_elements.h"
#include "sdk/audio/portaudio_elements.h"
#include "sdk/audio/vad_device.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class VirtualAudioPulseTest : public test::PulseDaemonTest {
 protected:
  void SetUp() override {
    PulseDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vadDir_ = daemon_->Dir() / "vad";
    std::filesystem::create_directories(vadDir_);
    ::chmod(vadDir_.c_str(), 0700);
    vadEnv_ = std::make_unique<test::ScopedEnv>("VADER_VAD_DIR", vadDir_.string());
    ASSERT_TRUE(OpenVadDevice(holder_, platform::DefaultPulseConnector()));
  }
  void TearDown() override {
    CloseVadDevice(holder_);
    vadEnv_.reset();
    PulseDaemonTest::TearDown();
  }

  std::string Pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = daemon_->RunClient(argv);
    EXPECT_TRUE(r.status.Success()) << r.output;
    return r.output;
  }

  std::filesystem::path vadDir_;
  std::unique_ptr<test::ScopedEnv> vadEnv_;
  VadHandleHolder holder_;
};

TEST_F(VirtualAudioPulseTest, JackInMakesTheEndpointsAppearAndVanish) {
  EXPECT_EQ(Pactl({"list", "short", "sources"}).find("vader_virtual_mic"), std::string::npos);

  ASSERT_TRUE(JackInDevice(holder_, true, true));
  ASSERT_TRUE(JackInDevice(holder_, true, true));  // already in: still fine, one module
  ASSERT_TRUE(JackInDevice(holder_, true, false));
  const std::string sources = Pactl({"list", "sources"});
  const std::string sinks = Pactl({"list", "sinks"});
  EXPECT_NE(sources.find("Name: vader_virtual_mic"), std::string::npos);
  EXPECT_NE(sources.find("Description: Microphone (Vader Virtual Audio)"), std::string::npos);
  EXPECT_NE(sinks.find("Name: vader_virtual_speaker"), std::string::npos);
  EXPECT_NE(sinks.find("Description: Speakers (Vader Virtual Audio)"), std::string::npos);
  const std::string modules = Pactl({"list", "short", "modules"});
  size_t pipeSources = 0;
  for (size_t p = modules.find("module-pipe-source"); p != std::string::npos;
       p = modules.find("module-pipe-source", p + 1)) {
    ++pipeSources;
  }
  EXPECT_EQ(pipeSources, 1u);
  // Only this user may feed or tap the FIFOs.
  struct stat st {};
  ASSERT_EQ(::stat((vadDir_ / platform::kVirtualMicFifoName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The audio elements' device list sees them under their friendly names.
  {
    PortAudioInitialization pa;
    ASSERT_TRUE(pa.Initialized());
    bool micListed = false;
    for (const auto& d : AudioUtils::GetDevices(0, platform::DefaultPulseConnector())) {
      micListed = micListed || (d.deviceUid == "vader_virtual_mic" &&
                                d.name.find("Vader Virtual Audio") != std::string::npos);
    }
    bool speakerListed = false;
    for (const auto& d : AudioUtils::GetDevices(1, platform::DefaultPulseConnector())) {
      speakerListed = speakerListed || (d.deviceUid == "vader_virtual_speaker" &&
                                        d.name.find("Vader Virtual Audio") != std::string::npos);
    }
    EXPECT_TRUE(micListed);
    EXPECT_TRUE(speakerListed);
  }

  ASSERT_TRUE(JackInDevice(holder_, false, true));
  ASSERT_TRUE(JackInDevice(holder_, false, false));
  ASSERT_TRUE(JackInDevice(holder_, false, false));  // already out
  EXPECT_EQ(Pactl({"list", "short", "sources"}).find("vader_virtual_mic"), std::string::npos);
  EXPECT_EQ(Pactl({"list", "short", "sinks"}).find("vader_virtual_speaker"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(vadDir_ / platform::kVirtualMicFifoName));

  // A FIFO left behind by a dead server does not block the next plug-in.
  const auto made = platform::RunProcess({"mkfifo", "-m", "600", (vadDir_ / platform::kVirtualMicFifoName).string()}, 10s);
  ASSERT_TRUE(made.status.Success()) << made.output;
  EXPECT_TRUE(JackInDevice(holder_, true, true));
  EXPECT_NE(Pactl({"list", "short", "sources"}).find("vader_virtual_mic"), std::string::npos);
}

// Something other than a FIFO where the endpoint's FIFO goes is not the device's to remove:
// plugging in fails and the file stays.
TEST_F(VirtualAudioPulseTest, JackInLeavesAForeignFileAlone) {
  const auto path = vadDir_ / platform::kVirtualMicFifoName;
  test::WriteS16File(path, {1, 2, 3});
  test::LogCapture log;
  EXPECT_FALSE(JackInDevice(holder_, true, true));
  EXPECT_EQ(test::ReadS16File(path), (std::vector<int16_t>{1, 2, 3}));
  EXPECT_EQ(Pactl({"list", "short", "sources"}).find("vader_virtual_mic"), std::string::npos);
  EXPECT_NE(log.Text().find("error JackInDeviceImpl code:2347532 on:1 Err: " + std::to_string(EEXIST)),
            std::string::npos)
      << log.Text();
}

// The pipeline's output callback: the known sequence, paced like converted audio from a
// microphone's clock (one 20 ms block per turn, on time on average however late a turn comes,
// and one block ahead, so a late turn finds the virtual microphone's clock still fed).
struct SequenceSource {
  std::atomic<uint32_t> position{0};
  std::atomic<int> turns{0};
  Clock::time_point first;
  static int Callback(const void*, void* output, unsigned long n, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<SequenceSource*>(user);
    const int turn = self->turns.load();
    if (turn == 0) {
      self->first = Clock::now();
      // Stands in for a microphone's clock, which a loaded machine does not hold up: a turn
      // that came late would be silence and then a skip in what the virtual microphone plays.
      platform::RaiseCurrentThreadToTimeCritical();
    }
    std::this_thread::sleep_until(self->first + 20ms * std::max(turn - 1, 0));
    auto* out = static_cast<float*>(output);
    const uint32_t start = self->position.fetch_add(static_cast<uint32_t>(n));
    for (unsigned long i = 0; i < n; ++i) {
      out[i] = test::SequenceSample(start + static_cast<uint32_t>(i)) / 32768.0f;
    }
    ++self->turns;
    return paContinue;
  }
};

// The longest stretch of `mono` that equals the sequence exactly, somewhere within sequence
// positions [first, last).
size_t LongestExactStretch(const std::vector<int16_t>& mono, uint32_t first, uint32_t last) {
  auto key = [](const int16_t* p) {
    uint64_t k = 0;
    for (int i = 0; i < 4; ++i) k = (k << 16) | static_cast<uint16_t>(p[i]);
    return k;
  };
  std::unordered_map<uint64_t, uint32_t> where;
  std::vector<int16_t> seq(last - first + 3);
  for (uint32_t i = 0; i < seq.size(); ++i) seq[i] = test::SequenceSample(first + i);
  for (uint32_t i = 0; i + 4 <= seq.size(); ++i) where.emplace(key(&seq[i]), i);
  size_t best = 0;
  size_t i = 0;
  while (i + 4 <= mono.size()) {
    auto it = where.find(key(&mono[i]));
    if (it == where.end()) {
      ++i;
      continue;
    }
    size_t n = 0;
    while (i + n < mono.size() && it->second + n < seq.size() && mono[i + n] == seq[it->second + n]) ++n;
    best = std::max(best, n);
    i += std::max<size_t>(n, 1);
  }
  return best;
}

std::vector<int16_t> MonoOfStereo(const std::vector<int16_t>& stereo) {
  std::vector<int16_t> mono(stereo.size() / 2);
  for (size_t i = 0; i < mono.size(); ++i) {
    EXPECT_EQ(stereo[2 * i], stereo[2 * i + 1]) << "frame " << i;
    mono[i] = stereo[2 * i];
  }
  return mono;
}

TEST_F(VirtualAudioPulseTest, MicrophoneWritesAreRecordedBitExactFromTheVirtualMicrophone) {
  ASSERT_TRUE(JackInDevice(holder_, true, true));
  {
    IoctlAudioSink early;  // made before the device was opened: no handle, writes fail
    EXPECT_EQ(early.kind, AudioElementType::FifoSink);
  }
  VadDeviceHandle().Set(holder_.Get());
  IoctlAudioSink mic;  // takes the process-wide handle
  VadDeviceHandle().Set(nullptr);
  SequenceSource source;
  test::LogCapture log;
  ASSERT_EQ(mic.Start("", 16000, 320, &SequenceSource::Callback, &source), 0);

  auto waitTurns = [&](int turns) {
    const int start = source.turns.load();
    EXPECT_TRUE(test::WaitFor([&] { return source.turns.load() >= start + turns; }))
        << "the writer stalled";
  };
  auto record = [&](const std::string& name, int turns) {
    const auto file = daemon_->Dir() / name;
    // Turns count from when audio reaches the file.
    auto recorder = daemon_->StartRecorder("vader_virtual_mic", platform::kVadSampleRate, file);
    EXPECT_TRUE(recorder.has_value());
    waitTurns(turns);
    recorder->Kill(SIGINT);
    recorder->Wait(3s);
    return MonoOfStereo(test::ReadS16File(file));
  };
  const auto first = record("mic1.raw", 60);  // ~1.2 s

  // Unplugging under a running writer: writes fail (no SIGPIPE death) and the thread goes on;
  // plugged in again, the writes reach the new endpoint.
  ASSERT_TRUE(JackInDevice(holder_, false, true));
  waitTurns(5);
  ASSERT_TRUE(JackInDevice(holder_, true, true));
  const auto second = record("mic2.raw", 50);
  mic.Stop();
  EXPECT_NE(log.Text().find("IoctlAudioSink::RunMicIoctlThread exit Stats: errCount:"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("errCount:0 "), std::string::npos) << "writes while unplugged succeeded";

  const uint32_t written = source.position.load();
  EXPECT_GE(LongestExactStretch(first, 0, written), 8000u) << first.size() << " samples";   // >= 0.5 s
  EXPECT_GE(LongestExactStretch(second, 0, written), 8000u) << second.size() << " samples";
}

// The pipeline's input callback: keeps every sample it receives.
struct Collector {
  std::mutex mutex;
  std::vector<int16_t> samples;
  static int Callback(const void* input, void*, unsigned long n, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Collector*>(user);
    std::vector<int16_t> block(n);
    AudioUtils::FloatToInt16(static_cast<const float*>(input), n, block.data());
    std::lock_guard lock(self->mutex);
    self->samples.insert(self->samples.end(), block.begin(), block.end());
    return paContinue;
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

TEST_F(VirtualAudioPulseTest, AudioPlayedToTheVirtualSpeakerArrivesThroughTheReader) {
  ASSERT_TRUE(JackInDevice(holder_, true, false));
  IoctlAudioSource speaker(holder_.Get());
  Collector collector;
  ASSERT_EQ(speaker.Start("", 16000, 320, &Collector::Callback, &collector), 0);
  const auto began = Clock::now();

  // 1.5 s of the sequence from `first`, L == R, played by pacat at the device format.
  auto play = [&](uint32_t first) {
    std::vector<int16_t> played(24000 * 2);
    for (uint32_t i = 0; i < 24000; ++i) played[2 * i] = played[2 * i + 1] = test::SequenceSample(first + i);
    const auto file = daemon_->Dir() / ("speaker" + std::to_string(first) + ".raw");
    test::WriteS16File(file, played);
    const auto r = daemon_->RunClient({"pacat", "-d", "vader_virtual_speaker", "--raw", "--format=s16le",
                                       "--rate=16000", "--channels=2", file.string()},
                                      15s);
    EXPECT_TRUE(r.status.Success()) << r.output;
  };
  play(0);
  // Plugged out and in while the reader runs: it finds the new endpoint's FIFO.
  ASSERT_TRUE(JackInDevice(holder_, false, false));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(JackInDevice(holder_, true, false));
  play(100000);
  // pacat returns once the server has the audio; the reader gets it at the device's pace.
  auto collected = [&] {
    std::lock_guard lock(collector.mutex);
    return collector.samples;
  };
  EXPECT_TRUE(test::WaitFor([&] { return LongestExactStretch(collected(), 100000, 124000) >= 16000u; }, 20s));
  speaker.Stop();
  const auto seconds = std::chrono::duration<double>(Clock::now() - began).count();

  std::vector<int16_t> got;
  {
    std::lock_guard lock(collector.mutex);
    got = collector.samples;
  }
  // Delivered at the device's pace: never more samples than time went by (the sink streams
  // silence while idle), never a flood of replays. How few may arrive depends on the load,
  // so the exact stretches below are what shows the audio arrived.
  EXPECT_LE(double(got.size()), seconds * 16000 * 1.2 + 640);
  EXPECT_GE(LongestExactStretch(got, 0, 24000), 16000u);  // at least 1 s of each 1.5 s
  EXPECT_GE(LongestExactStretch(got, 100000, 124000), 16000u);
}

}  // namespace
}  // namespace vader

/*
 * Tests both virtual audio elements against a scripted device, with real element threads but no
 * driver. For the microphone, MicScript feeds blocks to the sink and the tests compare what
 * reached the device; for the speaker, the device's scripted answers drive the source, and
 * SpeakerSink and WaitRecorder keep what was delivered and how long it wanted to wait. The threads
 * hold bare pointers to these helpers, which are mostly declared after the element and so
 * destroyed before it. Each test therefore has to stop the element before its helpers go out of
 * scope, and reads the results after that stop.
 */
#include "sdk/audio/ioctl_audio_elements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sdk/audio/audio_utils.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/sdk/audio/scripted_vad_transport.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using test::LogCapture;
using test::ScriptedVadTransport;
using Answer = ScriptedVadTransport::SpeakerAnswer;
using namespace std::chrono_literals;

// How often `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moves on by one character after a hit, so overlapping hits count: "aa" occurs twice in "aaa".
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++count;
  return count;
}

// ---- the virtual microphone writer ----

// What the pipeline's output callback does in these tests: returns blocks from a script
// (a result of -1 means "no audio this turn"), then only -1 until the test stops the element.
struct MicScript {
  struct Turn {
    int result;
    std::vector<float> block;
  };
  std::vector<Turn> turns;
  std::mutex mutex;
  std::condition_variable cv;
  // Index of the next turn to hand out, guarded by `mutex` because the element's thread advances
  // it while the test waits on it.
  size_t next = 0;
  unsigned long framesSeen = 0;
  bool sawInput = false;

  static int Callback(const void* input, void* output, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<MicScript*>(user);
    std::lock_guard lock(self->mutex);
    self->framesSeen = frames;
    self->sawInput = self->sawInput || input != nullptr;
    // The wake-up comes on the first call after the last turn, when the thread has come back for
    // more.
    if (self->next >= self->turns.size()) {
      self->cv.notify_all();
      std::this_thread::yield();
      return -1;
    }
    auto& turn = self->turns[self->next++];
    if (!turn.block.empty()) {
      // Copies the whole block without comparing it to `frames`, so a scripted block must not be
      // longer than the block size passed to Start.
      std::copy(turn.block.begin(), turn.block.end(), static_cast<float*>(output));
    }
    return turn.result;
  }
  void WaitDone() {
    std::unique_lock lock(mutex);
    // The condition already holds once the last turn is handed out, which can be before its block
    // is written, so tests call Stop before they look at the device's writes. A timeout here
    // leaves only this function, and the caller still gets to its Stop.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return next >= turns.size(); }));
  }
};

TEST(IoctlAudioSinkTest, WritesEachBlockAsStereoAndSkipsNoAudioTurns) {
  auto device = std::make_shared<ScriptedVadTransport>();
  IoctlAudioSink sink(device);
  EXPECT_EQ(sink.kind, AudioElementType::FifoSink);
  EXPECT_EQ(sink.GetChannelCount(), 1);

  MicScript script;
  std::vector<float> a(320), b(320);
  for (size_t i = 0; i < 320; ++i) {
    a[i] = static_cast<float>(int(i) - 160) / 200.0f;  // includes clipping beyond +-0.8
    // Runs from 1.2 at i = 0 (where a is -0.8) to about -1.19 at i = 319, so samples beyond full
    // scale on both sides are compared too.
    b[i] = -a[i] * 1.5f;
  }
  // Result 2 is PortAudio's paAbort. The turns after it prove that the thread carries on
  // regardless.
  script.turns = {{0, a}, {-1, {}}, {2, b}, {-1, {}}, {-1, {}}, {0, a}};
  // Has to exist before Start, because the thread's "enter" line is checked as well; the "exit"
  // line with the totals needs the Stop.
  LogCapture log;
  ASSERT_EQ(sink.Start("ignored", 16000, 320, &MicScript::Callback, &script), 0);
  script.WaitDone();
  sink.Stop();

  const auto writes = device->MicWrites();
  ASSERT_EQ(writes.size(), 3u);  // the -1 turns wrote nothing; an abort result is ignored
  const std::vector<float>* expected[] = {&a, &b, &a};
  for (size_t w = 0; w < writes.size(); ++w) {
    // 320 frames of two 16-bit channels are 640 samples, or 1280 bytes.
    ASSERT_EQ(writes[w].size() * 2, 1280u);
    std::vector<int16_t> mono(320);
    // The expected values come from the project's own conversion, so this checks order, content
    // and channel layout of the writes, not the conversion formula.
    AudioUtils::FloatToInt16(expected[w]->data(), 320, mono.data());
    for (size_t i = 0; i < 320; ++i) {
      ASSERT_EQ(writes[w][2 * i], mono[i]) << "write " << w << " frame " << i;
      ASSERT_EQ(writes[w][2 * i + 1], mono[i]);
    }
  }
  EXPECT_EQ(script.framesSeen, 320u);
  EXPECT_FALSE(script.sawInput);
  EXPECT_NE(log.Text().find("info IoctlAudioSink::RunMicIoctlThread enter"), std::string::npos);
  EXPECT_NE(log.Text().find("info IoctlAudioSink::RunMicIoctlThread exit Stats: errCount:0 errCode:0"),
            std::string::npos);
}

TEST(IoctlAudioSinkTest, At48kHzResamplesEachBlockTo320DeviceFrames) {
  auto device = std::make_shared<ScriptedVadTransport>();
  IoctlAudioSink sink(device);
  MicScript script;
  // 960 frames at 48 kHz last 20 ms, as do 320 device frames at 16 kHz. The last argument moves on
  // by one block per turn, so the forty blocks join into one unbroken tone, which the frequency
  // estimate below needs.
  for (size_t t = 0; t < 40; ++t) script.turns.push_back({0, test::Sine(1000, 48000, 960, 0.5, t * 960)});
  ASSERT_EQ(sink.Start("", 48000, 960, &MicScript::Callback, &script), 0);
  script.WaitDone();
  sink.Stop();
  EXPECT_EQ(script.framesSeen, 960u);

  const auto writes = device->MicWrites();
  ASSERT_EQ(writes.size(), 40u);
  std::vector<float> left;
  for (size_t w = 0; w < writes.size(); ++w) {
    ASSERT_EQ(writes[w].size(), 640u);
    for (size_t i = 0; i < 320; ++i) {
      ASSERT_EQ(writes[w][2 * i], writes[w][2 * i + 1]);
      // Leaves out the first two blocks, where the resampler is still starting up. The other 38
      // give 12160 samples, or 0.76 s of tone.
      if (w >= 2) left.push_back(writes[w][2 * i] / 32768.0f);
    }
  }
  EXPECT_NEAR(test::EstimateFrequency(left, 16000), 1000.0, 1.0);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so this catches a change in
  // level that the frequency check would miss.
  EXPECT_NEAR(test::Rms(left), 0.5 / std::sqrt(2.0), 0.01);
}

// At 15950 Hz a 319-frame block makes 320 device frames by the request size but resamples to
// 319: the block is written as silence, never as whatever the buffer held before.
TEST(IoctlAudioSinkTest, BlockThatCannotBeResampledIsWrittenAsSilence) {
  auto device = std::make_shared<ScriptedVadTransport>();
  IoctlAudioSink sink(device);
  MicScript script;
  // The input is a constant 0.5, so zeros at the device can only come from the silence that
  // replaces the block.
  for (int t = 0; t < 3; ++t) script.turns.push_back({0, std::vector<float>(319, 0.5f)});
  LogCapture log;
  ASSERT_EQ(sink.Start("", 15950, 319, &MicScript::Callback, &script), 0);
  script.WaitDone();
  sink.Stop();
  const auto writes = device->MicWrites();
  ASSERT_EQ(writes.size(), 3u);
  for (const auto& w : writes) {
    ASSERT_EQ(w.size(), 640u);
    for (int16_t v : w) ASSERT_EQ(v, 0);
  }
  EXPECT_NE(log.Text().find("out_num_samples:320 does not match resampled_frames=319"),
            std::string::npos);
  // Three blocks fail but the message appears once, which keeps a lasting mismatch from flooding
  // the log.
  EXPECT_EQ(Occurrences(log.Text(), "does not match"), 1u) << "logged per block";
}

TEST(IoctlAudioSinkTest, FailedWritesAreCountedAndTheThreadGoesOn) {
  for (const bool noDevice : {false, true}) {
    SCOPED_TRACE(noDevice ? "no device" : "device refuses");
    auto device = std::make_shared<ScriptedVadTransport>();
    // Only matters in the first pass; in the second the sink gets a null device and never sees
    // this transport.
    device->FailMicWrites(EAGAIN);
    IoctlAudioSink sink(noDevice ? nullptr : device);
    MicScript script;
    for (int t = 0; t < 5; ++t) script.turns.push_back({0, std::vector<float>(320, 0.25f)});
    LogCapture log;
    ASSERT_EQ(sink.Start("", 16000, 320, &MicScript::Callback, &script), 0);
    script.WaitDone();
    sink.Stop();
    // A missing device is reported as EBADF, a refusing one with the error it gave. Both passes
    // must count all five blocks, which shows that the thread did not end at the first failure.
    const int code = noDevice ? EBADF : EAGAIN;
    EXPECT_NE(log.Text().find("IoctlAudioSink::RunMicIoctlThread exit Stats: errCount:5 errCode:" +
                              std::to_string(code) + " errStr:" + std::strerror(code)),
              std::string::npos)
        << log.Text();
  }
}

TEST(IoctlAudioElementTest, SecondStartAndMissingCallbackGiveInternalErrorAndStopIsIdempotent) {
  auto device = std::make_shared<ScriptedVadTransport>();
  // A header of -5000 is further below zero than a block is long, which the wait rule turns into
  // no wait, so the source just keeps asking until it is stopped.
  device->SetDefaultAnswer({true, 0, -5000, {}});  // never any audio, never a wait
  IoctlAudioSink sink(device);
  IoctlAudioSource source(device);
  source.SetSleepFunction([](std::chrono::milliseconds) { std::this_thread::yield(); });
  MicScript script;

  sink.Stop();  // idle: nothing happens
  source.Stop();
  LogCapture log;
  // -9986 is PortAudio's paInternalError. A missing callback gets the same code and the same
  // "already started" log line as a second start, even though nothing is running yet.
  EXPECT_EQ(sink.Start("", 16000, 320, nullptr, &script), -9986);
  EXPECT_EQ(source.Start("", 16000, 320, nullptr, nullptr), -9986);
  EXPECT_NE(log.Text().find("error IoctlAudioSink stream already started"), std::string::npos);
  EXPECT_NE(log.Text().find("error IoctlAudioSource stream already started"), std::string::npos);

  auto cb = &MicScript::Callback;
  ASSERT_EQ(sink.Start("", 16000, 320, cb, &script), 0);
  // The refused second start must leave the running stream alone; the Stop below still ends the
  // first one.
  EXPECT_EQ(sink.Start("", 16000, 320, cb, &script), -9986);
  ASSERT_EQ(source.Start("", 16000, 320, cb, &script), 0);
  EXPECT_EQ(source.Start("", 16000, 320, cb, &script), -9986);
  sink.Stop();
  source.Stop();
  sink.Stop();
  // Started again after a stop.
  ASSERT_EQ(sink.Start("", 16000, 320, cb, &script), 0);
  sink.Stop();

  // Arguments that make no block are refused before any thread starts.
  EXPECT_EQ(sink.Start("", 0, 320, cb, &script), paInvalidSampleRate);
  // Two frames at 48 kHz are only two thirds of one 16 kHz device frame, so there would be nothing
  // to request.
  EXPECT_EQ(source.Start("", 48000, 2, cb, &script), paBufferTooSmall);
}

// ---- the virtual speaker reader ----

TEST(IoctlAudioSourceTest, WaitRuleFor20msBlocks) {
  // The arguments are the header, the block size in bytes and the block length in ms. A header at
  // or below zero is the negated number of bytes at hand, and the wait covers the missing part
  // plus 1 ms: 1280 * 20 / 1280 + 1 = 21.
  EXPECT_EQ(IoctlAudioSource::WaitMsForHeader(0, 1280, 20), 21);
  EXPECT_EQ(IoctlAudioSource::WaitMsForHeader(-640, 1280, 20), 11);
  // 280 missing bytes would give 280 * 20 / 1280 + 1 = 5 ms, which is raised to the minimum of 10.
  EXPECT_EQ(IoctlAudioSource::WaitMsForHeader(-1000, 1280, 20), 10);
  EXPECT_EQ(IoctlAudioSource::WaitMsForHeader(-1280, 1280, 20), 10);
  // One byte past a full block switches from the minimum wait to none; exactly one block, just
  // above, still waits 10 ms.
  EXPECT_EQ(IoctlAudioSource::WaitMsForHeader(-1281, 1280, 20), 0);
  EXPECT_EQ(IoctlAudioSource::WaitMsForHeader(-2000, 1280, 20), 0);
  EXPECT_EQ(IoctlAudioSource::WaitMsForHeader(-100, 1280, 20), 19);  // 1180*20/1280+1
  // INT32_MIN has no positive int32 counterpart, so a rule that simply negated the header would
  // overflow here.
  EXPECT_EQ(IoctlAudioSource::WaitMsForHeader(INT32_MIN, 1280, 20), 0);
}

// What the pipeline's input callback sees.
struct SpeakerSink {
  std::mutex mutex;
  std::vector<std::vector<float>> blocks;
  bool sawOutput = false;
  static int Callback(const void* input, void* output, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<SpeakerSink*>(user);
    std::lock_guard lock(self->mutex);
    const auto* in = static_cast<const float*>(input);
    // Copies the samples, because the input buffer belongs to the caller and may be reused for the
    // next block.
    self->blocks.emplace_back(in, in + frames);
    self->sawOutput = self->sawOutput || output != nullptr;
    return paAbort;  // ignored: the thread never ends on its own
  }
  std::vector<std::vector<float>> Blocks() {
    std::lock_guard lock(mutex);
    return blocks;
  }
};

// Records the waits instead of sleeping; the thread asks again at once.
struct WaitRecorder {
  std::mutex mutex;
  std::vector<int64_t> waits;
  IoctlAudioSource::SleepFunction Fn() {
    // The function keeps a bare pointer to this recorder, so the source must be stopped before the
    // recorder is destroyed.
    return [this](std::chrono::milliseconds ms) {
      {
        // The inner scope releases the lock before the yield, so a test reading the waits is not
        // held up by it.
        std::lock_guard lock(mutex);
        waits.push_back(ms.count());
      }
      std::this_thread::yield();
    };
  }
  std::vector<int64_t> Waits() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

std::vector<int16_t> StereoFrames(size_t n, int16_t left, int16_t right) {
  std::vector<int16_t> f(2 * n);
  for (size_t i = 0; i < n; ++i) {
    f[2 * i] = left;
    f[2 * i + 1] = right;
  }
  return f;
}

// Runs a started source until the device's script is used up (and a few default turns after).
void RunScript(ScriptedVadTransport& device, IoctlAudioSource& source) {
  // An empty script only means that the last answer was handed out; its block may not have reached
  // the callback yet.
  ASSERT_TRUE(device.WaitFor([](ScriptedVadTransport& d) { return d.scriptLeftLocked() == 0; }));
  const size_t reads = device.SpeakerReads();
  // Two further reads show that the thread has finished with the last scripted answer and come
  // back, so stopping now loses no block or wait.
  ASSERT_TRUE(device.WaitFor([&](ScriptedVadTransport& d) { return d.speakerReadsLocked() >= reads + 2; }));
  source.Stop();
}

TEST(IoctlAudioSourceTest, HeadersDecideWaitsAndFullAnswersAreMixedToMono) {
  auto device = std::make_shared<ScriptedVadTransport>();
  // Frames: (1000, 2001) mixes to 1500, (-3, 0) to -1.
  std::vector<int16_t> frames = StereoFrames(320, 1000, 2001);
  // An odd negative sum fixes the rounding: -3 / 2 cut toward zero is -1, while a right shift
  // would give -2. These two entries are the second frame, checked below as b[1].
  frames[2] = -3;
  frames[3] = 0;
  // Each answer gives success, error code, header and frames. A positive header is the number of
  // bytes delivered, here 1280 for a full block of 320 stereo frames.
  device->Script({
      {true, 0, -2000, {}},      // more than wanted: ask again at once
      {true, 0, 0, {}},          // 21 ms
      {true, 0, -640, {}},       // 11 ms
      {true, 0, 1280, frames},   // delivered, no wait
      {true, 0, 1280, frames},   // delivered, no wait
      {true, 0, -1000, {}},      // 10 ms
  });
  // Turns after the script ask again without a wait, so the recorded list stays exact however many
  // of them run before the stop.
  device->SetDefaultAnswer({true, 0, -5000, {}});
  IoctlAudioSource source(device);
  EXPECT_EQ(source.kind, AudioElementType::FifoSource);
  EXPECT_EQ(source.GetChannelCount(), 1);
  WaitRecorder waits;
  source.SetSleepFunction(waits.Fn());
  SpeakerSink sink;
  LogCapture log;
  ASSERT_EQ(source.Start("", 16000, 320, &SpeakerSink::Callback, &sink), 0);
  RunScript(*device, source);

  // The -2000 answer leaves no entry: a wait of zero skips the sleep function instead of calling
  // it with 0.
  EXPECT_EQ(waits.Waits(), (std::vector<int64_t>{21, 11, 10}));
  const auto blocks = sink.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(sink.sawOutput);
  for (const auto& b : blocks) {
    ASSERT_EQ(b.size(), 320u);
    EXPECT_EQ(b[0], 1500.0f / 32768.0f);
    EXPECT_EQ(b[1], -1.0f / 32768.0f);
    EXPECT_EQ(b[319], 1500.0f / 32768.0f);
  }
  EXPECT_NE(log.Text().find("info IoctlAudioSource::RunSpkrIoctlThread enter"), std::string::npos);
  // No read failed, as errCode 0 shows, yet errCount is 3: it matches the three turns that had to
  // wait, while the turns that asked again at once are not counted.
  EXPECT_NE(log.Text().find("info IoctlAudioSource:RunSpkrIoctlThread exit. Stats: errCount:3 errCode:0"),
            std::string::npos)
      << log.Text();
}

// A failed read after a good one is "no audio": the good block is not delivered again and the
// reader waits a block each time instead of spinning.
TEST(IoctlAudioSourceTest, FailedReadAfterGoodOneWaitsAndNeverReplays) {
  auto device = std::make_shared<ScriptedVadTransport>();
  device->Script({
      {true, 0, 1280, StereoFrames(320, 800, 800)},
      {false, EIO, 0, {}},
      {false, EIO, 0, {}},
      {false, EIO, 0, {}},
  });
  device->SetDefaultAnswer({true, 0, -5000, {}});
  IoctlAudioSource source(device);
  WaitRecorder waits;
  source.SetSleepFunction(waits.Fn());
  SpeakerSink sink;
  LogCapture log;
  ASSERT_EQ(source.Start("", 16000, 320, &SpeakerSink::Callback, &sink), 0);
  RunScript(*device, source);
  EXPECT_EQ(sink.Blocks().size(), 1u);
  // A failed read waits like a header of 0, a whole block plus 1 ms, whatever the good read before
  // it had left behind.
  EXPECT_EQ(waits.Waits(), (std::vector<int64_t>{21, 21, 21}));
  EXPECT_NE(log.Text().find("errCount:3 errCode:" + std::to_string(EIO)), std::string::npos)
      << log.Text();
}

TEST(IoctlAudioSourceTest, WithoutDeviceWaitsABlockPerTurnAndDeliversNothing) {
  IoctlAudioSource source(nullptr);
  WaitRecorder waits;
  std::atomic<int> turns{0};
  source.SetSleepFunction([&](std::chrono::milliseconds ms) {
    // Records through the shared helper first and counts afterwards, so once `turns` reaches 5 at
    // least five waits are stored.
    waits.Fn()(ms);
    ++turns;
  });
  SpeakerSink sink;
  ASSERT_EQ(source.Start("", 16000, 320, &SpeakerSink::Callback, &sink), 0);
  // There is no device whose script could run out, so progress is measured by the sleeps instead
  // of with RunScript.
  const bool turned = test::WaitFor([&] { return turns.load() >= 5; });
  source.Stop();  // before any early return: the thread uses `turns` and `waits`
  ASSERT_TRUE(turned);
  EXPECT_TRUE(sink.Blocks().empty());
  for (int64_t w : waits.Waits()) EXPECT_EQ(w, 21);
}

TEST(IoctlAudioSourceTest, At48kHzResamples320DeviceFramesTo960) {
  auto device = std::make_shared<ScriptedVadTransport>();
  std::vector<Answer> script;
  for (size_t b = 0; b < 40; ++b) {
    const auto tone = test::Sine(1000, 16000, 320, 0.5, b * 320);
    std::vector<int16_t> frames(640);
    for (size_t i = 0; i < 320; ++i) {
      // Both channels carry the same sample, so mixing to mono returns the tone unchanged and the
      // level check below stays valid.
      frames[2 * i] = frames[2 * i + 1] = static_cast<int16_t>(tone[i] * 32767.0f);
    }
    script.push_back({true, 0, 1280, frames});
  }
  device->Script(std::move(script));
  device->SetDefaultAnswer({true, 0, -5000, {}});
  IoctlAudioSource source(device);
  source.SetSleepFunction([](std::chrono::milliseconds) { std::this_thread::yield(); });
  SpeakerSink sink;
  ASSERT_EQ(source.Start("", 48000, 960, &SpeakerSink::Callback, &sink), 0);
  RunScript(*device, source);
  const auto blocks = sink.Blocks();
  ASSERT_EQ(blocks.size(), 40u);
  std::vector<float> all;
  for (size_t b = 0; b < blocks.size(); ++b) {
    ASSERT_EQ(blocks[b].size(), 960u);
    // Skips the resampler's start-up as in the sink test; 38 blocks of 960 frames remain, again
    // 0.76 s.
    if (b >= 2) all.insert(all.end(), blocks[b].begin(), blocks[b].end());
  }
  EXPECT_NEAR(test::EstimateFrequency(all, 48000), 1000.0, 1.0);
  EXPECT_NEAR(test::Rms(all), 0.5 / std::sqrt(2.0), 0.01);
}

// 11025 Hz blocks of 220 frames do not resample to a whole 319-frame device block: each
// block is delivered as silence rather than as whatever the buffer held.
TEST(IoctlAudioSourceTest, BlockThatCannotBeResampledIsDeliveredAsSilence) {
  auto device = std::make_shared<ScriptedVadTransport>();
  // 220 * 16000 / 11025 is 319.3, so the device is asked for 319 whole frames, or 1276 bytes.
  // Going back, 319 * 11025 / 16000 is 219.8, which gives 219 frames instead of the 220 wanted.
  device->Script({{true, 0, 1276, StereoFrames(319, 9000, 9000)},
                  {true, 0, 1276, StereoFrames(319, 9000, 9000)}});
  device->SetDefaultAnswer({true, 0, -5000, {}});
  IoctlAudioSource source(device);
  source.SetSleepFunction([](std::chrono::milliseconds) { std::this_thread::yield(); });
  SpeakerSink sink;
  LogCapture log;
  ASSERT_EQ(source.Start("", 11025, 220, &SpeakerSink::Callback, &sink), 0);
  RunScript(*device, source);
  const auto blocks = sink.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  for (const auto& b : blocks) {
    ASSERT_EQ(b.size(), 220u);
    // The device frames hold 9000 on both channels, so zeros show that neither the input nor old
    // buffer content got through.
    for (float v : b) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_NE(log.Text().find("out_num_samples:220 does not match resampled_frames=219"),
            std::string::npos);
  EXPECT_EQ(Occurrences(log.Text(), "does not match"), 1u) << "logged per block";
}

}  // namespace
}  // namespace vader

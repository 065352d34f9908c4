// The FIFO side of the Linux virtual audio device, with the test standing in for the
// PulseAudio pipe modules (it makes the FIFOs and holds their other ends), and the virtual
// microphone's buffer between the pipeline's writes and the endpoint's clock, tick by tick.
#include "platform/virtual_audio_fifo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/pulse_client_fake.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader::platform {
namespace {

struct Reply {
  bool ok;
  int error;
  int32_t header;
  std::vector<unsigned char> frames;
  uint32_t returned;
};

Reply SpeakerRead(VadTransport& device, uint32_t wanted = 1280) {
  std::vector<unsigned char> out(4 + wanted, 0xAA);
  uint32_t returned = 0;
  int err = 0;
  Reply r{};
  r.ok = device.Ioctl(kVadSpeakerRead, nullptr, 0, out.data(), static_cast<uint32_t>(out.size()),
                      &returned, &err);
  r.error = err;
  r.returned = returned;
  std::memcpy(&r.header, out.data(), 4);
  r.frames.assign(out.begin() + 4, out.end());
  return r;
}

bool MicWrite(VadTransport& device, const std::vector<unsigned char>& block, int* err) {
  uint32_t returned = 0;
  return device.Ioctl(kVadMicWrite, block.data(), static_cast<uint32_t>(block.size()), nullptr, 0,
                      &returned, err);
}

bool Jack(VadTransport& device, bool on, bool capture = true) {
  const int32_t value = on ? 1 : 0;
  uint32_t returned = 0;
  int err = 0;
  return device.Ioctl(capture ? kVadCaptureJack : kVadRenderJack, &value, 4, nullptr, 0, &returned, &err);
}

std::vector<unsigned char> Bytes(size_t n, unsigned char first) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
  return v;
}

class VirtualAudioFifoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    device_ = OpenVirtualAudioFifoDevice(dir_.path(), &err, DefaultPulseConnector());
    ASSERT_NE(device_, nullptr) << err;
  }
  std::string Path(const char* name) const { return (dir_.path() / name).string(); }

  test::TempDir dir_{"vader-vad"};
  VadTransportPtr device_;
};

TEST(VirtualAudioFifoOpenTest, OnlyAnAccessibleFolderIsADevice) {
  test::TempDir dir("vader-vad");
  int err = 0;
  EXPECT_EQ(OpenVirtualAudioFifoDevice(dir.path() / "missing", &err, DefaultPulseConnector()), nullptr);
  EXPECT_EQ(err, ENOENT);
  const auto file = dir.path() / "file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(OpenVirtualAudioFifoDevice(file, &err, DefaultPulseConnector()), nullptr);
  EXPECT_EQ(err, ENOTDIR);
  EXPECT_NE(OpenVirtualAudioFifoDevice(dir.path(), &err, DefaultPulseConnector()), nullptr);
}

TEST_F(VirtualAudioFifoTest, SpeakerAnswersFromTheBytesWaitingAndDropsStaleAudio) {
  // Unplugged: "no audio yet".
  Reply r = SpeakerRead(*device_);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.header, 0);
  EXPECT_EQ(r.returned, 4u);

  const std::string fifo = Path(kVirtualSpeakerFifoName);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int sinkEnd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // as the pipe sink holds it
  ASSERT_GE(sinkEnd, 0);
  const auto stale = Bytes(3000, 1);
  ASSERT_EQ(::write(sinkEnd, stale.data(), stale.size()), 3000);

  r = SpeakerRead(*device_);  // opens, drains the stale audio
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.header, 0);
  const auto audio = Bytes(1640, 7);
  ASSERT_EQ(::write(sinkEnd, audio.data(), 640), 640);
  r = SpeakerRead(*device_);
  EXPECT_EQ(r.header, -640);
  EXPECT_EQ(r.frames, std::vector<unsigned char>(1280, 0xAA));  // nothing copied
  ASSERT_EQ(::write(sinkEnd, audio.data() + 640, 1000), 1000);
  r = SpeakerRead(*device_);
  EXPECT_EQ(r.header, 1280);
  EXPECT_EQ(r.returned, 1284u);
  EXPECT_EQ(r.frames, std::vector<unsigned char>(audio.begin(), audio.begin() + 1280));
  r = SpeakerRead(*device_);
  EXPECT_EQ(r.header, -360);
  // The pipe was shrunk so that a reader that falls behind never builds up a second of audio.
  EXPECT_EQ(::fcntl(sinkEnd, F_GETPIPE_SZ), kVirtualSpeakerPipeBytes);

  // The endpoint is replaced (unplugged and plugged in again): the reader finds the new FIFO.
  ::close(sinkEnd);
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int newEnd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(newEnd, 0);
  r = SpeakerRead(*device_);  // notices the replacement (little audio, other FIFO)
  EXPECT_LE(r.header, 0);
  r = SpeakerRead(*device_);  // reopens the new one
  const auto fresh = Bytes(1280, 99);
  ASSERT_EQ(::write(newEnd, fresh.data(), fresh.size()), 1280);
  r = SpeakerRead(*device_);
  EXPECT_EQ(r.header, 1280);
  EXPECT_EQ(r.frames, fresh);
  ::close(newEnd);

  // Bad answer buffers are refused.
  std::vector<unsigned char> small(3);
  uint32_t returned = 0;
  int err = 0;
  EXPECT_FALSE(device_->Ioctl(kVadSpeakerRead, nullptr, 0, small.data(), 3, &returned, &err));
  EXPECT_EQ(err, EINVAL);
}

// The microphone runs on its own clock while it is plugged in: the reader gets a steady
// stream, silence between the blocks written, each block whole and in order; a reader that
// stops reading never finds more than the limit waiting; unplugged, writes are refused.
TEST_F(VirtualAudioFifoTest, MicrophoneRunsOnItsOwnClockWhilePluggedIn) {
  const auto server = FakePulseServer::Create();
  int err = 0;
  device_ = OpenVirtualAudioFifoDevice(dir_.path(), &err, server->Connector());
  ASSERT_NE(device_, nullptr) << err;
  const auto block = Bytes(1280, 3);
  EXPECT_FALSE(MicWrite(*device_, block, &err));
  EXPECT_EQ(err, ENOENT);  // unplugged

  // Plugged in (the in-memory server makes no FIFO: the test does, as the module would).
  ASSERT_TRUE(Jack(*device_, true));
  const std::string fifo = Path(kVirtualMicFifoName);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int sourceEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // as the pipe source reads
  ASSERT_GE(sourceEnd, 0);
  std::vector<unsigned char> got;
  auto readAll = [&] {
    unsigned char buf[4096];
    ssize_t n;
    while ((n = ::read(sourceEnd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  };
  auto find = [&](const std::vector<unsigned char>& what) {
    return std::search(got.begin(), got.end(), what.begin(), what.end());
  };
  // The clock has found the FIFO: silence flows before anything is written.
  ASSERT_TRUE(test::WaitFor([&] {
    readAll();
    return got.size() >= 1280;
  }));
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](unsigned char b) { return b == 0; }));
  ASSERT_TRUE(MicWrite(*device_, block, &err)) << err;
  // Silence goes on after the block (a second's worth of ticks), then a second block.
  ASSERT_TRUE(test::WaitFor([&] {
    readAll();
    return find(block) != got.end() && got.end() - find(block) >= 16000;
  }));
  const auto second = Bytes(1280, 100);
  ASSERT_TRUE(MicWrite(*device_, second, &err)) << err;
  ASSERT_TRUE(test::WaitFor([&] {
    readAll();
    return find(second) != got.end();
  }));
  EXPECT_EQ(got.size() % 4, 0u);  // whole frames only
  const auto first = find(block);
  const auto later = find(second);
  ASSERT_LT(first, later);
  EXPECT_TRUE(std::all_of(first + 1280, later, [](unsigned char b) { return b == 0; })) << "silence between blocks";

  // A reader that stops reading: what waits in the FIFO grows to the limit, never past it.
  const size_t limit = (VirtualMicBuffer::kFifoLimitFrames) * VirtualMicBuffer::kFrameBytes;
  int fill = 0;
  int highest = 0;
  int looks = 0;
  EXPECT_TRUE(test::WaitFor([&] {
    ::ioctl(sourceEnd, FIONREAD, &fill);
    highest = std::max(highest, fill);
    return size_t(fill) + VirtualMicBuffer::kTickFrames * VirtualMicBuffer::kFrameBytes >= limit && ++looks >= 40;
  }));
  EXPECT_LE(size_t(highest), limit);
  ::close(sourceEnd);

  // Odd sizes are no frames. Plugged out, writes are refused again, even while the FIFO is
  // still there (a server may remove it a moment after the request); a closed device refuses
  // everything.
  EXPECT_FALSE(MicWrite(*device_, Bytes(1281, 0), &err));
  EXPECT_EQ(err, EINVAL);
  ASSERT_TRUE(Jack(*device_, false));
  EXPECT_FALSE(MicWrite(*device_, block, &err));
  EXPECT_EQ(err, ENOENT);
  device_->Close();
  EXPECT_FALSE(MicWrite(*device_, block, &err));
  EXPECT_EQ(err, EBADF);
}

// ---- The virtual microphone's buffer, tick by tick ----

constexpr size_t kTick = VirtualMicBuffer::kTickFrames;
constexpr size_t kFrame = VirtualMicBuffer::kFrameBytes;

// `frames` frames numbered from `first` (each frame's four bytes hold its number), so order
// and losses show.
std::vector<unsigned char> Numbered(uint32_t first, size_t frames) {
  std::vector<unsigned char> out(frames * kFrame);
  for (size_t i = 0; i < frames; ++i) {
    const uint32_t n = first + static_cast<uint32_t>(i) + 1;  // never 0, which is silence
    std::memcpy(out.data() + i * kFrame, &n, kFrame);
  }
  return out;
}

struct TickOut {
  VirtualMicBuffer::Tick tick;
  uint32_t firstFrame = 0;  // number of the tick's first frame; 0 for silence
  bool inOrder = true;      // the tick's frames follow each other
};

TickOut Take(VirtualMicBuffer& buffer, size_t fifoFrames = 0) {
  std::vector<unsigned char> out(kTick * kFrame, 0xAA);
  TickOut r;
  r.tick = buffer.NextTick(out.data(), fifoFrames);
  std::memcpy(&r.firstFrame, out.data(), kFrame);
  for (size_t i = 1; i < kTick; ++i) {
    uint32_t n = 0;
    std::memcpy(&n, out.data() + i * kFrame, kFrame);
    r.inOrder = r.inOrder && n == (r.firstFrame == 0 ? 0 : r.firstFrame + i);
  }
  return r;
}

TEST(VirtualMicBufferTest, ATickIsAWholeTickOfAudioOrSilenceAndLeftoversDoNotLinger) {
  VirtualMicBuffer buffer;
  // Nothing queued: silence.
  TickOut t = Take(buffer);
  EXPECT_TRUE(t.tick.silence);
  EXPECT_EQ(t.firstFrame, 0u);
  EXPECT_TRUE(t.inOrder);
  // Less than a tick: silence again, the frames wait; the next write completes them.
  buffer.Push(Numbered(0, 100).data(), 100);
  EXPECT_TRUE(Take(buffer).tick.silence);
  buffer.Push(Numbered(100, 220).data(), 220);
  t = Take(buffer);
  EXPECT_FALSE(t.tick.silence);
  EXPECT_EQ(t.firstFrame, 1u);
  EXPECT_TRUE(t.inOrder);
  t = Take(buffer);
  EXPECT_EQ(t.firstFrame, 161u);
  EXPECT_TRUE(t.inOrder);
  EXPECT_EQ(buffer.QueuedFrames(), 0u);
  EXPECT_EQ(buffer.SilentTicks(), 2u);
  // A leftover of less than a tick after the writer stopped goes after kStaleTicks, uncounted:
  // the next audio starts clean.
  buffer.Push(Numbered(1000, 50).data(), 50);
  for (size_t i = 0; i < VirtualMicBuffer::kStaleTicks; ++i) EXPECT_TRUE(Take(buffer).tick.silence);
  EXPECT_EQ(buffer.QueuedFrames(), 0u);
  buffer.Push(Numbered(2000, kTick).data(), kTick);
  EXPECT_EQ(Take(buffer).firstFrame, 2001u);
  EXPECT_EQ(buffer.DroppedFrames(), 0u);
}

// What the buffer lets stand, per way of feeding it, over several windows: (feed per tick
// cycle, extra queued at the start, what the reader leaves in the FIFO) -> frames dropped.
TEST(VirtualMicBufferTest, OnlyABacklogThatLastsAWholeWindowIsCut) {
  struct Case {
    const char* name;
    size_t burstFrames;   // written every burstTicks ticks
    size_t burstTicks;
    size_t headStart;     // frames queued before the first tick
    size_t fifoFrames;    // what the FIFO holds at every tick
    size_t dropped;       // expected after three windows
  };
  const size_t window = VirtualMicBuffer::kWindowTicks;
  const size_t keep = VirtualMicBuffer::kKeepFrames;
  const Case cases[] = {
      // 20 ms blocks just in time, and 100 ms conversion frames just in time: bursts, no backlog.
      {"blocks just in time", 2 * kTick, 2, 0, 0, 0},
      {"frames just in time", 10 * kTick, 10, 0, 0, 0},
      // 20 ms of slack is left alone (a late block then costs no gap).
      {"20 ms slack", 2 * kTick, 2, 2 * kTick, 0, 0},
      // 100 ms standing in the queue: cut once, back to the tick about to go and 10 ms.
      {"100 ms backlog in the queue", 2 * kTick, 2, 10 * kTick, 0, 10 * kTick + kTick - keep},
      // 60 ms standing in the FIFO (a reader that started behind): cut from the FIFO.
      {"60 ms backlog in the FIFO", 2 * kTick, 2, 0, 6 * kTick, 6 * kTick + kTick - keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMicBuffer buffer;
    uint32_t next = 0;
    buffer.Push(Numbered(next, c.headStart).data(), c.headStart);
    next += static_cast<uint32_t>(c.headStart);
    size_t fifo = c.fifoFrames;
    size_t drained = 0;
    uint32_t expected = 1;  // number of the next frame the clock should give
    for (size_t tick = 0; tick < 3 * window; ++tick) {
      if (tick % c.burstTicks == 0) {
        buffer.Push(Numbered(next, c.burstFrames).data(), c.burstFrames);
        next += static_cast<uint32_t>(c.burstFrames);
      }
      const size_t before = buffer.DroppedFrames();
      const TickOut t = Take(buffer, fifo);
      drained += t.tick.drainFrames;
      fifo -= std::min(fifo, t.tick.drainFrames);
      ASSERT_FALSE(t.tick.silence) << "tick " << tick;
      ASSERT_TRUE(t.inOrder) << "tick " << tick;
      // Frames go in order; a cut skips the oldest ones only.
      const uint32_t skipped = static_cast<uint32_t>(buffer.DroppedFrames() - before - t.tick.drainFrames);
      EXPECT_EQ(t.firstFrame, expected + skipped) << "tick " << tick;
      expected = t.firstFrame + static_cast<uint32_t>(kTick);
    }
    EXPECT_EQ(buffer.DroppedFrames(), c.dropped);
    EXPECT_EQ(buffer.UnreadFrames(), 0u);
    EXPECT_EQ(drained, std::min(c.dropped, c.fifoFrames));
  }
}

TEST(VirtualMicBufferTest, AnUnreadFifoKeepsOnlyTheNewestAndAFullQueueTheNewest) {
  VirtualMicBuffer buffer;
  // Nobody reads: the FIFO grows a tick per tick until the limit, then keeps the newest.
  size_t fifo = 0;
  for (int i = 0; i < 50; ++i) {
    const TickOut t = Take(buffer, fifo);
    EXPECT_LE(fifo - t.tick.drainFrames + kTick, VirtualMicBuffer::kFifoLimitFrames);
    fifo = fifo - t.tick.drainFrames + kTick;
  }
  EXPECT_EQ(fifo, VirtualMicBuffer::kFifoLimitFrames);
  EXPECT_GT(buffer.UnreadFrames(), 0u);
  EXPECT_EQ(buffer.DroppedFrames(), 0u);  // an idle reader is no fault

  // A writer far ahead of the clock: the oldest queued audio makes room for the newest.
  VirtualMicBuffer full;
  const size_t over = VirtualMicBuffer::kCapacityFrames + 3 * kTick;
  full.Push(Numbered(0, over).data(), over);
  EXPECT_EQ(full.QueuedFrames(), VirtualMicBuffer::kCapacityFrames);
  EXPECT_EQ(full.DroppedFrames(), 3 * kTick);
  EXPECT_EQ(Take(full).firstFrame, 3 * kTick + 1);
}

TEST_F(VirtualAudioFifoTest, JackRequestsNeedAValueAndASoundServer) {
  test::ScopedEnv server("PULSE_SERVER", "unix:" + Path("no-server"));
  const int32_t on = 1;
  uint32_t returned = 0;
  int err = 0;
  EXPECT_FALSE(device_->Ioctl(kVadCaptureJack, &on, 2, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, EINVAL);
  EXPECT_FALSE(device_->Ioctl(kVadCaptureJack, &on, 4, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, ECONNREFUSED);
  const int32_t off = 0;
  EXPECT_FALSE(device_->Ioctl(kVadRenderJack, &off, 4, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, ECONNREFUSED);
}

TEST(VirtualAudioFifoPathTest, APathTheServerWouldMisreadIsRefusedBeforeAnythingLoads) {
  test::TempDir base("vader-vad");
  const auto dir = base.path() / "with\"quote";
  std::filesystem::create_directories(dir);
  int err = 0;
  auto device = OpenVirtualAudioFifoDevice(dir, &err, DefaultPulseConnector());
  ASSERT_NE(device, nullptr);
  const int32_t on = 1;
  uint32_t returned = 0;
  EXPECT_FALSE(device->Ioctl(kVadCaptureJack, &on, 4, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, EINVAL);
}

}  // namespace
}  // namespace vader::platform

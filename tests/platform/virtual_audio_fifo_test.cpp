// The FIFO side of the Linux virtual audio device, with the test standing in for the
// PulseAudio pipe modules (it makes the FIFOs and holds their other ends).
#include "platform/virtual_audio_fifo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/support/temp_dir.h"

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

std::vector<unsigned char> Bytes(size_t n, unsigned char first) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
  return v;
}

class VirtualAudioFifoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    device_ = OpenVirtualAudioFifoDevice(dir_.path(), &err);
    ASSERT_NE(device_, nullptr) << err;
  }
  std::string Path(const char* name) const { return (dir_.path() / name).string(); }

  test::TempDir dir_{"vader-vad"};
  VadTransportPtr device_;
};

TEST(VirtualAudioFifoOpenTest, OnlyAnAccessibleFolderIsADevice) {
  test::TempDir dir("vader-vad");
  int err = 0;
  EXPECT_EQ(OpenVirtualAudioFifoDevice(dir.path() / "missing", &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  const auto file = dir.path() / "file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(OpenVirtualAudioFifoDevice(file, &err), nullptr);
  EXPECT_EQ(err, ENOTDIR);
  EXPECT_NE(OpenVirtualAudioFifoDevice(dir.path(), &err), nullptr);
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

TEST_F(VirtualAudioFifoTest, MicrophoneWritesFailCleanlyWhenNobodyListens) {
  const auto block = Bytes(1280, 3);
  int err = 0;
  EXPECT_FALSE(MicWrite(*device_, block, &err));
  EXPECT_EQ(err, ENOENT);  // unplugged

  const std::string fifo = Path(kVirtualMicFifoName);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(MicWrite(*device_, block, &err));
  EXPECT_EQ(err, ENXIO);  // no reader

  int sourceEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // as the pipe source reads
  ASSERT_GE(sourceEnd, 0);
  ASSERT_TRUE(MicWrite(*device_, block, &err)) << err;
  std::vector<unsigned char> got(4096);
  ASSERT_EQ(::read(sourceEnd, got.data(), got.size()), 1280);
  got.resize(1280);
  EXPECT_EQ(got, block);

  // A reader that stops reading: the pipe fills, then blocks are refused and dropped.
  int writes = 0;
  while (MicWrite(*device_, block, &err)) ++writes;
  EXPECT_EQ(err, EAGAIN);
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes * 1280, kVirtualMicPipeBytes);

  // The reader goes away: EPIPE, not a killed process; the disposition stays the default.
  ::close(sourceEnd);
  EXPECT_FALSE(MicWrite(*device_, block, &err));
  EXPECT_EQ(err, EPIPE);
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

  // A new reader: the next write opens afresh and gets through.
  sourceEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(sourceEnd, 0);
  EXPECT_TRUE(MicWrite(*device_, block, &err)) << err;
  ::close(sourceEnd);

  // Odd sizes are no frames.
  EXPECT_FALSE(MicWrite(*device_, Bytes(1281, 0), &err));
  EXPECT_EQ(err, EINVAL);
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
  auto device = OpenVirtualAudioFifoDevice(dir, &err);
  ASSERT_NE(device, nullptr);
  const int32_t on = 1;
  uint32_t returned = 0;
  EXPECT_FALSE(device->Ioctl(kVadCaptureJack, &on, 4, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, EINVAL);
}

}  // namespace
}  // namespace vader::platform

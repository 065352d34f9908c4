/*
 * Checks device control at two levels: jack requests against a scripted transport that records
 * what it is sent, and path lookup, opening, I/O and closing against a real folder. Both reach the
 * device through a VadHandleHolder, which has to be filled, by Set or OpenVadDevice, before a
 * request can succeed. Failures are checked through the errno value handed back or the log text,
 * as well as the boolean result.
 */
#include "sdk/audio/vad_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/sdk/audio/scripted_vad_transport.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

using test::LogCapture;
using test::ScriptedVadTransport;

TEST(VadDeviceTest, JackInSendsTheEndpointCodeWithA4ByteValue) {
  auto device = std::make_shared<ScriptedVadTransport>();
  VadHandleHolder holder;
  holder.Set(device);
  LogCapture log;
  EXPECT_TRUE(JackInDevice(holder, true, true));
  EXPECT_TRUE(JackInDevice(holder, false, true));
  EXPECT_TRUE(JackInDevice(holder, true, false));
  EXPECT_TRUE(JackInDevice(holder, false, false));
  // The second argument picks the endpoint and the third the direction, so the four calls must
  // give code 0x23D20C with 1 and 0, then 0x23D204 with 1 and 0.
  const auto jacks = device->Jacks();
  ASSERT_EQ(jacks.size(), 4u);
  EXPECT_EQ(jacks[0].code, 0x23D20Cu);
  EXPECT_EQ(jacks[0].value, 1);
  EXPECT_EQ(jacks[0].inSize, 4u);
  EXPECT_EQ(jacks[1].code, 0x23D20Cu);
  EXPECT_EQ(jacks[1].value, 0);
  EXPECT_EQ(jacks[2].code, 0x23D204u);
  EXPECT_EQ(jacks[2].value, 1);
  EXPECT_EQ(jacks[3].code, 0x23D204u);
  EXPECT_EQ(jacks[3].value, 0);
  // The log prints the code in decimal: 2347532 is 0x23D20C, and 2347524 further down is 0x23D204.
  EXPECT_NE(log.Text().find("info JackInDeviceImpl code:2347532 on:1 success"), std::string::npos)
      << log.Text();

  device->FailJack(EIO);
  EXPECT_FALSE(JackInDevice(holder, true, false));
  EXPECT_NE(log.Text().find("error JackInDeviceImpl code:2347524 on:1 Err: " + std::to_string(EIO) +
                            "/" + std::strerror(EIO)),
            std::string::npos)
      << log.Text();
}

TEST(VadDeviceTest, JackInWithoutDeviceIsRefused) {
  VadHandleHolder holder;
  LogCapture log;
  EXPECT_FALSE(JackInDevice(holder, true, true));
  EXPECT_NE(log.Text().find("error JackInDeviceImpl: Invalid device handle"), std::string::npos);
}

class VadDiscoveryTest : public test::TempDirTest {};

TEST_F(VadDiscoveryTest, DeviceFolderIsFoundOpenedAndClosed) {
  test::ScopedEnv noOverride("VADER_VAD_DIR", std::nullopt);
  // Default: <runtime folder>/vad, absent.
  EXPECT_EQ(GetVadDevicePath(), "");
  VadHandleHolder holder;
  {
    LogCapture log;
    EXPECT_FALSE(OpenVadDevice(holder, platform::DefaultPulseConnector()));
    EXPECT_EQ(holder.Get(), nullptr);
    EXPECT_NE(log.Text().find("error Initialize: Can't get device path. Err:" + std::to_string(ENOENT)),
              std::string::npos)
        << log.Text();
  }
  const auto dir = locations_.runtimeDir() / "vad";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(GetVadDevicePath(), dir.string());

  // The override wins; a file there is no device.
  const auto other = tmp() / "elsewhere";
  test::ScopedEnv override("VADER_VAD_DIR", other.string());
  // The default folder exists by now, so an empty result shows that an override naming a missing
  // path does not fall back to it.
  EXPECT_EQ(GetVadDevicePath(), "");
  { std::ofstream(other.string()) << "x"; }
  EXPECT_EQ(GetVadDevicePath(), "");
  std::filesystem::remove(other);
  std::filesystem::create_directories(other);
  EXPECT_EQ(GetVadDevicePath(), other.string());

  ASSERT_TRUE(OpenVadDevice(holder, platform::DefaultPulseConnector()));
  // This copy outlives the holder's own, so the calls after closing can show that the device
  // itself refuses them.
  const VadHandle handle = holder.Get();
  ASSERT_NE(handle, nullptr);

  // Unplugged endpoints: writes fail, reads answer "no audio yet".
  std::vector<int16_t> block(640, 1);
  uint32_t returned = 0;
  int err = 0;
  EXPECT_FALSE(VadIoctl(handle, IOCTL_VAD_MIC_WRITE, block.data(), 1280, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, ENOENT);
  // Room for a 4-byte header (two int16 values) and 640 samples: 4 + 640 * 2 = 1284 bytes. The 7s,
  // like the header's initial 1, are non-zero so that a zero header must come from the read.
  std::vector<int16_t> answer(2 + 640, 7);
  ASSERT_TRUE(VadIoctl(handle, IOCTL_VAD_SPEAKER_READ, nullptr, 0, answer.data(), 1284, &returned, &err));
  int32_t header = 1;
  std::memcpy(&header, answer.data(), 4);
  EXPECT_EQ(header, 0);
  EXPECT_FALSE(VadIoctl(handle, 0x23D210, nullptr, 0, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, EINVAL);

  // Closing ends every holder's use of the device.
  CloseVadDevice(holder);
  EXPECT_EQ(holder.Get(), nullptr);
  EXPECT_FALSE(VadIoctl(handle, IOCTL_VAD_SPEAKER_READ, nullptr, 0, answer.data(), 1284, &returned, &err));
  EXPECT_EQ(err, EBADF);
  EXPECT_FALSE(VadIoctl(handle, IOCTL_VAD_MIC_WRITE, block.data(), 1280, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, EBADF);
  // A null handle gives the same EBADF as a closed one, so callers need no separate check.
  EXPECT_FALSE(VadIoctl(nullptr, IOCTL_VAD_MIC_WRITE, block.data(), 1280, nullptr, 0, &returned, &err));
  EXPECT_EQ(err, EBADF);
  CloseVadDevice(holder);  // nothing left to close
}

}  // namespace
}  // namespace vader

// The volume controller and the gain control on a null source of a private PulseAudio daemon:
// what pactl reads after each write, and an outside change seen through the event cache.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "sdk/audio/agc_processor.h"
#include "sdk/audio/volume_controller.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

// Drives the PulseAudio-backed controller, and the gain processor that owns one, against a running
// daemon and checks each result from the other side with pactl. Volume writes and change events
// travel asynchronously, so the checks on their results poll with WaitFor instead of reading once.
// RawVolume turns pactl's text into an integer on the scale where 65536 is 100 %, which lets the
// tests compare exact values.
class VolumeControllerPulseTest : public test::PulseDaemonTest {
 protected:
  // The raw volume of the first channel of a source, as pactl prints it ("mono: 9830 / 15% ...").
  long RawVolume(const std::string& source) {
    const auto r = daemon_->RunClient({"pactl", "get-source-volume", source});
    EXPECT_TRUE(r.status.Success()) << r.output;
    std::smatch m;
    static const std::regex re(R"(:\s*(\d+)\s*/)");
    if (!std::regex_search(r.output, m, re)) {
      ADD_FAILURE() << r.output;
      // No expected volume is negative, so a polling caller cannot mistake this result for a
      // match.
      return -1;
    }
    return std::stol(m[1]);
  }
};

TEST_F(VolumeControllerPulseTest, WritesAreClampedAndOutsideChangesAreSeen) {
  PulseVolumeController c("hsmic", platform::DefaultPulseConnector());
  ASSERT_TRUE(c.isAvailable());
  EXPECT_EQ(c.deviceName, "hsmic");
  for (const auto& [asked, set] : {std::pair{0.05f, 0.15f}, std::pair{1.3f, 1.0f}, std::pair{0.5f, 0.5f}}) {
    SCOPED_TRACE(asked);
    c.setVolume(asked);
    // The server stores whole raw steps: 0.15 * 65536 = 9830.4 is expected as 9830, and 0.5 as
    // 32768.
    const long expected = std::lround(set * 65536.0);
    EXPECT_TRUE(test::WaitFor([&] { return RawVolume("hsmic") == expected; })) << RawVolume("hsmic");
    // Rounding to a raw step moves the value slightly, 9830 / 65536 = 0.149994, so the tolerance
    // must be wider than half a step, about 7.6e-6.
    EXPECT_NEAR(c.getVolume(), set, 2e-5);
  }
  ASSERT_TRUE(daemon_->RunClient({"pactl", "set-source-volume", "hsmic", "40%"}).status.Success());
  EXPECT_TRUE(test::WaitFor([&] { return std::fabs(c.getVolume() - 0.4f) < 2e-5; })) << c.getVolume();

  c.setMute(true);
  EXPECT_TRUE(test::WaitFor([&] {
    return daemon_->RunClient({"pactl", "get-source-mute", "hsmic"}).output.find("yes") != std::string::npos;
  }));
  ASSERT_TRUE(daemon_->RunClient({"pactl", "set-source-mute", "hsmic", "0"}).status.Success());
  EXPECT_TRUE(test::WaitFor([&] { return !c.isMuted(); }));
}

TEST_F(VolumeControllerPulseTest, UnknownSourceIsUnavailable) {
  // The capture has to exist before the controller, because the error is logged during
  // construction.
  test::LogCapture log;
  PulseVolumeController c("no_such_source", platform::DefaultPulseConnector());
  EXPECT_FALSE(c.isAvailable());
  EXPECT_FLOAT_EQ(c.getVolume(), 0.5f);
  EXPECT_TRUE(log.Contains("error WindowsVolumeController: Device with UID 'no_such_source' not found.")) << log.Text();
}

TEST_F(VolumeControllerPulseTest, GainControlLowersAClippingMicrophoneByTwoPoints) {
  ASSERT_TRUE(daemon_->RunClient({"pactl", "set-source-volume", "hsmic", "60%"}).status.Success());
  auto agc = CreateAGCProcessor("hsmic", 16000, 1, platform::DefaultPulseConnector());
  ASSERT_TRUE(agc->volumeController->isAvailable());
  // The expected 0.58 only follows from a start at 0.6, so the audio must wait until the
  // controller has that value.
  ASSERT_TRUE(test::WaitFor([&] { return std::fabs(agc->volumeController->getVolume() - 0.6f) < 1e-4; }));
  std::vector<float> clip(960, 1.5f);
  for (int i = 0; i < 3; ++i) agc->ProcessAudio(clip.data() + i * 320, 320);
  // 0.58 * 65536 = 38010.88, which rounds to 38011.
  const long expected = std::lround(0.58 * 65536.0);
  EXPECT_TRUE(test::WaitFor([&] { return RawVolume("hsmic") == expected; })) << RawVolume("hsmic");
}

}  // namespace
}  // namespace vader

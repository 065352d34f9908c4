// The suite end to end, driven like an agent would: vader_app with the main UI and the real
// SDK, against the test portal and a private PulseAudio. Clicks and keys go to the window
// through xdotool on the private display; the screen is read back as pixels to know when a
// screen is up and where the switch is. The agent signs in, switches conversion on from the
// home screen, the virtual microphone carries the demo model's transform of what is played into
// the microphone, the agent signs out through About, and the app ends cleanly.
#include <gtest/gtest.h>

#include <signal.h>

#include <QImage>

#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "tests/apps/e2e/app_environment.h"
#include "tests/sdk/audio/signal_match.h"
#include "tests/support/wait_for.h"

namespace vader::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRecordRate = 16000;
constexpr const char* kStorageKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";  // 32 bytes, base64url

class AppUiTest : public AppEnvironmentTest {
 protected:
  AppUiTest() : AppEnvironmentTest(AppUi::kMain) {}

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry WindowGeometry() {
    Geometry g;
    const auto r = env_->RunOnDisplay({"xdotool", "getwindowgeometry", "--shell", std::to_string(window_)});
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }
  // The window as shown on the display now.
  QImage Grab() {
    const Geometry g = WindowGeometry();
    const std::string file = (tmp() / "screen.png").string();
    const auto r = env_->RunOnDisplay({VADER_SCREENSHOT_BIN, file});
    if (!r.status.Success() || g.width <= 0) return {};
    return QImage(QString::fromStdString(file)).copy(g.x, g.y, g.width, g.height);
  }
  void Shot(const QImage& image, const std::string& name) {
    const char* dir = std::getenv("VADER_SCREENSHOT_DIR");
    if (dir && *dir) image.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
  }
  void Click(int x, int y) {
    const auto r = env_->RunOnDisplay({"xdotool", "mousemove", "--window", std::to_string(window_), std::to_string(x),
                                       std::to_string(y), "click", "1"});
    ASSERT_TRUE(r.status.Success()) << r.error;
  }
  void Type(const std::string& text) {
    const auto r = env_->RunOnDisplay({"xdotool", "type", "--delay", "20", text});
    ASSERT_TRUE(r.status.Success()) << r.error;
  }
  void Key(const std::string& key) {
    const auto r = env_->RunOnDisplay({"xdotool", "key", key});
    ASSERT_TRUE(r.status.Success()) << r.error;
  }

  static bool Near(const QColor& c, int r, int g, int b, int tolerance = 24) {
    return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance &&
           std::abs(c.blue() - b) <= tolerance;
  }
  // Centre of the pixels of one colour inside rows [top, bottom); none when there are none.
  static std::optional<QPoint> FindColour(const QImage& image, int r, int g, int b, int top, int bottom,
                                          int tolerance = 12) {
    long sx = 0, sy = 0, n = 0;
    for (int y = std::max(0, top); y < std::min(bottom, image.height()); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (Near(image.pixelColor(x, y), r, g, b, tolerance)) sx += x, sy += y, ++n;
    if (n < 20) return std::nullopt;
    return QPoint(int(sx / n), int(sy / n));
  }
  // The lowest row at column x whose pixel has that colour, searching upwards from the bottom.
  static int LowestRowOf(const QImage& image, int x, int r, int g, int b) {
    for (int y = image.height() - 1; y >= 0; --y)
      if (Near(image.pixelColor(x, y), r, g, b, 6)) return y;
    return -1;
  }

  // Grabs the window until pred holds on the grab (bounded); the last grab stays in screen_ and,
  // on a timeout, is kept as <name>_timeout.png for the failure's reader.
  bool WaitForScreen(const std::string& name, const std::function<bool(const QImage&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const bool ok = WaitFor([&] {
      screen_ = Grab();
      return !screen_.isNull() && pred(screen_);
    }, timeout);
    Shot(screen_, ok ? name : name + "_timeout");
    return ok;
  }

  uint32_t window_ = 0;
  QImage screen_;
};

TEST_F(AppUiTest, SignInConvertSignOutAndClose) {
  // The agent starts with conversion off, and the test microphone is the system's default input.
  env_->Portal().UpdateAgent(AppEnvironment::kUser,
                             [](PortalAgent& a) { a.agentPreferences["isSynthesisEnabled"] = false; });
  const auto pick = env_->Pulse().RunClient({"pactl", "set-default-source", "testmic"});
  ASSERT_TRUE(pick.status.Success()) << pick.error;
  auto app = env_->StartApp({}, {std::string("VADER_UI_STORAGE_KEY=") + kStorageKey});
  ASSERT_TRUE(app);
  window_ = env_->WaitForMainWindow();
  ASSERT_NE(window_, 0u) << Diagnostics();

  // 1. The activation screen: the "Activate Key" button is white and nothing is busy (the
  //    spinner's place in the middle of the body is dark).
  ASSERT_TRUE(WaitForScreen("e2e_1_activation", [](const QImage& s) {
    if (s.height() < 500 || !Near(s.pixelColor(60, 457), 255, 255, 255)) return false;
    for (int y = 250; y < 282; ++y)
      for (int x = 170; x < 206; ++x)
        if (s.pixelColor(x, y).lightness() > 120) return false;
    return true;
  }, 60s)) << Diagnostics();

  // 2. Sign in with the demo agent's key, typed into the two fields, Enter in the second. The
  //    home screen shows the accent translation switch, off, at the right of the first card.
  Click(98, 108);
  Type(AppEnvironment::kWorkspace);
  Click(276, 108);
  Type(AppEnvironment::kUser);
  Key("Return");
  ASSERT_TRUE(WaitForScreen("e2e_2_home_off", [](const QImage& s) {
    return FindColour(s, 0xD9, 0x2D, 0x20, 90, 135).has_value();
  }, 60s)) << "no switched-off accent translation switch on the home screen\n" << Diagnostics();
  // An AT agent with the incoming ability gets the taller home screen.
  EXPECT_EQ(WindowGeometry().height, 590);

  // The microphone picker offers the system's inputs; the agent picks the test microphone by
  // typing its name into the open list.
  Click(187, 205);
  Type("Test Microphone");
  Key("Return");
  ASSERT_TRUE(WaitFor([&] {
    return ReadTextFile(env_->AppOutputFile()).find("selectDevice devId:testmic selByUser:true") != std::string::npos;
  }, 20s)) << "the test microphone was not picked\n" << Diagnostics();

  // 3. Switch accent translation on.
  const QPoint toggle = *FindColour(screen_, 0xD9, 0x2D, 0x20, 90, 135);
  Click(toggle.x(), toggle.y());
  ASSERT_TRUE(WaitForScreen("e2e_3_home_on", [](const QImage& s) {
    return FindColour(s, 0x00, 0x7A, 0xFF, 90, 135, 60).has_value();  // hovered: 80 % over the card
  })) << "the switch did not turn on\n" << Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return SdkLog().find("vader_virtual_mic") != std::string::npos; }, 30s)) << Diagnostics();

  // 4. The virtual microphone carries the demo model's transform of the microphone's sound:
  //    delayed, inverted and halved.
  const double seconds = 2.0;
  const auto input48 = SignalAt(48000, seconds);
  const auto input16 = SignalAt(kRecordRate, seconds);
  std::optional<double> withTransform, withInput;
  for (int attempt = 0; attempt < 3 && !(withTransform && *withTransform >= 0.9); ++attempt) {
    const auto rec = RecordWhile(env_->Pulse(), "vader_virtual_mic", kRecordRate, seconds,
                                 [&] { PlayInto(env_->Pulse(), "testfeed", input48, 48000); });
    const Match match = Align(rec, input16, kRecordRate);
    if (match.lag < 0) continue;  // the pipeline was still starting
    const Pieces pieces = AlignPieces(rec, input16, match.lag);
    withTransform = -pieces.median;
    withInput = pieces.median;
    std::printf("converted: correlation with the transform %.3f, with the input %.3f, gain %.3f\n",
                *withTransform, *withInput, match.gain);
  }
  ASSERT_TRUE(withTransform) << "the signal never reached the virtual microphone\n" << Diagnostics();
  EXPECT_GE(*withTransform, 0.9);
  EXPECT_LE(*withInput, 0.1);

  // 5. Sign out: drawer, About, "Deactivate Key", then confirm on the sign-out screen.
  Click(28, 28);
  ASSERT_TRUE(WaitForScreen("e2e_4_drawer", [](const QImage& s) {
    return Near(s.pixelColor(140, 300), 41, 41, 41, 4);  // the drawer's grey
  })) << Diagnostics();
  Click(73, 192);  // Home, Feedback, About
  int aboutButton = -1;
  ASSERT_TRUE(WaitForScreen("e2e_5_about", [&](const QImage& s) {
    aboutButton = LowestRowOf(s, 187, 0x36, 0x36, 0x36);
    return aboutButton > 300;
  })) << "no About page\n" << Diagnostics();
  Click(187, aboutButton - 10);
  int confirm = -1;
  ASSERT_TRUE(WaitForScreen("e2e_6_sign_out", [&](const QImage& s) {
    confirm = LowestRowOf(s, 98, 30, 30, 30);
    return confirm > 300 && Near(s.pixelColor(276, confirm - 10), 255, 255, 255);
  })) << "no sign-out screen\n" << Diagnostics();
  Click(98, confirm - 20);
  ASSERT_TRUE(env_->Portal().WaitForRequests("/api/agents/100/logout", 1, 30s)) << Diagnostics();
  ASSERT_TRUE(WaitForScreen("e2e_7_signed_out", [](const QImage& s) {
    return s.height() == 500 && Near(s.pixelColor(60, 457), 255, 255, 255);
  })) << Diagnostics();

  // 6. The app ends cleanly and leaves nothing running.
  ASSERT_TRUE(app->Kill(SIGTERM));
  const auto status = app->Wait(30s);
  ASSERT_TRUE(status) << "vader_app did not end\n" << Diagnostics();
  EXPECT_TRUE(status->Success()) << Diagnostics();
  EXPECT_NE(SdkLog().find("SdkImpl: Exit.."), std::string::npos) << Diagnostics();
  EXPECT_TRUE(WaitFor([&] { return env_->InstalledProcesses().empty(); }, 10s));
}

}  // namespace
}  // namespace vader::test

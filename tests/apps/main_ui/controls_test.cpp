// The conversion toggle, the notice cards, the turn-off dialog and the feedback screen over the
// real models and the fake host.
#include <QEnterEvent>
#include <QLabel>
#include <QTest>

#include "apps/main_ui/widgets/notification_widgets.h"
#include "apps/main_ui/widgets/vader_toggle.h"
#include "tests/apps/main_ui/ui_fixture.h"

namespace vader::ui {
namespace {

[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

using vader_api::AudioDevice;
using vader_api::DeviceType;
using vader_api::ProductType;

const QColor kBlue = QColor::fromRgba(0xFF007AFF);
const QColor kRed = QColor::fromRgba(0xFFD92D20);

// Colours compared with a little room for anti-aliasing.
bool near(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

class ControlsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ctx->pages.showDisableSynth = [this](UiContext&, bool isMic, bool isAT) {
      dialogs.push_back({isMic, isAT});
    };
  }

  // A signed-in agent of product with one microphone and one speaker.
  void agent(ProductType product, bool toggleAbility = true, bool incomingAbility = true) {
    SynthesisModel& synth = *models->synthesis;
    AgentPreferences prefs;
    prefs.productType = product;
    prefs.modelType = product;
    prefs.synthToggle = toggleAbility;
    prefs.incSynthToggle = incomingAbility;
    synth.agentPrefs = prefs;
    synth._isSynthToggleAbilityEnabled = toggleAbility;
    synth._isIncomingSynthAbilityEnabled = incomingAbility;
    synth.isMicATMode = product == ProductType::kAT;
    Constants::isATMode = product == ProductType::kAT;
    setDevices(true, {"mic-1"});
    setDevices(false, {"spk-1"});
  }
  void setDevices(bool isMic, const std::vector<std::string>& ids) {
    AudioDevicesList& list = isMic ? models->audioDevices->inputDevices : models->audioDevices->outputDevices;
    list.devices.clear();
    for (const auto& id : ids)
      list.devices.push_back(AudioDevice{id, "Device " + id, isMic ? DeviceType::kCapture : DeviceType::kRender, false});
    list.selectedDeviceId = ids.empty() ? DeviceId() : DeviceId(ids.front());
    emit models->audioDevices->changed();
  }
  // Conversion as running: AT or NC on the microphone, NC on incoming audio.
  void running(bool micAT, bool micNC, bool incoming) {
    SynthesisModel& synth = *models->synthesis;
    synth.isATSynthEnabled = micAT;
    synth.isNCSynthEnabled = micAT || micNC;
    synth.isMicSynthEnabled = micAT || micNC;
    synth.isIncomingSynthEnabled = incoming;
    emit synth.changed();
  }
  VaderToggle* toggle(bool isMic, bool isAT) {
    auto* t = new VaderToggle(*ctx, isMic, isAT, root.get());
    t->show();
    return t;
  }

  struct Dialog {
    bool isMic, isAT;
    bool operator==(const Dialog&) const = default;
  };
  std::vector<Dialog> dialogs;
};

TEST_F(ControlsTest, ToggleTapRules) {
  enum Outcome { kDialog, kOffAtOnce, kOn };
  struct Row {
    const char* name;
    ProductType product;
    bool widgetEnabled;
    bool isMic, isAT;
    bool startsOn;
    Outcome outcome;
    const char* reason;  // kOffAtOnce
  } rows[] = {
      {"AT agent, AT off -> on", ProductType::kAT, false, true, true, false, kOn, ""},
      {"AT agent, NC off -> on", ProductType::kAT, false, true, false, false, kOn, ""},
      {"incoming off -> on", ProductType::kAT, false, false, false, false, kOn, ""},
      {"widget on, AT mic", ProductType::kAT, true, true, true, true, kOffAtOnce, "Used fast access to disable Vader"},
      {"widget on, NC mic (AT agent)", ProductType::kAT, true, true, false, true, kOffAtOnce, "Fallback NC synth off"},
      {"widget on, NC mic (NC agent)", ProductType::kNC, true, true, false, true, kOffAtOnce, "Fallback NC synth off"},
      {"widget on, incoming still asks", ProductType::kAT, true, false, false, true, kDialog, ""},
      {"widget off, AT agent, AT toggle", ProductType::kAT, false, true, true, true, kDialog, ""},
      {"widget off, AT agent, NC toggle", ProductType::kAT, false, true, false, true, kOffAtOnce, "Fallback NC synth off"},
      {"widget off, NC agent", ProductType::kNC, false, true, false, true, kDialog, ""},
      {"widget off, incoming", ProductType::kNC, false, false, false, true, kDialog, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    agent(row.product);
    models->activate->isWidgetEnabled = row.widgetEnabled;
    running(row.startsOn && row.isAT, row.startsOn && row.isMic && !row.isAT, row.startsOn && !row.isMic);
    dialogs.clear();
    const size_t before = toggles().size();
    VaderToggle* t = toggle(row.isMic, row.isAT);
    ASSERT_EQ(t->isOn(), row.startsOn);
    EXPECT_EQ(t->label(), row.startsOn ? "ON" : "OFF");
    click(t);
    const auto sent = toggles();
    switch (row.outcome) {
      case kDialog:
        EXPECT_EQ(dialogs, (std::vector<Dialog>{{row.isMic, row.isAT}}));
        EXPECT_EQ(sent.size(), before);
        break;
      case kOffAtOnce:
        EXPECT_TRUE(dialogs.empty());
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().reason, row.reason);
        EXPECT_EQ(sent.back().isMic, row.isMic);
        // Turning AT off falls back to NC; turning NC off stops conversion.
        EXPECT_EQ(sent.back().enabled, row.isAT);
        EXPECT_EQ(sent.back().productType, ProductType::kNC);
        break;
      case kOn:
        EXPECT_TRUE(dialogs.empty());
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_TRUE(sent.back().enabled);
        EXPECT_EQ(sent.back().isMic, row.isMic);
        EXPECT_EQ(sent.back().productType, row.isAT ? ProductType::kAT : ProductType::kNC);
        EXPECT_EQ(sent.back().reason, "");
        break;
    }
    delete t;
  }
}

TEST_F(ControlsTest, ToggleWithoutAbilityIsALabelAndIgnoresTaps) {
  agent(ProductType::kAT, /*toggleAbility=*/false);
  running(true, false, true);
  for (auto [isMic, isAT] : {std::pair{true, true}, {true, false}, {false, false}}) {
    VaderToggle* t = toggle(isMic, isAT);
    EXPECT_FALSE(t->isInteractive());
    EXPECT_EQ(t->size(), QSize(44, 24));
    click(t);
    delete t;
  }
  EXPECT_TRUE(dialogs.empty());
  EXPECT_TRUE(toggles().empty());

  // The ability coming back makes the same toggle a 54 px switch.
  VaderToggle* t = toggle(true, true);
  models->synthesis->_isSynthToggleAbilityEnabled = true;
  emit models->synthesis->changed();
  EXPECT_EQ(t->size(), QSize(54, 24));
}

TEST_F(ControlsTest, ToggleIsOffInRedWithoutADevice) {
  agent(ProductType::kAT);
  running(true, false, true);
  VaderToggle* at = toggle(true, true);
  VaderToggle* incoming = toggle(false, false);
  EXPECT_TRUE(at->isOn());
  setDevices(true, {});
  EXPECT_TRUE(models->synthesis->isATSynthEnabled);  // the model still says on
  EXPECT_FALSE(at->isOn());
  EXPECT_EQ(at->label(), "OFF");
  EXPECT_EQ(at->pillColor(), kRed);
  EXPECT_TRUE(incoming->isOn());  // the other direction keeps its device
  // A tap asks to turn on, and the model reports the missing device.
  click(at);
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(models->notifications->firstMessage(), "Input device not found");
}

TEST_F(ControlsTest, ToggleScreenshots) {
  agent(ProductType::kAT);
  running(true, false, false);
  auto* strip = new QWidget(root.get());
  strip->setGeometry(0, 0, 140, 32);
  auto* on = new VaderToggle(*ctx, true, true, strip);
  auto* off = new VaderToggle(*ctx, false, false, strip);
  on->move(4, 4);
  off->move(70, 4);
  strip->show();
  QImage shot = screenshot("toggle_interactive", strip);
  ASSERT_EQ(shot.size(), QSize(140, 32));
  EXPECT_EQ(on->size(), QSize(54, 24));
  EXPECT_TRUE(near(pixel(shot, 4 + 28, 4 + 3), kBlue));
  EXPECT_EQ(pixel(shot, 4 + 42, 4 + 12), QColor(Qt::white));  // knob after "ON"
  EXPECT_TRUE(near(pixel(shot, 70 + 45, 4 + 3), kRed));
  EXPECT_EQ(pixel(shot, 70 + 12, 4 + 12), QColor(Qt::white));  // knob before "OFF"

  // Hovering keeps the hue at alpha 0xCC.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(on, &enter);
  EXPECT_EQ(on->pillColor(), QColor::fromRgba(0xCC007AFF));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(on, &leave);
  EXPECT_EQ(on->pillColor(), kBlue);

  models->synthesis->_isSynthToggleAbilityEnabled = false;
  emit models->synthesis->changed();
  shot = screenshot("toggle_label_only", strip);
  EXPECT_EQ(on->size(), QSize(44, 24));
  EXPECT_TRUE(near(pixel(shot, 4 + 22, 4 + 3), kBlue));
  EXPECT_TRUE(near(pixel(shot, 70 + 22, 4 + 3), kRed));
  // No knob: the label's middle column holds only pill and text, never a 20 px white disc.
  EXPECT_NE(pixel(shot, 4 + 40, 4 + 12), QColor(Qt::white));
}

TEST_F(ControlsTest, PersonalisationCardOpensTheWindowOncePerTwoSeconds) {
  VoicePersonalisationModel& vp = *models->voicePersonalisation;
  auto* notif = new VoicePersonalisationNotif(*ctx, root.get());
  notif->setGeometry(8, 8, 359, 40);
  root->show();
  settle();
  EXPECT_FALSE(notif->isVisibleTo(root.get()));  // not offered yet
  vp.setIsPersonalisationEnabled(true);
  ASSERT_TRUE(notif->isVisibleTo(root.get()));
  EXPECT_EQ(findText<QLabel>(VoicePersonalisationNotif::kText)->parentWidget()->parentWidget(), notif->card());
  EXPECT_EQ(notif->card()->cursor().shape(), Qt::PointingHandCursor);

  const size_t before = ipc.sent().size();
  click(notif->card());
  EXPECT_TRUE(notif->isLocked());
  EXPECT_EQ(notif->card()->cursor().shape(), Qt::ArrowCursor);
  loop.advance(std::chrono::milliseconds(1999));
  click(notif->card());
  std::vector<int> types = sentTypes();
  EXPECT_EQ(std::count(types.begin() + static_cast<long>(before), types.end(), 600), 1);
  loop.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(notif->isLocked());
  EXPECT_EQ(notif->card()->cursor().shape(), Qt::PointingHandCursor);
  click(notif->card());
  types = sentTypes();
  EXPECT_EQ(std::count(types.begin() + static_cast<long>(before), types.end(), 600), 2);

  // Personalised: the card goes, and with it the lock and its timer.
  vp.setIsPersonalised(true);
  EXPECT_FALSE(notif->isVisibleTo(root.get()));
  EXPECT_FALSE(notif->isLocked());
  loop.advance(std::chrono::seconds(3));

  const QImage shot = [&] {
    vp.setIsPersonalised(false);
    return screenshot("personalisation_notice");
  }();
  const QColor card = pixel(shot, 8 + 4, 8 + 20);  // blue tint over the page background
  EXPECT_GT(card.blue(), card.red() + 20);
}

}  // namespace
}  // namespace vader::ui

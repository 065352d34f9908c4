// The platform-neutral half of the device manager: the sorted list, the default name, the
// compatibility test and the device log.
#include "sdk/audio/device_manager.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace vader {
namespace {

// A manager whose list the test sets directly.
class ListManager : public IDeviceManager {
 public:
  ListManager() : IDeviceManager(nullptr) {}
  // Replaces the inherited devices_ outright, so the sorting, default-name, compatibility and log
  // code of the base class runs on exactly this list and no enumeration is involved.
  void Set(std::vector<AudioDeviceInfo> list) { devices_ = std::move(list); }
  bool Initialize() override { return true; }
  void EnumerateDevices() override {}
  void RefreshDefaultDevices() override {}
  bool ActivateVirtualDevice(DeviceType) override { return false; }
  void DeactivateVirtualDevice(DeviceType) override {}
  void SetVirtualDeviceAsDefault(bool, DeviceType) override {}
  void SetVolumeControlMode(bool) override {}
};

// Fills only the fields given here. The index and the aux fields keep what AudioDeviceInfo starts
// with, which is why the speaker in the log test prints zeros for its aux values.
AudioDeviceInfo Entry(std::string uid, std::string name, DeviceType type,
                      DeviceKind kind = DeviceKind::Other, bool isDefault = false) {
  AudioDeviceInfo d;
  d.deviceUid = std::move(uid);
  d.deviceName = std::move(name);
  d.type = type;
  d.kind = kind;
  d.isDefault = isDefault;
  return d;
}

// Keeps the list order, so comparing the result with a literal vector checks the sorting and not
// just the membership.
std::vector<std::string> Uids(const std::vector<AudioDeviceInfo>& list) {
  std::vector<std::string> uids;
  for (const auto& d : list) uids.push_back(d.deviceUid);
  return uids;
}

TEST(DeviceManagerTest, ListIsSortedByKindAndTheStoredOrderStays) {
  ListManager m;
  EXPECT_TRUE(m.GetDeviceList().empty());
  // Captures and renders are mixed so that a sort by direction would show. "other" and "other2"
  // have the same kind and must come out in the order they went in.
  m.Set({Entry("other", "Other", DeviceType::Capture, DeviceKind::Other),
         Entry("virt", "Virt", DeviceType::Render, DeviceKind::Virtual),
         Entry("bt", "BT", DeviceType::Capture, DeviceKind::Bluetooth),
         Entry("other2", "Other 2", DeviceType::Render, DeviceKind::Other),
         Entry("usb", "USB", DeviceType::Capture, DeviceKind::USB)});
  EXPECT_EQ(Uids(m.GetDeviceList()),
            (std::vector<std::string>{"usb", "bt", "other", "other2", "virt"}));
  // The manager's own list is not reordered: a second copy sorts the same way.
  EXPECT_EQ(Uids(m.GetDeviceList()).front(), "usb");
}

TEST(DeviceManagerTest, DefaultNameIsTheFirstDefaultOfTheType) {
  ListManager m;
  test::LogCapture log;
  EXPECT_EQ(m.GetDefDevName(DeviceType::Capture), "UnKnown");
  EXPECT_TRUE(log.Contains("info IDeviceManager::GetDefDevName: No default device found"));
  // Each entry rules out one wrong answer for Capture: Speaker is a default of the other type, Mic
  // A has the type but is no default, and Mic C is a default that comes after Mic B.
  m.Set({Entry("s", "Speaker", DeviceType::Render, DeviceKind::Other, true),
         Entry("a", "Mic A", DeviceType::Capture),
         Entry("b", "Mic B", DeviceType::Capture, DeviceKind::Other, true),
         Entry("c", "Mic C", DeviceType::Capture, DeviceKind::Other, true)});
  EXPECT_EQ(m.GetDefDevName(DeviceType::Capture), "Mic B");
  EXPECT_TRUE(log.Contains("debug IDeviceManager::GetDefDevName: Default device is 'Mic B'"));
  EXPECT_EQ(m.GetDefDevName(DeviceType::Render), "Speaker");
}

TEST(DeviceManagerTest, CompatibilityByNameKeywords) {
  ListManager m;
  // m3 and m4 differ in the word ARRAY, in capitals, and only m3 is refused. s1 repeats the webcam
  // name of m2 as a render device and passes, so the words that refuse a device depend on its
  // direction.
  m.Set({Entry("m1", "Microphone Array (Realtek(R) Audio)", DeviceType::Capture),
         Entry("m2", "Integrated Webcam", DeviceType::Capture),
         Entry("m3", "HEADSET ARRAY", DeviceType::Capture),
         Entry("m4", "USB Headset", DeviceType::Capture),
         Entry("s1", "Integrated Webcam Speakers", DeviceType::Render),
         Entry("s2", "Realtek HD Audio", DeviceType::Render),
         Entry("s3", "Screen Sharing Audio", DeviceType::Render)});
  // A device that is not found counts as compatible. The id "m1" asked for as a speaker and the id
  // "M1" both end there, so they give true although the microphone m1 itself is refused.
  struct Case {
    const char* uid;
    bool isMic;
    bool compatible;
  } cases[] = {
      {"m1", true, false},   {"m2", true, false},  {"m3", true, false},
      {"m4", true, true},    {"s1", false, true},  {"s2", false, false},
      {"s3", false, false},  {"unknown", true, true},
      {"m1", false, true},  // in the list, but as the other direction
      {"M1", true, true},   // ids compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.IsCompatibleDevice(c.uid, c.isMic), c.compatible) << c.uid << " " << c.isMic;
  }
  test::LogCapture log;
  m.IsCompatibleDevice("m3", true);
  EXPECT_TRUE(log.Contains("info DevMgr: Not compatible device: HEADSET ARRAY"));
}

TEST(DeviceManagerTest, LogPrintsCaptureBeforeRenderAndSkipsOtherTypes) {
  ListManager m;
  // The value 7 is neither Capture nor Render, so this entry must leave no line at all.
  AudioDeviceInfo odd = Entry("odd", "Odd", static_cast<DeviceType>(7));
  AudioDeviceInfo spk = Entry("spk", "Speakers", DeviceType::Render, DeviceKind::HDMI, true);
  spk.index = 0;
  // A kind outside the named ones is still logged, under the text "Other".
  AudioDeviceInfo mic = Entry("mic", "Mic", DeviceType::Capture, static_cast<DeviceKind>(9));
  mic.index = 1;
  mic.auxCount1 = 2;
  mic.auxCount2 = 3;
  mic.auxValue = 0.5;
  m.Set({spk, odd, mic});
  test::LogCapture log;
  m.LogDevices();
  // The whole log is compared, so an additional line fails too. The speaker is first in the list
  // and has the lower index, yet the microphone is printed first: direction decides the order.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "info DevMgr: Input Device: 1 'mic' 'Mic' 2 3 0.5 Other false",
                             "info DevMgr: Output Device: 0 'spk' 'Speakers' 0 0 0 HDMI true",
                         }));
}

}  // namespace
}  // namespace vader

// The audio service on a recording device manager and a hand-moved clock: debounce, the list
// it shows the host, virtual devices and defaults, the headset, the enrolment recorder (with a
// stale stop report) and the shutdown order; then with the PulseAudio manager on the
// in-memory server.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_client_fake.h"
#include "sdk/audio/audio_service.h"
#include "tests/sdk/audio/manual_clock.h"
#include "tests/support/log_capture.h"

namespace vader {
namespace {

using namespace std::chrono_literals;

// Writes each call as text into a list that the test owns, so one comparison checks calls,
// arguments and order. The list lives outside the manager because the shutdown test reads it after
// the manager is gone; it must therefore outlive the manager.
class RecordingManager : public IDeviceManager {
 public:
  explicit RecordingManager(IDeviceChangeObserver* observer, std::vector<std::string>* calls)
      : IDeviceManager(observer), calls_(calls) {}
  // The comma operator records the call first and then yields the preset result.
  bool Initialize() override { return Record("Initialize"), initializeResult; }
  void EnumerateDevices() override { Record("EnumerateDevices"); }
  void RefreshDefaultDevices() override { Record("RefreshDefaultDevices"); }
  bool ActivateVirtualDevice(DeviceType type) override {
    Record("Activate(" + Type(type) + ")");
    return activateResult;
  }
  void DeactivateVirtualDevice(DeviceType type) override { Record("Deactivate(" + Type(type) + ")"); }
  void SetVirtualDeviceAsDefault(bool enable, DeviceType type) override {
    Record(std::string("SetDefault(") + (enable ? "1," : "0,") + Type(type) + ")");
  }
  void SetVolumeControlMode(bool adaptive) override { Record(adaptive ? "Volume(adaptive)" : "Volume(locked)"); }
  void EraseSession(uint32_t pid) override { Record("EraseSession(" + std::to_string(pid) + ")"); }
  bool ShowVirtualDevice(bool isMic) override { return Record(isMic ? "Show(mic)" : "Show(spk)"), true; }

  // Fills the base class's list directly, under its lock, and notifies nobody. EnumerateDevices
  // only records its call here, so the list stays as the test set it.
  void SetDevices(std::vector<AudioDeviceInfo> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  // Lets a test report changes through the same observer that a real manager would call.
  IDeviceChangeObserver* Observer() { return observer_; }

  // Both results are read at the time of the call, so a test can change them between two calls.
  bool initializeResult = true;
  bool activateResult = true;

 private:
  static std::string Type(DeviceType type) { return type == DeviceType::Capture ? "Capture" : "Render"; }
  void Record(const std::string& call) { calls_->push_back(call); }
  std::vector<std::string>* calls_;
};

// A capture element the test feeds by hand.
class HandFedElement : public IAudioElement {
 public:
  HandFedElement() : IAudioElement(AudioElementType::PortAudioSource) {}
  int32_t Start(const std::string&, int32_t, int32_t, PaStreamCallback*, void*) override { return 0; }
  void Stop() override {}
  int32_t GetChannelCount() override { return 1; }
};

AudioDeviceInfo Info(const std::string& uid, const std::string& name, DeviceType type, DeviceKind kind,
                     bool isDefault = false) {
  AudioDeviceInfo info;
  info.deviceUid = uid;
  info.deviceName = name;
  info.type = type;
  info.kind = kind;
  info.isDefault = isDefault;
  return info;
}

// Nothing happens by itself in this fixture: handlers run only when a test polls the I/O context,
// and time passes only when it advances the clock. That makes the debounce times exact to the
// millisecond.
class AudioServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  // Builds a service whose factories keep raw pointers to objects that the service owns, so
  // manager_ and the entries of recorders_ are valid only while the service holds them. The
  // factory for the manager runs during construction, since tests use manager_ without calling
  // Initialize.
  void Make(AudioService::DevicesChangedCallback devices = {}) {
    AudioService::Options options;
    options.clock = clock_;
    options.makeDeviceManager = [this](IDeviceChangeObserver* observer) {
      auto manager = std::make_unique<RecordingManager>(observer, &calls_);
      manager_ = manager.get();
      return manager;
    };
    options.makeRecorder = [this](const std::string& id, int32_t maxSeconds, AudioRecorder::StopCallback onStop) {
      // The copy is taken before the move below, so a test can send a recorder's stop report at
      // any later time, even after a second recorder has taken over.
      stopReports_.push_back(onStop);
      auto recorder = std::make_unique<AudioRecorder>(id, maxSeconds, std::move(onStop),
                                                      [] { return std::make_unique<HandFedElement>(); });
      recorders_.push_back(recorder.get());
      return recorder;
    };
    // An empty callback is replaced by the collecting one. A test that wants a service with no
    // callback at all has to build it without this helper.
    if (!devices) devices = [this](const std::vector<AudioDevice>& list) { updates_.push_back(list); };
    service_ = std::make_shared<AudioService>(
        io_, std::move(devices),
        [this](const AudioSessionDetails& d, size_t count) { sessions_.emplace_back(d.processId, count); },
        std::move(options));
  }

  // The clock moves first and the poll follows, so that waits which came due have their handlers
  // run before this returns.
  void RunDue(std::chrono::milliseconds step) {
    clock_->Advance(step);
    Run();
  }
  void Run() {
    // Once poll has run out of work the context counts as stopped, and a further poll would return
    // at once without running anything.
    io_.restart();
    io_.poll();
  }
  // Empties the list while reading it, so each check sees only the calls made since the previous
  // one.
  std::vector<std::string> TakeCalls() { return std::exchange(calls_, {}); }

  // Plays the part of the audio library by calling the recording callback directly, with the
  // recorder as user data. Each block holds one constant value, so the samples show which recorder
  // they were fed to.
  static void Feed(AudioRecorder* recorder, float value, int blocks) {
    std::vector<float> block(AudioRecorder::kBlockFrames, value);
    for (int i = 0; i < blocks; ++i) {
      AudioRecorder::RecordingCallback(block.data(), nullptr, block.size(), nullptr, 0, recorder);
    }
  }

  asio::io_context io_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::vector<std::string> calls_;
  RecordingManager* manager_ = nullptr;
  std::vector<std::vector<AudioDevice>> updates_;
  std::vector<std::pair<uint32_t, size_t>> sessions_;
  // Filled in the same factory call as recorders_, so equal indexes belong to the same recorder.
  std::vector<AudioRecorder::StopCallback> stopReports_;
  std::vector<AudioRecorder*> recorders_;
  // Declared last and so destroyed first, while the I/O context, the clock and the call list that
  // its shutdown uses still exist.
  std::shared_ptr<AudioService> service_;
};

TEST_F(AudioServiceTest, BurstOfChangesGivesOneUpdateAfterTheLast) {
  manager_->SetDevices({Info("usb", "USB Mic", DeviceType::Capture, DeviceKind::USB)});
  // Five reports 100 ms apart, from another thread as the manager's event thread would.
  for (int i = 0; i < 5; ++i) {
    // Joining before the poll makes sure that the report has been queued when Run looks for work.
    std::thread([this] { manager_->Observer()->OnDevicesChanged(); }).join();
    Run();  // the re-arm runs on the I/O thread
    // The last round adds no time, so the clock then stands at the fifth report, 400 ms after the
    // first. The update is due 250 ms after that, at 650 ms: nothing at 649 ms, one update at 650
    // ms.
    RunDue(i < 4 ? 100ms : 0ms);
  }
  EXPECT_TRUE(updates_.empty());
  RunDue(249ms);
  EXPECT_TRUE(updates_.empty());
  RunDue(1ms);
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0].size(), 1u);
  // Five reports lead to a single enumeration, not one for each.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"EnumerateDevices"}));
  // The wait is not periodic: with no new report, a long stretch of time brings nothing more.
  RunDue(10s);
  EXPECT_EQ(updates_.size(), 1u);
}

TEST_F(AudioServiceTest, WithoutCallbackTheUpdateOnlyEnumerates) {
  service_.reset();
  Make([](const std::vector<AudioDevice>&) {});
  AudioService::Options options;
  options.clock = clock_;
  options.makeDeviceManager = [this](IDeviceChangeObserver* o) {
    auto m = std::make_unique<RecordingManager>(o, &calls_);
    manager_ = m.get();
    return m;
  };
  // The new service is built before the assignment lets go of the old one, whose shutdown then
  // writes its own calls to the shared list. The TakeCalls that follows drops them.
  service_ = std::make_shared<AudioService>(io_, AudioService::DevicesChangedCallback{}, nullptr, std::move(options));
  TakeCalls();
  test::LogCapture log;
  service_->OnDevicesChanged();
  Run();
  RunDue(250ms);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"EnumerateDevices"}));
  EXPECT_FALSE(log.ContainsText("DeviceChangeUpdate"));
}

TEST_F(AudioServiceTest, ListHidesTheMakersDevicesAndKeepsTheSortedOrder) {
  manager_->SetDevices({
      Info("spk", "Speakers", DeviceType::Render, DeviceKind::Other, true),
      Info("vmic", "Vader Virtual Audio", DeviceType::Capture, DeviceKind::Virtual),
      Info("usb", "USB Headset", DeviceType::Capture, DeviceKind::USB),
      Info("vspk", "VADER virtual audio", DeviceType::Render, DeviceKind::Virtual),
      Info("mic", "Built-in Mic", DeviceType::Capture, DeviceKind::Other),
  });
  const auto devices = service_->GetDevices();
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.deviceUid);
  // Both virtual entries are gone, although their names differ in letter case. The USB device
  // moves ahead of the speakers that were given before it, while spk and mic keep their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"usb", "spk", "mic"}));
  EXPECT_TRUE(devices[1].isDefault);
  EXPECT_EQ(devices[1].type, DeviceType::Render);

  // The headset: only a known microphone, by its name.
  service_->SetCurrentHeadset("usb");
  // The headset is set by device id but read back as a name.
  EXPECT_EQ(service_->GetCurrentHeadset(), "USB Headset");
  test::LogCapture log;
  // The id exists, but as a render device, so it counts as not found and the earlier choice stays.
  service_->SetCurrentHeadset("spk");
  EXPECT_TRUE(log.ContainsText("AudioService::SetCurrentHeadset: Device ID 'spk' not found"));
  EXPECT_EQ(service_->GetCurrentHeadset(), "USB Headset");
  service_->SetCurrentHeadset("");
  EXPECT_EQ(service_->GetCurrentHeadset(), "");
  // A lookup needs the direction to match as well as the id.
  EXPECT_EQ(service_->GetDeviceName("spk", DeviceType::Capture), "");
  EXPECT_EQ(service_->GetDeviceName("spk", DeviceType::Render), "Speakers");
}

TEST_F(AudioServiceTest, VirtualDevicesAcquiredOnceAndFailedActivationRetried) {
  TakeCalls();
  // A release with nothing acquired must not reach the manager.
  service_->ReleaseVirtualDevice(DeviceType::Capture);
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_TRUE(service_->AcquireVirtualDevice(DeviceType::Capture));
  // The second acquisition succeeds without a manager call, as the device is already active.
  EXPECT_TRUE(service_->AcquireVirtualDevice(DeviceType::Capture));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Activate(Capture)"}));
  service_->ReleaseVirtualDevice(DeviceType::Capture);
  // Acquisitions are not counted: after two of them the first release already deactivates the
  // device, and the second finds nothing to do.
  service_->ReleaseVirtualDevice(DeviceType::Capture);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Deactivate(Capture)"}));

  // A failed activation is not reported as found by the next acquisition: it is tried again.
  manager_->activateResult = false;
  EXPECT_FALSE(service_->AcquireVirtualDevice(DeviceType::Render));
  EXPECT_FALSE(service_->AcquireVirtualDevice(DeviceType::Render));
  manager_->activateResult = true;
  EXPECT_TRUE(service_->AcquireVirtualDevice(DeviceType::Render));
  // One activation for each of the three tries. Had the first failure been stored as acquired, the
  // list would hold only one.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Activate(Render)", "Activate(Render)", "Activate(Render)"}));
  // Nothing to release after failures alone.
  service_->ReleaseVirtualDevice(DeviceType::Render);
  // The last try succeeded, so this release deactivates the device once; the two failed tries add
  // no calls of their own.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Deactivate(Render)"}));
}

TEST_F(AudioServiceTest, DefaultsFollowTheFlag) {
  TakeCalls();
  service_->SetVirtualDevicesDefault(true, false);
  // With these arguments only the capture device is set at once. The render device follows when a
  // default is changed from outside, as the next check shows.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetDefault(1,Capture)"}));
  // A default changed outside: both virtual devices become the defaults again.
  std::thread([this] { manager_->Observer()->OnDefaultDeviceChanged(); }).join();
  Run();
  // Order matters in this comparison: the defaults are read afresh before the virtual devices are
  // set again.
  EXPECT_EQ(TakeCalls(),
            (std::vector<std::string>{"RefreshDefaultDevices", "SetDefault(1,Capture)", "SetDefault(1,Render)"}));
  // This makes no manager call itself, but it ends the reaction to outside changes: the next one
  // only refreshes the defaults.
  service_->SetVirtualDevicesDefault(false, true);
  EXPECT_TRUE(TakeCalls().empty());
  service_->OnDefaultDeviceChanged();
  Run();
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"RefreshDefaultDevices"}));

  // Session reports and the manager's requests reach the I/O thread.
  AudioSessionDetails details;
  details.processId = 42;
  std::thread([&] {
    manager_->Observer()->OnAudioSessionChanged(details, 2);
    manager_->Observer()->OnSessionDestroyed(42);
    manager_->Observer()->ShowVirtualDevice(true);
  }).join();
  // The reports have already returned on the other thread, so an empty list here proves that they
  // were queued and not handled on the caller's thread.
  EXPECT_TRUE(sessions_.empty());
  Run();
  EXPECT_EQ(sessions_, (std::vector<std::pair<uint32_t, size_t>>{{42, 2}}));
  // The request to show a device makes a round trip: it enters through the observer and comes back
  // to the manager from the I/O thread.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"EraseSession(42)", "Show(mic)"}));
}

TEST_F(AudioServiceTest, SecondRecorderWinsAndAStaleStopReportLeavesItRunning) {
  manager_->SetDevices({Info("mic", "Desk Mic", DeviceType::Capture, DeviceKind::Other)});
  // An unknown device must fail before a recorder is made; otherwise the indexes into recorders_
  // and stopReports_ below would be off by one.
  EXPECT_EQ(service_->StartAudioRecorder(""), SpeakerEnrollmentResult::DeviceNotFound);
  ASSERT_EQ(service_->StartAudioRecorder("mic"), SpeakerEnrollmentResult::Success);
  // These blocks of 0.1 must not turn up in the final recording, which is checked to start with
  // 0.2.
  Feed(recorders_[0], 0.1f, 2);
  // The first recorder's limit report is queued just before the second start.
  stopReports_[0]("Max samples captured");
  // The first recorder's report is still waiting in the I/O context at this point. The service
  // owns the recorders, so the test does not touch recorders_[0] after this start.
  ASSERT_EQ(service_->StartAudioRecorder("mic"), SpeakerEnrollmentResult::Success);
  AudioRecorder* second = recorders_[1];
  Feed(second, 0.2f, 3);
  test::LogCapture log;
  // Now the old report is handled, after the second start. It is logged, but it has to be matched
  // to the recorder it came from, or it would stop the new one.
  Run();
  EXPECT_TRUE(log.ContainsText("AudioService: Implicit Recorder Stop, Reason: Max samples captured"));
  EXPECT_TRUE(second->IsRunning());
  // A fourth block, fed after the stale report, shows that the second recorder still takes
  // samples.
  Feed(second, 0.2f, 1);

  // Its own report stops it; the samples wait for the stop.
  stopReports_[1]("Device Disconnected");
  Run();
  EXPECT_FALSE(second->IsRunning());
  // The recorder has already stopped by its own report, yet its samples are handed over here:
  // three blocks before the stale report and one after it, four in all.
  const RecordedAudio audio = service_->StopAudioRecorder();
  EXPECT_TRUE(audio.ok);
  EXPECT_EQ(audio.samples.size(), 4u * AudioRecorder::kBlockFrames);
  EXPECT_FLOAT_EQ(audio.samples.front(), 0.2f);
  EXPECT_EQ(audio.deviceName, "Desk Mic");
  EXPECT_EQ(audio.channelCount, 1);
  // The recording was handed out by the previous call, so a second stop has nothing to return and
  // says so in ok.
  const RecordedAudio none = service_->StopAudioRecorder();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.channelCount, 0);
}

TEST_F(AudioServiceTest, ShutdownRestoresDefaultsFirstAndDeletesTheManagerLast) {
  service_->Initialize();
  // Drops the calls made by Initialize, so that only those of the shutdown are compared.
  TakeCalls();
  service_->OnDevicesChanged();
  // Runs the queued report so that a debounce wait is pending when the service goes away.
  Run();
  service_.reset();
  // Both defaults are given back although this test never set them. No EnumerateDevices appears,
  // so the pending update did not run on the way out.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetDefault(0,Capture)", "SetDefault(0,Render)"}));
  EXPECT_EQ(clock_->PendingCount(), 0u);  // the debounce wait was cancelled
}

// The platform manager on the in-memory server: sinks come and go in a burst, the host hears
// once.
TEST(AudioServiceFakeServer, BurstOfServerChangesGivesOneUpdate) {
  auto server = platform::FakePulseServer::Create();
  asio::io_context io;
  auto clock = std::make_shared<test::ManualClock>();
  std::vector<std::vector<AudioDevice>> updates;
  AudioService::Options options;
  options.clock = clock;
  options.makeDeviceManager = [&](IDeviceChangeObserver* o) { return CreateDeviceManager(o, server->Connector()); };
  auto service = std::make_shared<AudioService>(
      io, [&](const std::vector<AudioDevice>& list) { updates.push_back(list); }, nullptr, std::move(options));
  ASSERT_TRUE(service->Initialize());
  for (int i = 0; i < 4; ++i) {
    platform::PulseDeviceInfo sink;
    sink.name = "sink" + std::to_string(i);
    sink.description = "Sink " + std::to_string(i);
    sink.channels = 2;
    sink.rate = 48000;
    server->AddSink(sink);
  }
  // The fifth change of the burst takes back the fourth sink, so the one update must show the
  // state after the burst and not each step.
  server->RemoveDevice(false, "sink3");
  // The server's events have to be delivered before the first poll, or the report would not yet be
  // queued. That poll starts the wait, the clock then completes it, and the second poll runs the
  // update.
  ASSERT_TRUE(server->WaitIdle());
  io.restart();
  io.poll();
  clock->Advance(250ms);
  io.restart();
  io.poll();
  ASSERT_EQ(updates.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& d : updates[0]) ids.push_back(d.deviceUid);
  EXPECT_EQ(ids, (std::vector<std::string>{"sink0", "sink1", "sink2"}));
}

// No sound server: the service starts, lists nothing, finds no virtual device, and the
// reason is logged once.
TEST(AudioServiceFakeServer, NoServerStartsEmpty) {
  auto server = platform::FakePulseServer::Create();
  server->SetReachable(false);
  asio::io_context io;
  AudioService::Options options;
  options.clock = std::make_shared<test::ManualClock>();
  options.makeDeviceManager = [&](IDeviceChangeObserver* o) { return CreateDeviceManager(o, server->Connector()); };
  test::LogCapture log;
  auto service = std::make_shared<AudioService>(io, nullptr, nullptr, std::move(options));
  // A missing server is not a start failure: the service comes up and its queries give empty or
  // fallback results.
  EXPECT_TRUE(service->Initialize());
  EXPECT_TRUE(service->GetDevices().empty());
  EXPECT_FALSE(service->AcquireVirtualDevice(DeviceType::Capture));
  EXPECT_EQ(service->GetDefaultDeviceName(DeviceType::Capture), "UnKnown");
  const auto lines = log.Lines();
  // The start and three queries have all run without a server by now, yet only one line may
  // mention it, so the reason is not repeated for each attempt.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("sound server") != std::string::npos; }),
            1)
      << log.Text();
}

}  // namespace
}  // namespace vader

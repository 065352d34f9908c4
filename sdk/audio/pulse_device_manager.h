#pragma once
// The device manager on PulseAudio (or PipeWire's PulseAudio server).
//
// Endpoints are the server's sources (capture) and sinks (render), monitors left out; their id
// is the server's name. The server has one default per direction. The virtual microphone and
// speaker are the pipe modules of the virtual audio device: plugging them in, showing them and
// hiding them all load or unload the module (jack-in). Sessions are the recording streams
// ("source outputs") on the virtual microphone, keyed by stream index: corked = inactive,
// gone or moved away = expired.
//
// When the server goes away (a crash, an update, a user's restart), the list empties at once,
// as if every device had gone, and sessions on the virtual microphone end. A reconnection
// thread then tries to connect again with growing pauses; once the server answers, the
// virtual endpoints that were in use are plugged in again, the list is rebuilt and reported,
// the defaults re-applied, and each stream that ended with the old server is reported ended
// once more when the new server lists its device, so its pipeline restarts on that device.
// That report waits until the restart its owner tried on the first report has looked for the
// device: a server back within that time is found by it, and a second report would restart
// the pipeline twice.
//
// Threads: see IDeviceManager. Server events arrive on the client's event thread, which only
// logs, corrects the virtual endpoints (requests sent without waiting) and calls the observer,
// never with a lock of this manager held. State shared between the threads (virtual ids,
// defaults, flags, listeners) sits under `stateMutex_`; the volume mode is an atomic. The
// client is replaced on reconnection, so every user takes a reference under `clientMutex_`
// (a leaf: nothing is called while it is held) and works on that. The reconnection thread
// runs the manager's own operations (EnumerateDevices, jack-in) beside the SDK's audio thread; the
// locks above keep them apart, and `plugMutex_` keeps a jack-in from crossing a deactivation.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/pulse_client.h"
#include "sdk/audio/device_manager.h"
#include "sdk/audio/vad_device.h"

namespace vader::pulse {

class PulseDeviceManager;

// Follows one virtual endpoint: keeps it unmuted and, in the locked mode, at 100 %; on the
// virtual microphone also tracks the applications recording from it.
// Threads: created, retired and asked for EraseSession / SetFullVolume on the manager's
// thread; everything else runs on the event thread. Its own lock guards the sessions and the
// endpoint's index; it never calls out while holding it.
class EndpointListener {
 public:
  EndpointListener(PulseDeviceManager& manager, std::string name, bool isMic);
  ~EndpointListener();
  EndpointListener(const EndpointListener&) = delete;
  EndpointListener& operator=(const EndpointListener&) = delete;

  const std::string& Name() const { return name_; }
  bool IsMic() const { return isMic_; }

  // Event thread: reads the endpoint and the streams already recording from it.
  void Start();
  void OnDevice(const platform::PulseDeviceInfo& device);
  void OnDeviceRemoved();
  void OnSourceOutput(const platform::PulseSourceOutputInfo& output);
  void OnSourceOutputRemoved(uint32_t index);

  // Manager's thread.
  void SetFullVolume();
  void EraseSession(uint32_t processId);
  // After this the listener ignores every event (it was replaced or removed).
  void Retire() { retired_.store(true); }
  // Event thread, after Retire: every session not yet reported as ended is reported now. The
  // server may end a stream instead of moving it when the endpoint goes, and that removal can
  // come after the retirement, when no event of it reaches this listener any more.
  void EndSessions();

  // Sessions tracked now (tests).
  size_t SessionCount() const;

 private:
  struct Session {
    AudioSessionDetails details;
    bool expired = false;
  };
  // Whether a new stream belongs to an application worth reporting; fills its name.
  bool Admit(const platform::PulseSourceOutputInfo& output, std::string* processName) const;
  size_t ActiveCountLocked() const;

  PulseDeviceManager& manager_;
  const std::string name_;
  const bool isMic_;
  std::atomic<bool> retired_{false};

  mutable std::mutex mutex_;
  uint32_t deviceIndex_ = platform::kPulseNoIndex;
  uint32_t channels_ = 0;
  std::map<uint32_t, Session> sessions_;  // by stream index
};

class PulseDeviceManager final : public IDeviceManager {
 public:
  PulseDeviceManager(IDeviceChangeObserver* observer, platform::PulseConnector connector,
                     VadHandleHolder& vad = VadDeviceHandle());
  ~PulseDeviceManager() override;

  bool Initialize() override;
  void EnumerateDevices() override;
  void RefreshDefaultDevices() override;
  bool ActivateVirtualDevice(DeviceType type) override;
  void DeactivateVirtualDevice(DeviceType type) override;
  void SetVirtualDeviceAsDefault(bool enable, DeviceType type) override;
  void SetVolumeControlMode(bool adaptive) override;
  void EraseSession(uint32_t processId) override;
  bool ShowVirtualDevice(bool isMic) override;

  // A server that went away is looked for again after this pause, doubled after every
  // failed attempt up to the cap. Restarted by its service manager, a sound server listens
  // again after a few hundred milliseconds, so the first attempts catch it within about its
  // own start-up time; a server that stays away costs one refused connection every 5 s, and
  // conversion comes back at most 5 s after it does.
  static constexpr std::chrono::milliseconds kReconnectFirstPause{100};
  static constexpr std::chrono::milliseconds kReconnectMaxPause{5000};
  // Streams that ended with the server are reported again no sooner than this after the loss:
  // the engine service's restart looks for the device 500 ms after the first report, later
  // on a busy audio thread.
  static constexpr std::chrono::milliseconds kReportReturnsAfterLoss{1000};

  // For the listeners.
  bool Adaptive() const { return adaptive_.load(); }
  IDeviceChangeObserver* Observer() const { return observer_; }
  // The client of the server now (a new one after a reconnection); never null after a
  // successful Initialize.
  std::shared_ptr<platform::IPulseClient> Client() const;

  // The listener of a virtual endpoint, or null (tests).
  std::shared_ptr<EndpointListener> Listener(bool isMic) const;

 private:
  struct DefaultEndpoint {
    std::string currentId;  // the server's default now
    std::string savedId;    // the default the virtual endpoint replaced
  };
  struct KnownDevice {
    std::string name;
    bool isSource = false;
    bool isMonitor = false;
  };

  // Event thread of the client of `generation`.
  void OnEvent(const platform::PulseEvent& event, uint64_t generation);
  void OnDeviceGone(const platform::PulseEvent& event);
  void OnServerChanged(const platform::PulseServerInfo& server);
  void OnConnectionLost(uint64_t generation);

  // Reconnection thread.
  void ReconnectLoop();
  bool Reconnect();
  // The connection of the client now was lost (reconnectMutex_ held).
  bool LostLocked();
  // From kReportReturnsAfterLoss after the loss on: the awaited devices the new server lists.
  void ReportReturnedDevices();
  // Starts a client's events; its events carry `generation`.
  void SubscribeClient(platform::IPulseClient& client, uint64_t generation);
  // A device the server lists again after a reconnection: the streams that ended on it with
  // the old server are reported ended once more.
  void DeviceBack(const std::string& name);

  AudioDeviceInfo ReadDeviceInfo(const platform::PulseDeviceInfo& device, bool capture,
                                 int32_t index);
  bool IsDefaultDevice(const std::string& id, bool capture);
  bool FindVirtualDevice(const std::string& name, const std::string& id, bool capture);
  bool SwitchVirtualDevice(bool on, bool isMic);
  bool SetDeviceVisibility(const std::string& id, bool visible);
  void SetDefaultEndpoint(bool enable, bool capture);
  // Starts a new listener for a virtual endpoint in its slot (stateMutex_ held).
  void ReplaceListenerLocked(bool isMic, const std::string& id);

  platform::PulseConnector connector_;
  VadHandleHolder& vad_;
  std::atomic<bool> adaptive_{true};

  mutable std::mutex clientMutex_;
  std::shared_ptr<platform::IPulseClient> client_;
  uint64_t generation_ = 0;  // counts the clients made

  std::mutex reconnectMutex_;
  std::condition_variable reconnectCv_;
  uint64_t lostGeneration_ = 0;  // the client whose connection was lost last
  std::chrono::steady_clock::time_point lostAt_;
  std::optional<std::chrono::steady_clock::time_point> returnsDueAt_;
  bool stopping_ = false;
  std::thread reconnectThread_;

  // Held while a jack-in request that follows `plugged_` is sent; never under stateMutex_.
  std::mutex plugMutex_;

  mutable std::mutex stateMutex_;
  bool initialized_ = false;  // the virtual device was looked for: jack-in is the way in
  std::string virtualMicId_;
  std::string virtualSpeakerId_;
  DefaultEndpoint defaults_[2];  // by flow: 0 render, 1 capture
  bool speakerActivated_ = false;
  bool plugged_[2] = {false, false};  // by flow: we plugged the endpoint in and want it there
  // By flow: plugged in again on a new server and not listed by it yet; its arrival re-applies
  // the defaults (a server may list a loaded module's endpoint a moment after the load).
  bool awaitingReturn_[2] = {false, false};
  // Devices listed when the server went away and not listed by the new one yet, and whether
  // their return is reported at once (from kReportReturnsAfterLoss after the loss on).
  std::set<std::string> awaitedDevices_;
  bool reportReturns_ = false;
  bool serverKnown_ = false;
  platform::PulseServerInfo server_;  // the defaults last reported by the server
  // By kind (source or not) and index, so removals can be named: a source and a sink may
  // share an index (PulseAudio numbers them apart; PipeWire gives a monitor its sink's).
  std::map<std::pair<bool, uint32_t>, KnownDevice> known_;
  std::shared_ptr<EndpointListener> micListener_;
  std::shared_ptr<EndpointListener> speakerListener_;
};

}  // namespace vader::pulse

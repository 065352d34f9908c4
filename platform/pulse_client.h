#pragma once
// The PulseAudio client of the suite: device lists, server defaults, module loading, volume
// and mute of devices, recording streams ("source outputs") and change events. The real
// client talks to the server over libpulse; FakePulseServer (pulse_client_fake.h) keeps the
// same state in memory for tests. Callers get a client from a PulseConnector, chosen once by
// whoever builds them (DefaultPulseConnector in production) and passed in, so the same code
// runs on either. Only calls that pipewire-pulse also serves are used.
//
// Threads: every operation may be called from any thread; calls on one client are serialised
// inside it. Blocking operations wait for the server's answer (bounded by the connect time
// limit) and hold no lock of the caller's. Events run on the client's own event thread, one
// at a time and in the server's order; a handler may call any operation of the client, also
// blocking ones.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vader::platform {

inline constexpr uint32_t kPulseNoIndex = UINT32_MAX;

// One source (capture) or sink (playback) of the server.
struct PulseDeviceInfo {
  uint32_t index = 0;
  std::string name;         // the server's unique device name: the device id of the suite
  std::string description;  // the friendly name shown to people
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t ownerModule = kPulseNoIndex;  // kPulseNoIndex when no module owns it
  bool isMonitor = false;                // a sink's monitor source
  std::string bus;                       // property "device.bus" ("usb", "bluetooth", ...)
  std::string bluetoothProtocol;         // property "bluetooth.protocol"
  double volume = 1.0;                   // loudest channel, 1.0 = 100 %
  bool muted = false;
};

struct PulseServerInfo {
  std::string defaultSinkName;
  std::string defaultSourceName;
};

// One recording stream of an application.
struct PulseSourceOutputInfo {
  uint32_t index = 0;
  uint32_t source = kPulseNoIndex;  // index of the source it records from
  uint32_t client = kPulseNoIndex;  // kPulseNoIndex for streams of server modules
  uint32_t processId = 0;           // "application.process.id"; 0 when absent
  std::string processBinary;        // "application.process.binary"
  std::string applicationId;        // "application.id"
  std::string applicationName;      // "application.name"
  bool corked = false;              // paused by the application
};

// What changed on the server. A "new" or "change" carries the object as it was read right
// after the change; an object gone before it could be read gives no update (its removal
// follows).
struct PulseEvent {
  enum class Kind {
    DeviceUpdated,        // device, isSource, isNew
    DeviceRemoved,        // index, isSource
    ServerChanged,        // server
    SourceOutputUpdated,  // sourceOutput, isNew
    SourceOutputRemoved,  // index
    ConnectionLost,       // the server went away; no event follows
  };
  Kind kind = Kind::DeviceUpdated;
  bool isSource = false;
  bool isNew = false;
  uint32_t index = kPulseNoIndex;
  PulseDeviceInfo device;
  PulseServerInfo server;
  PulseSourceOutputInfo sourceOutput;
};

using PulseEventHandler = std::function<void(const PulseEvent&)>;

class IPulseClient {
 public:
  virtual ~IPulseClient() = default;

  // Blocking. nullopt / false when the request fails or times out (see LastError).
  virtual std::optional<std::vector<PulseDeviceInfo>> ListSources() = 0;
  virtual std::optional<std::vector<PulseDeviceInfo>> ListSinks() = 0;
  virtual std::optional<std::vector<PulseSourceOutputInfo>> ListSourceOutputs() = 0;
  virtual std::optional<PulseServerInfo> GetServerInfo() = 0;
  virtual std::optional<uint32_t> LoadModule(const std::string& name,
                                             const std::string& argument) = 0;
  virtual bool UnloadModule(uint32_t index) = 0;
  virtual bool SetDefaultSource(const std::string& name) = 0;
  virtual bool SetDefaultSink(const std::string& name) = 0;

  // Sent without waiting for the answer (safe on audio and event threads); a failure is only
  // logged. `channels` is the device's channel count; every channel gets `volume`.
  virtual void SetDeviceMute(bool isSource, const std::string& name, bool mute) = 0;
  virtual void SetDeviceVolume(bool isSource, const std::string& name, uint32_t channels,
                               double volume) = 0;

  // Starts delivering events of devices, the server and source outputs to `handler` on the
  // event thread. False when the server refuses. One handler per client; a new one replaces
  // the old.
  virtual bool Subscribe(PulseEventHandler handler) = 0;
  // Stops the events and drops posted tasks not yet run. On return no handler or task runs
  // any more, unless this is called from one of them (that call then returns at once).
  virtual void Unsubscribe() = 0;
  // Runs `task` on the event thread after every event received so far (even without a
  // handler); the way to read a starting state that later events then update, with no race.
  virtual void Post(std::function<void()> task) = 0;

  // Text of the last failure. Read it on the thread that saw the failure.
  virtual std::string LastError() const = 0;
};

// Makes a connected client, or null with *error filled when no server answers.
using PulseConnector =
    std::function<std::unique_ptr<IPulseClient>(const std::string& appName, std::string* error)>;

// The real server: the one named by PULSE_SERVER, else the user's own (never spawns one).
// `timeout` bounds the connection and each later blocking request.
std::unique_ptr<IPulseClient> ConnectPulseClient(
    const std::string& appName, std::string* error = nullptr,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
PulseConnector DefaultPulseConnector();

// Quotes a value for a module argument ("..."); nullopt when the text holds characters that
// the server's argument parser would treat specially (quotes, backslashes, control bytes).
std::optional<std::string> QuotePulseModuleValue(const std::string& value);

}  // namespace vader::platform

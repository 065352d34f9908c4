#pragma once
// An in-memory PulseAudio server for tests of code written against IPulseClient: sources,
// sinks, defaults, modules, volume and mute, source outputs, and the events a real server
// sends for each change. Clients come from Connector(); each has its own event thread, as a
// real client does. The test plays the "outside world" (another application, the user's
// mixer) through the methods below, which change the state and send the events.
//
// Threads: every method may be called from any thread. Events are delivered asynchronously;
// WaitIdle waits until every client has handled everything sent so far.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pulse_client.h"

namespace vader::platform {

class FakePulseServer : public std::enable_shared_from_this<FakePulseServer> {
 public:
  static std::shared_ptr<FakePulseServer> Create();

  // Clients of this server. While unreachable, connecting fails.
  PulseConnector Connector();
  void SetReachable(bool reachable);
  // Makes every later blocking request of the named kind fail ("ListSources",
  // "SetDefaultSource", "LoadModule", ...); "" clears.
  void FailRequests(const std::string& request);

  // Devices. Indexes are given by the server; a sink gets its monitor source as a real
  // server does ("<name>.monitor", "Monitor of <description>").
  uint32_t AddSource(PulseDeviceInfo device);
  uint32_t AddSink(PulseDeviceInfo device);
  bool RemoveDevice(bool isSource, const std::string& name);
  // An outside change of volume or mute (the user's mixer).
  bool SetVolume(bool isSource, const std::string& name, double volume);
  bool SetMute(bool isSource, const std::string& name, bool muted);
  // An outside change of a default (the user's settings).
  void SetDefault(bool isSource, const std::string& name);

  // Recording streams of other applications.
  uint32_t AddSourceOutput(PulseSourceOutputInfo output);
  bool SetSourceOutputCorked(uint32_t index, bool corked);
  bool MoveSourceOutput(uint32_t index, const std::string& sourceName);
  bool RemoveSourceOutput(uint32_t index);

  // What the server holds now.
  std::vector<PulseDeviceInfo> Sources() const;
  std::vector<PulseDeviceInfo> Sinks() const;
  std::optional<PulseDeviceInfo> Device(bool isSource, const std::string& name) const;
  PulseServerInfo Server() const;
  std::vector<PulseSourceOutputInfo> SourceOutputs() const;
  // Every request the clients made, in order, as "<Request> <argument>" ("SetDefaultSource
  // mic", "SetDeviceMute source vader_virtual_mic 0", "LoadModule module-pipe-source ...").
  std::vector<std::string> Requests() const;
  void ClearRequests();

  // True once every client's event thread is idle with nothing queued (bounded).
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Used by the fake's clients.
  class Client;
  struct State;

 private:
  FakePulseServer();
  std::shared_ptr<State> state_;
};

}  // namespace vader::platform

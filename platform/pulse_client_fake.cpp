/*
 * Keeps a sound server's state in memory and gives tests clients that work on it. State holds
 * devices, streams, modules and the request log under one mutex; FakePulseServer's methods change
 * it from the test's side, Client's from the program's side. Changes to devices, streams and
 * defaults go through State::Emit, which queues an event on each subscribed client while the mutex
 * is held; the client's own queue then runs the handler. Server, connectors and clients share the
 * State, so it lives until the last of them is gone.
 */
#include "platform/pulse_client_fake.h"

#include <algorithm>
#include <regex>
#include <thread>

#include "platform/pulse_event_queue.h"

namespace vader::platform {

// None of these methods locks `mutex`, which is not recursive; callers hold it for the whole
// operation.
struct FakePulseServer::State {
  mutable std::mutex mutex;
  bool reachable = true;
  std::string failing;
  // One counter serves devices, modules and streams, so an index is unique across all three and is
  // not reused after a removal.
  uint32_t nextIndex = 1;
  uint64_t generation = 0;  // counts everything sent to clients
  std::vector<PulseDeviceInfo> sources;
  std::vector<PulseDeviceInfo> sinks;
  std::vector<PulseSourceOutputInfo> outputs;
  std::map<uint32_t, std::string> modules;
  PulseServerInfo server;
  std::vector<std::string> requests;
  std::vector<Client*> clients;

  std::vector<PulseDeviceInfo>& Devices(bool isSource) { return isSource ? sources : sinks; }
  // The pointer leads into the vector, so it is good only until a device is added or removed. Null
  // when no name matches.
  PulseDeviceInfo* Find(bool isSource, const std::string& name) {
    auto& list = Devices(isSource);
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.name == name; });
    return it == list.end() ? nullptr : &*it;
  }
  PulseSourceOutputInfo* FindOutput(uint32_t index) {
    auto it = std::find_if(outputs.begin(), outputs.end(),
                           [&](const auto& o) { return o.index == index; });
    return it == outputs.end() ? nullptr : &*it;
  }

  // Everything below runs with `mutex` held, so every client sees one order.
  void Emit(const PulseEvent& event);
  void DeviceEvent(bool isSource, const PulseDeviceInfo& d, bool isNew) {
    PulseEvent e;
    e.kind = PulseEvent::Kind::DeviceUpdated;
    e.isSource = isSource;
    e.isNew = isNew;
    e.index = d.index;
    e.device = d;
    Emit(e);
  }
  void OutputEvent(const PulseSourceOutputInfo& o, bool isNew) {
    PulseEvent e;
    e.kind = PulseEvent::Kind::SourceOutputUpdated;
    e.isNew = isNew;
    e.index = o.index;
    e.sourceOutput = o;
    Emit(e);
  }
  void ServerEvent() {
    PulseEvent e;
    e.kind = PulseEvent::Kind::ServerChanged;
    e.server = server;
    Emit(e);
  }

  // Replaces the caller's index, and gives a sink its monitor source as PulseAudio does. On a
  // fresh server, sink "spk" gets index 1 and "spk.monitor" index 2; the events are the new sink,
  // the new source and then ServerChanged, as the first sink becomes the default.
  uint32_t Add(bool isSource, PulseDeviceInfo d) {
    d.index = nextIndex++;
    Devices(isSource).push_back(d);
    DeviceEvent(isSource, d, true);
    if (!isSource) {
      PulseDeviceInfo monitor;
      monitor.index = nextIndex++;
      monitor.name = d.name + ".monitor";
      monitor.description = "Monitor of " + d.description;
      monitor.channels = d.channels;
      monitor.rate = d.rate;
      monitor.ownerModule = d.ownerModule;
      monitor.isMonitor = true;
      sources.push_back(monitor);
      DeviceEvent(true, monitor, true);
    }
    // Chosen automatically only while no default is set. Monitors are passed over, so adding a
    // sink does not set a default source.
    if (server.defaultSourceName.empty() && isSource && !d.isMonitor) {
      server.defaultSourceName = d.name;
      ServerEvent();
    }
    if (server.defaultSinkName.empty() && !isSource) {
      server.defaultSinkName = d.name;
      ServerEvent();
    }
    return d.index;
  }

  // Removes the device, then repairs what pointed at it: for a source the default and then the
  // streams. An unknown name gives false and no event.
  bool Remove(bool isSource, const std::string& name) {
    auto& list = Devices(isSource);
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.name == name; });
    if (it == list.end()) return false;
    const PulseDeviceInfo gone = *it;
    list.erase(it);
    PulseEvent e;
    e.kind = PulseEvent::Kind::DeviceRemoved;
    e.isSource = isSource;
    e.index = gone.index;
    Emit(e);
    if (isSource) {
      // Streams are rescued to the default source, or end when there is none.
      std::string fallback;
      for (const auto& s : sources) {
        if (!s.isMonitor) {
          fallback = s.name;
          break;
        }
      }
      if (server.defaultSourceName == name) {
        server.defaultSourceName = fallback;
        ServerEvent();
      }
      // Looked up after the default was repaired, so it cannot be the removed device. If "a"
      // (index 1, the default) goes and "b" (index 2) stays, the events are DeviceRemoved,
      // ServerChanged, then SourceOutputUpdated with source 2 for each stream of "a".
      const PulseDeviceInfo* target = Find(true, server.defaultSourceName);
      for (auto o = outputs.begin(); o != outputs.end();) {
        if (o->source != gone.index) {
          ++o;
        } else if (target != nullptr) {
          o->source = target->index;
          OutputEvent(*o, false);
          ++o;
        } else {
          // The index is copied before erase destroys the stream. erase returns the next position,
          // so no stream is skipped.
          PulseEvent r;
          r.kind = PulseEvent::Kind::SourceOutputRemoved;
          r.index = o->index;
          o = outputs.erase(o);
          Emit(r);
        }
      }
    } else {
      // Goes through the source branch, so streams recording the monitor are moved or ended too.
      Remove(true, name + ".monitor");
      if (server.defaultSinkName == name) {
        server.defaultSinkName = sinks.empty() ? "" : sinks.front().name;
        ServerEvent();
      }
    }
    return true;
  }

  // Takes any name, even of no existing device; repeating the current one sends no event.
  void SetDefault(bool isSource, const std::string& name) {
    std::string& current = isSource ? server.defaultSourceName : server.defaultSinkName;
    if (current == name) return;
    current = name;
    ServerEvent();
  }

  bool Failing(const char* request) const { return !failing.empty() && failing == request; }
};

class FakePulseServer::Client final : public IPulseClient {
 public:
  // Registered at once, but gets no events until Subscribe sets subscribed_.
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    state_->clients.push_back(this);
  }
  ~Client() override {
    {
      std::lock_guard lock(state_->mutex);
      auto& clients = state_->clients;
      clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
    }
    // Outside the state's mutex, because a handler still running may need that mutex for a call on
    // this client.
    events_.ClearHandler();
  }

  std::optional<std::vector<PulseDeviceInfo>> ListSources() override {
    std::lock_guard lock(state_->mutex);
    if (Fail("ListSources")) return std::nullopt;
    return state_->sources;
  }
  std::optional<std::vector<PulseDeviceInfo>> ListSinks() override {
    std::lock_guard lock(state_->mutex);
    if (Fail("ListSinks")) return std::nullopt;
    return state_->sinks;
  }
  std::optional<std::vector<PulseSourceOutputInfo>> ListSourceOutputs() override {
    std::lock_guard lock(state_->mutex);
    if (Fail("ListSourceOutputs")) return std::nullopt;
    return state_->outputs;
  }
  std::optional<PulseServerInfo> GetServerInfo() override {
    std::lock_guard lock(state_->mutex);
    if (Fail("GetServerInfo")) return std::nullopt;
    return state_->server;
  }

  std::optional<uint32_t> LoadModule(const std::string& name,
                                     const std::string& argument) override {
    std::lock_guard lock(state_->mutex);
    // Logged before the failure check, so tests see refused requests too.
    state_->requests.push_back("LoadModule " + name + " " + argument);
    if (Fail("LoadModule")) return std::nullopt;
    const bool source = name == "module-pipe-source";
    const bool sink = name == "module-pipe-sink";
    PulseDeviceInfo device;
    if (source || sink) {
      std::smatch m;
      // The name runs to the next white space. A missing name, or one already in use, refuses the
      // load before an index is used up.
      if (!std::regex_search(argument, m, std::regex(source ? "source_name=(\\S+)"
                                                            : "sink_name=(\\S+)")) ||
          state_->Find(source, m[1].str()) != nullptr) {
        return Refuse("load module " + name + ": Module initialization failed");
      }
      device.name = m[1].str();
      if (std::regex_search(argument, m, std::regex("device\\.description=\\\"([^\\\"]*)\\\""))) {
        device.description = m[1].str();
      }
      // Fixed values; a format, rate or channel count in the argument is not looked at.
      device.channels = 2;
      device.rate = 16000;
    }
    // The module takes its index before its device. On a fresh server, a pipe sink gives module 1,
    // sink 2 with ownerModule 1, and monitor 3; the call returns 1. Other module names are only
    // recorded.
    const uint32_t index = state_->nextIndex++;
    state_->modules[index] = name;
    if (source || sink) {
      device.ownerModule = index;
      state_->Add(source, device);
    }
    return index;
  }

  bool UnloadModule(uint32_t index) override {
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back("UnloadModule " + std::to_string(index));
    if (Fail("UnloadModule")) return false;
    // The comma drops Refuse's nullopt after the error text is stored, leaving false as the
    // result.
    if (state_->modules.erase(index) == 0) return Refuse("unload module: No such entity"), false;
    for (const bool isSource : {true, false}) {
      // Names are collected first because Remove erases from the list being walked. Monitors are
      // left out: they carry their sink's ownerModule and go when the sink is removed.
      std::vector<std::string> owned;
      for (const auto& d : state_->Devices(isSource)) {
        if (d.ownerModule == index && !d.isMonitor) owned.push_back(d.name);
      }
      for (const auto& n : owned) state_->Remove(isSource, n);
    }
    return true;
  }

  bool SetDefaultSource(const std::string& name) override { return SetDefault(true, name); }
  bool SetDefaultSink(const std::string& name) override { return SetDefault(false, name); }

  void SetDeviceMute(bool isSource, const std::string& name, bool mute) override {
    std::lock_guard lock(state_->mutex);
    // FailRequests has no effect here. An unknown name or an unchanged value leaves only this log
    // entry.
    state_->requests.push_back(std::string("SetDeviceMute ") + (isSource ? "source " : "sink ") +
                               name + " " + (mute ? "1" : "0"));
    if (PulseDeviceInfo* d = state_->Find(isSource, name); d != nullptr && d->muted != mute) {
      d->muted = mute;
      state_->DeviceEvent(isSource, *d, false);
    }
  }

  void SetDeviceVolume(bool isSource, const std::string& name, uint32_t channels,
                       double volume) override {
    std::lock_guard lock(state_->mutex);
    // std::to_string writes six decimals, so an entry reads "SetDeviceVolume source mic 1
    // 0.500000". The channel count is used only here.
    state_->requests.push_back(std::string("SetDeviceVolume ") + (isSource ? "source " : "sink ") +
                               name + " " + std::to_string(channels) + " " +
                               std::to_string(volume));
    if (PulseDeviceInfo* d = state_->Find(isSource, name); d != nullptr && d->volume != volume) {
      d->volume = volume;
      state_->DeviceEvent(isSource, *d, false);
    }
  }

  bool Subscribe(PulseEventHandler handler) override {
    events_.SetHandler(std::move(handler));
    std::lock_guard lock(state_->mutex);
    subscribed_ = true;
    return true;
  }
  void Unsubscribe() override {
    {
      std::lock_guard lock(state_->mutex);
      subscribed_ = false;
    }
    events_.ClearHandler();
  }
  // Queued under the mutex that also covers Emit, so the task falls in behind each event sent so
  // far. It needs no subscription.
  void Post(std::function<void()> task) override {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    events_.PushTask(std::move(task));
  }

  std::string LastError() const override {
    std::lock_guard lock(errorMutex_);
    return lastError_;
  }

  // State's lock held.
  void Deliver(const PulseEvent& event) {
    if (subscribed_) events_.PushEvent(event);
  }
  bool Idle() const { return events_.Idle(); }

 private:
  bool SetDefault(bool isSource, const std::string& name) {
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(std::string(isSource ? "SetDefaultSource " : "SetDefaultSink ") +
                               name);
    if (Fail(isSource ? "SetDefaultSource" : "SetDefaultSink")) return false;
    // A client can choose only a device that exists, while the test-side SetDefault takes any
    // name.
    const PulseDeviceInfo* d = state_->Find(isSource, name);
    if (d == nullptr) return Refuse("set default: No such entity"), false;
    state_->SetDefault(isSource, name);
    return true;
  }

  bool Fail(const char* request) {
    if (!state_->Failing(request)) return false;
    Refuse(std::string(request) + ": refused by the test");
    return true;
  }
  std::nullopt_t Refuse(std::string text) {
    std::lock_guard lock(errorMutex_);
    lastError_ = std::move(text);
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
  bool subscribed_ = false;  // state's lock
  mutable std::mutex errorMutex_;
  std::string lastError_;
  PulseEventQueue events_;
};

// Defined here because Client is still incomplete inside State. Events are only queued, so
// handlers run elsewhere and may take the mutex themselves.
void FakePulseServer::State::Emit(const PulseEvent& event) {
  ++generation;
  for (Client* client : clients) client->Deliver(event);
}

FakePulseServer::FakePulseServer() : state_(std::make_shared<State>()) {}

std::shared_ptr<FakePulseServer> FakePulseServer::Create() {
  return std::shared_ptr<FakePulseServer>(new FakePulseServer());
}

PulseConnector FakePulseServer::Connector() {
  std::shared_ptr<State> state = state_;
  return [state](const std::string&, std::string* error) -> std::unique_ptr<IPulseClient> {
    {
      // Released before the Client is made, because its constructor locks the same mutex.
      std::lock_guard lock(state->mutex);
      state->requests.push_back("Connect");
      if (!state->reachable) {
        if (error != nullptr) *error = "Connection refused";
        return nullptr;
      }
    }
    return std::make_unique<Client>(state);
  };
}

// Affects later connects only; existing clients keep working and get no ConnectionLost.
void FakePulseServer::SetReachable(bool reachable) {
  std::lock_guard lock(state_->mutex);
  state_->reachable = reachable;
}

// Takes the bare method name, such as "LoadModule", and applies to all clients. A new name
// replaces the old one, and an empty one ends the failures. Connecting and subscribing do not look
// at it.
void FakePulseServer::FailRequests(const std::string& request) {
  std::lock_guard lock(state_->mutex);
  state_->failing = request;
}

uint32_t FakePulseServer::AddSource(PulseDeviceInfo device) {
  std::lock_guard lock(state_->mutex);
  return state_->Add(true, std::move(device));
}

uint32_t FakePulseServer::AddSink(PulseDeviceInfo device) {
  std::lock_guard lock(state_->mutex);
  return state_->Add(false, std::move(device));
}

bool FakePulseServer::RemoveDevice(bool isSource, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  return state_->Remove(isSource, name);
}

// Acts as a change from outside the clients: it is not logged as a request, and it sends an event
// even when the value is unchanged.
bool FakePulseServer::SetVolume(bool isSource, const std::string& name, double volume) {
  std::lock_guard lock(state_->mutex);
  PulseDeviceInfo* d = state_->Find(isSource, name);
  if (d == nullptr) return false;
  d->volume = volume;
  state_->DeviceEvent(isSource, *d, false);
  return true;
}

bool FakePulseServer::SetMute(bool isSource, const std::string& name, bool muted) {
  std::lock_guard lock(state_->mutex);
  PulseDeviceInfo* d = state_->Find(isSource, name);
  if (d == nullptr) return false;
  d->muted = muted;
  state_->DeviceEvent(isSource, *d, false);
  return true;
}

void FakePulseServer::SetDefault(bool isSource, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->SetDefault(isSource, name);
}

// The source is not checked, and the caller's index is replaced by the returned one.
uint32_t FakePulseServer::AddSourceOutput(PulseSourceOutputInfo output) {
  std::lock_guard lock(state_->mutex);
  output.index = state_->nextIndex++;
  state_->outputs.push_back(output);
  state_->OutputEvent(output, true);
  return output.index;
}

bool FakePulseServer::SetSourceOutputCorked(uint32_t index, bool corked) {
  std::lock_guard lock(state_->mutex);
  PulseSourceOutputInfo* o = state_->FindOutput(index);
  if (o == nullptr) return false;
  o->corked = corked;
  state_->OutputEvent(*o, false);
  return true;
}

// Both lookups come before the change, so an unknown stream or source leaves everything as it was.
bool FakePulseServer::MoveSourceOutput(uint32_t index, const std::string& sourceName) {
  std::lock_guard lock(state_->mutex);
  PulseSourceOutputInfo* o = state_->FindOutput(index);
  const PulseDeviceInfo* s = state_->Find(true, sourceName);
  if (o == nullptr || s == nullptr) return false;
  o->source = s->index;
  state_->OutputEvent(*o, false);
  return true;
}

bool FakePulseServer::RemoveSourceOutput(uint32_t index) {
  std::lock_guard lock(state_->mutex);
  auto& outputs = state_->outputs;
  auto it = std::find_if(outputs.begin(), outputs.end(),
                         [&](const auto& o) { return o.index == index; });
  if (it == outputs.end()) return false;
  outputs.erase(it);
  PulseEvent e;
  e.kind = PulseEvent::Kind::SourceOutputRemoved;
  e.index = index;
  state_->Emit(e);
  return true;
}

std::vector<PulseDeviceInfo> FakePulseServer::Sources() const {
  std::lock_guard lock(state_->mutex);
  return state_->sources;
}

std::vector<PulseDeviceInfo> FakePulseServer::Sinks() const {
  std::lock_guard lock(state_->mutex);
  return state_->sinks;
}

// Returns a copy, since Find's pointer would be unprotected once the lock is released.
std::optional<PulseDeviceInfo> FakePulseServer::Device(bool isSource,
                                                       const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const PulseDeviceInfo* d = state_->Find(isSource, name);
  if (d == nullptr) return std::nullopt;
  return *d;
}

PulseServerInfo FakePulseServer::Server() const {
  std::lock_guard lock(state_->mutex);
  return state_->server;
}

std::vector<PulseSourceOutputInfo> FakePulseServer::SourceOutputs() const {
  std::lock_guard lock(state_->mutex);
  return state_->outputs;
}

std::vector<std::string> FakePulseServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void FakePulseServer::ClearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

// Looks at least once, even with a zero timeout, and returns true at once when there are no
// clients.
bool FakePulseServer::WaitIdle(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      const uint64_t before = state_->generation;
      bool idle = std::all_of(state_->clients.begin(), state_->clients.end(),
                              [](const Client* c) { return c->Idle(); });
      // Nothing was sent while looking (sending needs the lock), so all idle means settled.
      if (idle && before == state_->generation) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps without the mutex, so that handlers and tasks can call their clients and finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vader::platform

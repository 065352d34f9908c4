/*
 * Follows the sound server's devices, defaults and recording streams, plugs the virtual microphone
 * and speaker in and out, and tells an observer what changed. A connection delivers events on its
 * own thread; OnEvent routes them to the device lists, to the observer, or to the listener that
 * follows one virtual endpoint. Listeners are retired and replaced rather than reused, and their
 * start and end are posted to the event thread so that they fall in line with the events. When the
 * connection is lost, a separate thread connects again, plugs in what was in use and lets ended
 * streams restart. State is copied out under short locks, and stateMutex_ may be held when
 * clientMutex_ is taken, so the reverse order would deadlock.
 */
#include "sdk/audio/pulse_device_manager.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/process_info.h"
#include "sdk/audio/portaudio_elements.h"

namespace vader {

std::unique_ptr<IDeviceManager> CreateDeviceManager(IDeviceChangeObserver* observer,
                                                    platform::PulseConnector connector) {
  return std::make_unique<pulse::PulseDeviceManager>(observer, std::move(connector));
}

namespace pulse {
namespace {

using platform::PulseDeviceInfo;
using platform::PulseEvent;
using platform::PulseSourceOutputInfo;

// Also the indices of the per-direction arrays defaults_, plugged_ and awaitingReturn_, so the two
// values must stay 0 and 1.
constexpr int kRender = 0;
constexpr int kCapture = 1;
int Flow(bool capture) { return capture ? kCapture : kRender; }

// The server has one default per direction; it is logged as the multimedia role.
constexpr int kRole = 1;

// Result codes in the log: 0 success, -1 failure.
int Hr(bool ok) { return ok ? 0 : -1; }

// Volume panels read every source's level through recording streams of their own; like the
// system's settings panels elsewhere, they are not call applications.
bool IsLevelMeterApplication(const std::string& applicationId) {
  // Compared as whole strings: an id that merely contains one of these is still treated as a call
  // application.
  static const std::array<const char*, 2> kPanels{"org.PulseAudio.pavucontrol",
                                                  "org.gnome.VolumeControl"};
  return std::any_of(kPanels.begin(), kPanels.end(),
                     [&](const char* id) { return applicationId == id; });
}

// A Bluetooth device counts as Bluetooth only while a call profile is active: "headset-head-unit"
// becomes "headset_head_unit" and matches, while "a2dp-sink" becomes "a2dp_sink" and yields Other.
DeviceKind KindOf(const PulseDeviceInfo& device) {
  if (device.bus == "usb") return DeviceKind::USB;
  if (device.bus == "bluetooth") {
    std::string protocol = device.bluetoothProtocol;
    // Sound servers spell the profile with hyphens or with underscores; one form is enough to
    // compare against after this.
    std::replace(protocol.begin(), protocol.end(), '-', '_');
    // Only the hands-free (call) profiles, as elsewhere only the hands-free enumerator.
    if (protocol == "headset_head_unit" || protocol == "handsfree_head_unit") {
      return DeviceKind::Bluetooth;
    }
  }
  return DeviceKind::Other;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// EndpointListener

EndpointListener::EndpointListener(PulseDeviceManager& manager, std::string name, bool isMic)
    : manager_(manager), name_(std::move(name)), isMic_(isMic) {}

// What is left here includes sessions that ended but were not erased by EraseSession, so this line
// closes their log entries too.
EndpointListener::~EndpointListener() {
  for (const auto& [index, session] : sessions_) {
    spdlog::info("Win: session destroyed processId:{}", session.details.processId);
  }
}

// Reads the present state once; later changes come as events. If the endpoint is not listed yet,
// nothing is retried here: the DeviceUpdated event that announces it reaches OnDevice through the
// manager.
void EndpointListener::Start() {
  if (retired_.load()) return;
  const auto client = manager_.Client();
  auto devices = isMic_ ? client->ListSources() : client->ListSinks();
  bool found = false;
  if (devices) {
    for (const auto& d : *devices) {
      if (d.name == name_) {
        found = true;
        // Must come before the stream list is read, because OnSourceOutput compares each stream's
        // source with the index stored here.
        OnDevice(d);
        break;
      }
    }
  }
  bool sessionsFollowed = false;
  if (found && isMic_) {
    // Streams that were recording before we looked are followed as if they had just started.
    if (auto outputs = client->ListSourceOutputs()) {
      sessionsFollowed = true;
      for (const auto& o : *outputs) OnSourceOutput(o);
    }
  }
  spdlog::debug("Win: registered EndpointNotif:{} SessionNotif:{} device:{}", found,
                sessionsFollowed, name_);
}

// Called for each update of the endpoint, so a user's mute or lowered volume is undone as soon as
// the server reports it. The mute is lifted in both volume modes, the volume is raised only in
// locked mode, and a volume above 1.0 is left alone. The update that follows these requests finds
// nothing to correct, which ends the cycle.
void EndpointListener::OnDevice(const PulseDeviceInfo& device) {
  if (retired_.load()) return;
  {
    // The server gives a reloaded device a new index, so the index is refreshed at each update
    // while the name stays the listener's identity.
    std::lock_guard lock(mutex_);
    deviceIndex_ = device.index;
    channels_ = device.channels;
  }
  const auto client = manager_.Client();
  if (device.muted) client->SetDeviceMute(isMic_, name_, false);
  if (!manager_.Adaptive() && device.volume < 1.0) {
    client->SetDeviceVolume(isMic_, name_, device.channels, 1.0);
  }
}

// Sessions are kept. With no index, no stream counts as being on the endpoint, so the next update
// of a followed stream ends its session as a move to another source.
void EndpointListener::OnDeviceRemoved() {
  std::lock_guard lock(mutex_);
  deviceIndex_ = platform::kPulseNoIndex;
}

// Decides whether a recording stream belongs to an application worth reporting, and fills in the
// name to report. It reads no listener state and is called without the lock, since it looks up the
// process.
bool EndpointListener::Admit(const PulseSourceOutputInfo& output, std::string* processName) const {
  // Streams of the server's own modules (loopbacks, remaps) have no client and no process.
  if (output.client == platform::kPulseNoIndex || output.processId == 0) return false;
  // Our own capture streams must not look like another application using the microphone.
  if (output.processId == platform::CurrentProcessId()) return false;
  if (IsLevelMeterApplication(output.applicationId)) return false;
  const auto image = platform::ProcessImageName(output.processId);
  // An unreadable process is still admitted, with an empty name, because neither search below can
  // match in an empty string. A readable process without an image name falls back to the binary
  // name the client gave, then to "unknown".
  if (!image) {
    processName->clear();  // the process cannot be looked at from here
  } else if (!image->empty()) {
    *processName = *image;
  } else {
    *processName = output.processBinary.empty() ? "unknown" : output.processBinary;
  }
  return processName->find("SystemSettings") == std::string::npos &&
         processName->find("rundll") == std::string::npos;
}

// The caller holds mutex_. Paused sessions and ended ones that still await EraseSession are not
// counted.
size_t EndpointListener::ActiveCountLocked() const {
  return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) {
    return !s.second.expired && s.second.details.state == AudioDeviceState::Active;
  }));
}

// Brings one stream's session up to date from a full snapshot, so repeated or identical updates do
// no harm. An unknown stream on the endpoint opens a session, a known one changes state when it
// pauses or resumes, and one that moved to another source ends. The outcome is noted under the
// lock and reported after it is released, since the observer may call back into methods that take
// the lock, such as EraseSession.
void EndpointListener::OnSourceOutput(const PulseSourceOutputInfo& output) {
  if (!isMic_ || retired_.load()) return;
  enum class Report { None, Changed, Destroyed } report = Report::None;
  AudioSessionDetails details;
  size_t count = 0;
  {
    std::unique_lock lock(mutex_);
    // The explicit test matters when the endpoint is gone: a stream without a source could
    // otherwise equal the "no index" value and seem to be on it.
    const bool onEndpoint =
        deviceIndex_ != platform::kPulseNoIndex && output.source == deviceIndex_;
    auto it = sessions_.find(output.index);
    if (it != sessions_.end() && it->second.expired && onEndpoint) {
      // The same stream came back after it had moved away: a new session.
      spdlog::info("Win: session destroyed processId:{}", it->second.details.processId);
      // Taking the old entry out lets the stream run through the new-session branch below,
      // including the admission check.
      sessions_.erase(it);
      it = sessions_.end();
    }
    if (it == sessions_.end()) {
      if (!onEndpoint) return;
      // The process lookup runs without the lock. The iterator must not be used afterwards, which
      // is why the map is searched again by index once the lock is back.
      lock.unlock();
      std::string name;
      if (!Admit(output, &name)) return;
      lock.lock();
      if (sessions_.count(output.index) != 0 || retired_.load()) return;  // raced: keep the first
      Session session;
      session.details.isMic = true;
      session.details.processId = output.processId;
      session.details.processName = name;
      session.details.state = output.corked ? AudioDeviceState::Inactive : AudioDeviceState::Active;
      spdlog::info("Win: session created processId:{} processName:{}", output.processId, name);
      sessions_.emplace(output.index, session);
      // A stream that starts paused is recorded silently; its first report comes when it resumes
      // and the state comparison further down sees the difference.
      if (session.details.state == AudioDeviceState::Active) {
        report = Report::Changed;
        details = session.details;
        count = ActiveCountLocked();
      }
    } else if (!it->second.expired) {
      Session& session = it->second;
      if (!onEndpoint) {
        // Moved to another source: this application no longer records from us.
        session.expired = true;
        // The entry stays in the map as expired, so further updates from the other source are
        // ignored until the stream returns or EraseSession removes it.
        session.details.state = AudioDeviceState::Inactive;
        report = Report::Destroyed;
        details = session.details;
      } else {
        const AudioDeviceState state =
            output.corked ? AudioDeviceState::Inactive : AudioDeviceState::Active;
        // Updates also arrive for changes that don't matter here, such as volume, so only a real
        // change of state is reported. The count is taken after the change: with two active
        // streams, one pausing is reported with a count of 1.
        if (state != session.details.state) {
          session.details.state = state;
          report = Report::Changed;
          details = session.details;
          count = ActiveCountLocked();
        }
      }
    }
  }
  if (report == Report::Changed) {
    manager_.Observer()->OnAudioSessionChanged(details, count);
  } else if (report == Report::Destroyed) {
    manager_.Observer()->OnSessionDestroyed(details.processId);
  }
}

// Ends the session but leaves the entry for EraseSession. A stream that had already moved away is
// expired by then, so its removal does not report a second end.
void EndpointListener::OnSourceOutputRemoved(uint32_t index) {
  if (!isMic_ || retired_.load()) return;
  uint32_t pid = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(index);
    if (it == sessions_.end() || it->second.expired) return;
    it->second.expired = true;
    it->second.details.state = AudioDeviceState::Inactive;
    pid = it->second.details.processId;
  }
  manager_.Observer()->OnSessionDestroyed(pid);
}

// Works on a retired listener too, since both callers retire it first. Marking sessions expired
// makes a second run report nothing, which matters after a lost connection: the sessions are ended
// at the loss, and again when the reconnection replaces the listener. A process with two live
// streams is reported twice.
void EndpointListener::EndSessions() {
  std::vector<uint32_t> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto& [index, session] : sessions_) {
      if (session.expired) continue;  // its end was reported already
      session.expired = true;
      session.details.state = AudioDeviceState::Inactive;
      ended.push_back(session.details.processId);
    }
  }
  for (const uint32_t pid : ended) manager_.Observer()->OnSessionDestroyed(pid);
}

// Does nothing while the endpoint is absent; OnDevice applies the volume rule when it comes back.
// The request needs the channel count of the last update, as the server sets a volume per channel.
void EndpointListener::SetFullVolume() {
  uint32_t channels = 0;
  {
    std::lock_guard lock(mutex_);
    if (deviceIndex_ == platform::kPulseNoIndex) return;
    channels = channels_;
  }
  manager_.Client()->SetDeviceVolume(isMic_, name_, channels, 1.0);
}

// Removes each ended session of the process. If process 42 has one expired and one live stream,
// only the expired entry goes.
void EndpointListener::EraseSession(uint32_t processId) {
  std::lock_guard lock(mutex_);
  // Only sessions that ended: a newer session of the same process stays followed.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.details.processId == processId && it->second.expired) {
      spdlog::info("Win: session destroyed processId:{}", processId);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Includes ended sessions that were not erased yet, so it can exceed the active count given to the
// observer.
size_t EndpointListener::SessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// ---------------------------------------------------------------------------------------------
// PulseDeviceManager

PulseDeviceManager::PulseDeviceManager(IDeviceChangeObserver* observer,
                                       platform::PulseConnector connector, VadHandleHolder& vad)
    : IDeviceManager(observer), connector_(std::move(connector)), vad_(vad) {}

PulseDeviceManager::~PulseDeviceManager() {
  {
    // Set under the mutex the reconnect thread waits with, so the thread cannot test the flag,
    // miss the notification and then sleep.
    std::lock_guard lock(reconnectMutex_);
    stopping_ = true;
  }
  reconnectCv_.notify_all();
  // The thread has to end before the client is read: a reconnection still running could otherwise
  // install and subscribe a new client after the old one was unsubscribed.
  if (reconnectThread_.joinable()) reconnectThread_.join();
  const auto client = Client();
  // No event runs past this point, so the listeners can go.
  if (client) client->Unsubscribe();
  std::shared_ptr<EndpointListener> mic;
  std::shared_ptr<EndpointListener> speaker;
  std::string speakerId;
  bool initialized = false;
  {
    std::lock_guard lock(stateMutex_);
    initialized = initialized_;
    mic = std::move(micListener_);
    speaker = std::move(speakerListener_);
    speakerActivated_ = false;
    speakerId = virtualSpeakerId_;
    // No endpoint is wanted any more, so the unplugging below is not something to be undone.
    plugged_[kCapture] = plugged_[kRender] = false;
  }
  if (initialized) {
    JackInDevice(vad_, false, true);
    if (mic) mic->Retire();
    mic.reset();
    if (!speakerId.empty()) {
      JackInDevice(vad_, false, false);
      if (speaker) speaker->Retire();
      speaker.reset();
    }
    CloseVadDevice(vad_);
  }
  std::lock_guard lock(clientMutex_);
  client_.reset();
}

// Returns a shared copy, so a caller's client stays alive while a reconnection swaps in another.
// It is null before Initialize has connected.
std::shared_ptr<platform::IPulseClient> PulseDeviceManager::Client() const {
  std::lock_guard lock(clientMutex_);
  return client_;
}

// The handler carries its connection's generation, which lets OnConnectionLost tell the current
// connection from a replaced one. A failed subscription is only logged; lists and requests still
// go through this client, but no events arrive. The handler holds a plain this, hence the
// Unsubscribe in the destructor.
void PulseDeviceManager::SubscribeClient(platform::IPulseClient& client, uint64_t generation) {
  if (!client.Subscribe([this, generation](const PulseEvent& event) { OnEvent(event, generation); })) {
    spdlog::warn("Win: Failed to subscribe to device events: {}", client.LastError());
  }
}

bool PulseDeviceManager::Initialize() {
  std::string error;
  std::shared_ptr<platform::IPulseClient> client = connector_("Vader device manager", &error);
  if (!client) {
    spdlog::error("Win: Failed to connect to the sound server: {}", error);
    return false;
  }
  uint64_t generation = 0;
  {
    std::lock_guard lock(clientMutex_);
    client_ = client;
    generation = ++generation_;
  }
  // Subscribed before anything is read, so a change made between the reading and the subscription
  // is not lost; at worst it is seen twice.
  SubscribeClient(*client, generation);
  if (auto server = client->GetServerInfo()) {
    std::lock_guard lock(stateMutex_);
    // An event may already have delivered newer defaults since the subscription, and those must
    // not be overwritten.
    if (!serverKnown_) {
      server_ = *server;
      serverKnown_ = true;
    }
  }
  OpenVadDevice(vad_, connector_);  // without it, jack-in requests fail and log
  {
    std::lock_guard lock(stateMutex_);
    // Has to be set before the enumeration below, because FindVirtualDevice starts a listener only
    // once this is true.
    initialized_ = true;
  }
  // Assigning to a thread that is still joinable would end the process, so a second call keeps the
  // existing one.
  if (!reconnectThread_.joinable()) reconnectThread_ = std::thread([this] { ReconnectLoop(); });
  EnumerateDevices();
  return true;
}

// Rebuilds the whole list under its lock, so readers that take the lock don't see it half filled.
// The list is emptied first: if the server can't be read, it stays empty rather than showing old
// devices.
void PulseDeviceManager::EnumerateDevices() {
  const auto client = Client();
  if (!client) return;
  std::lock_guard listLock(mutex_);
  devices_.clear();
  auto sources = client->ListSources();
  auto sinks = sources ? client->ListSinks() : std::nullopt;
  if (!sources || !sinks) {
    spdlog::error("Win: Failed to get DeviceCollection hr:{} ({})", Hr(false),
                  client->LastError());
    return;
  }
  {
    // A removal event carries only an index, so OnDeviceGone needs this table to find the name.
    // Monitors are recorded too, so that their removal can be recognised and ignored.
    std::lock_guard lock(stateMutex_);
    for (const auto& d : *sources) known_[{true, d.index}] = {d.name, true, d.isMonitor};
    for (const auto& d : *sinks) known_[{false, d.index}] = {d.name, false, false};
  }
  // Must precede the loop, in which each device is compared with the defaults read here.
  RefreshDefaultDevices();
  // Numbers run on from inputs to outputs and monitors take none: two microphones and three
  // speakers get 0 to 1 and 2 to 4.
  int32_t index = 0;
  for (const bool capture : {true, false}) {
    for (const auto& d : capture ? *sources : *sinks) {
      if (d.isMonitor) continue;  // playback audio of a sink, not an input of its own
      AudioDeviceInfo info = ReadDeviceInfo(d, capture, index++);
      devices_.push_back(std::move(info));
    }
  }
}

// Besides filling the record, this is where virtual endpoints are discovered: the call to
// FindVirtualDevice may store an id, start a listener and notify the observer.
AudioDeviceInfo PulseDeviceManager::ReadDeviceInfo(const PulseDeviceInfo& device, bool capture,
                                                   int32_t index) {
  AudioDeviceInfo info;
  info.deviceUid = device.name;
  info.deviceName = device.description;
  info.index = index;
  info.type = capture ? DeviceType::Capture : DeviceType::Render;
  info.isDefault = IsDefaultDevice(device.name, capture);
  info.kind = KindOf(device);
  FindVirtualDevice(device.description, device.name, capture);
  return info;
}

// Two devices of one direction can qualify. While the virtual microphone stands in for the user's
// own, the first matches currentId and the second savedId, so the user's choice is still shown as
// a default.
bool PulseDeviceManager::IsDefaultDevice(const std::string& id, bool capture) {
  std::lock_guard lock(stateMutex_);
  const DefaultEndpoint& e = defaults_[Flow(capture)];
  return id == e.currentId || id == e.savedId;
}

bool PulseDeviceManager::FindVirtualDevice(const std::string& name, const std::string& id,
                                           bool capture) {
  // The searched text is 13 characters long, so a shorter description cannot contain it.
  if (name.size() < 13 || name.find("Vader Virtual") == std::string::npos) return false;
  {
    std::lock_guard lock(stateMutex_);
    std::string& stored = capture ? virtualMicId_ : virtualSpeakerId_;
    // Enumerating again must not replace a working listener, which would end its sessions; only a
    // new id goes further.
    if (stored == id) return true;
    stored = id;
    if (initialized_) ReplaceListenerLocked(capture, id);
  }
  observer_->OnDefaultDeviceChanged();
  spdlog::info("Win: Found virt {} id:{} name:{}", capture ? "mic" : "spkr", id, name);
  return true;
}

// The caller holds stateMutex_, and a client must exist whenever there is a listener to retire or
// to start. An empty id only removes the present listener.
void PulseDeviceManager::ReplaceListenerLocked(bool isMic, const std::string& id) {
  auto& slot = isMic ? micListener_ : speakerListener_;
  if (slot) {
    // Takes effect at once, so events already queued are ignored by the old listener. The posted
    // call shares ownership and keeps it alive until its sessions are ended.
    slot->Retire();
    // Its sessions end with it. Reported on the event thread, behind every event received so
    // far (so after any report those make) and never under this manager's lock.
    Client()->Post([retired = slot] { retired->EndSessions(); });
  }
  if (id.empty()) {
    slot.reset();
    return;
  }
  auto listener = std::make_shared<EndpointListener>(*this, id, isMic);
  slot = listener;
  // On the event thread, behind every event received so far: what it reads then is only
  // ever followed by newer events.
  Client()->Post([listener] { listener->Start(); });
}

// When the server can't be read, only the current ids are forgotten. The saved ids stay, so a
// default that was replaced can still be given back.
void PulseDeviceManager::RefreshDefaultDevices() {
  const auto client = Client();
  if (!client) return;
  auto server = client->GetServerInfo();
  std::lock_guard lock(stateMutex_);
  if (!server) {
    spdlog::warn("Win: RefreshDefaultDevices hr:{} ({})", Hr(false), client->LastError());
    defaults_[kRender].currentId.clear();
    defaults_[kCapture].currentId.clear();
    return;
  }
  defaults_[kRender].currentId = server->defaultSinkName;
  defaults_[kCapture].currentId = server->defaultSourceName;
}

// The speaker's flag is set first and stays set even if plugging in fails. It is what allows the
// speaker to become the default and lets changes of the default output be reported; the microphone
// needs no such flag.
bool PulseDeviceManager::ActivateVirtualDevice(DeviceType type) {
  const bool capture = type == DeviceType::Capture;
  if (!capture) {
    std::lock_guard lock(stateMutex_);
    speakerActivated_ = true;
  }
  return SwitchVirtualDevice(true, capture);
}

// plugMutex_ covers the request and the bookkeeping together, so a switch cannot interleave with
// ShowVirtualDevice or with the plugging in after a reconnection. The state lock is released
// during the request, because event handlers need it.
bool PulseDeviceManager::SwitchVirtualDevice(bool on, bool isMic) {
  std::lock_guard plug(plugMutex_);
  bool initialized = false;
  std::string id;
  {
    std::lock_guard lock(stateMutex_);
    initialized = initialized_;
    id = isMic ? virtualMicId_ : virtualSpeakerId_;
    // Expected before the request goes out: the endpoint's removal may be reported first.
    if (!on) plugged_[Flow(isMic)] = false;
    // An explicit switch overrides a return still expected from a reconnection, so that return is
    // no longer announced.
    awaitingReturn_[Flow(isMic)] = false;
  }
  const bool result = initialized ? JackInDevice(vad_, on, isMic) : SetDeviceVisibility(id, on);
  std::lock_guard lock(stateMutex_);
  // Plugging in is remembered only if it succeeded, whereas unplugging was recorded before the
  // request. A listener is started even after a failure, since it picks the endpoint up whenever
  // the server lists it.
  if (on) {
    plugged_[Flow(isMic)] = result;
    // Not found yet: the enumeration that finds it starts its listener.
    if (id.empty()) return result;
    ReplaceListenerLocked(isMic, id);
  } else {
    // The endpoint's id is kept, so the next activation can start a listener without waiting for
    // an enumeration.
    ReplaceListenerLocked(isMic, "");
  }
  return result;
}

void PulseDeviceManager::DeactivateVirtualDevice(DeviceType type) {
  const bool capture = type == DeviceType::Capture;
  if (!capture) {
    std::lock_guard lock(stateMutex_);
    speakerActivated_ = false;
    if (virtualSpeakerId_.empty()) return;
  }
  // The default the virtual endpoint replaced comes back now, not only at shutdown, so a
  // sign-out or switching conversion off leaves the user's own device as the default.
  SetDefaultEndpoint(false, capture);
  SwitchVirtualDevice(false, capture);
}

void PulseDeviceManager::SetVirtualDeviceAsDefault(bool enable, DeviceType type) {
  const bool capture = type == DeviceType::Capture;
  if (enable && !capture) {
    std::lock_guard lock(stateMutex_);
    if (!speakerActivated_) return;
  }
  // Restoring does not depend on the speaker being in use: a default it replaced is given
  // back whenever it is asked for.
  SetDefaultEndpoint(enable, capture);
}

// Enabling remembers the current default and puts the virtual endpoint in its place; disabling
// gives the remembered one back, once. With "usb_mic" as default, enabling stores it as savedId
// and disabling requests it again. currentId does not change here, only at the next
// RefreshDefaultDevices.
void PulseDeviceManager::SetDefaultEndpoint(bool enable, bool capture) {
  const auto client = Client();
  if (!client) return;
  std::string target;
  {
    std::lock_guard lock(stateMutex_);
    DefaultEndpoint& e = defaults_[Flow(capture)];
    const std::string& virtualId = capture ? virtualMicId_ : virtualSpeakerId_;
    if (enable) {
      // If the virtual endpoint is the default already, going on would save it as its own
      // predecessor and lose the user's device.
      if (virtualId.empty() || virtualId == e.currentId) return;
      target = virtualId;
      e.savedId = e.currentId;
    } else {
      if (e.savedId.empty()) return;
      target = e.savedId;
      e.savedId.clear();
    }
  }
  // Sent without the state lock, which the handler of the resulting server event takes.
  const bool ok = capture ? client->SetDefaultSource(target) : client->SetDefaultSink(target);
  if (ok) {
    spdlog::info("Win: Set as def {} mic device:'{}'. hr:{}", kRole, target, Hr(ok));
  } else {
    spdlog::info("Win: Set as def {} mic device:'{}'. hr:{} ({})", kRole, target, Hr(ok),
                 client->LastError());
  }
}

// Handles only the two virtual endpoints and learns the direction from which id matches. Both
// callers hold plugMutex_ but not stateMutex_, which is taken here. A failed request leaves
// plugged_ as it was.
bool PulseDeviceManager::SetDeviceVisibility(const std::string& id, bool visible) {
  if (id.empty()) return false;
  bool capture = false;
  {
    std::lock_guard lock(stateMutex_);
    if (id == virtualMicId_) {
      capture = true;
    } else if (id != virtualSpeakerId_) {
      // The server cannot hide other endpoints.
      spdlog::info("Win: set visibility:{} device:'{}'. hr:{}", visible, id, Hr(false));
      return false;
    }
  }
  const bool ok = JackInDevice(vad_, visible, capture);
  spdlog::info("Win: set visibility:{} device:'{}'. hr:{}", visible, id, Hr(ok));
  if (ok) {
    std::lock_guard lock(stateMutex_);
    plugged_[Flow(capture)] = visible;
  }
  return ok;
}

// Plugs in an endpoint that was unloaded while in use. Unlike SwitchVirtualDevice it keeps the
// listener, which receives the new index with the endpoint's next update. It returns false if the
// endpoint was never found.
bool PulseDeviceManager::ShowVirtualDevice(bool isMic) {
  std::lock_guard plug(plugMutex_);
  std::string id;
  {
    std::lock_guard lock(stateMutex_);
    id = isMic ? virtualMicId_ : virtualSpeakerId_;
  }
  return SetDeviceVisibility(id, true);
}

void PulseDeviceManager::SetVolumeControlMode(bool adaptive) {
  // Stored before the volumes are reset, so an update arriving meanwhile is already judged by the
  // new mode. Changing to adaptive leaves the volumes where they are.
  adaptive_.store(adaptive);
  spdlog::info("Win: Volume control mode set to: {}", adaptive ? "adaptive" : "locked");
  if (adaptive) return;
  spdlog::info("Win: Reverting virtual devices volume to 100%");
  std::shared_ptr<EndpointListener> speaker;
  std::shared_ptr<EndpointListener> mic;
  {
    std::lock_guard lock(stateMutex_);
    speaker = speakerListener_;
    mic = micListener_;
  }
  if (speaker) speaker->SetFullVolume();
  if (mic) mic->SetFullVolume();
}

// Only the microphone is asked, because a speaker's listener follows no sessions.
void PulseDeviceManager::EraseSession(uint32_t processId) {
  spdlog::debug("Win: session erase processId:{}", processId);
  std::shared_ptr<EndpointListener> mic;
  {
    std::lock_guard lock(stateMutex_);
    mic = micListener_;
  }
  if (mic) mic->EraseSession(processId);
}

std::shared_ptr<EndpointListener> PulseDeviceManager::Listener(bool isMic) const {
  std::lock_guard lock(stateMutex_);
  return isMic ? micListener_ : speakerListener_;
}

// ---------------------------------------------------------------------------------------------
// Events (event thread)

void PulseDeviceManager::OnEvent(const PulseEvent& event, uint64_t generation) {
  // Listeners are copied out under the state lock and called after it is released; the copy keeps
  // one alive if another thread replaces it meanwhile.
  switch (event.kind) {
    case PulseEvent::Kind::DeviceUpdated: {
      const PulseDeviceInfo& d = event.device;
      std::shared_ptr<EndpointListener> listener;
      bool isVirtual = false;
      bool returned = false;
      {
        std::lock_guard lock(stateMutex_);
        // Recorded before the monitor check, so that the later removal finds the entry and knows
        // it for a monitor.
        known_[{event.isSource, d.index}] = {d.name, event.isSource, d.isMonitor};
        if (d.isMonitor) return;
        const std::string& virtualId = event.isSource ? virtualMicId_ : virtualSpeakerId_;
        isVirtual = !virtualId.empty() && d.name == virtualId;
        if (isVirtual) listener = event.isSource ? micListener_ : speakerListener_;
        // Reconnect marks the endpoints it plugs in again; the first listing as new uses the mark
        // up, so the return is announced once.
        if (isVirtual && event.isNew) {
          returned = awaitingReturn_[Flow(event.isSource)];
          awaitingReturn_[Flow(event.isSource)] = false;
        }
      }
      if (event.isNew) {
        spdlog::info("Win: OnDeviceAdded deviceId:{}", d.name);
        // A known virtual endpoint appears because it was plugged in, so it is no news to the
        // observer. One whose id is not stored yet counts as an ordinary device and is reported.
        if (!isVirtual) {
          spdlog::info("Win: OnDeviceStateChanged deviceId:{} newstate:{}", d.name, 1);
          observer_->OnDevicesChanged();
          DeviceBack(d.name);
        }
      }
      // Runs for changes as well as for new devices, which is how a mute or a volume change gets
      // corrected.
      if (listener) listener->OnDevice(d);
      // Back on a new server: it can be the default again now that the server lists it.
      if (returned) observer_->OnDefaultDeviceChanged();
      break;
    }
    case PulseEvent::Kind::DeviceRemoved:
      OnDeviceGone(event);
      break;
    case PulseEvent::Kind::ServerChanged:
      OnServerChanged(event.server);
      break;
    case PulseEvent::Kind::SourceOutputUpdated:
    case PulseEvent::Kind::SourceOutputRemoved: {
      std::shared_ptr<EndpointListener> mic;
      {
        std::lock_guard lock(stateMutex_);
        mic = micListener_;
      }
      if (!mic) return;
      if (event.kind == PulseEvent::Kind::SourceOutputUpdated) {
        mic->OnSourceOutput(event.sourceOutput);
      } else {
        mic->OnSourceOutputRemoved(event.index);
      }
      break;
    }
    case PulseEvent::Kind::ConnectionLost:
      OnConnectionLost(generation);
      break;
  }
}

// Has three outcomes: an ordinary device is reported as a change of the list, a virtual endpoint
// still wanted is asked for again, and one that was unplugged on purpose causes no report.
void PulseDeviceManager::OnDeviceGone(const PulseEvent& event) {
  KnownDevice gone;
  bool named = false;
  bool isVirtual = false;
  bool wanted = false;
  std::shared_ptr<EndpointListener> listener;
  {
    std::lock_guard lock(stateMutex_);
    // An index that was never recorded leaves the name empty. The change of the list is still
    // reported, but no stream can be matched to it.
    if (auto it = known_.find({event.isSource, event.index}); it != known_.end()) {
      gone = it->second;
      named = true;
      known_.erase(it);
    }
    if (named && gone.isMonitor) return;
    const std::string& virtualId = event.isSource ? virtualMicId_ : virtualSpeakerId_;
    isVirtual = named && !virtualId.empty() && gone.name == virtualId;
    if (isVirtual) {
      // SwitchVirtualDevice clears this before it unplugs, so true here means the removal was not
      // requested.
      wanted = plugged_[Flow(event.isSource)];
      listener = event.isSource ? micListener_ : speakerListener_;
    }
  }
  spdlog::info("Win: OnDeviceRemoved deviceId:{}", gone.name);
  // The server moves the streams of a vanished device elsewhere instead of ending them; our
  // own streams on it end here, so their owners hear of the loss and can restart later.
  if (named) AbortPortAudioStreamsOnDevice(gone.name);
  if (listener) listener->OnDeviceRemoved();
  if (!isVirtual) {
    spdlog::info("Win: OnDeviceStateChanged deviceId:{} newstate:{}", gone.name, 4);
    observer_->OnDevicesChanged();
  } else if (wanted) {
    // Unloaded behind our back while in use: the owner plugs it in again.
    spdlog::info("Win: OnDeviceStateChanged deviceId:{} newstate:{}", gone.name, 2);
    observer_->ShowVirtualDevice(event.isSource);
  }
}

// The server sends this event for other changes too, so the names are compared with the last ones
// seen. The first information after a loss counts as a change. The new names are stored even while
// the speaker is not activated, so a change of output made then is not reported later. If both
// directions changed, the observer is called twice.
void PulseDeviceManager::OnServerChanged(const platform::PulseServerInfo& server) {
  bool reportCapture = false;
  bool reportRender = false;
  {
    std::lock_guard lock(stateMutex_);
    const bool known = serverKnown_;
    reportCapture = !known || server.defaultSourceName != server_.defaultSourceName;
    reportRender = (!known || server.defaultSinkName != server_.defaultSinkName) &&
                   speakerActivated_;
    server_ = server;
    serverKnown_ = true;
  }
  if (reportRender) {
    spdlog::info("Win: OnDefaultDeviceChanged flow:{} role:{} deviceId:{}", kRender, kRole,
                 server.defaultSinkName);
    observer_->OnDefaultDeviceChanged();
  }
  if (reportCapture) {
    spdlog::info("Win: OnDefaultDeviceChanged flow:{} role:{} deviceId:{}", kCapture, kRole,
                 server.defaultSourceName);
    observer_->OnDefaultDeviceChanged();
  }
}

void PulseDeviceManager::OnConnectionLost(uint64_t generation) {
  {
    std::lock_guard lock(clientMutex_);
    if (generation != generation_) return;  // a client already replaced
  }
  spdlog::error("Win: Lost the connection to the sound server");
  std::shared_ptr<EndpointListener> mic;
  std::shared_ptr<EndpointListener> speaker;
  bool initialized = false;
  {
    std::lock_guard lock(stateMutex_);
    initialized = initialized_;
    // Names are collected because indices mean nothing on a restarted server. They add up over
    // repeated losses until each device is seen again.
    for (const auto& [key, device] : known_) {
      if (!device.isMonitor) awaitedDevices_.insert(device.name);
    }
    known_.clear();
    serverKnown_ = false;
    // Devices that return are held back until ReportReturnedDevices opens the way; their names
    // wait in awaitedDevices_.
    reportReturns_ = false;
    mic = micListener_;
    speaker = speakerListener_;
  }
  // Every device went with the server: the list says so until it is back.
  {
    std::lock_guard listLock(mutex_);
    devices_.clear();
  }
  // The applications' streams on the virtual microphone ended with the server. The listeners
  // stay in their slots, ignoring the dead connection, until the reconnection replaces them.
  for (const auto& listener : {mic, speaker}) {
    if (!listener) continue;
    // The order matters: without an index and retired, the listener takes in nothing more, so
    // ending its sessions is final. They are ended directly, as this already runs on the event
    // thread.
    listener->OnDeviceRemoved();
    listener->Retire();
    listener->EndSessions();
  }
  observer_->OnDevicesChanged();
  if (!initialized) return;
  {
    // Recording the lost generation is what makes LostLocked true and wakes the reconnect thread.
    // A report time left from an earlier loss is dropped, since its devices are gone again.
    std::lock_guard lock(reconnectMutex_);
    lostGeneration_ = generation;
    lostAt_ = std::chrono::steady_clock::now();
    returnsDueAt_.reset();
  }
  reconnectCv_.notify_all();
}

void PulseDeviceManager::DeviceBack(const std::string& name) {
  {
    std::lock_guard lock(stateMutex_);
    // Before the flag is set the name stays in the set for ReportReturnedDevices to find. Erasing
    // it here means each return is passed on once.
    if (!reportReturns_ || awaitedDevices_.erase(name) == 0) return;
  }
  // A pipeline whose stream ended with the old server found no device to restart on then;
  // told again now that the device is listed, it restarts on it.
  ReportEndedPortAudioStreamsOnDevice(name);
}

// ---------------------------------------------------------------------------------------------
// Reconnection (its own thread)

bool PulseDeviceManager::LostLocked() {
  // The caller holds reconnectMutex_, which guards lostGeneration_. If generation 3 is lost, 3
  // equals 3 until Reconnect raises generation_ to 4; no separate flag has to be cleared.
  std::lock_guard lock(clientMutex_);
  return lostGeneration_ == generation_;
}

// Sleeps in one of three states: retrying while the connection is lost, waiting for the time to
// report returned devices, or idle until a loss or the stop. reconnectMutex_ is held except during
// the actual work.
void PulseDeviceManager::ReconnectLoop() {
  std::unique_lock lock(reconnectMutex_);
  while (!stopping_) {
    if (LostLocked()) {
      auto pause = kReconnectFirstPause;
      while (LostLocked()) {
        // The pause comes before the first attempt too, giving the server time to restart, and
        // doubles after each failure up to the maximum. A stop ends the wait early.
        if (reconnectCv_.wait_for(lock, pause, [&] { return stopping_; })) return;
        // Reconnect waits for a handler of the old connection to finish, and that handler may be
        // in OnConnectionLost wanting this mutex; holding it here would deadlock.
        lock.unlock();
        const bool connected = Reconnect();
        lock.lock();
        if (connected) {
          // Counted from the loss, not from the reconnection. If connecting took longer than that,
          // the time has passed already and the wait below ends at once.
          returnsDueAt_ = lostAt_ + kReportReturnsAfterLoss;
        } else {
          pause = std::min(pause * 2, kReconnectMaxPause);
        }
      }
    } else if (returnsDueAt_) {
      // True means a stop or a new loss, which the top of the loop handles; false means the time
      // was reached.
      if (reconnectCv_.wait_until(lock, *returnsDueAt_, [&] { return stopping_ || LostLocked(); })) continue;
      returnsDueAt_.reset();
      lock.unlock();
      ReportReturnedDevices();
      lock.lock();
    } else {
      reconnectCv_.wait(lock, [&] { return stopping_ || LostLocked(); });
    }
  }
}

// Puts a new connection in place of the lost one and restores what was in use. It returns false
// only if no connection could be made, and then nothing has changed.
bool PulseDeviceManager::Reconnect() {
  std::string error;
  std::shared_ptr<platform::IPulseClient> client = connector_("Vader device manager", &error);
  if (!client) {
    spdlog::debug("Win: Sound server not back yet: {}", error);
    return false;
  }
  uint64_t generation = 0;
  {
    std::lock_guard lock(clientMutex_);
    generation = generation_ + 1;
  }
  // Subscribed before the reads below, so a device that appears between them is still announced.
  SubscribeClient(*client, generation);
  std::shared_ptr<platform::IPulseClient> old;
  {
    std::lock_guard lock(clientMutex_);
    // Swapped together with the generation under one lock, so a late loss report of the old client
    // no longer matches. Unsubscribing comes after the lock is released, since old handlers may
    // call Client().
    old = std::exchange(client_, client);
    generation_ = generation;
  }
  // Waits for a handler of the old connection still running; none runs after this.
  if (old) old->Unsubscribe();
  old.reset();
  spdlog::info("Win: Reconnected to the sound server");
  if (auto server = client->GetServerInfo()) {
    std::lock_guard lock(stateMutex_);
    server_ = *server;
    serverKnown_ = true;
  }
  {
    // The endpoints that were in use come back, followed by listeners on the new server.
    std::lock_guard plug(plugMutex_);
    bool replug[2] = {false, false};
    {
      std::lock_guard lock(stateMutex_);
      for (const bool isMic : {true, false}) {
        const int flow = Flow(isMic);
        // The loss left plugged_ untouched, so it still says which endpoints were wanted.
        replug[flow] = plugged_[flow];
        // Set before the request goes out, because the endpoint may be listed before JackInDevice
        // returns.
        awaitingReturn_[flow] = replug[flow];
        const std::string& id = isMic ? virtualMicId_ : virtualSpeakerId_;
        // A listener retired by the loss still fills its slot, which shows the endpoint was being
        // followed. One that was deactivated has an empty slot and is not plugged, so it gets no
        // new listener.
        const bool followed = (isMic ? micListener_ : speakerListener_) != nullptr;
        if (!id.empty() && (followed || replug[flow])) ReplaceListenerLocked(isMic, id);
      }
    }
    for (const bool isMic : {true, false}) {
      if (replug[Flow(isMic)] && !JackInDevice(vad_, true, isMic)) {
        spdlog::error("Win: Failed to plug the virtual {} in again", isMic ? "mic" : "spkr");
      }
    }
  }
  // Last, so the list is rebuilt after the requests to plug in and with the new server's defaults.
  EnumerateDevices();
  // Reported on the event thread, in line with the new server's events.
  client->Post([this] {
    observer_->OnDevicesChanged();
    observer_->OnDefaultDeviceChanged();
  });
  return true;
}

// Handles devices that came back before the report time, and sets the flag so that later ones go
// through DeviceBack. Flag and scan share one lock, so a device is reported by one path and not by
// both; names still missing stay awaited.
void PulseDeviceManager::ReportReturnedDevices() {
  std::vector<std::string> back;
  {
    std::lock_guard lock(stateMutex_);
    reportReturns_ = true;
    for (const auto& [key, device] : known_) {
      if (!device.isMonitor && awaitedDevices_.erase(device.name) != 0) back.push_back(device.name);
    }
  }
  // Called without the state lock, because this runs the stream owners' callbacks.
  for (const std::string& name : back) ReportEndedPortAudioStreamsOnDevice(name);
}

}  // namespace pulse
}  // namespace vader

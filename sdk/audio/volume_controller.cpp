#include "sdk/audio/volume_controller.h"

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

namespace vader {
namespace {

// The label of the construction's log lines, as the other platform's controller logs them.
constexpr const char* kCtorName = "WindowsVolumeController";
// The failure value printed where the other platform prints a result code: the sound server
// gives none for a lost source or connection.
constexpr int32_t kFailure = -1;

float ClampRead(double volume) { return static_cast<float>(std::clamp(volume, 0.0, 1.0)); }

}  // namespace

PulseVolumeController::PulseVolumeController(const std::string& uid, platform::PulseConnector connector) {
  deviceUid = uid;
  std::string error;
  client_ = connector("Vader volume control", &error);
  if (!client_) {
    spdlog::error("{}: Failed to connect to the sound server: {}", kCtorName, error);
    return;
  }
  const auto sources = client_->ListSources();
  if (!sources) {
    spdlog::error("{}: Failed to enumerate audio endpoints: {:#x}", kCtorName, kFailure);
    client_.reset();
    return;
  }
  const auto it = std::find_if(sources->begin(), sources->end(), [&](const platform::PulseDeviceInfo& d) {
    return !d.isMonitor && d.name == uid;
  });
  if (it == sources->end()) {
    spdlog::error("{}: Device with UID '{}' not found.", kCtorName, uid);
    client_.reset();
    return;
  }
  index_ = it->index;
  channels_ = std::max<uint32_t>(it->channels, 1);
  volume_ = ClampRead(it->volume);
  muted_ = it->muted;

  // Events carry the source as read after the change; they keep the cache current. The
  // first read above may be older than an event queued before the subscription: that event
  // still arrives and wins.
  const bool subscribed = client_->Subscribe([this](const platform::PulseEvent& e) {
    using Kind = platform::PulseEvent::Kind;
    switch (e.kind) {
      case Kind::DeviceUpdated:
        if (e.isSource && e.device.index == index_) {
          volume_ = ClampRead(e.device.volume);
          muted_ = e.device.muted;
        }
        break;
      case Kind::DeviceRemoved:
        if (e.isSource && e.index == index_) bound_ = false;
        break;
      case Kind::ConnectionLost:
        bound_ = false;
        break;
      default:
        break;
    }
  });
  if (!subscribed) {
    spdlog::error("{}: Failed to activate volume control: {:#x}", kCtorName, kFailure);
    client_.reset();
    return;
  }
  try {
    writer_ = std::thread([this] { RunWriter(); });
  } catch (const std::system_error& e) {
    // Without its writer no write could be sent: the controller stays unbound.
    spdlog::error("{}: Failed to start the volume writer: {}", kCtorName, e.what());
    client_->Unsubscribe();
    client_.reset();
    return;
  }
  bound_ = true;
  spdlog::debug("{}: Volume control interface activated successfully", kCtorName);
  deviceName = it->name;
}

PulseVolumeController::~PulseVolumeController() {
  if (writer_.joinable()) {
    stopWriter_ = true;
    WakeWriter();
    writer_.join();
  }
  // The handler uses this object: stop it before the members go.
  if (client_) client_->Unsubscribe();
}

void PulseVolumeController::WakeWriter() {
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
}

void PulseVolumeController::RunWriter() {
  uint32_t seen = wake_.load(std::memory_order_acquire);
  for (;;) {
    // What was handed over before the stop still goes out.
    if (volumePending_.exchange(false)) client_->SetDeviceVolume(true, deviceUid, channels_, pendingVolume_.load());
    if (mutePending_.exchange(false)) client_->SetDeviceMute(true, deviceUid, pendingMute_.load());
    if (stopWriter_) return;
    wake_.wait(seen, std::memory_order_acquire);
    seen = wake_.load(std::memory_order_acquire);
  }
}

float PulseVolumeController::getVolume() {
  if (!client_) {
    spdlog::error("{}: getVolume called but vol_ctrl_ is null", "getVolume");
    return 0.5f;
  }
  if (!bound_) {
    spdlog::error("{}: GetMasterVolumeLevelScalar failed: {:#x}", "getVolume", kFailure);
    return 0.5f;
  }
  return volume_;
}

void PulseVolumeController::setVolume(float volume) {
  if (!client_) {
    spdlog::error("{}: setVolume called but vol_ctrl_ is null", "setVolume");
    return;
  }
  const float v = std::max(std::min(volume, kMaxVolume), kMinVolume);
  if (!bound_) {
    spdlog::error("{}: SetMasterVolumeLevelScalar failed: {:#x}", "setVolume", kFailure);
    return;
  }
  // The next read sees the new value at once, as after a synchronous write; the server's
  // change event then confirms it. The client's calls take its main loop's lock, which the
  // capture thread must never wait for: the writer thread sends it.
  volume_ = v;
  pendingVolume_ = v;
  volumePending_ = true;
  WakeWriter();
}

bool PulseVolumeController::isAvailable() { return client_ != nullptr; }

bool PulseVolumeController::isMuted() {
  if (!client_) {
    spdlog::warn("{}: Volume control not available for mute check", "isMuted");
    return false;
  }
  if (!bound_) {
    spdlog::error("{}: Failed to get mute state: HRESULT 0x{:x}", "isMuted", static_cast<uint32_t>(kFailure));
    return false;
  }
  const bool m = muted_;
  spdlog::info("{}: Device muted status: {}", "isMuted", m ? "MUTED" : "UNMUTED");
  return m;
}

void PulseVolumeController::setMute(bool mute) {
  if (!client_) {
    spdlog::error("{}: Volume control not available - cannot set mute state", "setMute");
    return;
  }
  if (!bound_) {
    spdlog::error("{}: Failed to set mute state: HRESULT 0x{:x}", "setMute", static_cast<uint32_t>(kFailure));
    return;
  }
  muted_ = mute;
  pendingMute_ = mute;
  mutePending_ = true;
  WakeWriter();
  spdlog::info("{}: Device {} successfully", "setMute", mute ? "MUTED" : "UNMUTED");
}

}  // namespace vader

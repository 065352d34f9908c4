#pragma once
// Master volume and mute of one capture endpoint (a sound-server source), for the automatic
// gain control of the microphone pipeline.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/pulse_client.h"

namespace vader {

// One endpoint's volume (0.0 .. 1.0) and mute. Failures are logged, never thrown: reads give
// 0.5 / not muted, writes are dropped.
class VolumeController {
 public:
  virtual ~VolumeController() = default;
  virtual float getVolume() = 0;
  virtual void setVolume(float volume) = 0;
  virtual bool isAvailable() = 0;
  virtual bool isMuted() { return false; }
  virtual void setMute(bool mute) = 0;

  std::string deviceUid;   // the id given at construction
  std::string deviceName;  // the id the bound endpoint reports; empty when not bound
};

// The controller on the sound server, bound once at construction to the source named by the
// id; it never rebinds (a source that goes makes every later call fail, logged).
//
// Threads: constructed and destroyed on the thread that starts and stops the microphone
// pipeline; getVolume, setVolume, isMuted and setMute are called from the capture callback
// thread. Those take no lock of the sound-server client: reads come from a cache that the
// server's change events keep current (and that a write updates at once); writes only leave
// the value for the controller's writer thread, which sends it (the latest value wins when
// several come before it runs). The destructor sends what is still pending, then joins it.
class PulseVolumeController : public VolumeController {
 public:
  // `connector` is the sound server the owner chose.
  PulseVolumeController(const std::string& deviceUid, platform::PulseConnector connector);
  ~PulseVolumeController() override;
  PulseVolumeController(const PulseVolumeController&) = delete;
  PulseVolumeController& operator=(const PulseVolumeController&) = delete;

  // Reads above 100 % (the server allows them) are given as 1.0, the range the gain control
  // works in.
  float getVolume() override;
  // Clamped to 0.15 .. 1.0.
  void setVolume(float volume) override;
  bool isAvailable() override;
  bool isMuted() override;
  void setMute(bool mute) override;

  // The lowest and highest volume a write sets.
  static constexpr float kMinVolume = 0.15f;
  static constexpr float kMaxVolume = 1.0f;

 private:
  std::unique_ptr<platform::IPulseClient> client_;
  uint32_t index_ = platform::kPulseNoIndex;
  uint32_t channels_ = 1;
  // The cache (event thread writes, audio thread reads). `bound_` turns false for good when
  // the source or the server goes.
  std::atomic<bool> bound_{false};
  std::atomic<float> volume_{0.5f};
  std::atomic<bool> muted_{false};

  // Hand-over to the writer thread, lock-free on the caller's side: the values, whether each
  // is pending, and a counter the writer waits on (raised after each hand-over).
  void WakeWriter();
  void RunWriter();
  std::atomic<float> pendingVolume_{0.5f};
  std::atomic<bool> volumePending_{false};
  std::atomic<bool> pendingMute_{false};
  std::atomic<bool> mutePending_{false};
  std::atomic<uint32_t> wake_{0};
  std::atomic<bool> stopWriter_{false};
  std::thread writer_;
};

}  // namespace vader

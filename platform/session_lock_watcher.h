#pragma once
// Lock and unlock of this process's login session, from systemd-logind over the system bus
// (sd-bus; DBUS_SYSTEM_BUS_ADDRESS points it elsewhere). The session is the one of
// XDG_SESSION_ID, else the one logind gives for this process. Two sources tell of a change:
// the session's Lock and Unlock signals (a lock asked of logind), and its LockedHint property
// (set by a desktop shell that locks and unlocks the screen itself). Each change of state is
// reported once, whichever source tells first: a Lock followed by the shell's hint is one
// report.
//
// Threads: Start runs on the caller's thread and waits at most kCallTimeout per bus call;
// the report runs on the watcher's own thread. A lost bus connection is logged and the watcher
// connects again (after kRetryDelay, doubling up to kMaxRetryDelay), re-reading the hint.
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vader::platform {

class SessionLockWatcher {
 public:
  using Report = std::function<void(bool locked)>;

  // logind answers within milliseconds; a bus that does not answer at all holds the SDK's
  // start-up this long instead of sd-bus's 25 s.
  static constexpr std::chrono::milliseconds kCallTimeout{2000};
  // First wait before connecting again after the bus went away (a restarted bus is usually
  // back within a second); doubled after each failed attempt up to the maximum.
  static constexpr std::chrono::milliseconds kRetryDelay{1000};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{30000};

  // Connects, finds the session, subscribes and starts the watching thread, which calls
  // `report`. Null with `error` set when there is no bus, no logind or no session.
  static std::unique_ptr<SessionLockWatcher> Start(Report report, std::string& error);

  // Stops the thread promptly (it also waits on an eventfd) and drops the subscription; no
  // report runs after it returns.
  ~SessionLockWatcher();
  SessionLockWatcher(const SessionLockWatcher&) = delete;
  SessionLockWatcher& operator=(const SessionLockWatcher&) = delete;

  // Set by Start, kept across reconnections (the watcher's thread only writes it before it
  // runs and while reconnecting, when the owner does not read it).
  const std::string& SessionPath() const { return sessionPath_; }

 private:
  SessionLockWatcher() = default;
  // Bus, session, subscriptions and the current hint (taken as the state at start, reported
  // when it changed after a reconnection); false with `error` (nothing kept).
  bool Connect(std::string& error, bool atStart);
  void Disconnect();
  void Run();
  // Serves the bus until it is lost (true) or a stop is asked (false).
  bool Serve();
  // Waits up to `delay`; true when a stop was asked.
  bool WaitForStop(std::chrono::milliseconds delay);
  // A state told by either source: reported when it differs from the last one known.
  void Changed(bool locked);
  static int OnSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnProperties(sd_bus_message* message, void* userdata, sd_bus_error* error);

  Report report_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* lockSlot_ = nullptr;
  sd_bus_slot* unlockSlot_ = nullptr;
  sd_bus_slot* propertiesSlot_ = nullptr;
  int stopFd_ = -1;
  std::string sessionPath_;
  // The last state reported or read from the hint; unknown until one of them.
  std::optional<bool> locked_;
  std::thread thread_;
};

}  // namespace vader::platform

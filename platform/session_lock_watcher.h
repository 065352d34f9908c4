#pragma once
// Lock and unlock of this process's login session, from systemd-logind over the system bus
// (sd-bus; DBUS_SYSTEM_BUS_ADDRESS points it elsewhere). The session is the one of
// XDG_SESSION_ID, else the one logind gives for this process. Only the session's Lock and
// Unlock signals are reported (one source, so nothing is reported twice).
#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>


namespace vader::platform {

class SessionLockWatcher {
 public:
  using Report = std::function<void(bool locked)>;

  // Connects, finds the session, subscribes and starts the watching thread, which calls
  // `report`. Null with `error` set when there is no bus, no logind or no session.
  static std::unique_ptr<SessionLockWatcher> Start(Report report, std::string& error);

  // Stops the thread promptly (it also waits on an eventfd) and drops the subscription; no
  // report runs after it returns.
  ~SessionLockWatcher();
  SessionLockWatcher(const SessionLockWatcher&) = delete;
  SessionLockWatcher& operator=(const SessionLockWatcher&) = delete;

  const std::string& SessionPath() const { return sessionPath_; }

 private:
  SessionLockWatcher() = default;
  void Run();
  static int OnSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);

  Report report_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* lockSlot_ = nullptr;
  sd_bus_slot* unlockSlot_ = nullptr;
  int stopFd_ = -1;
  std::string sessionPath_;
  std::thread thread_;
};

}  // namespace vader::platform

#pragma once
// Starting, stopping and watching the update service from the updater. The control itself
// is an interface with two back-ends: systemd over D-Bus for a deployed machine, and a
// pid-file supervisor (a root-owned record of the service's argv, a pid file beside it) where
// there is no systemd, as in the tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace vader::windows {

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };
const char* ServiceStateName(ServiceState state);

enum class ServiceControlResult { kDone, kAlreadyRunning, kAlreadyStopped, kFailed };

class IServiceControl {
 public:
  virtual ~IServiceControl() = default;
  // False with `error` when there is no such service.
  virtual bool Exists(const std::string& name, std::string* error) = 0;
  virtual ServiceControlResult Start(const std::string& name, std::string* error) = 0;
  virtual ServiceControlResult Stop(const std::string& name, std::string* error) = 0;
  virtual std::optional<ServiceState> Query(const std::string& name, std::string* error) = 0;
};

// Records "<folder>/<name>.json" ({"argv":[...]}, root-owned, not writable by others) and
// "<folder>/<name>.pid". A service runs when the recorded pid lives with that argv.
class PidFileServiceControl : public IServiceControl {
 public:
  explicit PidFileServiceControl(std::filesystem::path folder) : folder_(std::move(folder)) {}
  bool Exists(const std::string& name, std::string* error) override;
  ServiceControlResult Start(const std::string& name, std::string* error) override;
  ServiceControlResult Stop(const std::string& name, std::string* error) override;
  std::optional<ServiceState> Query(const std::string& name, std::string* error) override;
  // The pid of the running service, if it runs.
  std::optional<int> RunningPid(const std::string& name);

  // VADER_SERVICE_UNITS_DIR, else <machine configuration>/units.
  static std::filesystem::path DefaultFolder();

 private:
  std::optional<std::vector<std::string>> ReadRecord(const std::string& name, std::string* error);
  std::filesystem::path folder_;
};

// systemd's manager on the system bus: StartUnit/StopUnit, the unit's ActiveState.
class SystemdServiceControl : public IServiceControl {
 public:
  bool Exists(const std::string& name, std::string* error) override;
  ServiceControlResult Start(const std::string& name, std::string* error) override;
  ServiceControlResult Stop(const std::string& name, std::string* error) override;
  std::optional<ServiceState> Query(const std::string& name, std::string* error) override;
};

// "Vader Desktop Service" → "VaderAutoUpdateService.service"; other names get ".service".
std::string SystemdUnitName(const std::string& serviceName);

// VADER_SERVICE_CONTROL "pidfile" → the pid-file back-end; otherwise systemd.
std::shared_ptr<IServiceControl> DefaultServiceControl();

// One service, opened by name. Shared, so a detached wait keeps it (and its control) alive.
class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> Open(const std::string& name,
                                       std::shared_ptr<IServiceControl> control = DefaultServiceControl());
  ~Service();

  // A running service counts as started, a stopped one as stopped.
  bool Start();
  bool Stop();
  // Polls up to `tries` times, `interval` apart, until the state is reached. Detached: on a
  // thread of its own that holds this object; the caller does not wait.
  void Wait(ServiceState desired, std::chrono::microseconds interval, uint32_t tries, bool detached);

  const std::string& Name() const { return name_; }

 private:
  Service(std::string name, std::shared_ptr<IServiceControl> control);
  void Poll(ServiceState desired, std::chrono::microseconds interval, uint32_t tries);

  std::string name_;
  std::shared_ptr<IServiceControl> control_;
  // Held: a detached poll (and the last release with it) may outlive main's logger.
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace vader::windows

/*
 * Starts, stops and queries a named service through one of two back-ends, pid files or systemd on
 * the system bus. DefaultServiceControl picks the back-end, Service::Open binds a name to it once
 * the service is known to exist, and Service turns the detailed results into true or false plus
 * log lines. A successful Stop means only that the stop was requested; Wait polls Query until the
 * wanted state shows. The pid-file back-end keeps its state in three files per service, with the
 * endings .json, .pid and .stopping, and accepts a pid only while that process has the recorded
 * argv.
 */
#include "update/common/service_control.h"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/locations.h"
#include "platform/process.h"
#include "update/common/windows_helpers.h"

namespace fs = std::filesystem;

namespace vader::windows {

const char* ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped: return "stopped";
    case ServiceState::kStartPending: return "starting";
    case ServiceState::kStopPending: return "stopping";
    case ServiceState::kRunning: return "running";
  }
  return "unknown";
}

// ---- pid-file back-end ----

namespace {

// How long a start waits for an instance that was told to stop to end.
constexpr auto kStopGrace = std::chrono::seconds(10);

// Reads to the end of the stream without asking for a size, since files under /proc commonly
// report a size of zero.
std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The argv of a live (not zombie) process.
std::optional<std::vector<std::string>> LiveArgv(int pid) {
  const auto stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name stands in parentheses and may contain some itself. In "7 (a) Z) S 1" the
  // first closing one would give the state Z, while the last one gives the true state S.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  const char state = (*stat)[close + 2];
  // A zombie keeps its pid until its parent collects it, so without this test a service that has
  // ended would still look alive.
  if (state == 'Z' || state == 'X') return std::nullopt;
  const auto cmdline = ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return std::nullopt;
  std::vector<std::string> argv;
  std::string current;
  // The kernel ends each argument with a NUL byte, so an empty argument in the middle is kept as
  // an empty string, as the comparison with the record requires.
  for (char c : *cmdline) {
    if (c == '\0') {
      argv.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Keeps a last argument that has no closing NUL, as can happen when a process rewrites its own
  // command line.
  if (!current.empty()) argv.push_back(current);
  return argv;
}

}  // namespace

fs::path PidFileServiceControl::DefaultFolder() {
  return platform::ServiceUnitsDir();
}

// The other methods go through this check before they act, so a service without a valid record can
// be neither started nor signalled.
std::optional<std::vector<std::string>> PidFileServiceControl::ReadRecord(const std::string& name,
                                                                          std::string* error) {
  const fs::path record = folder_ / (name + ".json");
  int err = 0;
  const auto st = platform::LinkStatusOf(record, &err);
  if (!st) {
    if (error != nullptr) *error = GetWindowsErrorText(err);
    return std::nullopt;
  }
  // Whatever the record names is run as root: only a root-written record counts.
  if (!st->regular || st->owner != platform::EffectiveUserId() || (st->mode & 022) != 0) {
    if (error != nullptr) *error = "The service record is not a protected file: " + record.string();
    return std::nullopt;
  }
  try {
    const auto text = ReadSmallFile(record);
    // An unreadable file is parsed as empty text, which throws, so it ends in the same catch as
    // broken JSON, a missing argv or an empty one.
    auto argv = nlohmann::json::parse(text.value_or("")).at("argv").get<std::vector<std::string>>();
    if (argv.empty() || argv[0].empty()) throw std::runtime_error("empty argv");
    return argv;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = "The service record cannot be read: " + std::string(e.what());
    return std::nullopt;
  }
}

// A pid file may outlive its process and the number may be given to another one, so the pid counts
// only if the live argv equals the record's. A record edited while the service runs therefore
// makes it look stopped.
std::optional<int> PidFileServiceControl::RunningPid(const std::string& name) {
  const auto argv = ReadRecord(name, nullptr);
  if (!argv) return std::nullopt;
  const auto text = ReadSmallFile(folder_ / (name + ".pid"));
  if (!text) return std::nullopt;
  int pid = 0;
  try {
    // The newline that Start writes after the number does no harm, because stoi stops at the first
    // character that is not a digit.
    pid = std::stoi(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Stop hands this number to kill, where 0 and negative values address whole groups of processes
  // and 1 is the init process.
  if (pid <= 1) return std::nullopt;
  const auto live = LiveArgv(pid);
  if (!live || *live != *argv) return std::nullopt;
  return pid;
}

bool PidFileServiceControl::Exists(const std::string& name, std::string* error) {
  return ReadRecord(name, error).has_value();
}

ServiceControlResult PidFileServiceControl::Start(const std::string& name, std::string* error) {
  const auto argv = ReadRecord(name, error);
  if (!argv) return ServiceControlResult::kFailed;
  if (const auto pid = RunningPid(name)) {
    // An instance told to stop is still ending: the start follows the stop, as a start queued
    // behind a stop job does under systemd, instead of finding it "running".
    const auto stopping = ReadSmallFile(folder_ / (name + ".stopping"));
    // The mark counts only for the pid it names. If it says 4100 from an earlier stop and the
    // service now runs as 4200, the service is simply running.
    if (!stopping || *stopping != std::to_string(*pid)) return ServiceControlResult::kAlreadyRunning;
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    // The wait ends as soon as the old pid is gone or replaced. An instance that outlasts the
    // grace period is reported as already running, and no second one is started.
    while (RunningPid(name) == pid) {
      if (std::chrono::steady_clock::now() > deadline) return ServiceControlResult::kAlreadyRunning;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  platform::ProcessOptions options;
  options.newSession = true;
  auto process = platform::Process::Start(*argv, options, error);
  if (!process) return ServiceControlResult::kFailed;
  const std::string pid = std::to_string(process->Pid()) + "\n";
  // The service has to outlive this call, so the handle lets go of it; its pid was read beforehand
  // for the pid file.
  process->Detach();
  if (!platform::WriteFileAtomic(folder_ / (name + ".pid"), pid, {}, error)) {
    return ServiceControlResult::kFailed;
  }
  return ServiceControlResult::kDone;
}

ServiceControlResult PidFileServiceControl::Stop(const std::string& name, std::string* error) {
  if (!ReadRecord(name, error)) return ServiceControlResult::kFailed;
  const auto pid = RunningPid(name);
  if (!pid) return ServiceControlResult::kAlreadyStopped;
  if (::kill(*pid, SIGTERM) != 0) {
    if (error != nullptr) *error = GetWindowsErrorText(errno);
    return ServiceControlResult::kFailed;
  }
  // Written only after the signal was delivered, and its result is not checked: without the mark
  // the stop still holds, but a Start that follows at once answers already running instead of
  // waiting.
  platform::WriteFileAtomic(folder_ / (name + ".stopping"), std::to_string(*pid));
  return ServiceControlResult::kDone;
}

std::optional<ServiceState> PidFileServiceControl::Query(const std::string& name, std::string* error) {
  if (!ReadRecord(name, error)) return std::nullopt;
  // This back-end knows two states only, so a service that was told to stop counts as running
  // until its process ends.
  return RunningPid(name) ? ServiceState::kRunning : ServiceState::kStopped;
}

// ---- systemd back-end ----

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";

// One system-bus connection per call: calls may come from a detached wait thread.
class Bus {
 public:
  Bus() {
    // On failure bus_ stays null, which is how the callers notice it; the negative return value is
    // an errno with its sign turned.
    const int r = sd_bus_open_system(&bus_);
    if (r < 0) error_ = GetWindowsErrorText(-r);
  }
  ~Bus() { sd_bus_flush_close_unref(bus_); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  sd_bus* get() const { return bus_; }
  const std::string& error() const { return error_; }

 private:
  sd_bus* bus_ = nullptr;
  std::string error_;
};

std::string BusErrorText(const sd_bus_error& e, int r) {
  // The text sent over the bus says more than the bare error number, so it is preferred when there
  // is one.
  if (e.message != nullptr) return e.message;
  return GetWindowsErrorText(-r);
}

// The unit's object path (loading it when needed) and one of its text properties.
std::optional<std::string> UnitProperty(const std::string& unit, const char* property,
                                        std::string* error) {
  Bus bus;
  if (bus.get() == nullptr) {
    if (error != nullptr) *error = bus.error();
    return std::nullopt;
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.get(), kSystemd, kManagerPath, kManager, "LoadUnit", &e, &reply,
                             "s", unit.c_str());
  std::optional<std::string> value;
  const char* path = nullptr;
  // The path points into the reply and is not a copy, so the reply must be kept until the property
  // has been read.
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  if (r >= 0) {
    char* text = nullptr;
    // The library allocates the text with malloc and leaves it to the caller to free.
    r = sd_bus_get_property_string(bus.get(), kSystemd, path, kUnit, property, &e, &text);
    if (r >= 0) {
      value = text;
      std::free(text);
    }
  }
  if (r < 0 && error != nullptr) *error = BusErrorText(e, r);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  return value;
}

bool CallManager(const char* method, const std::string& unit, std::string* error) {
  Bus bus;
  if (bus.get() == nullptr) {
    if (error != nullptr) *error = bus.error();
    return false;
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // With "replace" a queued job that conflicts with this one is displaced. The reply arrives once
  // the job is queued, not when the unit has reached its new state.
  const int r = sd_bus_call_method(bus.get(), kSystemd, kManagerPath, kManager, method, &e, &reply,
                                   "ss", unit.c_str(), "replace");
  if (r < 0 && error != nullptr) *error = BusErrorText(e, r);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  return r >= 0;
}

std::optional<ServiceState> StateFromActive(const std::string& active) {
  if (active == "active" || active == "reloading") return ServiceState::kRunning;
  if (active == "activating") return ServiceState::kStartPending;
  if (active == "deactivating") return ServiceState::kStopPending;
  // A unit that failed has no running process, so for the callers it is stopped and may be started
  // again.
  return ServiceState::kStopped;  // inactive, failed
}

}  // namespace

std::string SystemdUnitName(const std::string& serviceName) {
  // This display name contains spaces and has a unit name of its own. Other names just get the
  // suffix, so "cron" becomes "cron.service".
  if (serviceName == "Vader Desktop Service") return "VaderAutoUpdateService.service";
  return serviceName + ".service";
}

bool SystemdServiceControl::Exists(const std::string& name, std::string* error) {
  const auto load = UnitProperty(SystemdUnitName(name), "LoadState", error);
  if (!load) return false;
  // LoadUnit succeeds even for a unit that has no unit file, so a successful call does not prove
  // existence; the load state does.
  if (*load == "not-found") {
    if (error != nullptr) *error = "Unit " + SystemdUnitName(name) + " not found.";
    return false;
  }
  return true;
}

ServiceControlResult SystemdServiceControl::Start(const std::string& name, std::string* error) {
  const auto state = Query(name, error);
  if (!state) return ServiceControlResult::kFailed;
  // StartUnit also succeeds for a running unit, so the state is asked first to tell the two cases
  // apart. A unit that is still starting goes on to StartUnit.
  if (*state == ServiceState::kRunning) return ServiceControlResult::kAlreadyRunning;
  return CallManager("StartUnit", SystemdUnitName(name), error) ? ServiceControlResult::kDone
                                                                : ServiceControlResult::kFailed;
}

ServiceControlResult SystemdServiceControl::Stop(const std::string& name, std::string* error) {
  const auto state = Query(name, error);
  if (!state) return ServiceControlResult::kFailed;
  if (*state == ServiceState::kStopped) return ServiceControlResult::kAlreadyStopped;
  return CallManager("StopUnit", SystemdUnitName(name), error) ? ServiceControlResult::kDone
                                                               : ServiceControlResult::kFailed;
}

std::optional<ServiceState> SystemdServiceControl::Query(const std::string& name, std::string* error) {
  // An unknown unit reads as inactive and so as stopped. Whether the unit exists is for Exists to
  // tell, which Service::Open asks first.
  const auto active = UnitProperty(SystemdUnitName(name), "ActiveState", error);
  if (!active) return std::nullopt;
  return StateFromActive(*active);
}

std::shared_ptr<IServiceControl> DefaultServiceControl() {
  // Any other setting selects systemd.
  if (platform::ServiceControlChoice() == "pidfile") {
    return std::make_shared<PidFileServiceControl>(PidFileServiceControl::DefaultFolder());
  }
  return std::make_shared<SystemdServiceControl>();
}

// ---- Service ----

std::shared_ptr<Service> Service::Open(const std::string& name,
                                       std::shared_ptr<IServiceControl> control) {
  constexpr const char* kName = "vader::windows::Service::Open";
  spdlog::info("{}: Service name: {}", kName, name);
  std::string error;
  if (!control || !control->Exists(name, &error)) {
    spdlog::error("{}: OpenService failed. Error: {}", kName, error);
    return nullptr;
  }
  // Held by a shared pointer from the start, because Wait calls shared_from_this.
  std::shared_ptr<Service> service(new Service(name, std::move(control)));
  spdlog::info("{}", "vader::windows::Service::Service");
  return service;
}

// Keeping the logger lets a detached poll and the destructor write their lines even after the
// default logger was replaced or dropped.
Service::Service(std::string name, std::shared_ptr<IServiceControl> control)
    : name_(std::move(name)), control_(std::move(control)), logger_(spdlog::default_logger()) {}

Service::~Service() { logger_->info("{}", "vader::windows::Service::~Service"); }

bool Service::Start() {
  constexpr const char* kName = "vader::windows::Service::Start";
  std::string error;
  switch (control_->Start(name_, &error)) {
    case ServiceControlResult::kDone:
      return true;
    // The wanted state is already there, so this is a success for the caller; Stop treats an
    // already stopped service likewise.
    case ServiceControlResult::kAlreadyRunning:
      spdlog::info("{}: Service is already running", kName);
      return true;
    default:
      spdlog::error("{}: Failed to start service. Error: {}", kName, error);
      return false;
  }
}

bool Service::Stop() {
  constexpr const char* kName = "vader::windows::Service::Stop";
  std::string error;
  switch (control_->Stop(name_, &error)) {
    case ServiceControlResult::kDone:
      return true;
    case ServiceControlResult::kAlreadyStopped:
      spdlog::info("{}: Service is already stopped", kName);
      return true;
    default:
      spdlog::error("{}: Failed to stop service. Error: {}", kName, error);
      return false;
  }
}

// A failed query counts as a miss. The sleep follows each miss, the last one included, so 3 tries
// at 100 ms take at least 300 ms before it gives up, which it does without a log line.
void Service::Poll(ServiceState desired, std::chrono::microseconds interval, uint32_t tries) {
  for (uint32_t i = 0; i < tries; ++i) {
    const auto state = control_->Query(name_, nullptr);
    if (state && *state == desired) {
      logger_->info("{}: Service is now {}", "vader::windows::Service::Wait", ServiceStateName(desired));
      return;
    }
    std::this_thread::sleep_for(interval);
  }
}

void Service::Wait(ServiceState desired, std::chrono::microseconds interval, uint32_t tries,
                   bool detached) {
  if (tries == 0) return;
  if (!detached) {
    Poll(desired, interval, tries);
    return;
  }
  // The thread holds its own shared pointer, so the service object lives until polling ends even
  // if the caller drops it at once.
  std::thread([self = shared_from_this(), desired, interval, tries] {
    self->Poll(desired, interval, tries);
  }).detach();
}

}  // namespace vader::windows

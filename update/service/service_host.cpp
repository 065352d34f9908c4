/*
 * Runs the update endpoint either under a supervisor or in the foreground, and turns its life into
 * status messages. RunService blocks in SvcMain, which sets up the signal watchers, reports
 * starting, serves, and reports running from inside the endpoint's ready callback. A stop arrives
 * on a watcher thread, where SvcCtrlHandler reports stopping and then shuts the endpoint down;
 * that lets the blocked Run return and SvcMain report stopped. state_ and its message change
 * together under reportMutex_. Run is the foreground path and reports no status.
 */
#include "update/service/service_host.h"

#include <signal.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "platform/service_daemon.h"

namespace vader {

namespace {

const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "SERVICE_STOPPED";
    case ServiceState::kStartPending:
      return "SERVICE_START_PENDING";
    case ServiceState::kStopPending:
      return "SERVICE_STOP_PENDING";
    case ServiceState::kRunning:
      return "SERVICE_RUNNING";
  }
  return "?";
}

// What the supervisor is told for each state.
std::string Notification(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return "STATUS=Starting";
    case ServiceState::kRunning:
      return "READY=1\nSTATUS=Running";
    case ServiceState::kStopPending:
      return "STOPPING=1\nSTATUS=Stopping";
    case ServiceState::kStopped:
      return "STATUS=Stopped";
  }
  return {};
}

}  // namespace

IServiceHost::IServiceHost() : pipeService_(std::make_unique<IpcPipeService>()) {}

// Instance keeps the host in a function static, so this runs after main has returned, and the
// logger must still exist then.
IServiceHost::~IServiceHost() {
  spdlog::info("{}", "~IServiceHost");
  pipeService_.reset();
}

ServiceHost& ServiceHost::Instance() {
  static ServiceHost host;
  return host;
}

bool ServiceHost::Report(ServiceState state) {
  std::lock_guard<std::mutex> lock(reportMutex_);
  return ReportLocked(state);
}

// The caller must hold reportMutex_; it is not recursive, so calling Report with it held would
// deadlock. The new state is stored before sending and stays even when the message fails. A set
// notifier_ is used instead of the platform call.
bool ServiceHost::ReportLocked(ServiceState state) {
  state_.store(state);
  int err = 0;
  const std::string text = Notification(state);
  if (notifier_ ? notifier_(text, &err) : platform::NotifySupervisor(text, &err)) return true;
  spdlog::error("{}: cannot report {} to the supervisor, error: {}", "ReportServiceStatus",
                StateName(state), err);
  return false;
}

int ServiceHost::RunService() {
  consoleMode_.store(false);
  if (!platform::HasSupervisor()) {
    // Started by hand without --console: there is nobody to report to.
    spdlog::error("{}: failed err:{}", "RunService", ENOTCONN);
    return -1;
  }
  SvcMain();
  return serviceFailed_ ? -1 : 0;
}

void ServiceHost::SvcMain() {
  spdlog::info("{} enter", "SvcMain");
  // The stop control: SIGTERM from the supervisor.
  platform::SignalWatcher control({SIGTERM}, [this](int) { SvcCtrlHandler(kServiceControlStop); });
  platform::SignalWatcher interrupt({SIGINT}, SignalHandler);
  if (!control.ok()) {
    spdlog::error("{}: Failed to register service control handler, error: {}", "SvcMain", errno);
    serviceFailed_ = true;
    return;
  }
  if (!Report(ServiceState::kStartPending)) {
    serviceFailed_ = true;
    return;
  }
  spdlog::info("{}: State: SERVICE_START_PENDING", "SvcMain");
  bool handshake = true;
  // Ready only once the endpoint takes clients, so units ordered after us can send at once.
  const bool served = pipeService_->Run([&] {
    if (!Report(ServiceState::kRunning)) {
      // The endpoint did start, so Run may still return true; this separate flag is what makes
      // RunService return -1.
      handshake = false;
      pipeService_->Shutdown();
      return;
    }
    spdlog::info("{}: State: SERVICE_RUNNING", "SvcMain");
  });
  serviceFailed_ = !served || !handshake;
  Report(ServiceState::kStopped);
  spdlog::info("{}: State: SERVICE_STOPPED", "SvcMain");
}

void ServiceHost::SvcCtrlHandler(int control) {
  switch (control) {
    case kServiceControlStop:
    case kServiceControlShutdown: {
      {
        // Waits for a report in progress: if SIGTERM lands while SvcMain is sending READY, the
        // state read after the wait is kRunning and the stop goes ahead.
        std::lock_guard<std::mutex> lock(reportMutex_);
        // Acted on only while running: before READY or during a stop it is ignored.
        if (state_.load() != ServiceState::kRunning) return;
        ReportLocked(ServiceState::kStopPending);
      }
      spdlog::info("{}: State: SERVICE_STOP_PENDING", "SvcCtrlHandler");
      // Called with the lock released, so a report on another thread does not have to wait for the
      // endpoint to wind down.
      Shutdown();
      return;
    }
    case kServiceControlInterrogate: {
      std::lock_guard<std::mutex> lock(reportMutex_);
      // Sends the current state again, so while serving the supervisor gets READY=1 once more.
      ReportLocked(state_.load());
      return;
    }
    default:
      return;
  }
}

bool ServiceHost::Run() {
  // Console mode: SIGINT and SIGTERM end it (under the supervisor SvcMain serves instead).
  platform::SignalWatcher signals({SIGINT, SIGTERM}, SignalHandler);
  return pipeService_->Run();
}

void ServiceHost::Shutdown() { pipeService_->Shutdown(); }

void SignalHandler(int signal) {
  spdlog::info("{}: Signal: {}", "SignalHandler", signal);
  if (signal == SIGINT || signal == SIGTERM) ServiceHost::Instance().Shutdown();
}

}  // namespace vader

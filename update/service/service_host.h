#pragma once
// The update service program around its endpoint: the host that owns the IpcPipeService, the
// service mode under a supervisor (systemd Type=notify: READY=1 once serving, STOPPING=1 on
// the stop control, STATUS= for every state; SIGTERM is the stop control) and the console mode
// (SIGINT or SIGTERM end it).
//
// Threads: the program's main thread calls RunService or Run, which block; signals arrive on a
// SignalWatcher thread that calls SvcCtrlHandler or SignalHandler; the endpoint reads on its
// own thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "update/service/ipc_pipe_service.h"

namespace vader {

// Service states, with the values the supervisor status once had.
enum class ServiceState : int {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

inline constexpr int kServiceControlStop = 1;
inline constexpr int kServiceControlInterrogate = 4;
inline constexpr int kServiceControlShutdown = 5;

class IServiceHost {
 public:
  IServiceHost();
  virtual ~IServiceHost();
  // Runs under the supervisor; 0 after a clean stop, -1 when there is no supervisor, the
  // hand-shake failed or the endpoint could not be started.
  virtual int RunService() = 0;

 protected:
  std::unique_ptr<IpcPipeService> pipeService_;
};

class ServiceHost : public IServiceHost {
 public:
  // The one host; made by the first call (in main, before other threads exist).
  static ServiceHost& Instance();

  int RunService() override;
  // Serves until Shutdown; false when the endpoint could not be started.
  bool Run();
  void Shutdown();

  // The service main and the control handler of service mode.
  void SvcMain();
  void SvcCtrlHandler(int control);
  ServiceState State() const { return state_.load(); }

  // Where the status goes (the supervisor's notify socket); tests put a recorder here.
  using Notifier = std::function<bool(const std::string& state, int* error)>;
  void SetNotifier(Notifier notifier) { notifier_ = std::move(notifier); }

 private:
  ServiceHost() = default;
  bool Report(ServiceState state);
  bool ReportLocked(ServiceState state);

  // A state change and its notification are one step: a stop taken on the signal thread
  // cannot be told to the supervisor before READY. Never held while the endpoint is stopped.
  std::mutex reportMutex_;
  Notifier notifier_;
  std::atomic<ServiceState> state_{ServiceState::kStopped};
  std::atomic<bool> consoleMode_{true};
  bool serviceFailed_ = false;
};

// Logs the signal; SIGINT (and SIGTERM in console mode) shuts the host down.
void SignalHandler(int signal);

}  // namespace vader

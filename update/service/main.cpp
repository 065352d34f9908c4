// VaderAutoUpdateService: the root daemon that checks installers and starts the updater.
//   VaderAutoUpdateService            under systemd (Type=notify)
//   VaderAutoUpdateService --console  in the foreground until SIGINT or SIGTERM
#include <signal.h>

#include <chrono>
#include <exception>
#include <iostream>

#include <argparse/argparse.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include "platform/service_daemon.h"
#include "update/common/log_text.h"
#include "update/common/machine_folders.h"
#include "update/service/service_host.h"

namespace {

// Daily file "VaderAutoUpdateService_YYYY-MM-DD.log" in <machine data>/Logs, UTC stamps,
// CR LF line ends; flushed every 5 s and at once for critical messages.
bool SetUpLogging() {
  try {
    const auto file = vader::GetMachineDataFolder() / "Logs/VaderAutoUpdateService.log";
    auto sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>(file.string(), 0, 0, false, 0,
                                                                   vader::CloseOnExecLogFiles());
    auto logger = std::make_shared<spdlog::logger>("update_svc_log", sink);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%dT %T.%eZ] [%l] [%t] %v", spdlog::pattern_time_type::utc, "\r\n"));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::critical);
    spdlog::register_logger(logger);
    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(5));
    return true;
  } catch (const std::exception& e) {
    std::cerr << "VaderAutoUpdateService: cannot open the log: " << e.what() << '\n';
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: only the service's signal watchers take these.
  vader::platform::BlockSignals({SIGINT, SIGTERM});

  // Options first, so --help and --version work for any user without touching the disk.
  argparse::ArgumentParser program("Vader Auto Update Service", "1.0");
  program.add_argument("-c", "--console")
      .help("Console application mode")
      .default_value(false)
      .implicit_value(true);
  try {
    program.parse_args(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n' << program;
    return 1;
  }

  std::string error;
  if (!vader::PrepareMachineDataFolder(&error)) {
    std::cerr << "VaderAutoUpdateService: " << error << '\n';
    return 1;
  }
  if (!SetUpLogging()) return 1;

  int code = 0;
  vader::ServiceHost& host = vader::ServiceHost::Instance();
  if (program.get<bool>("--console")) {
    code = host.Run() ? 0 : 1;
  } else {
    // A failed supervisor hand-shake must show as a failure, or nobody restarts the service.
    code = host.RunService() == 0 ? 0 : 1;
  }
  // The host still logs while static objects go, so the logger stays; write out what is held.
  spdlog::default_logger()->flush();
  return code;
}

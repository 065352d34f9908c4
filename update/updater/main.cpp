// VaderDesktopUpdate: installs one staged installer (started by the update service as root,
// or by the recovery task with --scheduler), or sends a test request to the update service.
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include "platform/files.h"
#include "platform/locations.h"
#include "update/common/log_text.h"
#include "update/common/machine_folders.h"
#include "update/common/staged_installer.h"
#include "update/updater/service_test_command.h"
#include "update/updater/updater_options.h"
#include "update/updater/win_update_command.h"

namespace fs = std::filesystem;

namespace {

// Daily file "<name>_YYYY-MM-DD.log" (local date), appended to, UTC stamps; flushed every 5 s
// and at once for critical lines.
void SetUpLogging(const fs::path& file) {
  auto sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>(file.string(), 0, 0, false, 0,
                                                                 vader::CloseOnExecLogFiles());
  auto logger = std::make_shared<spdlog::logger>("desktop_update_log", sink);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%dT %T.%eZ] [%l] [%t] %v", spdlog::pattern_time_type::utc));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::critical);
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  spdlog::flush_every(std::chrono::seconds(5));
}

// The installer a command line names, when it names one: a run that ends before its command
// (options that do not parse) still gives back the request folder the service staged for it.
std::optional<std::string> InstallerPathArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--installerPath" || arg == "-p") && i + 1 < argc) return std::string(argv[i + 1]);
    if (arg.rfind("--installerPath=", 0) == 0) return arg.substr(std::string("--installerPath=").size());
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path machineData = vader::GetMachineDataFolder();
  if (machineData.empty()) {
    std::cerr << "Failed to get ProgramData path" << std::endl;
    return -1;
  }
  std::string help;
  try {
    const auto options =
        vader::ParseUpdaterOptions(std::vector<std::string>(argv, argv + argc), std::cout, &help);
    if (!options) return 0;

    const fs::path logsDir = machineData / "Logs";
    if (vader::platform::EffectiveUserId() == 0) {
      std::string error;
      if (!vader::PrepareMachineDataFolder(&error)) throw std::runtime_error(error);
    } else {
      fs::create_directories(logsDir);
    }
    SetUpLogging(logsDir / (options->serviceTest ? "VaderDesktopUpdate-Test.log"
                                                 : "VaderDesktopUpdate.log"));
    const std::string exePath = vader::platform::ExecutablePath().string();
    if (exePath.empty()) throw std::runtime_error("Failed to get executable path");
    spdlog::info("{}: Executable path: {}", "main", exePath);

    int code = 0;
    if (options->serviceTest && !options->installerPath.empty()) {
      code = vader::ServiceTestCommand(options->installerPath).Execute();
    } else {
      code = vader::WinUpdateCommand(exePath, logsDir.string(), options->scheduler,
                                     options->installerPath, options->installerVersion)
                 .Execute();
    }
    spdlog::default_logger()->flush();
    return code;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl << help;
    if (const auto installer = InstallerPathArgument(argc, argv)) {
      std::string error;
      if (vader::IsInStagingFolder(*installer) && !vader::RemoveRequestFolder(*installer, &error)) {
        std::cerr << error << std::endl;
      }
    }
    if (spdlog::default_logger()) spdlog::default_logger()->flush();
    return 1;
  }
}

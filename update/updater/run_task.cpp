// VaderRunTask <task name>: fires a recovery task of the updater (run by the systemd unit
// vader-auto-update.service after boot). Runs the stored argv as it is, in the stored
// working folder; a missing task is nothing to do.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "platform/process.h"
#include "update/updater/auto_update_task_scheduler.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: VaderRunTask <task name>\n";
    return 2;
  }
  const std::string name = argv[1];
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    std::cerr << "VaderRunTask: not a task name: " << name << '\n';
    return 2;
  }
  const auto task = vader::windows::AutoUpdateTaskScheduler::Load(name);
  if (!task) return 0;
  if (!task->workingDirectory.empty()) {
    std::error_code ec;
    std::filesystem::current_path(task->workingDirectory, ec);
    if (ec) {
      std::cerr << "VaderRunTask: cannot enter " << task->workingDirectory << ": "
                << std::strerror(ec.value()) << '\n';
      return 1;
    }
  }
  const int error = vader::platform::ReplaceProcess(task->argv);
  std::cerr << "VaderRunTask: cannot run " << task->argv[0] << ": " << std::strerror(error) << '\n';
  return 1;
}

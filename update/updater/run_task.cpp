// VaderRunTask <task name>: fires a recovery task of the updater (run by the systemd unit
// vader-auto-update.service after boot). Runs the stored argv as it is, in the stored
// working folder; a missing task is nothing to do.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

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
  if (!task->workingDirectory.empty() && ::chdir(task->workingDirectory.c_str()) != 0) {
    std::cerr << "VaderRunTask: cannot enter " << task->workingDirectory << ": "
              << std::strerror(errno) << '\n';
    return 1;
  }
  std::vector<char*> args;
  for (const auto& arg : task->argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::cerr << "VaderRunTask: cannot run " << task->argv[0] << ": " << std::strerror(errno) << '\n';
  return 1;
}

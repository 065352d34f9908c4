#pragma once
// The recovery task: a record that starts the updater again (as root) after the machine
// restarts, until the updater that it starts deletes it. One JSON file per task in a
// root-owned folder, with the action as an argv array, never as one quoted text:
//   {"name","author","description","principal":"root","trigger":"logon","delay":"PT1M",
//    "argv":[...],"workingDirectory"}
// On a deployed machine packaging/vader-auto-update.{service,timer} fire it after boot.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vader::windows {

struct TaskRecord {
  std::string name;
  std::vector<std::string> argv;
  std::string workingDirectory;
};

class AutoUpdateTaskScheduler {
 public:
  // Not initialised (and logged) when the task folder cannot be made or found.
  explicit AutoUpdateTaskScheduler(std::string taskName,
                                   std::filesystem::path folder = DefaultFolder());
  ~AutoUpdateTaskScheduler();

  bool Initialized() const { return initialized_; }
  // Creates or replaces the task running executablePath with `arguments`.
  bool CreateTask(const std::string& executablePath, const std::vector<std::string>& arguments);
  // True when a task was there and is gone; a missing task is false without a log line.
  bool DeleteTask();

  // <machine data>/Tasks
  static std::filesystem::path DefaultFolder();
  // The stored task of that name, when there is a readable, root-written one.
  static std::optional<TaskRecord> Load(const std::string& taskName,
                                        const std::filesystem::path& folder = DefaultFolder());

 private:
  std::filesystem::path RecordPath() const;
  std::string taskName_;
  std::filesystem::path folder_;
  bool initialized_ = false;
};

}  // namespace vader::windows

/*
 * Keeps one JSON file per task that tells a root process which program to start after a restart.
 * The constructor prepares or finds the folder and sets initialized_, without which CreateTask and
 * DeleteTask refuse to work. CreateTask writes the record, and the static Load reads it back in
 * another process, accepting it only if root owns the file and its mode gives no write right to
 * group or others. DeleteTask ends the cycle by removing the file.
 */
#include "update/updater/auto_update_task_scheduler.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/atomic_file.h"
#include "platform/files.h"
#include "update/common/machine_folders.h"

namespace fs = std::filesystem;

namespace vader::windows {

namespace {
constexpr mode_t kTaskFolderMode = 0700;
}

fs::path AutoUpdateTaskScheduler::DefaultFolder() { return GetMachineDataFolder() / "Tasks"; }

AutoUpdateTaskScheduler::AutoUpdateTaskScheduler(std::string taskName, fs::path folder)
    : taskName_(std::move(taskName)), folder_(std::move(folder)) {
  constexpr const char* kName = "vader::windows::AutoUpdateTaskScheduler::AutoUpdateTaskScheduler";
  std::string error;
  bool ready = false;
  if (platform::EffectiveUserId() == 0) {
    ready = EnsureOwnedFolder(folder_, kTaskFolderMode, &error);
  } else {
    // Another user may look, and fails later on registering, as it should.
    std::error_code ec;
    ready = fs::is_directory(folder_, ec);
    if (!ready) error = "no task folder " + folder_.string();
  }
  if (!ready) {
    spdlog::error("{}: Failed to connect to TaskService. Error: {}", kName, error);
    return;
  }
  initialized_ = true;
  spdlog::info("{}: Initialized", kName);
}

AutoUpdateTaskScheduler::~AutoUpdateTaskScheduler() = default;

// The name becomes the file name as it stands, so it must hold no '/': task "a" lives in
// folder_/a.json.
fs::path AutoUpdateTaskScheduler::RecordPath() const { return folder_ / (taskName_ + ".json"); }

bool AutoUpdateTaskScheduler::CreateTask(const std::string& executablePath,
                                         const std::vector<std::string>& arguments) {
  constexpr const char* kName = "vader::windows::AutoUpdateTaskScheduler::CreateTask";
  if (!initialized_) {
    spdlog::error("{}: Not initialized", kName);
    return false;
  }
  // Load takes back only the name, argv and workingDirectory; it does not read the other fields.
  // PT1M is the ISO 8601 form of one minute.
  nlohmann::json record = {
      {"name", taskName_},
      {"author", "Vader desktop service"},
      {"description", "Run autoupdate application"},
      {"principal", "root"},
      {"trigger", "logon"},
      {"delay", "PT1M"},
  };
  std::vector<std::string> argv = {executablePath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  record["argv"] = argv;
  const auto slash = executablePath.rfind('/');
  if (slash != std::string::npos) {
    // For /opt/v/updater this stores /opt/v. A bare program name has no folder, so the field is
    // left out and Load returns an empty one.
    const std::string workingDirectory = executablePath.substr(0, slash);
    spdlog::info("{}: Working directory: {}", kName, workingDirectory);
    record["workingDirectory"] = workingDirectory;
  }
  std::string error;
  if (!platform::WriteFileAtomic(RecordPath(), record.dump(2), {.ownerOnly = true}, &error)) {
    spdlog::error("{}: RegisterTaskDefinition failed. Error: {}", kName, error);
    return false;
  }
  return true;
}

bool AutoUpdateTaskScheduler::DeleteTask() {
  if (!initialized_) {
    spdlog::error("{}: Not initialized", "vader::windows::AutoUpdateTaskScheduler::DeleteTask");
    return false;
  }
  return platform::RemoveFile(RecordPath());
}

std::optional<TaskRecord> AutoUpdateTaskScheduler::Load(const std::string& taskName,
                                                        const fs::path& folder) {
  const fs::path path = folder / (taskName + ".json");
  const platform::UniqueFd fd = platform::OpenReadOnlyNoFollow(path);
  if (!fd) return std::nullopt;
  // What the record names is run as root: only a root-written record counts.
  const auto status = platform::StatusOf(fd.Get());
  // 0600 & 022 is 0 and passes; 0620 & 022 is 020, group write, and is refused. Checking the open
  // descriptor rather than the path ties the result to the very file that is read below.
  const bool trusted = status && status->regular && status->owner == 0 && (status->mode & 022) == 0;
  if (!trusted) return std::nullopt;
  std::string text;
  if (!platform::ReadToEnd(fd.Get(), &text)) return std::nullopt;
  try {
    const auto record = nlohmann::json::parse(text);
    TaskRecord task;
    task.name = record.at("name").get<std::string>();
    task.argv = record.at("argv").get<std::vector<std::string>>();
    task.workingDirectory = record.value("workingDirectory", std::string());
    // The task runner uses argv[0] as the program, so a record without one is no task.
    if (task.argv.empty()) return std::nullopt;
    return task;
  } catch (const std::exception&) {
    // Broken JSON, a missing name or argv and a value of the wrong type all throw, and end here as
    // no task.
    return std::nullopt;
  }
}

}  // namespace vader::windows

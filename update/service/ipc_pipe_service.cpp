/*
 * Turns a local user's install request into a running updater. The reader thread checks the
 * sender's budget and queues a job; a worker parses it, copies the installer into a new staging
 * folder, checks and seals that copy, fills the work folder and starts the updater from there.
 * Steps report failure by throwing, and HandleRequest turns the exception into the reply text and
 * removes the staging folder. The queue, the staging reservation, the install step and start
 * against stop each have their own mutex. Stopping goes in a fixed order: endpoint, running
 * copies, workers.
 */
#include "update/service/ipc_pipe_service.h"

#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "ipc/install_dir.h"
#include "platform/files.h"
#include "platform/key_store.h"
#include "platform/user_file.h"
#include "update/common/installer_validator.h"
#include "update/common/log_text.h"
#include "update/common/machine_folders.h"
#include "update/common/staged_installer.h"
#include "update/common/windows_helpers.h"
#include "update/updater/auto_update_task_scheduler.h"
#include "update/updater/win_update_command.h"

namespace vader {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The text goes to the user: HandleRequest catches the exception and returns its message as the
// reply. Because it is noreturn, the switch in StageInstaller needs no break after a failing case.
[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// Free space the staging copy must leave for everything else on that file system.
constexpr uint64_t kStagingSpareBytes = 64ull * 1024 * 1024;

// Space an unprivileged writer could still use where `dir` lies: root's reserved blocks are
// for the system, not for a copy any user can ask for.
uint64_t FreeBytes(const fs::path& dir) {
  struct statvfs st {};
  // A failed query counts as no room, so StageInstaller then allows a copy of 0 bytes instead of
  // guessing.
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The installer a pending recovery task will run: its request folder must survive.
std::optional<fs::path> RecoveryInstaller() {
  const auto task = windows::AutoUpdateTaskScheduler::Load(kRecoveryTaskName);
  if (!task) return std::nullopt;
  const auto it = std::find(task->argv.begin(), task->argv.end(), "--installerPath");
  // The flag may be the last element, with no value after it. The end test comes first so that it
  // + 1 is not formed from the end iterator.
  if (it == task->argv.end() || it + 1 == task->argv.end()) return std::nullopt;
  return fs::path(*(it + 1));
}

}  // namespace

// A value that is neither an object nor null fails with the library's type error.
static void RequireObject(const json& j, const char* key) {
  if (!j.is_object()) (void)j.at(key);
}

void from_json(const json& j, UpdateInstallRequest::Body& body) {
  // A JSON null leaves the defaults, here three empty strings; HandleRequest later refuses the
  // empty path.
  if (j.is_null()) return;
  RequireObject(j, "path");
  // at() throws for an absent key, so contains() is what makes a key optional. A key that is
  // present with null still fails, since null does not convert to a string.
  if (j.contains("path")) j.at("path").get_to(body.path);
  if (j.contains("version")) j.at("version").get_to(body.version);
  if (j.contains("hash")) j.at("hash").get_to(body.hash);
}

void from_json(const json& j, UpdateInstallRequest& request) {
  if (j.is_null()) return;
  RequireObject(j, "msgType");
  if (j.contains("msgType")) {
    // Integers only: a float such as 7.5 or 1e300 is no message type.
    const json& type = j.at("msgType");
    if (!type.is_number_integer()) {
      throw json::type_error::create(
          302, std::string("type must be an integer, but is ") + type.type_name(), &type);
    }
    // Non-negative numbers are stored unsigned and need their own comparison: 18446744073709551615
    // read as int64_t would become -1 and pass the range test.
    const bool fits = type.is_number_unsigned()
                          ? type.get<uint64_t>() <= static_cast<uint64_t>(INT_MAX)
                          : type.get<int64_t>() >= INT_MIN && type.get<int64_t>() <= INT_MAX;
    if (!fits) {
      throw json::out_of_range::create(406, "msgType " + type.dump() + " is out of range", &type);
    }
    request.msgType = type.get<int>();
  }
  if (j.contains("body")) j.at("body").get_to(request.body);
}

void to_json(json& j, const UpdateInstallResponse& response) {
  j = json{{"msgType", response.msgType},
           {"body", {{"success", response.body.success}, {"errorText", response.body.errorText}}}};
}

std::string SerializeResponse(const UpdateInstallResponse& response) {
  // The -1 selects output without line breaks or indentation, and false leaves non-ASCII
  // characters as UTF-8 instead of escaping them.
  return json(response).dump(-1, ' ', false, json::error_handler_t::replace);
}

StagingSettings StagingSettings::FromMachineKey() {
  StagingSettings settings;
  windows::Registry key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                        platform::kKeyRead);
  std::string why;
  if (!key.IsOpen()) return settings;
  // Whoever can write the key could lift the limits, so an unprotected key is ignored as a whole,
  // not value by value.
  if (!key.IsProtected(&why)) {
    spdlog::warn("{}: the machine key is not protected, default limits apply: {}",
                 "StagingSettings", why);
    return settings;
  }
  uint32_t value = 0;
  if (key.GetIntValue("InstallerSizeLimitMB", value) && value > 0) {
    // Widened before multiplying: 4096 MB is 2^32 bytes, which would wrap to 0 in 32 bits.
    settings.maxInstallerBytes = static_cast<uint64_t>(value) * 1024 * 1024;
  }
  value = 0;
  if (key.GetIntValue("StagingTimeLimitSeconds", value) && value > 0) {
    settings.timeLimit = std::chrono::seconds(value);
  }
  return settings;
}

// Has no lock of its own. The service calls it from the reader thread alone; a second calling
// thread would need one around buckets_.
bool RequestBudget::Take(uid_t uid, Clock::time_point now) {
  // A uid seen for the first time starts with a full bucket; for a known one try_emplace changes
  // nothing and returns the existing entry.
  auto [it, added] = buckets_.try_emplace(uid, Bucket{burst_, now});
  Bucket& b = it->second;
  // An interval of zero would divide by zero below; with it a bucket is never refilled.
  if (!added && interval_.count() > 0) {
    // The quotient is a fraction of intervals: 5 s after the last call, at one token every 2 s,
    // earns 2.5 tokens. Fractions are kept, so frequent calls lose no credit, and the sum is
    // capped at the burst.
    const double earned = std::chrono::duration<double>(now - b.last) / interval_;
    b.tokens = std::min(burst_, b.tokens + earned);
  }
  // Moved on even when the request is refused, because the time up to now has already been
  // credited and would otherwise count twice.
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void CleanupLegacyDirectories() {
  const fs::path legacy = GetMachineDataFolder() / "downloads";
  try {
    if (fs::exists(legacy)) {
      const auto removed = fs::remove_all(legacy);
      spdlog::info("{}: Deleted: {}, {}", "CleanupLegacyDirectories", removed, legacy.string());
    }
  } catch (const std::exception& e) {
    // Run calls this before serving and has no handler of its own, so an exception must end here
    // or the old folder could keep the service from starting.
    spdlog::error("{}: {}", "CleanupLegacyDirectories", e.what());
  }
}

void CopyRuntimeLibraries(const fs::path& serviceFolder, const fs::path& workFolder) {
  // A manifest that cannot be opened reads like an empty one: the loop ends at once and no library
  // is copied.
  std::ifstream manifest(serviceFolder / kRuntimeLibrariesManifest);
  for (std::string name; std::getline(manifest, name);) {
    // getline leaves the carriage return of a file with Windows line ends, which would become part
    // of the file name.
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (name.empty() || name[0] == '#') continue;
    // Names only: the manifest cannot reach outside the service folder.
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
      Fail(fmt::format("Invalid runtime library name: {}", name));
    }
    const fs::path source = serviceFolder / name;
    // symlink_status does not follow links, so a link is refused even when it points to a regular
    // file.
    if (!fs::is_regular_file(fs::symlink_status(source))) {
      Fail(fmt::format("Runtime library is not a file: {}", source.string()));
    }
    fs::copy_file(source, workFolder / name, fs::copy_options::overwrite_existing);
  }
}

fs::path CopyDesktopUpdateExecutable() {
  spdlog::info("{}: Copying VaderDesktopUpdate executable ...", "CopyDesktopUpdateExecutable");
  const fs::path serviceFolder = GetInstallDir();
  const fs::path source = serviceFolder / kDesktopUpdateExecutable;
  const fs::path workFolder = GetUpdateWorkFolder();
  std::string why;
  // The data folder is checked first and the second check is skipped if it fails, so why describes
  // the first failure.
  if (!EnsureOwnedFolder(GetMachineDataFolder(), kMachineFolderMode, &why) ||
      !EnsureOwnedFolder(workFolder, kMachineFolderMode, &why)) {
    spdlog::error("{}: {}", "CopyDesktopUpdateExecutable", why);
    Fail(fmt::format("No work directory: {}", workFolder.string()));
  }
  // Nothing of an earlier request stays where a root program is started and loads libraries.
  for (const auto& entry : fs::directory_iterator(workFolder)) fs::remove_all(entry.path());

  const fs::path destination = workFolder / kDesktopUpdateExecutable;
  if (!fs::copy_file(source, destination, fs::copy_options::overwrite_existing)) {
    Fail(fmt::format("{}: {}", "Unable to copy Desktop Update executable", source.string()));
  }
  CopyRuntimeLibraries(serviceFolder, workFolder);
  const fs::path toastSource = serviceFolder / kToastBundleFolder;
  const fs::path toastDestination = workFolder / kToastBundleFolder;
  spdlog::info("{}: Copying ToastWindow bundle. From: {}. To: {}", "CopyDesktopUpdateExecutable",
               toastSource.string(), toastDestination.string());
  // A missing bundle makes this throw, which fails the request before the updater is started.
  fs::copy(toastSource, toastDestination,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return destination;
}

// The event counter starts at 0 and so is not readable. Nothing here reads it back after
// RequestStop writes to it, so one write cancels all copies, including one that begins later.
// EFD_CLOEXEC keeps it out of the programs started.
IpcPipeService::IpcPipeService()
    : IpcPipe(kIpcServerUpdateService),
      cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  spdlog::info("{}", "IpcPipeService");
}

IpcPipeService::~IpcPipeService() {
  spdlog::info("{}", "~IpcPipeService");
  // The reader and the workers call our members: end them while they still exist.
  RequestStop();
  // Join comes before StopWorkers: once the reader has ended, nobody can queue another job behind
  // the workers' last look at the queue. After a completed Run both find nothing left to do.
  Join();
  StopWorkers();
}

bool IpcPipeService::Run(const std::function<void()>& onServing) {
  CleanupLegacyDirectories();
  bool started = false;
  {
    // Start and the flag are handled under one lock. A stop request either comes first and Start
    // is skipped, or it waits and then stops an endpoint that is fully started.
    std::lock_guard<std::mutex> lock(runMutex_);
    // Being told to stop before serving is an orderly end, so the result is true.
    if (shutdownRequested_) return true;
    started = Start();
  }
  if (!started) {
    spdlog::error("{}: Pipe thread can't be started", "Run");
    return false;
  }
  // Serving means this is the only instance: no other one is staging now. Folders of finished
  // or failed requests go; one a running updater holds or the recovery task needs stays.
  const size_t stale = RemoveStaleRequestFolders(RecoveryInstaller());
  if (stale > 0) spdlog::info("{}: Deleted {} stale request folders", "Run", stale);
  spdlog::info("{}: Pipe thread started", "Run");
  spdlog::default_logger()->flush();  // that the service is up is worth seeing at once
  {
    // The workers start after the stale folders are gone, so the cleanup cannot meet a folder this
    // process has just made. Requests arriving meanwhile wait in the queue. If a stop came in
    // between, the new workers answer what is queued and end.
    std::lock_guard<std::mutex> lock(jobsMutex_);
    for (size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  }
  if (onServing) onServing();
  // Blocks here for the service's whole life; the endpoint ends when RequestStop calls Stop.
  Join();
  StopWorkers();
  spdlog::info("{}: Pipe thread joined", "Run");
  return true;
}

void IpcPipeService::Shutdown() {
  spdlog::info("{}", "Shutdown");
  RequestStop();
}

// Can be called repeatedly. The two mutexes are taken one after the other, never nested, so this
// cannot deadlock with Run or the workers.
void IpcPipeService::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    shutdownRequested_ = true;
    Stop();
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(cancelFd_.Get(), &one, sizeof one);
  {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    // Set under the mutex: otherwise a worker that has just tested its condition, but is not yet
    // asleep, could miss the notification and sleep on.
    stopping_ = true;
  }
  jobsCv_.notify_all();
}

void IpcPipeService::StopWorkers() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    stopping_ = true;
    // Joining happens on a local list with the mutex free, because a worker needs that mutex to
    // finish. A second call finds an empty list and joins nothing.
    workers.swap(workers_);
  }
  jobsCv_.notify_all();
  for (auto& w : workers) w.join();
}

void IpcPipeService::OnPipeDataReceived(std::string message) {
  spdlog::error("{}: a message without a known sender is not handled ({} bytes)",
                "OnPipeDataReceived", message.size());
}

// Runs on the reader thread, so it must stay short: a wait here would hold up the messages of all
// users. The copying and checking is left to the workers.
void IpcPipeService::OnPipeDataReceivedFrom(std::string message, const IpcPeer& peer) {
  // Any local user may write here: what one sends costs the log a bounded line, and beyond
  // its budget only a count.
  if (!budget_.Take(peer.uid, RequestBudget::Clock::now())) {
    // Only the first refusal of a run is logged. After 100 refusals the log has this one line, and
    // the user's next request within budget adds one saying 100 were refused.
    if (refusedUnlogged_[peer.uid]++ == 0) {
      spdlog::warn("{}: too many requests from uid {}; refusing them until its budget recovers",
                   "OnPipeDataReceived", static_cast<long>(peer.uid));
    }
    SendResponse(peer.uid, false, "Too many requests");
    return;
  }
  if (const auto it = refusedUnlogged_.find(peer.uid); it != refusedUnlogged_.end()) {
    spdlog::warn("{}: refused {} requests from uid {}", "OnPipeDataReceived", it->second,
                 static_cast<long>(peer.uid));
    refusedUnlogged_.erase(it);
  }
  spdlog::info("{}:'{}'", "OnPipeDataReceived", LogSafe(message));
  spdlog::info("{}: {} bytes from uid {} pid {}", "OnPipeDataReceived", message.size(),
               static_cast<long>(peer.uid), static_cast<long>(peer.pid));

  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    // All tests and the queueing happen under one lock, so two requests of one user cannot both
    // find the user free. A helper child left from an earlier request also counts as busy.
    if (stopping_) {
      refusal = "The update service is stopping";
    } else if (busyUsers_.count(peer.uid) != 0 || platform::UnfinishedUserHelpers(peer.uid) > 0) {
      // Requests being handled count as well: with 4 in progress and 12 waiting the sum is 16, and
      // the next one is refused.
      refusal = "Another request of this user is in progress";
    } else if (jobs_.size() + inProgress_ >= kMaxQueuedRequests) {
      refusal = "The update service is busy";
    } else {
      busyUsers_.insert(peer.uid);
      jobs_.push_back(Job{std::move(message), peer});
    }
  }
  // Answered after the lock is released, so a slow reply does not keep workers from taking jobs.
  if (!refusal.empty()) {
    spdlog::error("{}: {}", "OnPipeDataReceived", refusal);
    SendResponse(peer.uid, false, refusal);
    return;
  }
  jobsCv_.notify_one();
}

void IpcPipeService::WorkerLoop() {
  std::unique_lock<std::mutex> lock(jobsMutex_);
  for (;;) {
    jobsCv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // A stop alone does not end the loop: the remaining jobs are taken one by one, and each gets
    // its reply.
    if (jobs_.empty()) return;  // stopping, and nothing left to answer
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++inProgress_;
    // Copied while the lock is held, as stopping_ is guarded by it. A stop after this point does
    // not skip the job; a copy it is making is cancelled through cancelFd_.
    const bool stopping = stopping_;
    lock.unlock();
    bool success = false;
    // What is still queued at a stop is answered, not started.
    const std::string text =
        stopping ? "The update service is stopping" : HandleRequest(job.message, job.peer, success);
    lock.lock();
    --inProgress_;
    // Free before the reply: the user's next request, sent on the reply, is taken.
    busyUsers_.erase(job.peer.uid);
    lock.unlock();
    SendResponse(job.peer.uid, success, text);
    lock.lock();
  }
}

// Reserves room, creates the target, has the child fill it, then flushes it. The child is handed
// the open descriptor, not the staged path, so the user needs no rights in the staging folder.
void IpcPipeService::StageInstaller(const std::string& path, const IpcPeer& peer,
                                    const fs::path& staged, platform::UniqueFd& stagedFd) {
  const StagingSettings settings = StagingSettings::FromMachineKey();
  // Copies in progress for other users may still fill what is free now: each one keeps the
  // room it was allowed until it is done.
  uint64_t free = 0;
  uint64_t allowed = 0;
  {
    std::lock_guard<std::mutex> lock(stagingMutex_);
    // Measured and reserved under one lock; otherwise two workers could both count the same free
    // bytes as theirs.
    const uint64_t disk = FreeBytes(staged.parent_path());
    const uint64_t taken = stagingReserved_ + kStagingSpareBytes;
    // With 10240 MB on disk, 2048 MB reserved by another copy and 64 MB spare, free is 8128 MB.
    // The comparison guards the unsigned subtraction, which would wrap to a huge number on a
    // nearly full disk.
    free = disk > taken ? disk - taken : 0;
    allowed = std::min(settings.maxInstallerBytes, free);
    stagingReserved_ += allowed;
  }
  // Gives the reservation back on each way out, including the throws below. Until then, bytes
  // already written count twice, as used disk and as reserved, so the estimate errs towards too
  // little room.
  struct Release {
    IpcPipeService* self;
    uint64_t bytes;
    ~Release() {
      std::lock_guard<std::mutex> lock(self->stagingMutex_);
      self->stagingReserved_ -= bytes;
    }
  } release{this, allowed};
  int err = 0;
  stagedFd = platform::CreateNewFile(staged, 0700, &err);
  if (!stagedFd) {
    Fail(fmt::format("Unable to stage the installer: {}. Error: {}", staged.string(),
                     windows::GetWindowsErrorText(err)));
  }
  // Opened and copied by a child with the requester's rights: they learn nothing about files
  // they cannot read, and a file that never answers costs them only their own request.
  const platform::UserCopyResult copy = platform::CopyRegularFileAsUser(
      path, peer.uid, peer.gid, stagedFd.Get(),
      {allowed, settings.timeLimit, cancelFd_.Get()});
  switch (copy.status) {
    case platform::UserCopyStatus::kCopied:
      break;
    case platform::UserCopyStatus::kMissing:
      Fail(fmt::format("Installer file does not exist: {}", path));
    case platform::UserCopyStatus::kNoAccess:
      Fail(fmt::format("Installer file cannot be read: {}", path));
    case platform::UserCopyStatus::kSymlink:
      Fail(fmt::format("Installer file is a symbolic link: {}", path));
    case platform::UserCopyStatus::kNotRegular:
      Fail(fmt::format("Installer file is not a regular file: {}", path));
    case platform::UserCopyStatus::kTooLarge:
      // The copy's limit was the smaller of two, so the cause is worked out here. With a limit of
      // 2048 MB and 500 MB free, an 800 MB file is within the limit and gets the text about free
      // space.
      if (copy.declaredSize > settings.maxInstallerBytes) {
        Fail(fmt::format("Installer file is too large: {} ({} bytes, the limit is {} bytes)", path,
                         copy.declaredSize, settings.maxInstallerBytes));
      }
      Fail(fmt::format("Not enough free space to stage the installer: {} ({} bytes, {} bytes free)",
                       path, copy.declaredSize, free));
    case platform::UserCopyStatus::kGrew:
      Fail(fmt::format("Installer file changed while it was copied: {}", path));
    case platform::UserCopyStatus::kTimedOut:
      Fail(fmt::format("Installer file could not be read within {} seconds: {}",
                       std::chrono::duration_cast<std::chrono::seconds>(settings.timeLimit).count(),
                       path));
    case platform::UserCopyStatus::kCancelled:
      Fail("The update service is stopping");
    case platform::UserCopyStatus::kError:
      Fail(fmt::format("Unable to stage the installer: {}. Error: {}", path,
                       windows::GetWindowsErrorText(copy.error)));
  }
  // Flushed before the checks, so a copy that cannot be written out fails the request before any
  // updater is started.
  if (!platform::SyncFile(stagedFd.Get(), &err)) {
    Fail(fmt::format("Unable to stage the installer: {}. Error: {}", staged.string(),
                     windows::GetWindowsErrorText(err)));
  }
}

std::string IpcPipeService::HandleRequest(const std::string& message, const IpcPeer& peer,
                                          bool& success) {
  success = false;
  // Declared outside the try so the handlers can see it; empty means there is no folder to remove.
  // The lock and the descriptor also outlive the handlers, so a failed request normally still
  // holds its folder while deleting it.
  fs::path stagingDir;
  platform::UniqueFd folderLock;
  platform::UniqueFd staged;
  try {
    spdlog::info("{}: Request validation ...", "OnPipeDataReceived");
    // Malformed JSON throws, and the library's message becomes the reply. An empty object or null
    // parses to the defaults, passes as type 7 and is refused for its empty path.
    const UpdateInstallRequest request = json::parse(message).get<UpdateInstallRequest>();
    if (request.msgType != 7) Fail("Unexpected message type");

    spdlog::info("{}: Checking the installer file ...", "OnPipeDataReceived");
    const std::string& path = request.body.path;
    if (path.empty()) Fail(fmt::format("Installer file does not exist: {}", path));
    // What the updater would refuse is refused here, before anything is copied.
    if (!IsValidInstallerVersion(request.body.version)) {
      Fail("Invalid installer version: " + request.body.version);
    }
    if (!IsSupportedInstallerName(fs::path(path).filename())) {
      Fail(fmt::format("Invalid File Extension for path: {}", path));
    }

    std::string why;
    if (!EnsureOwnedFolder(GetMachineDataFolder(), kMachineFolderMode, &why) ||
        !EnsureOwnedFolder(GetStagingFolder(), kStagingFolderMode, &why)) {
      spdlog::error("{}: {}", "OnPipeDataReceived", why);
      Fail(fmt::format("No staging directory: {}", GetStagingFolder().string()));
    }
    std::string folder = (GetStagingFolder() / "request-XXXXXX").string();
    int err = 0;
    // The X characters are a template that is replaced in the string itself, so folder holds the
    // real name afterwards.
    if (!platform::MakeUniqueFolder(folder, &err)) {
      Fail(fmt::format("No staging directory: {}. Error: {}", folder,
                       windows::GetWindowsErrorText(err)));
    }
    // Set only once the folder exists, so a failure above leaves nothing to delete.
    stagingDir = folder;
    // The installer keeps its name, made safe: the updater tells installer kinds apart by it.
    const fs::path stagedPath = stagingDir / StagedInstallerName(path);
    if (!IsInStagingFolder(stagedPath)) {
      Fail(fmt::format("Invalid File Extension for path: {}", path));
    }
    // Held while this request uses the folder, so a starting service leaves it alone.
    folderLock = LockRequestFolder(stagedPath);
    StageInstaller(path, peer, stagedPath, staged);

    spdlog::info("{}: Checking the installer hash and signature ...", "OnPipeDataReceived");
    windows::InstallerValidator validator;
    // Both checks get the descriptor of the staged copy, not the user's path, so changes to the
    // original after copying have no effect on them.
    if (!validator.IsHashValid(staged.Get(), stagedPath.string(), request.body.hash)) {
      Fail("Installer hash is invalid");
    }
    platform::SignatureParts parts;
    if (!validator.IsSignatureValid(staged.Get(), stagedPath.string(),
                                    windows::InstallerValidator::ExpectedPublisher(), &parts)) {
      Fail("Installer signature is invalid");
    }
    spdlog::info("{}: Installer is valid", "OnPipeDataReceived");
    // Only the signed payload is kept: nothing the signature does not cover reaches root.
    std::string sealError;
    // Has to follow the hash check, since the requester's hash is compared with the file as it was
    // copied, before anything is cut off. It also needs the parts filled in by the signature
    // check.
    if (!SealStagedInstaller(staged.Get(), stagedPath, parts, &sealError)) {
      Fail("Unable to record the installer hash: " + sealError);
    }

    // Held until the updater has been started: another request entering earlier would empty the
    // work folder and delete the updater before it runs. Copying and checking stay outside, so
    // they can overlap.
    std::lock_guard<std::mutex> install(installMutex_);
    const fs::path updater = CopyDesktopUpdateExecutable();
    // The updater is given the staged path, never the user's. RecoveryInstaller searches a saved
    // task for the same --installerPath flag, so the two must agree.
    const std::vector<std::string> argv = {updater.string(), "--installerPath", stagedPath.string(),
                                           "--installerVersion", request.body.version};
    const std::string commandLine = windows::CommandLineText(argv);
    spdlog::info("{}: Install requested by uid {} pid {}: {}", "OnPipeDataReceived",
                 static_cast<long>(peer.uid), static_cast<long>(peer.pid), LogSafe(path));
    spdlog::info("{}: Starting VaderDesktopUpdate ... Command line: {}", "OnPipeDataReceived",
                 commandLine);
    // The updater takes the folder's lock for its run; only a starting service looks at it,
    // and none starts while this one serves.
    folderLock.Reset();
    // The returned object is dropped at once. Success therefore tells the user that the updater
    // was started, not that the installation finished.
    if (!windows::Process::Create(argv, "")) {
      Fail(fmt::format("Unable to start process {}", commandLine));
    }
    spdlog::info("{}: VaderDesktopUpdate started", "OnPipeDataReceived");
    stagingDir.clear();  // the staged installer now belongs to the updater
    success = true;
    return "Success";
  } catch (const std::exception& e) {
    // The log line is limited to 1024, while the reply below carries the whole text.
    spdlog::error("{}: {}", "OnPipeDataReceived", LogSafe(e.what(), 1024));
    if (!stagingDir.empty()) {
      std::error_code ec;
      // The error_code form does not throw for a failed removal, so the original error still
      // reaches the user.
      fs::remove_all(stagingDir, ec);
    }
    return e.what();
  } catch (...) {
    spdlog::error("{}: {}", "OnPipeDataReceived", "unknown error");
    if (!stagingDir.empty()) {
      std::error_code ec;
      fs::remove_all(stagingDir, ec);
    }
    return "Unknown error";
  }
}

// Called from the reader thread for refusals and from the workers for results, possibly at the
// same time, so an override must allow concurrent calls.
void IpcPipeService::SendResponse(uid_t requester, bool success, const std::string& errorText) {
  UpdateInstallResponse response;
  response.body.success = success;
  response.body.errorText = errorText;
  // A lost reply is only logged; an updater already started carries on.
  if (!SendToUser(kIpcServerMainApp, requester, SerializeResponse(response))) {
    spdlog::info("{}: the reply to uid {} was not delivered", "SendResponse",
                 static_cast<long>(requester));
  }
}

}  // namespace vader

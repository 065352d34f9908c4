#include "tests/update/service/service_test_util.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/wait_for.h"
#include "update/service/ipc_pipe_service.h"

namespace vader::test {
namespace fs = std::filesystem;

// Stops here and not in the base destructor: by then the queue, the mutex and this class's
// override would already be gone.
ReplyListener::~ReplyListener() {
  Stop();
  Join();
}

void ReplyListener::OnPipeDataReceived(std::string message) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(message));
  cv_.notify_all();
}

std::optional<std::string> ReplyListener::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate returns an already queued message at once and ignores spurious wakeups.
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  std::string m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

// Re-reads the whole file on each poll, so the file may only grow. With seen_ at 2 and three lines
// present, it returns all[2] and moves seen_ to 3; a timeout leaves seen_ as it was.
std::optional<std::string> RecordedMessages::Next(std::chrono::milliseconds timeout) {
  std::optional<std::string> next;
  WaitFor(
      [&] {
        const auto all = All();
        if (all.size() <= seen_) return false;
        next = all[seen_++];
        return true;
      },
      timeout);
  return next;
}

std::vector<std::string> RecordedMessages::All() const {
  std::vector<std::string> lines;
  std::ifstream in(file_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole lines: a line being written is taken next time.
  size_t start = 0;
  // "ab\ncd" yields only "ab"; a missing file yields no lines.
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

UpdateServiceFixture::~UpdateServiceFixture() {
  for (auto& client : clients_) {
    client.Kill(SIGKILL);
    client.Wait();
  }
}

// Members initialise in the header's declaration order, so pki_, serviceFolder_ and record_ must
// stay declared before the ScopedEnv members that read them.
UpdateServiceFixture::UpdateServiceFixture()
    : serviceFolder_(tmp() / "service-folder"),
      userDir_(tmp() / "user"),
      record_(tmp() / "updater-runs.txt"),
      pki_(tmp() / "pki"),
      trustStore_("VADER_CODE_SIGNING_CA", pki_.TrustStore().string()),
      publisher_("VADER_INSTALLER_PUBLISHER", SignedInstallers::kPublisher),
      installDir_("VADER_INSTALL_DIR", serviceFolder_.string()),
      recordEnv_("VADER_TEST_UPDATER_RECORD", record_.string()) {
  // Other users must reach the socket folder and their own folder below the test's root.
  ::chmod(tmp().c_str(), 0755);
  fs::create_directories(userDir_);
  ::chown(userDir_.c_str(), kNobody, kNobody);
  ::chmod(userDir_.c_str(), 0755);

  // Also creates the service folder itself; the streams below create no directories.
  fs::create_directories(serviceFolder_ / kToastBundleFolder / "assets");
  fs::copy_file(UPDATE_STUB_UPDATER, serviceFolder_ / kDesktopUpdateExecutable);
  std::ofstream(serviceFolder_ / kToastBundleFolder / "VaderToastWindow") << "toast";
  std::ofstream(serviceFolder_ / kToastBundleFolder / "assets" / "icon.svg") << "<svg/>";
  std::ofstream(serviceFolder_ / "libupdatehelper.so.1") << "library";
  // Present in the folder but absent from the manifest, to tell copying by list from copying
  // everything.
  std::ofstream(serviceFolder_ / "libunlisted.so.1") << "not for the updater";
  std::ofstream(serviceFolder_ / kRuntimeLibrariesManifest) << "# copied beside the updater\nlibupdatehelper.so.1\n";
}

fs::path UpdateServiceFixture::MakeInstaller(const std::string& name,
                                             SignedInstallers::Signer signer) {
  const fs::path path = userDir_ / name;
  pki_.Sign(path, SignedInstallers::ScriptPayload(name), signer);
  ::chown(path.c_str(), kNobody, kNobody);
  ::chmod(path.c_str(), 0644);
  return path;
}

std::string UpdateServiceFixture::Request(const std::string& path, const std::string& version,
                                          const std::string& hash) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw.
  return nlohmann::json{{"msgType", 7}, {"body", {{"path", path}, {"version", version}, {"hash", hash}}}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// setpriv replaces itself with the command, so killing the started process hits the client itself.
// The ids must match kNobody.
std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace

// 0 means the message was written, not that the service accepted it; -1 means the client never
// started.
int UpdateServiceFixture::Send(const std::string& message, bool asNobody) {
  std::vector<std::string> argv = {UPDATE_TEST_CLIENT, "send", message};
  const auto r = platform::RunProcess(asNobody ? AsNobody(argv) : argv, 30s);
  return r.started ? r.status.exitCode : -1;
}

// The client writes the ready file after its last connect, so its presence proves that all are
// open. The caller owns the process, which the fixture does not kill.
platform::Process UpdateServiceFixture::HoldSilentConnections(int count) {
  const fs::path ready = userDir_ / "silent-ready";
  auto p = platform::Process::Start(
      AsNobody({UPDATE_TEST_CLIENT, "silent", std::to_string(count), ready.string()}));
  if (!p) throw std::runtime_error("cannot start the client");
  if (!WaitFor([&] { return fs::exists(ready); }, 20s)) {
    throw std::runtime_error("the silent connections were not opened");
  }
  return std::move(*p);
}

void UpdateServiceFixture::StartClient(const std::vector<std::string>& args, const fs::path& ready) {
  std::vector<std::string> argv = {UPDATE_TEST_CLIENT};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = platform::Process::Start(AsNobody(argv));
  if (!p) throw std::runtime_error("cannot start the client");
  // Stored before the wait, so the destructor also ends a client that never got ready.
  clients_.push_back(std::move(*p));
  if (!WaitFor([&] { return fs::exists(ready); }, 20s)) {
    throw std::runtime_error("the client did not get ready: " + args[0]);
  }
}

RecordedMessages& UpdateServiceFixture::NobodyReplies() {
  if (!nobodyReplies_) {
    const fs::path out = userDir_ / "nobody-app.txt";
    StartClient({"listen", out.string(), (userDir_ / "nobody-app.ready").string()},
                userDir_ / "nobody-app.ready");
    // Set only after a successful start, so a throw leaves it empty and the next call tries again.
    nobodyReplies_.emplace(out);
  }
  return *nobodyReplies_;
}

// Abstract socket names have no owner or file mode, so nobody can bind the one derived from
// another uid.
RecordedMessages& UpdateServiceFixture::Squat(uid_t victim) {
  const fs::path out = userDir_ / "squatter.txt";
  StartClient({"squat", std::to_string(victim), out.string(), (userDir_ / "squatter.ready").string()},
              userDir_ / "squatter.ready");
  squatted_.emplace(out);
  return *squatted_;
}

std::vector<std::vector<std::string>> UpdateServiceFixture::UpdaterRuns() const {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
    runs.push_back(fields);
  }
  return runs;
}

// The stub writes its ".fds" line first, so a run counted here already has its descriptors
// recorded.
bool UpdateServiceFixture::WaitForUpdaterRuns(size_t count) const {
  return WaitFor([&] { return UpdaterRuns().size() >= count; }, 20s);
}

bool CanMountFuse() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

StallingMount::StallingMount(const fs::path& dir, const std::string& mode, const fs::path& content)
    : dir_(dir) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  // Kept beside the mount point, since the mount hides whatever lies inside it.
  const fs::path ready = dir_.string() + ".ready";
  fs::remove(ready);
  std::vector<std::string> argv = {UPDATE_STALLING_FUSE, dir_.string(), ready.string(), mode};
  if (!content.empty()) argv.push_back(content.string());
  auto p = platform::Process::Start(argv);
  if (!p) throw std::runtime_error("cannot start the FUSE server");
  server_.emplace(std::move(*p));
  // A server that exits early ends the wait at once; the second check then tells that apart from
  // success, and ok() reports it.
  ok_ = WaitFor([&] { return fs::exists(ready) || server_->Wait(0ms).has_value(); }, 20s) &&
        fs::exists(ready);
}

StallingMount::~StallingMount() {
  // Killing comes first, because it closes /dev/fuse and releases blocked processes before the
  // detach.
  server_->Kill(SIGKILL);
  server_->Wait();
  ::umount2(dir_.c_str(), MNT_DETACH);
}

// Keys are in alphabetical order without spaces, as nlohmann::json dumps them by default.
std::string SuccessReply() { return R"({"body":{"errorText":"Success","success":true},"msgType":8})"; }

}  // namespace vader::test

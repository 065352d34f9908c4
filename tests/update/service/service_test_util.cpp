#include "tests/update/service/service_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/wait_for.h"
#include "update/service/ipc_pipe_service.h"

namespace vader::test {
namespace fs = std::filesystem;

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
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  std::string m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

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

  fs::create_directories(serviceFolder_ / kToastBundleFolder / "assets");
  fs::copy_file(UPDATE_STUB_UPDATER, serviceFolder_ / kDesktopUpdateExecutable);
  std::ofstream(serviceFolder_ / kToastBundleFolder / "VaderToastWindow") << "toast";
  std::ofstream(serviceFolder_ / kToastBundleFolder / "assets" / "icon.svg") << "<svg/>";
  std::ofstream(serviceFolder_ / "libupdatehelper.so.1") << "library";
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
  return nlohmann::json{{"msgType", 7}, {"body", {{"path", path}, {"version", version}, {"hash", hash}}}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace

int UpdateServiceFixture::Send(const std::string& message, bool asNobody) {
  std::vector<std::string> argv = {UPDATE_TEST_CLIENT, "send", message};
  const auto r = platform::RunProcess(asNobody ? AsNobody(argv) : argv, 30s);
  return r.started ? r.status.exitCode : -1;
}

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

bool UpdateServiceFixture::WaitForUpdaterRuns(size_t count) const {
  return WaitFor([&] { return UpdaterRuns().size() >= count; }, 20s);
}

std::string SuccessReply() { return R"({"body":{"errorText":"Success","success":true},"msgType":8})"; }

}  // namespace vader::test

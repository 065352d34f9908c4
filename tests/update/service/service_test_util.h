#pragma once
// Shared set-up of the update service tests: isolated locations, a test PKI whose CA is the
// trust store, a service folder with the stand-in updater, a listener in the main app's role
// for the replies, and a client run as "nobody".
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipc_pipe.h"
#include "platform/process.h"
#include "tests/support/signed_installers.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

using namespace std::chrono_literals;

inline constexpr uid_t kNobody = 65534;

// Serves the main app's role of this process's user (root) and queues what arrives.
class ReplyListener : public IpcPipe {
 public:
  ReplyListener() : IpcPipe(kIpcServerMainApp) {}
  ~ReplyListener() override;
  void OnPipeDataReceived(std::string message) override;
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 20s);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
};

// Messages a client process appends to a file, one a line, taken in order.
class RecordedMessages {
 public:
  explicit RecordedMessages(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 20s);
  std::vector<std::string> All() const;

 private:
  std::filesystem::path file_;
  size_t seen_ = 0;
};

class UpdateServiceFixture : public TempDirTest {
 protected:
  UpdateServiceFixture();
  ~UpdateServiceFixture() override;

  // A folder the user "nobody" owns and can reach, for its installers.
  const std::filesystem::path& UserDir() const { return userDir_; }
  // Writes a signed installer into the user folder, owned by nobody.
  std::filesystem::path MakeInstaller(const std::string& name,
                                      SignedInstallers::Signer signer = SignedInstallers::Signer::kPublisher);
  // The request text of message 7.
  static std::string Request(const std::string& path, const std::string& version,
                             const std::string& hash);
  // Sends through the test client, as nobody unless told otherwise; its exit code.
  int Send(const std::string& message, bool asNobody = true);
  // Starts the client holding `count` silent connections as nobody; waits until they are open.
  platform::Process HoldSilentConnections(int count);
  // Nobody's main app, started on first use: the replies to nobody's requests.
  RecordedMessages& NobodyReplies();
  // A process of nobody bound to the main app name of `victim`, recording what it catches.
  RecordedMessages& Squat(uid_t victim);
  // Runs a client as nobody until it has written its ready file; killed with the fixture.
  void StartClient(const std::vector<std::string>& args, const std::filesystem::path& ready);

  // The stand-in updater's runs so far: uid, working folder, then argv.
  std::vector<std::vector<std::string>> UpdaterRuns() const;
  bool WaitForUpdaterRuns(size_t count) const;

  std::vector<platform::Process> clients_;
  std::optional<RecordedMessages> nobodyReplies_;
  std::optional<RecordedMessages> squatted_;
  std::filesystem::path serviceFolder_;
  std::filesystem::path userDir_;
  std::filesystem::path record_;
  SignedInstallers pki_;
  ScopedEnv trustStore_;
  ScopedEnv publisher_;
  ScopedEnv installDir_;
  ScopedEnv recordEnv_;
};

// {"body":{"errorText":"Success","success":true},"msgType":8}
std::string SuccessReply();

// Whether this process may mount a FUSE file system (root with /dev/fuse).
bool CanMountFuse();

// A FUSE mount at `dir` with one file, setup.exe, whose server misbehaves as a user's own mount
// could: "open" never answers the open, "read" never answers a read, "grow" declares 10 bytes
// and returns more, "flush" serves a file but never answers its close. The destructor ends the server, which lets go of every process waiting on
// the mount, and detaches it.
class StallingMount {
 public:
  // "flush" serves the bytes of `content`.
  StallingMount(const std::filesystem::path& dir, const std::string& mode,
                const std::filesystem::path& content = {});
  ~StallingMount();
  StallingMount(const StallingMount&) = delete;
  StallingMount& operator=(const StallingMount&) = delete;
  bool ok() const { return ok_; }
  std::filesystem::path File() const { return dir_ / "setup.exe"; }

 private:
  std::filesystem::path dir_;
  std::optional<platform::Process> server_;
  bool ok_ = false;
};

}  // namespace vader::test

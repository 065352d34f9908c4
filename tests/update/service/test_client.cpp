// A client of the update service for the tests, usually run as another user:
//   update_test_client send <message>               exit 0 when written, 1 when not
//   update_test_client silent <count> <readyFile>   opens count connections, writes readyFile,
//                                                   sends nothing and waits to be killed
//   update_test_client listen <outFile> <readyFile> serves this user's main app role and
//                                                   appends each message to outFile as a line
//   update_test_client squat <uid> <outFile> <readyFile>
//                                                   the same on the main app name of <uid>,
//                                                   as a user trying to catch its replies
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ipc/ipc_pipe.h"
#include "platform/local_socket.h"
#include "platform/locations.h"

namespace {

void Append(const std::string& file, const std::string& message) {
  std::ofstream(file, std::ios::app) << message << '\n';
}

// Serves until killed; every message becomes a line of outFile.
class Listener : public vader::IpcPipe {
 public:
  explicit Listener(std::string out) : IpcPipe(vader::kIpcServerMainApp), out_(std::move(out)) {}
  ~Listener() override {
    Stop();
    Join();
  }
  void OnPipeDataReceived(std::string message) override { Append(out_, message); }

 private:
  std::string out_;
};

[[noreturn]] void WaitToBeKilled() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "send" && argc == 3) {
    vader::IpcPipe client(vader::kIpcServerNone);
    return client.Send(vader::kIpcServerUpdateService, argv[2]) ? 0 : 1;
  }
  if (mode == "silent" && argc == 4) {
    const auto address =
        vader::platform::LocalSocketAddress::File(vader::IpcPipe::GetPipeName(vader::kIpcServerUpdateService));
    sockaddr_un sa{};
    socklen_t len = 0;
    if (!vader::platform::MakeSockaddr(address, sa, len)) return 1;
    std::vector<int> fds;
    for (int i = 0; i < std::stoi(argv[2]); ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return 1;
      fds.push_back(fd);
    }
    std::ofstream(argv[3]) << ::getpid();
    for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);  // at most a minute
    return 0;
  }
  if (mode == "listen" && argc == 4) {
    Listener listener(argv[2]);
    if (!listener.Start()) return 1;
    std::ofstream(argv[3]) << ::getpid();
    WaitToBeKilled();
  }
  if (mode == "squat" && argc == 5) {
    const uid_t victim = static_cast<uid_t>(std::stoul(argv[2]));
    const std::string name = vader::platform::UserSocketNamespace(victim) + ".pipe." +
                             vader::IpcPipe::GetServerId(vader::kIpcServerMainApp);
    auto server = vader::platform::LocalSocketServer::Listen(
        vader::platform::LocalSocketAddress::Abstract(name));
    if (!server) return 1;
    std::ofstream(argv[4]) << ::getpid();
    for (;;) {
      auto connection = server->Accept();
      if (!connection) return 0;
      std::string message;
      server->ReadAll(*connection, vader::kMaxIpcMessageSize, std::chrono::seconds(5), message);
      // A sender that looked at who serves the name and went away wrote nothing.
      if (!message.empty()) Append(argv[3], message);
    }
  }
  std::cerr << "usage: update_test_client send <message> | silent <count> <readyFile> | "
               "listen <outFile> <readyFile> | squat <uid> <outFile> <readyFile>\n";
  return 2;
}

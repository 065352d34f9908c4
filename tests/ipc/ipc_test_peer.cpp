// A second process for the endpoint tests: sends a message, probes or holds a role's
// single-instance lock, or writes raw bytes to a socket the way a foreign client would.
//   ipc_test_peer send <role> <message>          exit 0 when sent, 1 when not
//   ipc_test_peer instance <role> <commandLine>  exit 10 when another instance runs, else 0
//   ipc_test_peer hold <role> <readyFile>        takes the lock, writes readyFile, waits to be killed
//   ipc_test_peer raw <role> <message>           writes to the role's socket with no checks
//   ipc_test_peer silent <role> <readyFile>      connects, writes readyFile, sends nothing
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "ipc/ipc_pipe.h"
#include "platform/local_socket.h"

namespace {

// The address behind a role's pipe name ("@name" or a socket file); "<role>:<uid>" names the
// role of another user, as an attacker would address it.
vader::platform::LocalSocketAddress RoleAddress(const std::string& target) {
  const auto colon = target.find(':');
  const int role = std::stoi(target.substr(0, colon));
  const std::string name =
      colon == std::string::npos
          ? vader::IpcPipe::GetPipeName(role)
          : vader::IpcPipe::GetPipeName(role, static_cast<uid_t>(std::stoul(target.substr(colon + 1))));
  return name[0] == '@' ? vader::platform::LocalSocketAddress::Abstract(name.substr(1))
                        : vader::platform::LocalSocketAddress::File(name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: ipc_test_peer send|instance|hold|raw <role> <text>\n";
    return 2;
  }
  // Never outlive the test that started us.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string mode = argv[1];
  const int role = std::stoi(argv[2]);
  const std::string text = argv[3];
  if (mode == "send") {
    vader::IpcPipe client(vader::kIpcServerNone);
    return client.Send(role, text) ? 0 : 1;
  }
  if (mode == "instance") {
    return vader::IpcPipe::CheckSingleInstance(role, text) ? 10 : 0;
  }
  if (mode == "hold") {
    if (vader::IpcPipe::CheckSingleInstance(role, "")) return 10;
    std::ofstream(text) << ::getpid();
    for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);  // at most a minute
    return 0;
  }
  if (mode == "raw") {
    return vader::platform::LocalSocketSend(RoleAddress(argv[2]), text) ==
                   vader::platform::SendStatus::kSent
               ? 0
               : 1;
  }
  if (mode == "silent") {
    sockaddr_un sa{};
    socklen_t len = 0;
    if (!vader::platform::MakeSockaddr(RoleAddress(argv[2]), sa, len)) return 1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return 1;
    std::ofstream(text) << ::getpid();
    for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);
    return 0;
  }
  return 2;
}

// A client of the update service for the tests, usually run as another user:
//   update_test_client send <message>               exit 0 when written, 1 when not
//   update_test_client silent <count> <readyFile>   opens count connections, writes readyFile,
//                                                   sends nothing and waits to be killed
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
  std::cerr << "usage: update_test_client send <message> | silent <count> <readyFile>\n";
  return 2;
}

// Stands in for a companion program started by the endpoint. It writes what it was started
// with (arguments, working folder, parent, session) as JSON to $VADER_TEST_COMPANION_RECORD;
// with $VADER_TEST_COMPANION_ROLE set it then serves that role and adds every message it
// receives to the record, until it is killed (or a minute has passed).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/ipc_pipe.h"

namespace {

std::mutex gMutex;
nlohmann::json gRecord;

void WriteRecord() {
  const char* path = std::getenv("VADER_TEST_COMPANION_RECORD");
  if (path == nullptr) return;
  const std::string tmp = std::string(path) + ".tmp";
  std::ofstream(tmp) << gRecord.dump();
  std::filesystem::rename(tmp, path);  // readers see a whole record or none
}

class Companion : public vader::IpcPipe {
 public:
  using IpcPipe::IpcPipe;
  ~Companion() override {
    Stop();
    Join();
  }
  void OnPipeDataReceived(std::string message) override {
    std::lock_guard<std::mutex> lock(gMutex);
    gRecord["messages"].push_back(message);
    WriteRecord();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::error_code ec;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    for (int i = 0; i < argc; ++i) gRecord["argv"].push_back(argv[i]);
    gRecord["cwd"] = std::filesystem::current_path(ec).string();
    gRecord["pid"] = ::getpid();
    gRecord["ppid"] = ::getppid();
    gRecord["sid"] = ::getsid(0);
    gRecord["messages"] = nlohmann::json::array();
    gRecord["serving"] = false;
  }
  const char* role = std::getenv("VADER_TEST_COMPANION_ROLE");
  if (role == nullptr) {
    std::lock_guard<std::mutex> lock(gMutex);
    WriteRecord();
    return 0;
  }
  Companion pipe(std::atoi(role));
  const bool serving = pipe.Start();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gRecord["serving"] = serving;
    WriteRecord();
  }
  for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);
  return 0;
}

/*
 * Reads a whole file and passes its bytes as one message to the update service's endpoint; a
 * missing or unopenable file gets its own negative exit code.
 */
#include "update/updater/service_test_command.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "ipc/ipc_pipe.h"

namespace vader {

ServiceTestCommand::ServiceTestCommand(std::string commandPath)
    : commandPath_(std::move(commandPath)) {
  spdlog::info("{}: Command path: {}", "vader::ServiceTestCommand::ServiceTestCommand", commandPath_);
}

ServiceTestCommand::~ServiceTestCommand() {
  spdlog::info("{}", "vader::ServiceTestCommand::~ServiceTestCommand");
}

int ServiceTestCommand::Execute() {
  constexpr const char* kName = "vader::ServiceTestCommand::Execute";
  spdlog::info("{}", kName);
  // Errors other than "missing" are thrown as file-system errors.
  if (!std::filesystem::exists(commandPath_)) {
    spdlog::error("{}: Command file does not exists", kName);
    return -1;
  }
  std::ifstream in(commandPath_, std::ios::binary);
  if (!in) {
    spdlog::error("{}: Failed to open file", kName);
    return -11;
  }
  std::ostringstream text;
  text << in.rdbuf();
  IpcPipe client(kIpcServerNone);
  // The result is not looked at, so an undelivered message still gives 0. An empty file goes out
  // as an empty text.
  client.SendOrStart(kIpcServerUpdateService, text.str(), false);
  return 0;
}

}  // namespace vader

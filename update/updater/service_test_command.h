#pragma once
#include <string>

#include "update/updater/command.h"

namespace vader {

// Sends the whole content of a file to the update service, as it is (a developer's test).
class ServiceTestCommand : public Command {
 public:
  explicit ServiceTestCommand(std::string commandPath);
  ~ServiceTestCommand() override;
  // 0 once handed to the endpoint (delivered or not), -1 missing file, -11 unreadable file.
  int Execute() override;

 private:
  std::string commandPath_;
};

}  // namespace vader

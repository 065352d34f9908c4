#pragma once

namespace vader {

// One thing the updater does; Execute's value becomes the exit code.
class Command {
 public:
  virtual ~Command() = default;
  virtual int Execute() = 0;
};

}  // namespace vader

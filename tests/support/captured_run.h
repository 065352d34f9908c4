#pragma once
// Options of a program run whose output the test reads.
#include "platform/process.h"

namespace vader::test {

inline platform::ProcessOptions CapturedOutput() {
  platform::ProcessOptions options;
  options.captureOutput = true;
  return options;
}

}  // namespace vader::test

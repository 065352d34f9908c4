#pragma once
// The raw command line a second instance forwards, rebuilt from argv in the quoting the UI's
// reader expects: each argument in double quotes, quotes escaped with a backslash and the
// backslashes in front of a quote (or of the closing quote) doubled.
#include <string>
#include <vector>

namespace vader::host {

std::string QuoteArgument(const std::string& arg);
// argv[1..] joined by spaces, each quoted; empty for no arguments.
std::string RawCommandLine(const std::vector<std::string>& argv);
// argv as strings, taken before QApplication removes its own options.
std::vector<std::string> CopyArgv(int argc, char** argv);

}  // namespace vader::host

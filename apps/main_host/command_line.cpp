/*
 * Copies argv into strings and builds one line in which each argument after the program name is
 * quoted, so spaces and quotes inside it survive.
 */
#include "apps/main_host/command_line.h"

namespace vader::host {

std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // For a"b one backslash goes in before the quote; for a\"b the count is 1, so 1 * 2 + 1 = 3
      // go in.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string RawCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out += QuoteArgument(argv[i]);
  }
  return out;
}

std::vector<std::string> CopyArgv(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

}  // namespace vader::host

#pragma once
// The updater's command line:
//   -s/--scheduler          started by the recovery task
//   -t/--serviceTest        send the file named by --installerPath to the update service
//   -p/--installerPath P    required
//   -v/--installerVersion V required ("-v" is this option, not the program's version)
//   -h/--help, --version    print and end with 0
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vader {

struct UpdaterOptions {
  bool scheduler = false;
  bool serviceTest = false;
  std::string installerPath;
  std::string installerVersion;
};

// Parses args (args[0] is the program). Null when help or the version was printed to `out`;
// throws std::exception for bad options, with `help` set to the help text.
std::optional<UpdaterOptions> ParseUpdaterOptions(const std::vector<std::string>& args,
                                                  std::ostream& out, std::string* help);

}  // namespace vader

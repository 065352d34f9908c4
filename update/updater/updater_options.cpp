#include "update/updater/updater_options.h"

#include <sstream>

#include <argparse/argparse.hpp>

namespace vader {

std::optional<UpdaterOptions> ParseUpdaterOptions(const std::vector<std::string>& args,
                                                  std::ostream& out, std::string* help) {
  // Only the built-in help: the built-in version would take "-v" from --installerVersion.
  std::ostringstream helpShown;
  argparse::ArgumentParser program("Vader Desktop Update", "1.0",
                                   argparse::default_arguments::help, false, helpShown);
  bool versionAsked = false;
  program.add_argument("--version")
      .help("prints version information and exits")
      .default_value(false)
      .implicit_value(true)
      .nargs(0)
      .action([&](const auto&) { versionAsked = true; });
  program.add_argument("-s", "--scheduler")
      .help("Set when app started by scheduler")
      .default_value(false)
      .implicit_value(true);
  program.add_argument("-t", "--serviceTest")
      .help("Send test message to service")
      .default_value(false)
      .implicit_value(true);
  program.add_argument("-p", "--installerPath").help("Path to installer").required().nargs(1);
  program.add_argument("-v", "--installerVersion").help("Version of installer").required().nargs(1);
  if (help != nullptr) *help = program.help().str();

  // Help and version end the program even when the required options are missing, so the
  // parse error that follows them is not an error here.
  try {
    program.parse_args(args);
  } catch (const std::exception&) {
    if (helpShown.tellp() <= 0 && !versionAsked) throw;
  }
  if (helpShown.tellp() > 0) {
    out << helpShown.str();
    return std::nullopt;
  }
  if (versionAsked) {
    out << "1.0" << std::endl;
    return std::nullopt;
  }
  UpdaterOptions options;
  options.scheduler = program.get<bool>("--scheduler");
  options.serviceTest = program.get<bool>("--serviceTest");
  options.installerPath = program.get<std::string>("--installerPath");
  options.installerVersion = program.get<std::string>("--installerVersion");
  return options;
}

}  // namespace vader

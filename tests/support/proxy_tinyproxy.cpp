/*
 * Runs tinyproxy as a child process on a loopback port and reads its log back. The constructor
 * writes the configuration, starts the program and polls until the port accepts connections, with
 * up to five ports tried; it throws when none works, so a finished object has had a listening
 * proxy. The request count is taken from the log's text.
 */
#include "tests/support/proxy_tinyproxy.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/http_test_server.h"

namespace vader::test {

TinyProxy::TinyProxy() : dir_("vader-tinyproxy") {
  // A port taken between our probe and tinyproxy's bind is retried with another.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = LoopbackPort(false);
    const auto conf = dir_.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\n"
                        << "Listen 127.0.0.1\n"
                        << "Timeout 30\n"
                        << "Allow 127.0.0.1\n"
                        << "LogLevel Info\n"
                        << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\n"
                        << "MaxClients 50\n";
    auto p = platform::Process::Start({"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
    // A program that cannot be started is not retried, as another port would not help.
    if (!p) throw std::runtime_error("tinyproxy could not be started (is it installed?)");
    // Bounded generously: a loaded machine starts it slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (AcceptsConnections(port_)) {
        up = true;
        break;
      }
      // The wait doubles as the 20 ms pause between two probes of the port.
      if (p->Wait(std::chrono::milliseconds(20))) break;  // it ended: port taken, try again
    }
    if (up) {
      process_ = std::move(p);
    } else {
      // Reached when the process ended early or never listened. It is ended before the next
      // attempt, which rewrites the same configuration file and uses the same log.
      p->Kill(SIGKILL);
      p->Wait(std::chrono::seconds(2));
    }
  }
  if (!process_) throw std::runtime_error("tinyproxy did not start listening");
}

TinyProxy::~TinyProxy() {
  if (process_) {
    process_->Kill(SIGTERM);
    // SIGTERM gives it three seconds to end by itself; SIGKILL follows only when that was not
    // enough.
    if (!process_->Wait(std::chrono::seconds(3))) {
      process_->Kill(SIGKILL);
      process_->Wait(std::chrono::seconds(3));
    }
  }
}

std::string TinyProxy::Log() const {
  std::ifstream in(dir_.path() / "tinyproxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t TinyProxy::RequestCount() const {
  const std::string log = Log();
  size_t n = 0;
  // Searching on from pos + 1 steps past the match just counted, so each occurrence counts once.
  for (size_t pos = log.find("Request (file descriptor"); pos != std::string::npos;
       pos = log.find("Request (file descriptor", pos + 1)) {
    ++n;
  }
  return n;
}

}  // namespace vader::test

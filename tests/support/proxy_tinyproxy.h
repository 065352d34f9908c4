#pragma once
// A real forward proxy for tests: Debian's tinyproxy on a free loopback port, run in the
// foreground with a generated configuration and stopped with the fixture.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

class TinyProxy {
 public:
  TinyProxy();
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // tinyproxy's log so far (one line per connection it handled).
  std::string Log() const;
  // Number of requests it received (plain requests and CONNECT tunnels).
  size_t RequestCount() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<platform::Process> process_;
};

}  // namespace vader::test

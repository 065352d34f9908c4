#pragma once
// The pipe bridge's "IpcChannel" for UI tests: records every "send" call (message text and
// start flag) and answers with `result`. Thread-safe.
#include <mutex>
#include <string>
#include <vector>

#include "apps/main_ui/channel/ipc_mgr.h"

namespace vader::test {

class RecordingIpcSender : public vader::ui::IIpcSender {
 public:
  struct Sent {
    std::string msgArg;
    bool startArg = false;
    bool operator==(const Sent&) const = default;
  };

  bool result = true;

  bool send(const std::string& msgArg, bool startArg) override {
    std::lock_guard lock(mu_);
    sent_.push_back({msgArg, startArg});
    return result;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

}  // namespace vader::test

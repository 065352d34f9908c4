#pragma once
// The toast that tells the user an update is being installed. As root the updater starts the
// toast program itself, as the user of the active session; otherwise it asks the toast
// program over its endpoint (starting it when absent).
#include <memory>
#include <string>

#include "update/common/user_session.h"
#include "update/common/windows_helpers.h"

namespace vader::windows {

class ToastNotification {
 public:
  // `locator` finds the session user for the root case; the default one when null.
  ToastNotification(std::string workDir, bool isSystem,
                    std::shared_ptr<ISessionLocator> locator = nullptr);
  // Closes as Close does, then lets a started toast process go (it is not killed by that).
  ~ToastNotification();
  ToastNotification(const ToastNotification&) = delete;
  ToastNotification& operator=(const ToastNotification&) = delete;

  bool Show();
  void Close();

  bool Visible() const { return visible_; }
  // The started toast program's pid, or -1.
  pid_t ProcessId() const { return process_ ? process_->Id() : -1; }

 private:
  std::string workDir_;
  bool isSystem_;
  bool visible_ = false;
  std::unique_ptr<Process> process_;
  std::shared_ptr<ISessionLocator> locator_;
};

}  // namespace vader::windows

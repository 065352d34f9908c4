/*
 * Shows and closes the update toast by one of two routes, chosen by isSystem_. As root it starts
 * the toast program as the active session's user and keeps the process in process_; otherwise it
 * sends messages to the toast program's endpoint. visible_ records whether showing worked and
 * gates Close, while process_ decides which route Close takes.
 */
#include "update/updater/toast_notification.h"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "ipc/ipc_pipe.h"

namespace vader::windows {

namespace {
// Used on both routes: as the message sent, or as the argument of the started program.
constexpr const char* kShowText = R"({"msgType":403})";
constexpr const char* kCloseText = R"({"msgType":404})";
}  // namespace

ToastNotification::ToastNotification(std::string workDir, bool isSystem,
                                     std::shared_ptr<ISessionLocator> locator)
    : workDir_(std::move(workDir)), isSystem_(isSystem), locator_(std::move(locator)) {
  if (!locator_) locator_ = DefaultSessionLocator();
  spdlog::info("{}: System account: {}. Update work dir: {}",
               "vader::windows::ToastNotification::ToastNotification", isSystem_, workDir_);
}

ToastNotification::~ToastNotification() {
  spdlog::info("{}", "vader::windows::ToastNotification::~ToastNotification");
  Close();
  process_.reset();  // the handle goes; the program was ended by Close
}

bool ToastNotification::Show() {
  constexpr const char* kName = "vader::windows::ToastNotification::Show";
  if (visible_) return true;
  if (!isSystem_) {
    IpcPipe client(kIpcServerNone);
    visible_ = client.SendOrStart(kIpcServerToastWindow, kShowText, true);
    if (visible_) {
      spdlog::info("{}: Show toast notification using IPC", kName);
    } else {
      spdlog::error("{}: Unable to show toast notification using IPC", kName);
    }
    return visible_;
  }
  const std::filesystem::path folder = std::filesystem::path(workDir_) / "ToastWindow";
  const std::vector<std::string> argv = {(folder / "VaderToastWindow").string(), kShowText};
  const std::string commandLine = CommandLineText(argv);
  // Without a token for an active session user process_ stays null and Show returns false; a later
  // call may try again.
  if (auto token = UserToken::ForActiveSessionUser(*locator_)) {
    if (auto process = Process::CreateAsUser(*token, argv, folder.string())) {
      process_ = std::move(process);
    }
  }
  visible_ = process_ != nullptr;
  if (visible_) {
    spdlog::info("{}: Show toast notification using command line: {}", kName, commandLine);
  } else {
    spdlog::error("{}: Unable to show toast notification using command line: {}", kName,
                  commandLine);
  }
  return visible_;
}

void ToastNotification::Close() {
  constexpr const char* kName = "vader::windows::ToastNotification::Close";
  spdlog::info("{}: Is visible: {}", kName, visible_);
  if (!visible_) return;
  if (process_) {
    // Ended, not asked: visible stays true, and a second end of an ended program is harmless.
    process_->Terminate();
    uint32_t code = 0;
    // A bounded wait whose result is ignored: Close returns whether or not the program was seen to
    // end.
    process_->Wait(1000, code);
    return;
  }
  IpcPipe client(kIpcServerNone);
  const bool sent = client.SendOrStart(kIpcServerToastWindow, kCloseText, false);
  // If the send failed the toast still counts as visible, so the Close in the destructor tries
  // again.
  visible_ = !sent;
  if (!sent) spdlog::error("{}: Unable to close toast notification", kName);
}

}  // namespace vader::windows

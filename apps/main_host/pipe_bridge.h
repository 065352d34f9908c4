#pragma once
// The pipe bridge: the "IpcChannel" method channel between the UI code and the inter-app
// pipe. The UI code asks to send a message (and perhaps start its destination); every message
// read from the own endpoint goes to the UI code as a "send" call, unchanged and in order.
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

#include "apps/ui_engine/channels.h"
#include "apps/ui_engine/engine.h"
#include "ipc/ipc_pipe.h"
#include "platform/parent_watcher.h"

namespace vader::host {

// The UI code calls the host on "IpcChannel"; the host's "send" calls reach the UI code's
// handler on "IpcChannel.ui" (one messenger carries both directions, one handler per name).
inline constexpr const char* kIpcChannelName = "IpcChannel";
inline constexpr const char* kIpcChannelToUiName = "IpcChannel.ui";

class IpcPipeMethodChannel : public IpcPipe {
 public:
  // Sets the channel's handler and starts the own endpoint (a failure is only logged: the
  // bridge still sends). engine not owned; when it goes away first, reads are dropped.
  IpcPipeMethodChannel(int ownServer, ui_engine::Engine* engine);
  ~IpcPipeMethodChannel() override;

  void OnPipeDataReceived(std::string message) override;
  // {"msgType":404} to the toast window, without starting it.
  void SendCloseToast();
  // Calls callback on the watcher's thread when the parent process ends.
  void SetOnParentExit(std::function<void()> callback);
  // Handles one call of the channel (what the UI code's "send" reaches).
  void HandleMethodCall(const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> result);
  // Drops later reads; called before the engine is destroyed.
  void DetachEngine();
  bool started() const { return started_; }

 private:
  std::mutex mutex_;
  ui_engine::Engine* engine_ = nullptr;
  std::unique_ptr<ui_engine::MethodChannel> channel_;
  std::unique_ptr<ui_engine::MethodChannel> toUi_;
  QMetaObject::Connection shuttingDown_;
  platform::ParentWatcher parentWatcher_;
  bool started_ = false;
};

}  // namespace vader::host

/*
 * Relays messages between the UI code and the inter-app pipe over two method channels. A call from
 * the UI passes through HandleMethodCall to SendOrStart, and the reply says whether the message
 * was sent; a message read from the pipe goes to the UI as a "send" call. The pipe's reader and
 * DetachEngine share mutex_, so once detached, messages read are dropped while sending still
 * works.
 */
#include "apps/main_host/pipe_bridge.h"

#include <spdlog/spdlog.h>

namespace vader::host {

using vader_api::Map;
using vader_api::Value;

IpcPipeMethodChannel::IpcPipeMethodChannel(int ownServer, ui_engine::Engine* engine)
    : IpcPipe(ownServer), engine_(engine) {
  channel_ = std::make_unique<ui_engine::MethodChannel>(&engine->messenger(), kIpcChannelName,
                                                        ui_engine::StandardMethodCodec());
  toUi_ = std::make_unique<ui_engine::MethodChannel>(&engine->messenger(), kIpcChannelToUiName,
                                                     ui_engine::StandardMethodCodec());
  channel_->SetMethodCallHandler([this](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> result) {
    HandleMethodCall(call, std::move(result));
  });
  // A direct connection runs the detach inside the signal itself, before the engine carries on
  // with its shutdown.
  shuttingDown_ = QObject::connect(engine, &ui_engine::Engine::shuttingDown, engine, [this] { DetachEngine(); },
                                   Qt::DirectConnection);
  // Started last: the reader may deliver a message at once, and OnPipeDataReceived needs toUi_ to
  // be in place by then.
  started_ = Start();
  if (!started_) spdlog::warn("IpcPipeMethodChannel: the endpoint of role {} could not be made", ownServer);
}

IpcPipeMethodChannel::~IpcPipeMethodChannel() {
  parentWatcher_.Stop();
  // The reader calls OnPipeDataReceived, which uses our members.
  Stop();
  Join();
  DetachEngine();
}

void IpcPipeMethodChannel::DetachEngine() {
  std::lock_guard lock(mutex_);
  // A null engine_ marks the detach as done, so the destructor's call after an earlier shutdown
  // signal returns here.
  if (!engine_) return;
  channel_->SetMethodCallHandler({});
  QObject::disconnect(shuttingDown_);
  channel_.reset();
  toUi_.reset();
  engine_ = nullptr;
}

void IpcPipeMethodChannel::OnPipeDataReceived(std::string message) {
  std::lock_guard lock(mutex_);
  // The messenger posts to the GUI thread in order and never blocks.
  if (toUi_) toUi_->InvokeMethod("send", Value(std::move(message)));
}

void IpcPipeMethodChannel::HandleMethodCall(const ui_engine::MethodCall& call,
                                            std::unique_ptr<ui_engine::MethodResult> result) {
  bool sent = false;
  // Points into call.arguments, so it is good only while this call is being handled.
  const Value* msgArg = nullptr;
  bool startArg = false;
  if (call.arguments.Is<Map>()) {
    for (const auto& [key, value] : call.arguments.Get<Map>()) {
      if (!key.Is<std::string>()) continue;
      if (key.Get<std::string>() == "msg_arg") msgArg = &value;
      if (key.Get<std::string>() == "start_arg" && value.Is<bool>()) startArg = value.Get<bool>();
    }
  }
  if (msgArg && msgArg->Is<std::string>()) {
    const std::string& message = msgArg->Get<std::string>();
    const int target = GetMessageTarget(message);
    if (target != kIpcServerNone) {
      // A start request counts only for the three companions; for another target the message is
      // sent without starting anything.
      const bool start = startArg && (target == kIpcServerToastWindow || target == kIpcServerWidget ||
                                      target == kIpcServerPersonalisation);
      sent = SendOrStart(target, message, start);
    }
  }
  // A missing message, a non-string one or an unknown target is answered with false, not with an
  // error.
  result->Success(Value(sent));
}

void IpcPipeMethodChannel::SendCloseToast() {
  SendOrStart(kIpcServerToastWindow, MakeIpcMessage(IpcMessageType::eCloseToastWindow), false);
}

void IpcPipeMethodChannel::SetOnParentExit(std::function<void()> callback) {
  onParentExit = callback;
  parentWatcher_.Start(std::move(callback));
}

}  // namespace vader::host

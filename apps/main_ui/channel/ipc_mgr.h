#pragma once
// The UI's client of the inter-app messages. Outgoing messages become a "send" call on the
// pipe bridge's "IpcChannel" ({"msg_arg": compact JSON, "start_arg": start the receiver});
// incoming texts from the bridge are decoded and handed to every listener in order. The
// message types, wire values and bodies are the shared catalogue's (ipc/ipc_message.h).
// UI thread only: the bridge posts its calls onto the UI loop before calling in.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/ipc_message.h"

namespace vader::ui {

using vader::AutoUpdateState;
using vader::IpcMessageType;
using vader::MicDevice;

// The pipe bridge's "IpcChannel" as the UI calls it: the "send" method.
class IIpcSender {
 public:
  virtual ~IIpcSender() = default;
  // True when the message was handed to its destination's pipe.
  virtual bool send(const std::string& msgArg, bool startArg) = 0;
};

struct IpcMessage {
  IpcMessageType type = IpcMessageType::eUnknown;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();

  // {"msgType": wire value, "body": body}; logMode changes nothing.
  nlohmann::ordered_json toJson(bool logMode = false) const;
  // The message of a decoded object, none when it has neither an integer "msgType" nor a
  // "body"; throws std::invalid_argument for a "msgType" no member carries or a "body" that
  // is not an object.
  static std::optional<IpcMessage> fromMap(const nlohmann::ordered_json& map);
};

// "IpcMessageType.eWidgetShow", "AutoUpdateState.kDownloading"
std::string ipcMessageTypeText(IpcMessageType type);
std::string autoUpdateStateText(AutoUpdateState state);

// Decodes a received text: trimmed, texts of 9 characters or fewer dropped, the command-line
// form ("{\"msgType\":205}" in quotes) unwrapped and unescaped, then JSON. None when it does
// not decode.
std::optional<IpcMessage> parseStringArg(const std::optional<std::string>& text);

class IpcMgr {
 public:
  using Listener = std::function<void(const IpcMessage&)>;
  using ListenerId = uint64_t;

  // sender not owned; may be null until the bridge exists (sends are then dropped).
  explicit IpcMgr(IIpcSender* sender = nullptr) : sender_(sender) {}

  // The process's one manager, created on first use.
  static IpcMgr& instance();
  // Tests only: drops the process's manager.
  static void resetInstance();

  void setSender(IIpcSender* sender) { sender_ = sender; }

  // Listeners are called in the order added.
  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id);
  size_t listenerCount() const { return listeners_.size(); }

  // The bridge's call into the UI ("send" or any method): argument must be a text.
  void onChannelCall(const std::string& method, const std::optional<std::string>& argument);

  // ---- sends (not awaited; failures are not reported) ----
  void sendWidgetShow(double dx, double dy, bool isWidgetCloseable, bool isSynthEnabled,
                      bool hasAudioDevices);                                          // 200, start
  void sendWidgetHide();                                                              // 201
  void sendWidgetClose();                                                             // 202
  void sendWidgetSythState(bool isSynthEnabled, bool hasAudioDevices);                // 203
  void sendShowPersnToastWnd();                                                       // 400, start
  void sendToastWindowAutoUpdate(AutoUpdateState state, const std::string& startTime,
                                 const std::string& endTime, const std::string& forceTime);  // 401, start
  void sendToastWindowHasBeenUpdated(bool restartRequired);                           // 402, start
  void sendToastWindowClose();                                                        // 404
  void sendStartInstall(const std::string& path, const std::string& version,
                        const std::string& hash);                                     // 7
  void sendShowPersnWndWithDevices(const std::string& selectedMic,
                                   const std::vector<MicDevice>& micDevices,
                                   bool hasInputDevices);                             // 600, start
  void sendPersnValidation(bool isValidationSuccessful);                              // 601
  void sendMicChangedToPersnWndWithDevices(const std::string& selectedMic,
                                           const std::vector<MicDevice>& micDevices,
                                           bool hasInputDevices);                     // 602
  void sendClosePersnWnd();                                                           // 603
  void sendPersnCaptureStatus(bool isCaptureStarted);                                 // 604
  void sendBringPersnToFront();                                                       // 605

 private:
  void _sendMessageToNotifProcess(const IpcMessage& message, bool startProcessIfNotRunning = false);

  IIpcSender* sender_ = nullptr;
  std::vector<std::pair<ListenerId, Listener>> listeners_;
  ListenerId nextId_ = 1;
};

}  // namespace vader::ui

/*
 * Turns inter-app messages into JSON text and back, and hands decoded ones to the registered
 * listeners. An incoming text passes through parseStringArg, which strips command-line quoting and
 * parses it, and then IpcMessage::fromMap, which checks the fields; onChannelCall delivers the
 * result. An outgoing message starts in one of the send methods, which fills a body struct and
 * wraps it with its type, and a single private function serialises it and gives it to the sender.
 * The sender has to be set before the first send that matters, since without one a message is
 * dropped silently. The listener list and the sender pointer have no lock and rely on a single
 * thread.
 */
#include "apps/main_ui/channel/ipc_mgr.h"

#include <stdexcept>

#include <QDebug>

namespace vader::ui {

using json = nlohmann::ordered_json;

namespace {

// The static sits inside a function, so it is built on first use and does not depend on the
// start-up order of other globals. Callers get the pointer itself by reference, which lets
// instance() fill it and resetInstance() empty it.
std::unique_ptr<IpcMgr>& Shared() {
  static std::unique_ptr<IpcMgr> shared;
  return shared;
}

// There is no default case, so a compiler that checks enum switches can point at a member added
// without a name here.
const char* TypeName(IpcMessageType t) {
  switch (t) {
    case IpcMessageType::eNpsNotif: return "eNpsNotif";
    case IpcMessageType::eUpdateNowClick: return "eUpdateNowClick";
    case IpcMessageType::eRestartMachineClick: return "eRestartMachineClick";
    case IpcMessageType::eServiceStartInstallRequest: return "eServiceStartInstallRequest";
    case IpcMessageType::eServiceResponse: return "eServiceResponse";
    case IpcMessageType::eWidgetShow: return "eWidgetShow";
    case IpcMessageType::eWidgetHide: return "eWidgetHide";
    case IpcMessageType::eWidgetClose: return "eWidgetClose";
    case IpcMessageType::eWidgetSetSynthState: return "eWidgetSetSynthState";
    case IpcMessageType::eMainWndSetSynthByWidget: return "eMainWndSetSynthByWidget";
    case IpcMessageType::eMainWndShowByWidget: return "eMainWndShowByWidget";
    case IpcMessageType::eToastWndGetStartedPersn: return "eToastWndGetStartedPersn";
    case IpcMessageType::eAutoUpdateNotif: return "eAutoUpdateNotif";
    case IpcMessageType::eHasBeenUpdatedNotif: return "eHasBeenUpdatedNotif";
    case IpcMessageType::eUpdateInstalling: return "eUpdateInstalling";
    case IpcMessageType::eCloseToastWindow: return "eCloseToastWindow";
    case IpcMessageType::ePersonalisationShowWnd: return "ePersonalisationShowWnd";
    case IpcMessageType::ePersonalisationValidation: return "ePersonalisationValidation";
    case IpcMessageType::ePersonalisationMicChanged: return "ePersonalisationMicChanged";
    case IpcMessageType::ePersonalisationCloseWnd: return "ePersonalisationCloseWnd";
    case IpcMessageType::ePersonalisationIsCaptureStarted: return "ePersonalisationIsCaptureStarted";
    case IpcMessageType::ePersonalisationBringToFront: return "ePersonalisationBringToFront";
    case IpcMessageType::eMainAppStartCapture: return "eMainAppStartCapture";
    case IpcMessageType::eMainAppStopCapture: return "eMainAppStopCapture";
    case IpcMessageType::eMainAppMicChanged: return "eMainAppMicChanged";
    case IpcMessageType::eMainAppShowSelfWnd: return "eMainAppShowSelfWnd";
    case IpcMessageType::eMainAppShowPersnWnd: return "eMainAppShowPersnWnd";
    case IpcMessageType::eMainAppBringToFront: return "eMainAppBringToFront";
    case IpcMessageType::eMainAppPersonalisationSkipped: return "eMainAppPersonalisationSkipped";
    case IpcMessageType::eMainAppPersonalisationWindowBlur:
      return "eMainAppPersonalisationWindowBlur";
    case IpcMessageType::eUnknown: return "eUnknown";
  }
  // Reached by a value that none of the cases lists, such as one made by a cast.
  return "eUnknown";
}

// Walks the catalogue and compares wire values, so a number with no member gives nullopt instead
// of an enum value that no switch expects.
std::optional<IpcMessageType> MemberOfWire(const json& value) {
  for (IpcMessageType t : vader::kIpcMessageTypes) {
    // The parser stores non-negative integers as unsigned. They are compared unsigned because
    // reading 18446744073709551615 as int64_t would give -1, which could match a negative wire
    // value. The check for a wire value of at least 0 closes the same gap from the other side,
    // where -1 cast to uint64_t becomes that large number.
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() == static_cast<uint64_t>(vader::ToWire(t)) &&
          vader::ToWire(t) >= 0)
        return t;
    } else if (value.get<int64_t>() == vader::ToWire(t)) {
      return t;
    }
  }
  return std::nullopt;
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // A text of whitespace only ends here; without this return, substr would be called with npos and
  // throw.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string ipcMessageTypeText(IpcMessageType type) {
  return std::string("IpcMessageType.") + TypeName(type);
}

// A value outside the listed states also prints as kUnknown, because the name starts with that and
// only a matching case replaces it.
std::string autoUpdateStateText(AutoUpdateState state) {
  const char* name = "kUnknown";
  switch (state) {
    case AutoUpdateState::kChecking: name = "kChecking"; break;
    case AutoUpdateState::kUpdateAvailable: name = "kUpdateAvailable"; break;
    case AutoUpdateState::kDownloading: name = "kDownloading"; break;
    case AutoUpdateState::kReadyToInstall: name = "kReadyToInstall"; break;
    case AutoUpdateState::kWaitingForScheduledTime: name = "kWaitingForScheduledTime"; break;
    case AutoUpdateState::kForceUpdateScheduled: name = "kForceUpdateScheduled"; break;
    case AutoUpdateState::kInstalling: name = "kInstalling"; break;
    case AutoUpdateState::kUnknown: break;
  }
  return std::string("AutoUpdateState.") + name;
}

json IpcMessage::toJson(bool /*logMode*/) const {
  json j;
  j["msgType"] = vader::ToWire(type);
  // A null body goes out as {}, since fromMap refuses a body that is not an object and could not
  // read the message back.
  j["body"] = body.is_null() ? json::object() : body;
  return j;
}

// Either key is enough. A missing "msgType" leaves the type at eUnknown and a missing "body"
// leaves an empty object, so {"body":{}} decodes to an eUnknown message. A "msgType" that is not
// an integer, such as the text "205", is skipped like an unknown key and does not throw.
std::optional<IpcMessage> IpcMessage::fromMap(const json& map) {
  IpcMessage message;
  int count = 0;
  for (const auto& [key, value] : map.items()) {
    if (key == "msgType" && value.is_number_integer()) {
      const auto type = MemberOfWire(value);
      if (!type) throw std::invalid_argument("No IpcMessageType has the value " + value.dump());
      message.type = *type;
      ++count;
    } else if (key == "body") {
      if (!value.is_object()) throw std::invalid_argument("body is not a map: " + value.dump());
      message.body = value;
      ++count;
    }
  }
  // count holds the recognised fields, so an object with only foreign keys is told apart from a
  // message that really carries default values.
  if (count < 1) return std::nullopt;
  return message;
}

std::optional<IpcMessage> parseStringArg(const std::optional<std::string>& arg) {
  if (!arg) return std::nullopt;
  qDebug().noquote() << "Got IPC message:" << QString::fromStdString(*arg);
  try {
    std::string text = Trim(*arg);
    // Leaving here also keeps front() and back() below from being called on an empty string, which
    // is undefined.
    if (text.size() <= 9) return std::nullopt;
    // The command-line form: the whole text in double quotes, every inner quote escaped.
    // Only that form is unescaped; a plain JSON text keeps the escapes of its own strings.
    if (text.front() == '"' && text.back() == '"') {
      // For "{\"msgType\":205}" this cuts the outer quotes and leaves {\"msgType\":205}; the loop
      // then yields {"msgType":205}. A plain JSON object starts with a brace and never enters this
      // branch.
      text = text.substr(1, text.size() - 2);
      std::string unescaped;
      unescaped.reserve(text.size());
      for (size_t i = 0; i < text.size(); ++i) {
        // Only a backslash directly before a quote is dropped. Other sequences, such as \n, stay
        // as two characters for the JSON parser, and the bounds check lets a lone backslash at the
        // end through unchanged.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
          unescaped += '"';
          ++i;
        } else {
          unescaped += text[i];
        }
      }
      text = std::move(unescaped);
    }
    qDebug().noquote() << "Trimmed IPC message:" << QString::fromStdString(text);
    const json decoded = json::parse(text);
    if (!decoded.is_object()) throw std::invalid_argument("not a map: " + text);
    return IpcMessage::fromMap(decoded);
  } catch (const std::exception& e) {
    // Parse errors and the exceptions thrown by fromMap all end here, so a malformed text costs
    // only that one message and the caller sees nullopt.
    qDebug().noquote() << "Can't decode message as json:" << e.what();
    return std::nullopt;
  }
}

// After resetInstance() the next call builds a new manager with no sender and no listeners, and
// references obtained earlier are dangling.
IpcMgr& IpcMgr::instance() {
  auto& shared = Shared();
  if (!shared) shared = std::make_unique<IpcMgr>();
  return *shared;
}

void IpcMgr::resetInstance() { Shared().reset(); }

IpcMgr::ListenerId IpcMgr::addListener(Listener listener) {
  // Ids count up from 1 and are not reused, so a stale id cannot remove a listener added later.
  const ListenerId id = nextId_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void IpcMgr::removeListener(ListenerId id) {
  // An id that is not in the list removes nothing, so removing the same listener twice does no
  // harm.
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void IpcMgr::onChannelCall(const std::string& /*method*/, const std::optional<std::string>& argument) {
  const auto message = parseStringArg(argument);
  if (!message) return;
  // Over a copy: a listener may add or remove listeners; the change applies to the next
  // message.
  const auto listeners = listeners_;
  // A listener removed by an earlier one during this round is still called from the copy, so
  // whatever it captured must stay valid until the round ends.
  for (const auto& [id, listener] : listeners) {
    if (listener) listener(*message);
  }
}

// The result of send() is ignored, so callers cannot learn whether the message arrived. Sends that
// put up a window or toast pass true to have the receiver started; those that hide, close or
// update something keep the default false.
void IpcMgr::_sendMessageToNotifProcess(const IpcMessage& message, bool startProcessIfNotRunning) {
  if (sender_ == nullptr) return;
  // A device name that is not valid UTF-8 must not stop the message.
  sender_->send(message.toJson().dump(-1, ' ', false, json::error_handler_t::replace),
                startProcessIfNotRunning);
}

namespace {
// The default body is an empty object, so messages without data still have a "body" that fromMap
// accepts.
IpcMessage Make(IpcMessageType type, json body = json::object()) { return {type, std::move(body)}; }
}  // namespace

void IpcMgr::sendWidgetShow(double dx, double dy, bool isWidgetCloseable, bool isSynthEnabled,
                            bool hasAudioDevices) {
  // The struct is filled by position. Three bools follow each other, so a changed order here or in
  // ShowBody would compile and send the wrong flags.
  vader::ShowBody body{dx, dy, isWidgetCloseable, isSynthEnabled, hasAudioDevices};
  _sendMessageToNotifProcess(Make(IpcMessageType::eWidgetShow, body.ToJson()), true);
}
void IpcMgr::sendWidgetHide() { _sendMessageToNotifProcess(Make(IpcMessageType::eWidgetHide)); }
void IpcMgr::sendWidgetClose() { _sendMessageToNotifProcess(Make(IpcMessageType::eWidgetClose)); }
void IpcMgr::sendWidgetSythState(bool isSynthEnabled, bool hasAudioDevices) {
  vader::SynthStateBody body{isSynthEnabled, hasAudioDevices};
  _sendMessageToNotifProcess(Make(IpcMessageType::eWidgetSetSynthState, body.ToJson()));
}
void IpcMgr::sendShowPersnToastWnd() {
  _sendMessageToNotifProcess(Make(IpcMessageType::eToastWndGetStartedPersn), true);
}
void IpcMgr::sendToastWindowAutoUpdate(AutoUpdateState state, const std::string& startTime,
                                       const std::string& endTime, const std::string& forceTime) {
  // The three times travel as the caller's texts and are not parsed here; being all strings, they
  // depend on the order too.
  vader::AutoUpdateBody body{state, startTime, endTime, forceTime};
  _sendMessageToNotifProcess(Make(IpcMessageType::eAutoUpdateNotif, body.ToJson()), true);
}
void IpcMgr::sendToastWindowHasBeenUpdated(bool restartRequired) {
  vader::HasBeenUpdatedBody body{restartRequired};
  _sendMessageToNotifProcess(Make(IpcMessageType::eHasBeenUpdatedNotif, body.ToJson()), true);
}
void IpcMgr::sendToastWindowClose() {
  _sendMessageToNotifProcess(Make(IpcMessageType::eCloseToastWindow));
}
void IpcMgr::sendStartInstall(const std::string& path, const std::string& version,
                              const std::string& hash) {
  vader::ServiceStartInstallBody body{path, version, hash};
  _sendMessageToNotifProcess(Make(IpcMessageType::eServiceStartInstallRequest, body.ToJson()));
}
void IpcMgr::sendShowPersnWndWithDevices(const std::string& selectedMic,
                                         const std::vector<MicDevice>& micDevices,
                                         bool hasInputDevices) {
  // The body takes the flag before the device list, the reverse of this method's parameters.
  vader::PersonalisationBody body{selectedMic, hasInputDevices, micDevices};
  _sendMessageToNotifProcess(Make(IpcMessageType::ePersonalisationShowWnd, body.ToJson()), true);
}
void IpcMgr::sendPersnValidation(bool isValidationSuccessful) {
  vader::PersonalisationValidationBody body{isValidationSuccessful};
  _sendMessageToNotifProcess(Make(IpcMessageType::ePersonalisationValidation, body.ToJson()));
}
void IpcMgr::sendMicChangedToPersnWndWithDevices(const std::string& selectedMic,
                                                 const std::vector<MicDevice>& micDevices,
                                                 bool hasInputDevices) {
  // Same body as sendShowPersnWndWithDevices, but under its own type and without asking for the
  // receiver to be started.
  vader::PersonalisationBody body{selectedMic, hasInputDevices, micDevices};
  _sendMessageToNotifProcess(Make(IpcMessageType::ePersonalisationMicChanged, body.ToJson()));
}
void IpcMgr::sendClosePersnWnd() {
  _sendMessageToNotifProcess(Make(IpcMessageType::ePersonalisationCloseWnd));
}
void IpcMgr::sendPersnCaptureStatus(bool isCaptureStarted) {
  vader::CaptureStatusBody body{isCaptureStarted};
  _sendMessageToNotifProcess(Make(IpcMessageType::ePersonalisationIsCaptureStarted, body.ToJson()));
}
void IpcMgr::sendBringPersnToFront() {
  _sendMessageToNotifProcess(Make(IpcMessageType::ePersonalisationBringToFront));
}

}  // namespace vader::ui

#pragma once
// The inter-app messages: envelope {"msgType": <wire value>, "body": {...}}, the message types
// with their wire values, the bodies, and the routing of a message to its destination role.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vader {

// Pipe roles. Every interface takes the role as an int.
enum IpcServer : int {
  kIpcServerMainApp = 0,          // vader_app
  kIpcServerToastWindow = 1,      // VaderToastWindow
  kIpcServerUpdateService = 2,    // VaderAutoUpdateService
  kIpcServerWidget = 3,           // VaderWidget
  kIpcServerPersonalisation = 4,  // VaderPersonalisation
  kIpcServerNone = 5,             // no destination
};

// Each member carries its wire value (the "msgType" of the envelope).
enum class IpcMessageType : int {
  eNpsNotif = 1,
  eUpdateNowClick = 3,
  eRestartMachineClick = 4,
  eServiceStartInstallRequest = 7,
  eServiceResponse = 8,
  eWidgetShow = 200,
  eWidgetHide = 201,
  eWidgetClose = 202,
  eWidgetSetSynthState = 203,
  eMainWndSetSynthByWidget = 204,
  eMainWndShowByWidget = 205,
  eToastWndGetStartedPersn = 400,
  eAutoUpdateNotif = 401,
  eHasBeenUpdatedNotif = 402,
  eUpdateInstalling = 403,
  eCloseToastWindow = 404,
  ePersonalisationShowWnd = 600,
  ePersonalisationValidation = 601,
  ePersonalisationMicChanged = 602,
  ePersonalisationCloseWnd = 603,
  ePersonalisationIsCaptureStarted = 604,
  ePersonalisationBringToFront = 605,
  eMainAppStartCapture = 800,
  eMainAppStopCapture = 801,
  eMainAppMicChanged = 802,
  eMainAppShowSelfWnd = 803,
  eMainAppShowPersnWnd = 804,
  eMainAppBringToFront = 805,
  eMainAppPersonalisationSkipped = 806,
  eMainAppPersonalisationWindowBlur = 807,
  eUnknown = 0,
};

// The members in declaration order (index 0 to 30).
inline constexpr std::array<IpcMessageType, 31> kIpcMessageTypes = {
    IpcMessageType::eNpsNotif,
    IpcMessageType::eUpdateNowClick,
    IpcMessageType::eRestartMachineClick,
    IpcMessageType::eServiceStartInstallRequest,
    IpcMessageType::eServiceResponse,
    IpcMessageType::eWidgetShow,
    IpcMessageType::eWidgetHide,
    IpcMessageType::eWidgetClose,
    IpcMessageType::eWidgetSetSynthState,
    IpcMessageType::eMainWndSetSynthByWidget,
    IpcMessageType::eMainWndShowByWidget,
    IpcMessageType::eToastWndGetStartedPersn,
    IpcMessageType::eAutoUpdateNotif,
    IpcMessageType::eHasBeenUpdatedNotif,
    IpcMessageType::eUpdateInstalling,
    IpcMessageType::eCloseToastWindow,
    IpcMessageType::ePersonalisationShowWnd,
    IpcMessageType::ePersonalisationValidation,
    IpcMessageType::ePersonalisationMicChanged,
    IpcMessageType::ePersonalisationCloseWnd,
    IpcMessageType::ePersonalisationIsCaptureStarted,
    IpcMessageType::ePersonalisationBringToFront,
    IpcMessageType::eMainAppStartCapture,
    IpcMessageType::eMainAppStopCapture,
    IpcMessageType::eMainAppMicChanged,
    IpcMessageType::eMainAppShowSelfWnd,
    IpcMessageType::eMainAppShowPersnWnd,
    IpcMessageType::eMainAppBringToFront,
    IpcMessageType::eMainAppPersonalisationSkipped,
    IpcMessageType::eMainAppPersonalisationWindowBlur,
    IpcMessageType::eUnknown,
};

constexpr int ToWire(IpcMessageType type) { return static_cast<int>(type); }
// The member with that wire value; eUnknown for a value that is no member's.
IpcMessageType IpcMessageTypeFromWire(int64_t wire);

// State of an update as the toast window shows it; kUnknown is declared last.
enum class AutoUpdateState : int {
  kChecking = 1,
  kUpdateAvailable = 2,
  kDownloading = 3,
  kReadyToInstall = 4,
  kWaitingForScheduledTime = 5,
  kForceUpdateScheduled = 6,
  kInstalling = 7,
  kUnknown = 0,
};

// Destination role of a message text: 0 to 4, or 5 when it has none (not JSON, not an
// object, "msgType" not a number in the int range, or a value no role handles).
int RouteIpcMessage(std::string_view message);

// Message texts as the main UI writes them: "msgType" first, then "body".
std::string MakeIpcMessage(IpcMessageType type, const nlohmann::ordered_json& body);
// A message without a body, e.g. {"msgType":404}.
std::string MakeIpcMessage(IpcMessageType type);

// ---- bodies (keys in writing order) ----

struct ShowBody {  // 200
  double dx = 0;
  double dy = 0;
  bool isWidgetCloseable = false;
  bool isSynthEnabled = false;
  bool hasAudioDevices = false;
  nlohmann::ordered_json ToJson() const;
};

struct SynthStateBody {  // 203 written, 204 read
  bool isSynthEnabled = false;
  bool hasAudioDevices = true;
  nlohmann::ordered_json ToJson() const;
  // A key that is missing or not a bool keeps its default.
  static SynthStateBody FromJson(const nlohmann::json& body);
};

struct AutoUpdateBody {  // 401
  AutoUpdateState state = AutoUpdateState::kUnknown;
  std::string startTime;
  std::string endTime;
  std::string forceTime;
  nlohmann::ordered_json ToJson() const;
};

struct ServiceStartInstallBody {  // 7
  std::string path;
  std::string version;
  std::string hash;
  nlohmann::ordered_json ToJson() const;
};

struct ServiceResponseBody {  // 8
  bool success = false;
  std::string errorText;
  // Keys sorted by name, as the update service writes them.
  nlohmann::json ToJson() const;
  // Both keys with exactly these types, else nullopt (an invalid answer).
  static std::optional<ServiceResponseBody> FromJson(const nlohmann::json& body);
};
// The update service's whole answer: {"body":{"errorText":...,"success":...},"msgType":8}.
std::string MakeServiceResponseMessage(const ServiceResponseBody& body);

struct HasBeenUpdatedBody {  // 402
  bool restartRequired = false;
  nlohmann::ordered_json ToJson() const;
};

struct MicDevice {
  std::string deviceUid;
  std::string deviceName;
  bool isDefault = false;
};

struct PersonalisationBody {  // 600 and 602 written, 800 and 802 read
  std::optional<std::string> selectedMic;
  bool hasInputDevices = true;
  std::optional<std::vector<MicDevice>> micDevices;  // written only when present
  nlohmann::ordered_json ToJson() const;
  // "selectedMic" only as a text, "hasInputDevices" only as a bool, "micDevices" only as an
  // array (entries whose fields have other types keep their defaults).
  static PersonalisationBody FromJson(const nlohmann::json& body);
};

struct PersonalisationValidationBody {  // 601
  bool isValidationSuccessful = false;
  nlohmann::ordered_json ToJson() const;
};

struct CaptureStatusBody {  // 604
  bool isCaptureStarted = false;
  nlohmann::ordered_json ToJson() const;
};

struct PersonalisationSkippedBody {  // 806
  std::string source;
  nlohmann::ordered_json ToJson() const;
  // A body without a non-empty text "source" is ignored: nullopt.
  static std::optional<PersonalisationSkippedBody> FromJson(const nlohmann::json& body);
};

}  // namespace vader

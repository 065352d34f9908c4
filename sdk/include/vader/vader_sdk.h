#pragma once
// The SDK as its host sees it: the interfaces of the one SDK object, the records handed in at
// creation and to the callbacks, the enumerations with their exported names, and the two
// exported creation functions. A host compiles this with only this folder on its include path,
// so it includes nothing but the standard library and vader/export.h.
//
// Threads: any operation may be called from any thread. "direct" operations run on the
// caller's thread, the others on one of the SDK's two threads in the order they were handed
// over ("waits" blocks the caller until it ran): the audio operations (Synthesis,
// GetModelVersion, StartSpeakerEnrollment, StopSpeakerEnrollment) on the audio thread, so that
// they never wait behind a portal request, every other one on the I/O thread. Every callback
// runs on the I/O thread, one at a time, except activation_callback of the blocking sign-ins
// (caller's thread). A callback's record lives only for the duration of the call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vader/export.h"

namespace vader {

// Every enumeration is int32-sized, so any value a caller passes (also out of range) is
// well defined and gets the fallback name.
enum class ActivateMechanism : int32_t { UAK = 0, AA = 1, SSO = 2, Unrecognised = 3 };

enum class AudioDeviceState : int32_t { Inactive = 0, Active = 1, Expired = 2 };

enum class DeviceType : int32_t { Capture = 0, Render = 1 };

enum class EnvironmentType : int32_t { Dev = 0, Staging = 1, Uat = 2, Prod = 3 };

enum class ProductType : int32_t { NC = 0, AT = 1, Unknown = 2 };

enum class SynthesisContext : int32_t {
  User = 0,
  UserPreference = 1,
  Admin = 2,
  Application = 3,
  Cache = 4,
  Deactivation = 5,
  None = 6,
};

enum class UserProfileType : int32_t { Unknown = 0, AAD = 1, AD = 2, LocalOrWorkgroup = 3 };

enum class VoicePersonalisationType : int32_t { Manual = 0, Auto = 1 };

enum class VoiceType : int32_t { Feminine = 0, Masculine = 1 };

enum class SpeakerEnrollmentResult : int32_t { Success = 0, DeviceNotFound = 1, Error = 2 };

// Static texts, never allocating.
VADER_SDK_API std::string_view GetEnumName(ActivateMechanism value);
VADER_SDK_API std::string_view GetEnumName(AudioDeviceState value);
VADER_SDK_API std::string_view GetEnumName(EnvironmentType value);
VADER_SDK_API std::string_view GetEnumName(ProductType value);
VADER_SDK_API std::string_view GetEnumName(SynthesisContext value);
VADER_SDK_API std::string_view GetEnumName(UserProfileType value);
VADER_SDK_API std::string_view GetEnumName(VoicePersonalisationType value);
VADER_SDK_API std::string_view GetEnumName(VoiceType value);

// One endpoint as the SDK reports it to its host.
struct AudioDevice {
  std::string deviceUid;  // the platform's endpoint id (on Linux the PulseAudio name)
  std::string deviceName;
  DeviceType type = DeviceType::Capture;
  bool isDefault = false;  // a system default, or the one the virtual device replaced
};

struct ActivationEventData {
  bool success = false;
  bool existingSession = false;
  bool userDisabled = false;
  std::string message;
  std::string machineName;
  std::string prefMicId;
  std::string prefSpkId;
  std::string userId;
  std::string workspaceId;
  ProductType productType = ProductType::AT;
  VoiceType voiceType = VoiceType::Masculine;
  bool synthEnabled = false;
  bool synthToggle = false;
  bool incSynthToggle = false;
  bool incSynthEnabled = false;
  ProductType modelType = ProductType::NC;
  bool feedbackEnabled = false;
  bool isVaderDeviceFound = false;
  bool isWidgetEnabled = false;
  bool isWidgetCloseable = false;
  bool isVolumeOptimizationEnabled = false;
  bool isVolumeChangeEnabled = true;
  bool isVoicePersonalisationEnabled = false;
  bool isSpeakerVoicePersonalised = false;
  bool operator==(const ActivationEventData&) const = default;
};

struct DeactivationEventData {
  bool success = false;
  bool loginExpired = false;
  bool userDisabled = false;
  bool userNotFound = false;
  std::string reason;
  bool operator==(const DeactivationEventData&) const = default;
};

struct FeedbackEventData {
  bool success = false;
  bool operator==(const FeedbackEventData&) const = default;
};

struct GroupInfoEventData {
  bool success = false;
  bool isInstallerIdValid = false;
  std::string groupId;
  std::string workspaceKey;
  std::string idpConnectionString;
  ActivateMechanism activationMechanism = ActivateMechanism::Unrecognised;
  UserProfileType userProfileType = UserProfileType::Unknown;
  bool operator==(const GroupInfoEventData&) const = default;
};

struct AutoUpdateEventData {
  bool is_enabled = false;
  std::string version;
  std::string last_modified_time;
  std::string download_url;
  std::string sha_256_hash;
  int32_t force_update_days = 0;
  int32_t network_throttling_speed_in_kbps = 0;
  std::string update_start_time;
  std::string update_end_time;
  bool isScreenUnlockEvent = false;
  bool operator==(const AutoUpdateEventData&) const = default;
};

// One request to switch conversion for one direction. An enable request with an empty device
// id is treated as a disable.
struct SynthesisParams {
  bool enabled = false;
  ProductType productType = ProductType::NC;
  std::string deviceId;  // microphone direction: the input device; playback: the output device
  VoiceType gender = VoiceType::Masculine;
  SynthesisContext context = SynthesisContext::None;
  std::string reason;  // used by the preference upload only with context User
  bool isMic = true;   // false: the playback (incoming) direction
  bool operator==(const SynthesisParams&) const = default;
};

// Configuration received with a successful heartbeat.
struct HeartbeatEventData {
  bool isSynthesisToggleAbilityEnabled = true;  // true when the configuration lacks the value
  bool isIncomingSynthesisAbilityEnabled = false;
  std::optional<bool> requestedSynthState;          // asked for the microphone by an administrator
  std::optional<bool> requestedIncomingSynthState;  // the same for the playback direction
  bool isWidgetEnabled = false;
  bool isWidgetCloseable = false;
  bool isVoicePersonalisationEnabled = false;  // false also when the engine refused the feature
  bool operator==(const HeartbeatEventData&) const = default;
};

struct VoicePersonalisationResult {
  SpeakerEnrollmentResult result = SpeakerEnrollmentResult::Success;
  VoicePersonalisationType type = VoicePersonalisationType::Manual;
  bool operator==(const VoicePersonalisationResult&) const = default;
};

struct AudioSessionEventData {
  DeviceType type = DeviceType::Capture;  // Capture for a microphone session, Render otherwise
  bool inUse = false;                     // the device's usage count is not zero
  bool operator==(const AudioSessionEventData&) const = default;
};

using DevicesCallback = std::function<void(const std::vector<AudioDevice>&)>;
using ActivationCallback = std::function<void(const ActivationEventData&)>;
using DeactivationCallback = std::function<void(const DeactivationEventData&)>;
using HeartbeatCallback = std::function<void(const HeartbeatEventData&)>;
using FeedbackCallback = std::function<void(const FeedbackEventData&)>;
using AudioSessionCallback = std::function<void(const AudioSessionEventData&)>;
using VoicePersonalisationCallback = std::function<void(const VoicePersonalisationResult&)>;
using AutoUpdateCallback = std::function<void(const AutoUpdateEventData&)>;
using GroupInfoCallback = std::function<void(const GroupInfoEventData&)>;

// What CreateVaderSdk takes: the first ten fields of AppInitParams, in the same order.
struct InitParams {
  EnvironmentType env_type = EnvironmentType::Prod;
  std::string config_dir = "./";  // holds the "logs" and "requests_cache" folders
  std::string model_dir = "./";
  DevicesCallback devices_callback;
  ActivationCallback activation_callback;
  DeactivationCallback deactivation_callback;
  HeartbeatCallback heartbeat_callback;
  FeedbackCallback feedback_callback;
  AudioSessionCallback audio_session_callback;
  VoicePersonalisationCallback voice_personalisation_callback;
};

// What the host passes to CreateVaderAppSdk.
struct AppInitParams {
  EnvironmentType env_type = EnvironmentType::Prod;
  std::string config_dir = "./";
  std::string model_dir = "./";
  DevicesCallback devices_callback;
  ActivationCallback activation_callback;
  DeactivationCallback deactivation_callback;
  HeartbeatCallback heartbeat_callback;
  FeedbackCallback feedback_callback;
  AudioSessionCallback audio_session_callback;
  VoicePersonalisationCallback voice_personalisation_callback;
  AutoUpdateCallback auto_update_callback;  // update offers and the screen-unlock signal
  GroupInfoCallback group_info_callback;
};

// The SDK's operations, in their fixed slot order (slot 0 is the destructor). Mode of each:
// direct, queued (returns at once, result through a callback) or waits.
class VADER_SDK_API IVaderSdk {
 public:
  virtual ~IVaderSdk() = default;
  virtual std::vector<AudioDevice> GetDevices() = 0;                          // 1 direct
  virtual bool Synthesis(const SynthesisParams& params) = 0;                  // 2 queued, true
  virtual void CachedActivateUser() = 0;                                      // 3 queued
  virtual ActivationEventData CachedActivateUserSync() = 0;                   // 4 waits
  virtual void ActivateUser(const std::string& workspaceId, const std::string& userId,
                            bool skipLastLogin) = 0;                          // 5 queued
  virtual ActivationEventData ActivateUserSync(const std::string& workspaceId, const std::string& userId,
                                               bool skipLastLogin) = 0;      // 6 waits
  virtual void DeactivateUser() = 0;                                          // 7 queued
  virtual DeactivationEventData DeactivateUserSync() = 0;                     // 8 waits
  virtual void SubmitFeedback(bool isGoodSentiment, const std::string& description) = 0;  // 9 queued
  virtual FeedbackEventData SubmitFeedbackSync(bool isGoodSentiment,
                                               const std::string& description) = 0;  // 10 waits
  virtual std::string GetSdkVersion() = 0;                                    // 11 direct, "4.3.14"
  virtual std::string GetModelVersion() = 0;                                  // 12 waits
  // Checks on the caller's thread, then waits.
  virtual SpeakerEnrollmentResult StartSpeakerEnrollment(const std::string& deviceId) = 0;  // 13
  virtual void StopSpeakerEnrollment() = 0;                                   // 14 queued
};

// The main app's interface: the SDK's slots, then five more in the same table.
class VADER_SDK_API IVaderAppSdk : public IVaderSdk {
 public:
  virtual void GetGroupInfo(const std::string& groupId) = 0;                  // 15 queued
  virtual void AutoActivateUser() = 0;                                        // 16 queued
  virtual ActivationEventData AutoActivateUserSync() = 0;                     // 17 waits
  virtual bool SendTelemetryEvent(const std::string& eventName,
                                  const std::string& attributesJson) = 0;     // 18 direct
  virtual std::string GetProxyForUrl(const std::string& url) = 0;             // 19 direct
};

// Kept for the server build; nothing calls through it.
class VADER_SDK_API IVaderServerSdk {
 public:
  virtual ~IVaderServerSdk() = default;
};

// Each call makes a new SDK object and starts it on the caller's thread; no global instance.
VADER_SDK_API std::shared_ptr<IVaderAppSdk> CreateVaderAppSdk(const AppInitParams& params);
// The same with auto_update_callback and group_info_callback left empty.
VADER_SDK_API std::shared_ptr<IVaderSdk> CreateVaderSdk(const InitParams& params);

}  // namespace vader

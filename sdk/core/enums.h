#pragma once
// Enumerations that cross the SDK boundary as 32-bit values, their names and parsers.
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/export.h"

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

// Reason text sent with preference updates and telemetry.
std::string_view GetSynthesisContextReason(SynthesisContext value);
// The same text under the name the network layer uses.
inline std::string_view SynthesisContextDescription(SynthesisContext value) {
  return GetSynthesisContextReason(value);
}

// Exact, case-sensitive; anything else gives Unrecognised (3).
ActivateMechanism ParseActivateMechanism(const std::string& text);
// "AT" 1, "NC" 0, anything else Unknown (2).
ProductType ParseProductType(const std::string& text);
// "AAD" 1, "AD" 2, "LocalOrWorkgroup" 3, anything else Unknown (0).
UserProfileType ParseUserProfileType(const std::string& text);
// 0 stays Feminine, every other value is Masculine (the stored "AgentVoice" number).
VoiceType NormalizeVoiceType(int32_t value);

}  // namespace vader

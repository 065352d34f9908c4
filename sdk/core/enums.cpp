/*
 * Translates the SDK's enumerations to names and reason texts, and turns text or stored numbers
 * back into enumerators. Each function is a lookup without state, and the returned views point to
 * string literals, so they stay valid for as long as the program runs. No lookup reports an error:
 * input that matches no case gets that function's fallback.
 */
#include "sdk/core/enums.h"

namespace vader {

// Unrecognised shares the fallback with UAK, so its name parses back as UAK and not as
// Unrecognised.
std::string_view GetEnumName(ActivateMechanism value) {
  switch (value) {
    case ActivateMechanism::AA: return "AA";
    case ActivateMechanism::SSO: return "SSO";
    default: return "UAK";
  }
}

std::string_view GetEnumName(AudioDeviceState value) {
  switch (value) {
    case AudioDeviceState::Inactive: return "Inactive";
    case AudioDeviceState::Active: return "Active";
    default: return "Expired";
  }
}

// These names are lower case, unlike the others here, and a value outside the three listed cases
// counts as "prod".
std::string_view GetEnumName(EnvironmentType value) {
  switch (value) {
    case EnvironmentType::Dev: return "dev";
    case EnvironmentType::Staging: return "staging";
    case EnvironmentType::Uat: return "uat";
    default: return "prod";
  }
}

std::string_view GetEnumName(ProductType value) {
  switch (value) {
    case ProductType::NC: return "NC";
    case ProductType::AT: return "AT";
    default: return "Unknown";
  }
}

std::string_view GetEnumName(SynthesisContext value) {
  switch (value) {
    case SynthesisContext::User: return "User";
    case SynthesisContext::UserPreference: return "UserPreference";
    case SynthesisContext::Admin: return "Admin";
    case SynthesisContext::Application: return "Application";
    case SynthesisContext::Cache: return "Cache";
    case SynthesisContext::Deactivation: return "Deactivation";
    case SynthesisContext::None: return "None";
    default: return "???";
  }
}

// "Unknown" survives a round trip: ParseUserProfileType has no case for that text and its fallback
// is Unknown.
std::string_view GetEnumName(UserProfileType value) {
  switch (value) {
    case UserProfileType::AAD: return "AAD";
    case UserProfileType::AD: return "AD";
    case UserProfileType::LocalOrWorkgroup: return "LocalOrWorkgroup";
    default: return "Unknown";
  }
}

std::string_view GetEnumName(VoicePersonalisationType value) {
  switch (value) {
    case VoicePersonalisationType::Manual: return "Manual";
    case VoicePersonalisationType::Auto: return "Auto";
    default: return "Unknown";
  }
}

// Everything but Masculine is named "Feminine", whereas NormalizeVoiceType sends every number but
// 0 to Masculine. A stored number has to be normalised first for the two to agree.
std::string_view GetEnumName(VoiceType value) {
  return value == VoiceType::Masculine ? "Masculine" : "Feminine";
}

std::string_view GetSynthesisContextReason(SynthesisContext value) {
  switch (value) {
    case SynthesisContext::User: return "Set by User";
    case SynthesisContext::UserPreference: return "Toggled based on the user's preference";
    case SynthesisContext::Admin: return "Set by Admin";
    case SynthesisContext::Application: return "Toggled due to application";
    case SynthesisContext::Cache: return "Toggled from cache";
    case SynthesisContext::Deactivation: return "User deactivated";
    case SynthesisContext::None: return "None";
    default: return "???";
  }
}

// The comparison is exact, so "sso" gives Unrecognised.
ActivateMechanism ParseActivateMechanism(const std::string& text) {
  if (text == "UAK") return ActivateMechanism::UAK;
  if (text == "AA") return ActivateMechanism::AA;
  if (text == "SSO") return ActivateMechanism::SSO;
  return ActivateMechanism::Unrecognised;
}

ProductType ParseProductType(const std::string& text) {
  if (text == "AT") return ProductType::AT;
  if (text == "NC") return ProductType::NC;
  return ProductType::Unknown;
}

UserProfileType ParseUserProfileType(const std::string& text) {
  if (text == "AAD") return UserProfileType::AAD;
  if (text == "AD") return UserProfileType::AD;
  if (text == "LocalOrWorkgroup") return UserProfileType::LocalOrWorkgroup;
  return UserProfileType::Unknown;
}

// Values such as -1 or 7 become Masculine, so the result is one of the two enumerators whatever
// number was stored.
VoiceType NormalizeVoiceType(int32_t value) {
  return value == 0 ? VoiceType::Feminine : VoiceType::Masculine;
}

}  // namespace vader

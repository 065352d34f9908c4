#pragma once
// The parsers and reason texts of the enumerations that cross the SDK boundary (the
// enumerations and their exported names are public: vader/vader_sdk.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "vader/vader_sdk.h"

namespace vader {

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

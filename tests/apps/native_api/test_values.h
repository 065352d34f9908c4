/*
 * Converts between hex text and bytes, supplies sample records and prints values in failed checks,
 * all for the native API tests. Tests write wire bytes as text through Hex and compare replies as
 * text through ToHex, so a mismatch reads as bytes. The samples are built anew on each call and
 * share no state. Their order is part of the contract, because tests pick records by position.
 */
#pragma once
// Byte-vector helpers and one filled sample of every record for the native API tests.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/native_api/codec.h"
#include "apps/native_api/types.h"
#include <ostream>

namespace vader::test {

using Bytes = std::vector<uint8_t>;

// "8C 0C 04" -> {0x8C, 0x0C, 0x04}; spaces are ignored.
inline Bytes Hex(const std::string& text) {
  // Every character that is not a hex digit is skipped, not only spaces. Digits are then paired,
  // and a last digit without a partner is dropped: "8C 0" gives only {0x8C}.
  Bytes out;
  std::string digits;
  for (char c : text) {
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives the raw bytes of the text, with no length in front and no terminator.
inline Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string ToHex(const Bytes& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    // The separator goes before every byte but the first, so there is no trailing space and empty
    // input gives an empty string. 0x8C becomes "8C": the high half picks the 8, the low half the
    // C.
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// One record of each of the 11 types, every field away from its default.
inline std::vector<vader_api::Value> SampleRecords() {
  using namespace vader_api;
  // Add new records at the end, since tests use fixed indexes such as 2 for ActivationEventData
  // and 9 for GroupInfoEventData. The value 1 << 40 does not fit in 32 bits, so a narrowed field
  // would be noticed.
  return {
      VoicePersonalisationResult{SpeakerEnrollmentResult::kError, VoicePersonalisationType::kAuto},
      AudioDevice{"{0.0.1.00000000}.{mic}", "Headset Mic (USB)", DeviceType::kRender, true},
      ActivationEventData{true, true, false, "signed in", "host-7", "mic-1", "spk-2", "u-42",
                          "ws-9", ProductType::kAT, GenderVoiceType::kMasculine, true, false,
                          true, false, true, true, false, true, true, false, ProductType::kNC},
      DeactivationEventData{true, false, true, false, "Login expired"},
      FeedbackEventData{true},
      AutoUpdateEventData{true, "2.4.1", "2026-12-01T10:00:00Z", "https://example.invalid/i.msi",
                          "ab12", 7, int64_t{1} << 40, "01:00", "05:30", false},
      HeartbeatEventData{true, false, std::nullopt, true, true, false, true},
      InitParams{"/home/a/.config/vader", "/opt/vader/models", AppEnvironment::kUat},
      SynthesisParams{true, ProductType::kAT, "mic-1", GenderVoiceType::kFeminine,
                      SynthesisContext::kDeactivation, "user asked", false},
      GroupInfoEventData{true, true, "g-1", "wk", "idp=1", ActivationMechanism::kSSO,
                         UserProfileType::kLocalOrWorkgroup},
      WidgetDisplayData{false, "Chrome_WidgetWin_1", "Übersicht – Mail", "Foreground excluded"},
  };
}

}  // namespace vader::test

namespace vader_api {
// Failure messages show a value as the host's bytes.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << "<" << vader::test::ToHex(EncodeMessage(v, kHostPolicy)) << ">";
}
}  // namespace vader_api

/*
 * Turns values into the text used in log lines. logText sends each kind of LogValue to its own
 * formatter, and the map form joins such texts into one braced list. The enumName functions look a
 * member up by position through Member, and enumText puts the type's name in front. The mask
 * functions shorten or hide identifiers and secrets before they reach a line. The functions keep
 * no state, so they can be called in any order.
 */
#include "apps/main_ui/utils/log_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vader::ui {

namespace {

// The value is the index, so each list must follow its enumeration's order, starting at 0 without
// gaps; a member inserted in the middle shifts the later names. A value beyond the list prints as
// its number: 5 with two names gives "5".
template <typename E, size_t N>
std::string Member(E e, const std::array<const char*, N>& names) {
  const auto i = static_cast<size_t>(e);
  return i < N ? names[i] : std::to_string(static_cast<int64_t>(e));
}

}  // namespace

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string doubleText(double value) {
  // NaN and the infinities are settled first, as to_chars would write "nan" or "inf" and the rule
  // below would add ".0" to them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // The shortest form of a double needs far less than 64 characters, so the conversion can't run
  // out of room.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  // "520" becomes "520.0", while "0.5" and "1e+30" already show that they are doubles and stay as
  // they are.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// The visitor needs an overload for each alternative of LogValue. A default-made or nullptr value
// holds monostate and prints "null".
std::string logText(const LogValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return boolText(b); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return doubleText(d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, value.v);
}

// An empty map gives "{}". Keys are neither sorted nor merged, so a key entered twice is printed
// twice.
std::string logText(const LogMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += logText(value);
  }
  out += "}";
  return out;
}

// Lengths count bytes. Eleven give "***" alone, because four shown out of so few would reveal too
// much; the twelve of "agent1234567" give "***4567".
std::string maskId(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() < 12) return "***";
  return "***" + std::string(text.substr(text.size() - 4));
}

std::string maskSecret(std::string_view text) { return text.empty() ? std::string() : "***"; }

using namespace vader_api;

// checkInstallationStatus cuts the first character off this name, so the leading "k" is relied on
// outside the log as well.
std::string enumName(AppEnvironment e) {
  return Member(e, std::array{"kDev", "kStaging", "kUat", "kProd"});
}
std::string enumName(ProductType e) { return Member(e, std::array{"kNC", "kAT"}); }
std::string enumName(ActivationMechanism e) {
  return Member(e, std::array{"kUAK", "kAA", "kSSO", "kUnknown"});
}
std::string enumName(GenderVoiceType e) { return Member(e, std::array{"kFeminine", "kMasculine"}); }
std::string enumName(DeviceType e) { return Member(e, std::array{"kCapture", "kRender"}); }
std::string enumName(SynthesisContext e) {
  return Member(e, std::array{"kUser", "kUserPreference", "kAdmin", "kApplication", "kCache",
                              "kDeactivation", "kNone"});
}
std::string enumName(UserProfileType e) {
  return Member(e, std::array{"kUnknown", "kAAD", "kAD", "kLocalOrWorkgroup"});
}
std::string enumName(TaskbarOverlayType e) { return Member(e, std::array{"kNone", "kOn", "kOff"}); }
std::string enumName(SpeakerEnrollmentResult e) {
  return Member(e, std::array{"kSuccess", "kDeviceNotFound", "kError"});
}
std::string enumName(VoicePersonalisationType e) {
  return Member(e, std::array{"kManual", "kAuto"});
}

// A value without a name keeps the type in front, as in "AppEnvironment.9".
std::string enumText(AppEnvironment e) { return "AppEnvironment." + enumName(e); }
std::string enumText(ProductType e) { return "ProductType." + enumName(e); }
std::string enumText(ActivationMechanism e) { return "ActivationMechanism." + enumName(e); }
std::string enumText(GenderVoiceType e) { return "GenderVoiceType." + enumName(e); }
std::string enumText(DeviceType e) { return "DeviceType." + enumName(e); }
std::string enumText(SynthesisContext e) { return "SynthesisContext." + enumName(e); }
std::string enumText(UserProfileType e) { return "UserProfileType." + enumName(e); }
std::string enumText(TaskbarOverlayType e) { return "TaskbarOverlayType." + enumName(e); }
std::string enumText(SpeakerEnrollmentResult e) { return "SpeakerEnrollmentResult." + enumName(e); }
std::string enumText(VoicePersonalisationType e) {
  return "VoicePersonalisationType." + enumName(e);
}

}  // namespace vader::ui

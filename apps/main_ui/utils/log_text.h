#pragma once
// Text forms of values in log lines: booleans as true/false, doubles always with a fraction
// ("520.0"), maps as {key: value, key: value} with texts unquoted, enumerations as
// "ProductType.kAT".
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "apps/native_api/types.h"

namespace vader::ui {

struct LogValue {
  std::variant<std::monostate, bool, int64_t, double, std::string> v;
  LogValue() = default;
  LogValue(std::nullptr_t) {}
  LogValue(bool b) : v(b) {}
  LogValue(int i) : v(int64_t{i}) {}
  LogValue(int64_t i) : v(i) {}
  LogValue(double d) : v(d) {}
  LogValue(std::string s) : v(std::move(s)) {}
  LogValue(const char* s) : v(std::string(s)) {}
};

// Entries in their order.
using LogMap = std::vector<std::pair<std::string, LogValue>>;

// "true" or "false".
std::string boolText(bool value);

std::string logText(const LogValue& value);
std::string logText(const LogMap& map);
// Shortest text that reads back as the same double, with ".0" when it has no fraction.
std::string doubleText(double value);

// An identifier (the agent's login id) shown in a log line: empty stays empty; otherwise "***"
// followed by the last four characters when the text is at least twelve long (enough to tell
// two values apart), else "***" alone.
std::string maskId(std::string_view text);
// A secret (a key, a connection text with a password) shown in a log line: empty stays empty,
// anything else is "***". The logs leave the machine with feedback, so no part of it shows.
std::string maskSecret(std::string_view text);

// Member names without and with the enumeration's name.
std::string enumName(vader_api::AppEnvironment e);
std::string enumName(vader_api::ProductType e);
std::string enumName(vader_api::ActivationMechanism e);
std::string enumName(vader_api::GenderVoiceType e);
std::string enumName(vader_api::DeviceType e);
std::string enumName(vader_api::SynthesisContext e);
std::string enumName(vader_api::UserProfileType e);
std::string enumName(vader_api::TaskbarOverlayType e);
std::string enumName(vader_api::SpeakerEnrollmentResult e);
std::string enumName(vader_api::VoicePersonalisationType e);

std::string enumText(vader_api::AppEnvironment e);
std::string enumText(vader_api::ProductType e);
std::string enumText(vader_api::ActivationMechanism e);
std::string enumText(vader_api::GenderVoiceType e);
std::string enumText(vader_api::DeviceType e);
std::string enumText(vader_api::SynthesisContext e);
std::string enumText(vader_api::UserProfileType e);
std::string enumText(vader_api::TaskbarOverlayType e);
std::string enumText(vader_api::SpeakerEnrollmentResult e);
std::string enumText(vader_api::VoicePersonalisationType e);

}  // namespace vader::ui

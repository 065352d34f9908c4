/*
 * Turns message bodies into JSON text and back, and picks the role a text is meant for. Outgoing
 * bodies go through ToJson, get wrapped in the envelope and end as one compact line. Incoming text
 * is parsed only for routing; the FromJson readers take an already parsed body. Those readers
 * check types before reading, so a wrong type yields a default or nullopt, not an exception. No
 * state is kept between calls.
 */
#include "ipc/ipc_message.h"

#include <cmath>
#include <limits>

namespace vader {

namespace {

// Texts with broken UTF-8 (device names from drivers) are written with replacement
// characters instead of failing the whole message.
template <typename Json>
std::string Compact(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool InIntRange(int64_t v) {
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

// "msgType" as an int: missing gives 0, a fraction is cut toward zero; nullopt for any other
// type and for numbers outside the int range.
std::optional<int> ReadMsgType(const nlohmann::json& message) {
  const auto it = message.find("msgType");
  if (it == message.end()) return 0;
  // Must come before the signed test, which is also true for unsigned numbers:
  // 18446744073709551615 read as int64_t would become -1 and pass the range check.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(v);
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (!InIntRange(v)) return std::nullopt;
    return static_cast<int>(v);
  }
  if (it->is_number_float()) {
    // Cutting comes before the range check, so 2147483647.5 is still accepted as 2147483647. NaN
    // would slip through both comparisons, hence isfinite.
    const double t = std::trunc(it->get<double>());
    if (!std::isfinite(t) || t < static_cast<double>(std::numeric_limits<int>::min()) ||
        t > static_cast<double>(std::numeric_limits<int>::max())) {
      return std::nullopt;
    }
    return static_cast<int>(t);
  }
  return std::nullopt;
}

// T is bool or std::string. On a missing key or another type, null included, out keeps what the
// caller put there, so defaults must be set beforehand.
template <typename T>
void ReadIf(const nlohmann::json& body, const char* key, T& out) {
  const auto it = body.find(key);
  if (it == body.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->get<bool>();
  } else {
    if (it->is_string()) out = it->get<std::string>();
  }
}

}  // namespace

// Compares in 64 bits: casting the input to int first could turn 4294967297 into 1 and match a
// real member.
IpcMessageType IpcMessageTypeFromWire(int64_t wire) {
  for (IpcMessageType t : kIpcMessageTypes) {
    if (ToWire(t) == wire) return t;
  }
  return IpcMessageType::eUnknown;
}

// A missing "msgType" reads as 0, which no range covers, so it ends at kIpcServerNone.
// {"msgType":203.7} is cut to 203 and goes to the widget, whereas {"msgType":"203"} has no
// destination.
int RouteIpcMessage(std::string_view message) {
  // Strict: no comments; no exceptions, a parse error is a discarded value.
  const nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false, false);
  if (parsed.is_discarded() || !parsed.is_object()) return kIpcServerNone;
  const std::optional<int> type = ReadMsgType(parsed);
  if (!type) return kIpcServerNone;
  const int v = *type;
  if (v == 1 || (v >= 400 && v <= 404)) return kIpcServerToastWindow;
  // The hundreds do not decide the role: 204 and 205 follow the widget's 200 to 203 but go to the
  // main app. A new message type needs its value added here as well as to the enum.
  if (v == 3 || v == 4 || v == 8 || v == 204 || v == 205 || (v >= 800 && v <= 807)) {
    return kIpcServerMainApp;
  }
  if (v == 7) return kIpcServerUpdateService;
  if (v >= 200 && v <= 203) return kIpcServerWidget;
  if (v >= 600 && v <= 605) return kIpcServerPersonalisation;
  return kIpcServerNone;
}

std::string MakeIpcMessage(IpcMessageType type, const nlohmann::ordered_json& body) {
  nlohmann::ordered_json message;
  message["msgType"] = ToWire(type);
  // A default-constructed body is null; it is sent as {} so that the receiver still finds an
  // object.
  message["body"] = body.is_null() ? nlohmann::ordered_json::object() : body;
  return Compact(message);
}

// Leaves the "body" key out entirely, unlike passing a null body to the other overload.
std::string MakeIpcMessage(IpcMessageType type) {
  nlohmann::ordered_json message;
  message["msgType"] = ToWire(type);
  return Compact(message);
}

// ordered_json keeps insertion order, so the order of the assignments is the order on the wire.
nlohmann::ordered_json ShowBody::ToJson() const {
  nlohmann::ordered_json j;
  // Written as numbers with a fraction (240.0), also when whole.
  j["dx"] = dx;
  j["dy"] = dy;
  j["isWidgetCloseable"] = isWidgetCloseable;
  j["isSynthEnabled"] = isSynthEnabled;
  j["hasAudioDevices"] = hasAudioDevices;
  return j;
}

nlohmann::ordered_json SynthStateBody::ToJson() const {
  nlohmann::ordered_json j;
  j["isSynthEnabled"] = isSynthEnabled;
  j["hasAudioDevices"] = hasAudioDevices;
  return j;
}

// The defaults differ: a body that is no object gives isSynthEnabled false but hasAudioDevices
// true. {"isSynthEnabled":1} also stays false, since 1 is not a bool.
SynthStateBody SynthStateBody::FromJson(const nlohmann::json& body) {
  SynthStateBody b;
  if (!body.is_object()) return b;
  ReadIf(body, "isSynthEnabled", b.isSynthEnabled);
  ReadIf(body, "hasAudioDevices", b.hasAudioDevices);
  return b;
}

nlohmann::ordered_json AutoUpdateBody::ToJson() const {
  nlohmann::ordered_json j;
  j["state"] = static_cast<int>(state);
  j["startTime"] = startTime;
  j["endTime"] = endTime;
  j["forceTime"] = forceTime;
  return j;
}

nlohmann::ordered_json ServiceStartInstallBody::ToJson() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["version"] = version;
  j["hash"] = hash;
  return j;
}

// Plain nlohmann::json sorts its keys, so "errorText" comes out first whatever the assignment
// order.
nlohmann::json ServiceResponseBody::ToJson() const {
  nlohmann::json j;
  j["success"] = success;
  j["errorText"] = errorText;
  return j;
}

// Strict so that a malformed answer can be told apart from a real success=false. Additional keys
// are ignored.
std::optional<ServiceResponseBody> ServiceResponseBody::FromJson(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto s = body.find("success");
  const auto e = body.find("errorText");
  if (s == body.end() || e == body.end() || !s->is_boolean() || !e->is_string()) {
    return std::nullopt;
  }
  return ServiceResponseBody{s->get<bool>(), e->get<std::string>()};
}

// Builds its own envelope because MakeIpcMessage uses ordered_json and would put "msgType" before
// "body".
std::string MakeServiceResponseMessage(const ServiceResponseBody& body) {
  nlohmann::json message;
  message["msgType"] = ToWire(IpcMessageType::eServiceResponse);
  message["body"] = body.ToJson();
  return Compact(message);
}

nlohmann::ordered_json HasBeenUpdatedBody::ToJson() const {
  nlohmann::ordered_json j;
  j["restartRequired"] = restartRequired;
  return j;
}

nlohmann::ordered_json PersonalisationBody::ToJson() const {
  nlohmann::ordered_json j;
  // An unset value leaves the key out instead of writing null; an empty string counts as set and
  // is written.
  if (selectedMic) j["selectedMic"] = *selectedMic;
  j["hasInputDevices"] = hasInputDevices;
  if (micDevices) {
    // Explicitly an array, so an empty device list is written as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const MicDevice& d : *micDevices) {
      nlohmann::ordered_json e;
      e["deviceUid"] = d.deviceUid;
      e["deviceName"] = d.deviceName;
      e["isDefault"] = d.isDefault;
      list.push_back(std::move(e));
    }
    j["micDevices"] = std::move(list);
  }
  return j;
}

PersonalisationBody PersonalisationBody::FromJson(const nlohmann::json& body) {
  PersonalisationBody b;
  if (!body.is_object()) return b;
  if (const auto it = body.find("selectedMic"); it != body.end() && it->is_string()) {
    b.selectedMic = it->get<std::string>();
  }
  ReadIf(body, "hasInputDevices", b.hasInputDevices);
  if (const auto it = body.find("micDevices"); it != body.end() && it->is_array()) {
    // Set before the loop, so an empty array gives a present, empty list, distinct from a missing
    // key.
    b.micDevices.emplace();
    for (const auto& e : *it) {
      MicDevice d;
      if (e.is_object()) {
        ReadIf(e, "deviceUid", d.deviceUid);
        ReadIf(e, "deviceName", d.deviceName);
        ReadIf(e, "isDefault", d.isDefault);
      }
      // Entries that are no objects are added too, with default fields, so positions match the
      // incoming array: ["x"] gives one device with empty texts.
      b.micDevices->push_back(std::move(d));
    }
  }
  return b;
}

nlohmann::ordered_json PersonalisationValidationBody::ToJson() const {
  nlohmann::ordered_json j;
  j["isValidationSuccessful"] = isValidationSuccessful;
  return j;
}

nlohmann::ordered_json CaptureStatusBody::ToJson() const {
  nlohmann::ordered_json j;
  j["isCaptureStarted"] = isCaptureStarted;
  return j;
}

// Writes an empty source as it is, though FromJson rejects one, so the sender must fill it in.
nlohmann::ordered_json PersonalisationSkippedBody::ToJson() const {
  nlohmann::ordered_json j;
  j["source"] = source;
  return j;
}

std::optional<PersonalisationSkippedBody> PersonalisationSkippedBody::FromJson(
    const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("source");
  // The order of the tests counts: get_ref throws on a value that is not a string.
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return PersonalisationSkippedBody{it->get<std::string>()};
}

}  // namespace vader

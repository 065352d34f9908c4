/*
 * Converts the API's records to and from lists of values, and compares and hashes values. Each
 * record's encode writes its members in wire order, and its decode reads them back by position
 * through Fields, which checks length and kinds and throws a DecodeError naming the record. The
 * two must agree on order and count, since the wire carries no field names. Equality and hashing
 * recurse through nested values and treat maps as unordered, and record hashes are built on encode
 * as well.
 */
#include "apps/native_api/types.h"

#include <string>

#include "apps/native_api/codec.h"

namespace vader_api {
namespace {

// The names stand in the order of Value::Variant's alternatives, so index 5 gives "text". A new
// alternative needs its name at the same position, or this reads the wrong entry or past the end.
const char* KindName(const Value& v) {
  static constexpr const char* kNames[] = {
      "null", "bool", "int32", "int64", "double", "text", "bytes", "int32 list",
      "int64 list", "double list", "list", "map", "float list", "custom value"};
  return kNames[v.v.index()];
}

// Reads the fields of one record's list, each of exactly its field's kind.
class Fields {
 public:
  // count must be the record's full field count: the readers below index the list unchecked and
  // rely on this test. List and policy are held by reference and must outlive the object.
  Fields(const List& list, size_t count, const char* record, const CodecPolicy& policy)
      : list_(list), record_(record), policy_(policy) {
    // Checked on both sides: a short list must never be read past its end.
    if (list.size() < count) {
      throw DecodeError(std::string(record) + ": " + std::to_string(list.size()) +
                        " fields, expected " + std::to_string(count));
    }
  }

  bool Bool(size_t i) const { return Expect<bool>(i, "bool"); }
  std::string Text(size_t i) const { return Expect<std::string>(i, "text"); }
  std::optional<bool> OptionalBool(size_t i) const {
    // Null is tested first because Expect would reject it. Anything other than null or bool still
    // fails.
    if (list_[i].IsNull()) return std::nullopt;
    return Expect<bool>(i, "bool or null");
  }
  int64_t Int64(size_t i) const {
    // Where the policy allows it, an int32 such as 5 is widened to int64, which loses nothing.
    // Otherwise only a real int64 passes.
    if (policy_.int64AcceptsInt32 && list_[i].Is<int32_t>()) return list_[i].Get<int32_t>();
    return Expect<int64_t>(i, "int64");
  }
  template <typename E> E Enum(size_t i) const {
    const Value& v = list_[i];
    // Two checks are needed: that the value is custom at all, and that it holds this enumeration
    // and not another custom type.
    if (v.Is<CustomValue>()) {
      if (const E* e = std::get_if<E>(&v.Get<CustomValue>())) return *e;
    }
    // For DeviceType, index 4 in CustomValue, the text names type byte 129 + 4 = 133. Fail never
    // returns, so no return statement is needed after it.
    Fail(i, "enumeration of type byte " + std::to_string(kCustomTypeByte<E>));
  }

 private:
  template <typename T> const T& Expect(size_t i, const char* kind) const {
    // Testing before Get makes a wrong kind a DecodeError that names the field, instead of a bare
    // bad_variant_access.
    if (!list_[i].Is<T>()) Fail(i, kind);
    return list_[i].Get<T>();
  }
  [[noreturn]] void Fail(size_t i, const std::string& expected) const {
    // A null in the last field of a device reads "AudioDevice field 3: expected bool, found null".
    // Field numbers start at 0.
    throw DecodeError(std::string(record_) + " field " + std::to_string(i) + ": expected " +
                      expected + ", found " + KindName(list_[i]));
  }
  const List& list_;
  const char* record_;
  const CodecPolicy& policy_;
};

// Tests whether the optional is set, not what it holds, so a set false travels as false and only
// an unset one as null.
Value OptionalBoolValue(const std::optional<bool>& b) { return b ? Value(*b) : Value(); }

// Folds h into seed. The seed is also shifted into the sum, so the order of mixing matters, and
// Mix(0, 0) is not 0. Unsigned overflow just wraps.
size_t Mix(size_t seed, size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Starts from the length and depends on element order. Elements of a List hash through
// std::hash<Value>, so nested values recurse into HashValue.
template <typename T> size_t HashVector(const std::vector<T>& items) {
  size_t seed = items.size();
  for (const T& item : items) seed = Mix(seed, std::hash<T>()(item));
  return seed;
}

}  // namespace

// Each member converts to a Value of its own; enumerations become custom values, which is what
// Fields::Enum expects on the way back.
List VoicePersonalisationResult::encode() const { return {result, type}; }
VoicePersonalisationResult VoicePersonalisationResult::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 2, "VoicePersonalisationResult", p);
  return {f.Enum<SpeakerEnrollmentResult>(0), f.Enum<VoicePersonalisationType>(1)};
}

List AudioDevice::encode() const { return {deviceUid, deviceName, type, isDefault}; }
AudioDevice AudioDevice::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 4, "AudioDevice", p);
  // A braced list is evaluated left to right, so with several bad fields the first one is
  // reported.
  return {f.Text(0), f.Text(1), f.Enum<DeviceType>(2), f.Bool(3)};
}

List ActivationEventData::encode() const {
  return {success, existingSession, userDisabled, message, machineName, prefMicId, prefSpkId,
          userId, workspaceId, productType, voiceType, synthEnabled, synthToggle,
          incSynthEnabled, incSynthToggle, feedbackEnabled, isVaderDeviceFound, isWidgetEnabled,
          isWidgetCloseable, isVoicePersonalisationEnabled, isSpeakerVoicePersonalised,
          modelType};
}
ActivationEventData ActivationEventData::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 22, "ActivationEventData", p);
  // Neighbouring fields of the same kind can be swapped without any error, so a change must be
  // made alike here, in encode and in the struct. ProductType is read twice, at 9 and at 21.
  return {f.Bool(0), f.Bool(1), f.Bool(2), f.Text(3), f.Text(4), f.Text(5), f.Text(6),
          f.Text(7), f.Text(8), f.Enum<ProductType>(9), f.Enum<GenderVoiceType>(10),
          f.Bool(11), f.Bool(12), f.Bool(13), f.Bool(14), f.Bool(15), f.Bool(16), f.Bool(17),
          f.Bool(18), f.Bool(19), f.Bool(20), f.Enum<ProductType>(21)};
}

List DeactivationEventData::encode() const {
  return {success, loginExpired, userDisabled, userNotFound, reason};
}
DeactivationEventData DeactivationEventData::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 5, "DeactivationEventData", p);
  return {f.Bool(0), f.Bool(1), f.Bool(2), f.Bool(3), f.Text(4)};
}

List FeedbackEventData::encode() const { return {success}; }
FeedbackEventData FeedbackEventData::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 1, "FeedbackEventData", p);
  return {f.Bool(0)};
}

List AutoUpdateEventData::encode() const {
  return {isEnabled, version, lastModifiedTime, downloadUrl, sha256Hash, forceUpdateDays,
          networkThrottlingSpeedInKbps, updateStartTime, updateEndTime, isScreenUnlockEvent};
}
AutoUpdateEventData AutoUpdateEventData::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 10, "AutoUpdateEventData", p);
  // Fields 5 and 6 are the ones where the policy's int32 allowance applies; encode writes them as
  // int64.
  return {f.Bool(0), f.Text(1), f.Text(2), f.Text(3), f.Text(4), f.Int64(5), f.Int64(6),
          f.Text(7), f.Text(8), f.Bool(9)};
}

List HeartbeatEventData::encode() const {
  // Unset optionals still take up their places as null, so the list has 7 elements in every case
  // and later positions do not shift.
  return {isSynthesisToggleAbilityEnabled, isIncomingSynthesisAbilityEnabled,
          OptionalBoolValue(requestedSynthState), OptionalBoolValue(requestedIncomingSynthState),
          isWidgetEnabled, isWidgetCloseable, isVoicePersonalisationEnabled};
}
HeartbeatEventData HeartbeatEventData::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 7, "HeartbeatEventData", p);
  return {f.Bool(0), f.Bool(1), f.OptionalBool(2), f.OptionalBool(3),
          f.Bool(4), f.Bool(5), f.Bool(6)};
}

List InitParams::encode() const { return {configDirectory, modelsDirectory, appEnvironment}; }
InitParams InitParams::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 3, "InitParams", p);
  return {f.Text(0), f.Text(1), f.Enum<AppEnvironment>(2)};
}

List SynthesisParams::encode() const {
  return {enabled, productType, deviceId, gender, context, reason, isMic};
}
SynthesisParams SynthesisParams::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 7, "SynthesisParams", p);
  return {f.Bool(0), f.Enum<ProductType>(1), f.Text(2), f.Enum<GenderVoiceType>(3),
          f.Enum<SynthesisContext>(4), f.Text(5), f.Bool(6)};
}

List GroupInfoEventData::encode() const {
  return {success, isInstallerIdValid, groupId, workspaceKey, idpConnectionString,
          activationMechanism, userProfileType};
}
GroupInfoEventData GroupInfoEventData::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 7, "GroupInfoEventData", p);
  // The two enumerations are distinct types, so exchanging them on the wire fails to decode, while
  // exchanging the texts at 2 to 4 would pass unnoticed.
  return {f.Bool(0), f.Bool(1), f.Text(2), f.Text(3), f.Text(4),
          f.Enum<ActivationMechanism>(5), f.Enum<UserProfileType>(6)};
}

List WidgetDisplayData::encode() const {
  return {shouldDisplay, windowClassName, windowTitle, reason};
}
WidgetDisplayData WidgetDisplayData::decode(const List& l, const CodecPolicy& p) {
  Fields f(l, 4, "WidgetDisplayData", p);
  return {f.Bool(0), f.Text(1), f.Text(2), f.Text(3)};
}

bool Value::operator==(const Value& other) const {
  // Kinds are never converted: int32 1 and int64 1 are unequal.
  if (v.index() != other.v.index()) return false;
  // Maps are equal when every key of one is in the other with an equal value, in any order.
  if (const Map* mine = std::get_if<Map>(&v)) {
    const Map& theirs = std::get<Map>(other.v);
    if (mine->size() != theirs.size()) return false;
    for (const auto& [key, value] : *mine) {
      bool found = false;
      for (const auto& [k, val] : theirs) {
        if (k == key) {
          // The first entry with an equal key decides, and the search stops there even if its
          // value differs.
          found = val == value;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  // Lists compare element by element through this same operator, so a map inside a list is also
  // compared without regard to order.
  return v == other.v;
}

size_t HashValue(const Value& value) {
  const size_t kind = value.v.index();
  const size_t h = std::visit(
      [](const auto& x) -> size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, Map>) {
          size_t sum = x.size();  // order-free, as map equality is
          // Key and value are mixed in order, but the pairs are summed, so {a: 1, b: 2} and {b: 2,
          // a: 1} hash alike while {1: a} and {a: 1} normally differ.
          for (const auto& [k, v] : x) sum += Mix(HashValue(k), HashValue(v));
          return sum;
        } else if constexpr (std::is_same_v<T, CustomValue>) {
          // Mixing in the type index separates enumerations with equal numbers: ProductType::kNC
          // and DeviceType::kCapture are both 0, but have indexes 1 and 4.
          return Mix(x.index(), std::visit(
              [](const auto& c) -> size_t {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_enum_v<C>) {
                  return std::hash<int32_t>()(static_cast<int32_t>(c));
                } else {
                  // Records hash through their encode list, so a member left out of encode would
                  // not affect the hash.
                  return HashValue(Value(c.encode()));
                }
              },
              x));
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Value::Bytes> ||
                             std::is_same_v<T, Value::Int32List> ||
                             std::is_same_v<T, Value::Int64List> ||
                             std::is_same_v<T, Value::DoubleList> ||
                             std::is_same_v<T, Value::FloatList>) {
          return HashVector(x);
        } else {
          return std::hash<T>()(x);
        }
      },
      value.v);
  // Empty bytes and an empty list both give h = 0; mixing in their kinds, 6 and 10, tells them
  // apart.
  return Mix(kind, h);
}

}  // namespace vader_api

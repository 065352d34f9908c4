#pragma once
// The values that travel between the main app host and its UI: the standard value model, the
// ten enumerations and eleven records of the native API, and its error. One set of types
// serves both sides; where the two sides read or write differently, a CodecPolicy says how
// (apps/native_api/codec.h).
//
// Plain value types: copied and moved by value, nothing shared, safe to hand between threads.
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vader_api {

struct CodecPolicy;
struct Value;
using List = std::vector<Value>;
// Ordered, so that written bytes are the same for the same map.
using Map = std::vector<std::pair<Value, Value>>;

// A message that does not hold what its reader expects: wrong kinds, short records, bad
// enumeration indexes, sizes past the end of the message.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Enumerations: the wire carries a member's index, which is its position here.
enum class AppEnvironment : int32_t { kDev, kStaging, kUat, kProd };
enum class ProductType : int32_t { kNC, kAT };
enum class ActivationMechanism : int32_t { kUAK, kAA, kSSO, kUnknown };
enum class GenderVoiceType : int32_t { kFeminine, kMasculine };
enum class DeviceType : int32_t { kCapture, kRender };
enum class SynthesisContext : int32_t {
  kUser, kUserPreference, kAdmin, kApplication, kCache, kDeactivation, kNone
};
enum class UserProfileType : int32_t { kUnknown, kAAD, kAD, kLocalOrWorkgroup };
enum class TaskbarOverlayType : int32_t { kNone, kOn, kOff };
enum class SpeakerEnrollmentResult : int32_t { kSuccess, kDeviceNotFound, kError };
enum class VoicePersonalisationType : int32_t { kManual, kAuto };

// Member count of each enumeration (the UI side rejects indexes at or above it).
template <typename E> inline constexpr int kEnumMemberCount = 0;
template <> inline constexpr int kEnumMemberCount<AppEnvironment> = 4;
template <> inline constexpr int kEnumMemberCount<ProductType> = 2;
template <> inline constexpr int kEnumMemberCount<ActivationMechanism> = 4;
template <> inline constexpr int kEnumMemberCount<GenderVoiceType> = 2;
template <> inline constexpr int kEnumMemberCount<DeviceType> = 2;
template <> inline constexpr int kEnumMemberCount<SynthesisContext> = 7;
template <> inline constexpr int kEnumMemberCount<UserProfileType> = 4;
template <> inline constexpr int kEnumMemberCount<TaskbarOverlayType> = 3;
template <> inline constexpr int kEnumMemberCount<SpeakerEnrollmentResult> = 3;
template <> inline constexpr int kEnumMemberCount<VoicePersonalisationType> = 2;

// Records. Fields are in wire order; `encode` gives them as a list in that order, `decode`
// takes such a list (elements after the last field are ignored; a shorter list, or an element
// of another kind than its field's, is a DecodeError).
struct VoicePersonalisationResult {
  SpeakerEnrollmentResult result{};
  VoicePersonalisationType type{};
  List encode() const;
  static VoicePersonalisationResult decode(const List& list, const CodecPolicy& policy);
  bool operator==(const VoicePersonalisationResult&) const = default;
};

struct AudioDevice {
  std::string deviceUid;
  std::string deviceName;
  DeviceType type{};
  bool isDefault = false;
  List encode() const;
  static AudioDevice decode(const List& list, const CodecPolicy& policy);
  bool operator==(const AudioDevice&) const = default;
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
  ProductType productType{};
  GenderVoiceType voiceType{};
  bool synthEnabled = false;
  bool synthToggle = false;
  bool incSynthEnabled = false;
  bool incSynthToggle = false;
  bool feedbackEnabled = false;
  bool isVaderDeviceFound = false;
  bool isWidgetEnabled = false;
  bool isWidgetCloseable = false;
  bool isVoicePersonalisationEnabled = false;
  bool isSpeakerVoicePersonalised = false;
  ProductType modelType{};
  List encode() const;
  static ActivationEventData decode(const List& list, const CodecPolicy& policy);
  bool operator==(const ActivationEventData&) const = default;
};

struct DeactivationEventData {
  bool success = false;
  bool loginExpired = false;
  bool userDisabled = false;
  bool userNotFound = false;
  std::string reason;
  List encode() const;
  static DeactivationEventData decode(const List& list, const CodecPolicy& policy);
  bool operator==(const DeactivationEventData&) const = default;
};

struct FeedbackEventData {
  bool success = false;
  List encode() const;
  static FeedbackEventData decode(const List& list, const CodecPolicy& policy);
  bool operator==(const FeedbackEventData&) const = default;
};

struct AutoUpdateEventData {
  bool isEnabled = false;
  std::string version;
  std::string lastModifiedTime;
  std::string downloadUrl;
  std::string sha256Hash;
  int64_t forceUpdateDays = 0;
  int64_t networkThrottlingSpeedInKbps = 0;
  std::string updateStartTime;
  std::string updateEndTime;
  bool isScreenUnlockEvent = false;
  List encode() const;
  static AutoUpdateEventData decode(const List& list, const CodecPolicy& policy);
  bool operator==(const AutoUpdateEventData&) const = default;
};

struct HeartbeatEventData {
  bool isSynthesisToggleAbilityEnabled = false;
  bool isIncomingSynthesisAbilityEnabled = false;
  std::optional<bool> requestedSynthState;          // absent travels as null
  std::optional<bool> requestedIncomingSynthState;  // absent travels as null
  bool isWidgetEnabled = false;
  bool isWidgetCloseable = false;
  bool isVoicePersonalisationEnabled = false;
  List encode() const;
  static HeartbeatEventData decode(const List& list, const CodecPolicy& policy);
  bool operator==(const HeartbeatEventData&) const = default;
};

struct InitParams {
  std::string configDirectory;
  std::string modelsDirectory;
  AppEnvironment appEnvironment{};
  List encode() const;
  static InitParams decode(const List& list, const CodecPolicy& policy);
  bool operator==(const InitParams&) const = default;
};

struct SynthesisParams {
  bool enabled = false;
  ProductType productType{};
  std::string deviceId;
  GenderVoiceType gender{};
  SynthesisContext context{};
  std::string reason;
  bool isMic = false;
  List encode() const;
  static SynthesisParams decode(const List& list, const CodecPolicy& policy);
  bool operator==(const SynthesisParams&) const = default;
};

struct GroupInfoEventData {
  bool success = false;
  bool isInstallerIdValid = false;
  std::string groupId;
  std::string workspaceKey;
  std::string idpConnectionString;
  ActivationMechanism activationMechanism{};
  UserProfileType userProfileType{};
  List encode() const;
  static GroupInfoEventData decode(const List& list, const CodecPolicy& policy);
  bool operator==(const GroupInfoEventData&) const = default;
};

struct WidgetDisplayData {
  bool shouldDisplay = false;
  std::string windowClassName;
  std::string windowTitle;
  std::string reason;
  List encode() const;
  static WidgetDisplayData decode(const List& list, const CodecPolicy& policy);
  bool operator==(const WidgetDisplayData&) const = default;
};

// A custom value holds exactly one of the 21 types; the alternative's index + 129 is its type
// byte on the wire, so the order here is the wire's.
using CustomValue = std::variant<
    AppEnvironment, ProductType, ActivationMechanism, GenderVoiceType, DeviceType,
    SynthesisContext, UserProfileType, TaskbarOverlayType, SpeakerEnrollmentResult,
    VoicePersonalisationType, VoicePersonalisationResult, AudioDevice, ActivationEventData,
    DeactivationEventData, FeedbackEventData, AutoUpdateEventData, HeartbeatEventData,
    InitParams, SynthesisParams, GroupInfoEventData, WidgetDisplayData>;

inline constexpr uint8_t kFirstCustomType = 129;
inline constexpr uint8_t kFirstRecordType = 139;
inline constexpr uint8_t kLastCustomType = 149;
static_assert(std::variant_size_v<CustomValue> == kLastCustomType - kFirstCustomType + 1);

template <typename T, typename V> struct VariantIndex;
template <typename T, typename... Ts> struct VariantIndex<T, std::variant<Ts...>> {
  static constexpr size_t Find() {
    constexpr bool match[] = {std::is_same_v<T, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i) if (match[i]) return i;
    return sizeof...(Ts);
  }
  static constexpr size_t value = Find();
};
template <typename T>
inline constexpr bool kIsCustomType = VariantIndex<T, CustomValue>::value < std::variant_size_v<CustomValue>;
template <typename T>
inline constexpr uint8_t kCustomTypeByte =
    static_cast<uint8_t>(kFirstCustomType + VariantIndex<T, CustomValue>::value);

// One value of the standard value model, or a custom value.
struct Value {
  using Bytes = std::vector<uint8_t>;
  using Int32List = std::vector<int32_t>;
  using Int64List = std::vector<int64_t>;
  using DoubleList = std::vector<double>;
  using FloatList = std::vector<float>;
  using Variant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Bytes,
                               Int32List, Int64List, DoubleList, List, Map, FloatList, CustomValue>;
  Variant v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int32_t i) : v(i) {}
  Value(int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(Int32List l) : v(std::move(l)) {}
  Value(Int64List l) : v(std::move(l)) {}
  Value(DoubleList l) : v(std::move(l)) {}
  Value(FloatList l) : v(std::move(l)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}
  Value(CustomValue c) : v(std::move(c)) {}
  template <typename T, std::enable_if_t<kIsCustomType<T>, int> = 0>
  Value(T t) : v(CustomValue(std::move(t))) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  template <typename T> bool Is() const { return std::holds_alternative<T>(v); }
  // Throws std::bad_variant_access when the value is of another kind.
  template <typename T> const T& Get() const { return std::get<T>(v); }

  bool operator==(const Value& other) const;
};

// Deep hash: equal values give equal hashes.
size_t HashValue(const Value& value);

// A custom value's content as T: std::bad_variant_access when the value is not a custom value,
// std::bad_any_cast when it holds another of the 21 types.
template <typename T> const T& CustomAs(const Value& value) {
  const CustomValue& custom = std::get<CustomValue>(value.v);
  if (const T* t = std::get_if<T>(&custom)) return *t;
  throw std::bad_any_cast();
}

// The error of a native API call or event: a code, a message (the UI side's may lack one) and
// details of any kind.
struct NativeApiError {
  std::string code;
  std::optional<std::string> message;
  Value details;
  NativeApiError() = default;
  NativeApiError(std::string c, std::optional<std::string> m, Value d = {})
      : code(std::move(c)), message(std::move(m)), details(std::move(d)) {}
  bool operator==(const NativeApiError&) const = default;
};

}  // namespace vader_api

// Hashes of the records and values, over the `encode` list.
#define VADER_API_RECORD_HASH(T)                                               \
  template <> struct std::hash<vader_api::T> {                                 \
    size_t operator()(const vader_api::T& r) const {                           \
      return vader_api::HashValue(vader_api::Value(r.encode()));               \
    }                                                                          \
  };
VADER_API_RECORD_HASH(VoicePersonalisationResult)
VADER_API_RECORD_HASH(AudioDevice)
VADER_API_RECORD_HASH(ActivationEventData)
VADER_API_RECORD_HASH(DeactivationEventData)
VADER_API_RECORD_HASH(FeedbackEventData)
VADER_API_RECORD_HASH(AutoUpdateEventData)
VADER_API_RECORD_HASH(HeartbeatEventData)
VADER_API_RECORD_HASH(InitParams)
VADER_API_RECORD_HASH(SynthesisParams)
VADER_API_RECORD_HASH(GroupInfoEventData)
VADER_API_RECORD_HASH(WidgetDisplayData)
#undef VADER_API_RECORD_HASH

template <> struct std::hash<vader_api::Value> {
  size_t operator()(const vader_api::Value& v) const { return vader_api::HashValue(v); }
};

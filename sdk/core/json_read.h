#pragma once
// Reading a JSON key when present, for the SDK's records (agent account, queued requests,
// network settings). A record starts from its defaults; an absent key keeps the default; a
// null keeps it too unless the record's format says null is a wrong type (then the library's
// type error is thrown), and an optional member becomes unset on null. A present key is
// converted by the JSON library's own rules (integers also from floats, flags only from
// booleans, texts only from strings) and a wrong type throws its type error to the caller.
// A number beyond an integer member's range is clamped to it, or, where the record's format
// says so, makes the record unreadable (the library's out_of_range error).
//
// Writing (agent records): every member, always; an unset optional as null.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vader::json_read {

// What a number beyond an integer member's range means to a record.
enum class OutOfRange {
  kClamps,   // the nearest value of the member's range
  kIsError,  // the library's out_of_range error is thrown
};

template <typename T>
void ReadValue(const nlohmann::json& value, T& out, OutOfRange range = OutOfRange::kClamps) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const auto refuse = [&] {
      if (range == OutOfRange::kIsError) {
        throw nlohmann::json::out_of_range::create(406, "number beyond the member's range", &value);
      }
    };
    // A float is truncated toward zero. T's values truncate from [lo, hi), both ends powers
    // of two and so exact in a double; NaN fails both tests. Anything else is out of range (a
    // plain conversion of it would be undefined).
    if (value.is_number_float()) {
      const double d = value.get<double>();
      const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
      const double lo = std::is_signed_v<T> ? -hi : 0.0;
      if (d >= lo && d < hi) {
        out = static_cast<T>(d);
      } else {
        refuse();
        out = d != d ? T{0} : d < lo ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
      }
      return;
    }
    // Whole numbers beyond the member's range are clamped the same way, never wrapped.
    if (value.is_number_unsigned()) {
      const auto n = value.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) refuse();
      out = n > static_cast<uint64_t>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max()
                                                                      : static_cast<T>(n);
      return;
    }
    if (value.is_number_integer()) {
      const auto n = value.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          refuse();
        }
        out = n < static_cast<int64_t>(std::numeric_limits<T>::min())   ? std::numeric_limits<T>::min()
              : n > static_cast<int64_t>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max()
                                                                         : static_cast<T>(n);
      } else {
        if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) refuse();
        out = n < 0 ? T{0} : static_cast<uint64_t>(n) > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max()
                                                                                       : static_cast<T>(n);
      }
      return;
    }
  }
  value.get_to(out);  // in place: a nested record keeps what it read before a failure
}

// What a null value means to a record.
enum class Null {
  kKeepsValue,   // as if the key were absent
  kIsTypeError,  // a wrong type: the conversion's type error is thrown
};

template <typename T>
void Read(const nlohmann::json& j, const char* key, T& out, Null null = Null::kKeepsValue,
          OutOfRange range = OutOfRange::kClamps) {
  auto it = j.find(key);
  if (it == j.end() || (it->is_null() && null == Null::kKeepsValue)) return;
  ReadValue(*it, out, range);
}

// An optional value: null makes it unset, absence keeps what it holds.
template <typename T>
void Read(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  T value{};
  ReadValue(*it, value);
  out = std::move(value);
}

template <typename T>
void Write(nlohmann::json& j, const char* key, const T& value) {
  j[key] = value;
}

template <typename T>
void Write(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  j[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Texts from outside (portal answers, the app's event properties) are records a few levels
// deep. A value nested far deeper costs stack in every later copy, comparison and dump of it,
// enough to overflow the thread that handles it.
inline constexpr int kMaxNestingDepth = 64;

// Parses `text` (no comments) like nlohmann::json::parse, and throws std::length_error for a
// value nested deeper than `maxDepth` levels. The parser itself does not recurse.
inline nlohmann::json ParseBounded(const std::string& text, int maxDepth = kMaxNestingDepth) {
  nlohmann::json::parser_callback_t limit = [maxDepth](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > maxDepth) throw std::length_error("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
    return true;
  };
  return nlohmann::json::parse(text, limit, true, false);
}

}  // namespace vader::json_read

#define VADER_JSON_READ_MEMBER(member) \
  ::vader::json_read::Read(nlohmann_json_j, #member, nlohmann_json_t.member);
#define VADER_JSON_WRITE_MEMBER(member) \
  ::vader::json_read::Write(nlohmann_json_j, #member, nlohmann_json_t.member);

// from_json of a record whose JSON keys are its member names. A non-object leaves the
// defaults; members are read in the order given, so after a type error the members before
// it keep what they read.
#define VADER_JSON_READER(Type, ...)                                                \
  void from_json(const nlohmann::json& nlohmann_json_j, Type& nlohmann_json_t) {    \
    if (!nlohmann_json_j.is_object()) return;                                       \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VADER_JSON_READ_MEMBER, __VA_ARGS__))  \
  }

// to_json of a record whose JSON keys are its member names: every member, always.
#define VADER_JSON_WRITER(Type, ...)                                                \
  void to_json(nlohmann::json& nlohmann_json_j, const Type& nlohmann_json_t) {      \
    nlohmann_json_j = nlohmann::json::object();                                     \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VADER_JSON_WRITE_MEMBER, __VA_ARGS__)) \
  }

#define VADER_JSON_RECORD(Type, ...) \
  VADER_JSON_WRITER(Type, __VA_ARGS__) VADER_JSON_READER(Type, __VA_ARGS__)

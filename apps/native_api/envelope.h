#pragma once
// What travels around the values: channel names, the request and reply lists, the error forms
// of the two sides, and the reading of replies.
//   call request:  [arguments...], or null for a call without arguments
//   call reply:    [result]  or  [code, message, details]
//   event:         [argument]
//   event reply:   []        or  [code, message, details]
// More than one element is an error; no payload or a value that is not a list is a connection
// error.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "apps/native_api/codec.h"
#include "apps/native_api/types.h"

namespace vader_api {

// Common to every channel of both APIs and both sides.
inline constexpr std::string_view kChannelPrefix = "dev.vader.";

// prefix + "vader_app.NativeApi." + operation (+ "." + suffix when one is given).
std::string NativeApiChannel(std::string_view operation, std::string_view suffix = {});
// prefix + "vader_app.NativeEvents." + event (+ "." + suffix when one is given).
std::string NativeEventsChannel(std::string_view event, std::string_view suffix = {});

// A result or the error that replaced it.
template <typename T> class ErrorOr {
 public:
  template <typename U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                             !std::is_same_v<std::decay_t<U>, NativeApiError> &&
                                             !std::is_same_v<std::decay_t<U>, ErrorOr>,
                                         int> = 0>
  ErrorOr(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  ErrorOr(NativeApiError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_error() const { return v_.index() == 1; }
  const T& value() const { return std::get<0>(v_); }
  T&& TakeValue() && { return std::get<0>(std::move(v_)); }
  const NativeApiError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, NativeApiError> v_;
};

// [result]
Value SuccessReply(Value result);
// [code, message (null when absent), details]
Value ErrorReply(const NativeApiError& error);
// The error a side answers when its own handler fails: the host's [text, "Error", null], the
// UI side's ["error", text, null].
NativeApiError HandlerFailure(const CodecPolicy& policy, std::string text);
// The error a side reports when a reply has no payload or is not a list: code
// "channel-error"; the host quotes the channel in single quotes and gives an empty text as
// details, the UI side uses double quotes and no details.
NativeApiError ConnectionError(const CodecPolicy& policy, std::string_view channel);

// An event's reply as the host reads it: nothing on success, else the error (a malformed error
// list gives what it holds: a missing or non-text code or message reads as empty text).
std::optional<NativeApiError> ReadEventReply(std::span<const uint8_t> reply,
                                             const CodecPolicy& policy, std::string_view channel);

// A call's reply as the UI side reads it: the result (null for a call without one), or the
// error: a connection error, the error list, or "null-error" for a null result of a call that
// has one.
ErrorOr<Value> ReadCallReply(std::span<const uint8_t> reply, const CodecPolicy& policy,
                             std::string_view channel, bool hasResult);

}  // namespace vader_api

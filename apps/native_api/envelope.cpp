/*
 * Builds channel names and the reply lists sent over them, and reads such replies back. The list's
 * length carries the outcome: up to one element is success, more is an error with code, message
 * and optional details. Both readers get the list from ReplyList and report a connection error
 * when there is none, so an undecodable reply and a missing one look alike to the caller.
 */
#include "apps/native_api/envelope.h"

namespace vader_api {
namespace {

// The dot is added only with a suffix: operation "start" and suffix "2" end in
// "NativeApi.start.2", without one in "NativeApi.start".
std::string Channel(std::string_view api, std::string_view name, std::string_view suffix) {
  std::string channel(kChannelPrefix);
  channel.append(api).append(name);
  if (!suffix.empty()) channel.append(".").append(suffix);
  return channel;
}

std::string TextOrEmpty(const Value& v) { return v.Is<std::string>() ? v.Get<std::string>() : ""; }

// The reply's list, or nothing when it is absent, undecodable or not a list.
std::optional<List> ReplyList(std::span<const uint8_t> reply, const CodecPolicy& policy) {
  if (reply.empty()) return std::nullopt;
  try {
    Value v = DecodeMessage(reply, policy);
    if (!v.Is<List>()) return std::nullopt;
    return std::get<List>(std::move(v.v));
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string NativeApiChannel(std::string_view operation, std::string_view suffix) {
  return Channel("vader_app.NativeApi.", operation, suffix);
}

std::string NativeEventsChannel(std::string_view event, std::string_view suffix) {
  return Channel("vader_app.NativeEvents.", event, suffix);
}

// One element even for a null result, since a second one would make the readers see an error.
Value SuccessReply(Value result) { return List{std::move(result)}; }

// Three elements in every case; a missing message travels as null to keep the details in third
// place.
Value ErrorReply(const NativeApiError& error) {
  return List{error.code, error.message ? Value(*error.message) : Value(), error.details};
}

// The sides place the text differently: the UI sends it as the message under code "error", the
// host as the code with message "Error".
NativeApiError HandlerFailure(const CodecPolicy& policy, std::string text) {
  if (policy.side == CodecPolicy::Side::kUi) return {"error", std::move(text), Value()};
  return {std::move(text), "Error", Value()};
}

NativeApiError ConnectionError(const CodecPolicy& policy, std::string_view channel) {
  const std::string start = "Unable to establish connection on channel: ";
  if (policy.side == CodecPolicy::Side::kUi) {
    return {"channel-error", start + "\"" + std::string(channel) + "\".", Value()};
  }
  // Besides the quotes, the details differ: an empty string for the host, null for the UI.
  return {"channel-error", start + "'" + std::string(channel) + "'.", Value(std::string())};
}

std::optional<NativeApiError> ReadEventReply(std::span<const uint8_t> reply,
                                             const CodecPolicy& policy, std::string_view channel) {
  const std::optional<List> list = ReplyList(reply, policy);
  if (!list) return ConnectionError(policy, channel);
  // An event has no result, so a single element is ignored whatever it holds.
  if (list->size() <= 1) return std::nullopt;
  return NativeApiError(TextOrEmpty((*list)[0]), TextOrEmpty((*list)[1]),
                        list->size() > 2 ? (*list)[2] : Value());
}

ErrorOr<Value> ReadCallReply(std::span<const uint8_t> reply, const CodecPolicy& policy,
                             std::string_view channel, bool hasResult) {
  std::optional<List> list = ReplyList(reply, policy);
  if (!list) return ConnectionError(policy, channel);
  if (list->size() > 1) {
    // A message that is not text stays absent here, while ReadEventReply turns it into an empty
    // string.
    const Value& message = (*list)[1];
    return NativeApiError(TextOrEmpty((*list)[0]),
                          message.Is<std::string>() ? std::optional(message.Get<std::string>())
                                                    : std::nullopt,
                          list->size() > 2 ? (*list)[2] : Value());
  }
  Value result = list->empty() ? Value() : std::move((*list)[0]);
  // An empty list has become null by now, so it too is an error when a result is due; otherwise
  // null is the normal success.
  if (hasResult && result.IsNull()) {
    return NativeApiError("null-error",
                          "Host platform returned null value for non-null return value.", Value());
  }
  return result;
}

}  // namespace vader_api

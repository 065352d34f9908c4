/*
 * Connects the UI engine's messenger to the host's native API in both directions. For calls, a
 * table pairs each operation name with a plain function; RegisterHandlers installs one message
 * handler per entry, which decodes the request, lets the table function unpack the arguments and
 * call the NativeApi object, then encodes the answer. Standard exceptions thrown by unpacking or
 * by the operation become error replies. For events, the typed NativeEvents methods turn their
 * data into a Value and pass it to Send, which encodes and sends it and later routes the reply to
 * one of the two callbacks.
 */
#include "apps/native_api/native_api.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vader_api {
namespace {

// A null argument: answered like any handler failure, with its own text.
class NullArgument : public std::runtime_error {
 public:
  // The name "group_id" gives the text "group_id_arg unexpectedly null.", which the UI code
  // receives as part of the error reply.
  explicit NullArgument(const char* name)
      : std::runtime_error(std::string(name) + "_arg unexpectedly null.") {}
};

// The arguments of one request, taken in order. Each access can throw a standard exception
// (the request is not a list: bad_variant_access; too few elements: out_of_range; another kind:
// bad_variant_access or bad_any_cast) that the handler answers with its text.
class Args {
 public:
  // Keeps a reference into the request, so the request must outlive this object. A null request,
  // as sent for a call without arguments, throws here before the operation is reached.
  explicit Args(const Value& request) : list_(std::get<List>(request.v)) {}

  // The null check comes before the kind check, and before any later argument is looked at.
  template <typename T> T Get(size_t i, const char* name) const {
    // at() does the length check: asking a two-element request for index 2 throws instead of
    // reading past the end.
    const Value& v = list_.at(i);
    if (v.IsNull()) throw NullArgument(name);
    if constexpr (kIsCustomType<T>) {
      // Custom types sit one variant deeper than the plain kinds, so std::get on the outer variant
      // would not compile for them. Either branch returns a copy.
      return CustomAs<T>(v);
    } else {
      return std::get<T>(v.v);
    }
  }

 private:
  const List& list_;
};

Value ToValue(bool b) { return b; }
Value ToValue(std::string s) { return s; }
// The devices become one list value with a custom value per device. SuccessReply wraps that again,
// so two devices travel as [[d1, d2]] and no devices as [[]], not as null.
Value ToValue(std::vector<AudioDevice> devices) {
  List list;
  list.reserve(devices.size());
  for (AudioDevice& d : devices) list.emplace_back(std::move(d));
  return list;
}
template <typename T, std::enable_if_t<kIsCustomType<T>, int> = 0> Value ToValue(T t) {
  return Value(std::move(t));
}

// Turns an operation's outcome into a reply list, choosing the ToValue overload by T. The
// overloads for bool and std::string must stay declared above this template, since
// argument-dependent lookup would not find them later.
template <typename T> Value Reply(ErrorOr<T> result) {
  if (result.has_error()) return ErrorReply(result.error());
  return SuccessReply(ToValue(std::move(result).TakeValue()));
}

using Handler = Value (*)(NativeApi& api, const Value& request);

// The name becomes the last part of the channel, so it must match what the UI code calls. The
// handler is a plain function pointer, which means the lambdas in the table cannot capture
// anything.
struct Operation {
  const char* name;
  Handler handler;
};

// In the interface's order. Operations without arguments do not look at the request.
const Operation kOperations[] = {
    {"initialize",
     [](NativeApi& api, const Value& req) {
       // Arguments are unpacked into locals before the operation is called, so a bad one leaves by
       // exception and the operation never starts.
       const Args a(req);
       const auto params = a.Get<InitParams>(0, "params");
       return Reply(api.initialize(params));
     }},
    {"getDevices", [](NativeApi& api, const Value&) { return Reply(api.getDevices()); }},
    {"synthesisToggle",
     [](NativeApi& api, const Value& req) {
       const Args a(req);
       const auto params = a.Get<SynthesisParams>(0, "params");
       return Reply(api.synthesisToggle(params));
     }},
    {"getGroupInfo",
     [](NativeApi& api, const Value& req) {
       const Args a(req);
       const auto groupId = a.Get<std::string>(0, "group_id");
       return Reply(api.getGroupInfo(groupId));
     }},
    {"cachedActivateUser",
     [](NativeApi& api, const Value&) { return Reply(api.cachedActivateUser()); }},
    {"activateUser",
     [](NativeApi& api, const Value& req) {
       const Args a(req);
       // Indexes follow the order of the request list. For ["w", null, 5] the null user_id is
       // reported, and the wrong kind of the third element is never looked at.
       const auto workspaceId = a.Get<std::string>(0, "workspace_id");
       const auto userId = a.Get<std::string>(1, "user_id");
       const auto skipLastLogin = a.Get<bool>(2, "skip_last_login");
       return Reply(api.activateUser(workspaceId, userId, skipLastLogin));
     }},
    {"autoActivateUser",
     [](NativeApi& api, const Value&) { return Reply(api.autoActivateUser()); }},
    {"deactivateUser", [](NativeApi& api, const Value&) { return Reply(api.deactivateUser()); }},
    {"submitFeedback",
     [](NativeApi& api, const Value& req) {
       const Args a(req);
       const auto isGoodSentiment = a.Get<bool>(0, "is_good_sentiment");
       const auto description = a.Get<std::string>(1, "description");
       return Reply(api.submitFeedback(isGoodSentiment, description));
     }},
    {"getModelVersion",
     [](NativeApi& api, const Value&) { return Reply(api.getModelVersion()); }},
    {"sendTelemetryEvent",
     [](NativeApi& api, const Value& req) {
       const Args a(req);
       const auto eventName = a.Get<std::string>(0, "event_name");
       const auto eventAttributes = a.Get<std::string>(1, "event_attributes");
       return Reply(api.sendTelemetryEvent(eventName, eventAttributes));
     }},
    {"getProxyForUrl",
     [](NativeApi& api, const Value& req) {
       const Args a(req);
       const auto url = a.Get<std::string>(0, "url");
       return Reply(api.getProxyForUrl(url));
     }},
    {"shouldDisplayWidget",
     [](NativeApi& api, const Value&) { return Reply(api.shouldDisplayWidget()); }},
    {"setTaskbarOverlay",
     [](NativeApi& api, const Value& req) {
       const Args a(req);
       // An enumeration must arrive as a custom value of this very type: a plain int32 throws
       // bad_variant_access, another enumeration bad_any_cast.
       const auto overlayType = a.Get<TaskbarOverlayType>(0, "overlay_type");
       return Reply(api.setTaskbarOverlay(overlayType));
     }},
    {"startSpeakerEnrollment",
     [](NativeApi& api, const Value& req) {
       const Args a(req);
       const auto deviceId = a.Get<std::string>(0, "device_id");
       return Reply(api.startSpeakerEnrollment(deviceId));
     }},
    {"stopSpeakerEnrollment",
     [](NativeApi& api, const Value&) {
       // There is no result to convert, so an empty optional means success and is answered as
       // [null], still a list of one element.
       if (auto error = api.stopSpeakerEnrollment()) return ErrorReply(*error);
       return SuccessReply(Value());
     }},
};

}  // namespace

const std::vector<std::string>& NativeApi::OperationNames() {
  // Built on the first call and kept for the rest of the program, so callers may hold the returned
  // reference.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const Operation& op : kOperations) n.emplace_back(op.name);
    return n;
  }();
  return names;
}

void NativeApi::RegisterHandlers(ui_engine::Messenger* messenger, NativeApi* api,
                                 std::string_view suffix) {
  for (const Operation& op : kOperations) {
    std::string channel = NativeApiChannel(op.name, suffix);
    if (api == nullptr) {
      messenger->SetMessageHandler(channel, nullptr);
      continue;
    }
    // The closure outlives this loop, so it copies the function pointer and the channel name; api
    // is copied as a bare pointer.
    messenger->SetMessageHandler(
        channel, [api, handler = op.handler, channel](const ui_engine::Bytes& message,
                                                      ui_engine::BinaryReply reply) {
          const auto& codec = NativeApiCodecSerializer::GetInstance();
          Value request;
          try {
            request = codec.DecodeMessage(message);
          } catch (const DecodeError& e) {
            std::fprintf(stderr, "NativeApi: undecodable request on channel %s: %s\n",
                         channel.c_str(), e.what());
            // An empty payload is not an error list: the UI side reads it as a connection error.
            // The return keeps the request from being answered twice.
            reply({});
            return;
          }
          Value answer;
          // Covers both the unpacking of arguments and the operation itself, so an exception text
          // from the implementation also reaches the UI code.
          try {
            answer = handler(*api, request);
          } catch (const std::exception& e) {
            answer = ErrorReply(HandlerFailure(codec.policy(), e.what()));
          }
          reply(codec.EncodeMessage(answer));
        });
  }
}

NativeEvents::NativeEvents(ui_engine::Messenger* messenger, std::string suffix)
    : messenger_(messenger), suffix_(std::move(suffix)) {}

void NativeEvents::Send(std::string_view event, Value argument, SuccessCallback onSuccess,
                        ErrorCallback onError) {
  std::string channel = NativeEventsChannel(event, suffix_);
  const auto& codec = NativeApiCodecSerializer::GetInstance();
  // The braces make a list of exactly one element, even when the argument is itself a list: two
  // devices are sent as [[d1, d2]].
  ui_engine::Bytes message = codec.EncodeMessage(List{std::move(argument)});
  // The reply closure owns copies of the channel and callbacks and does not use this object, so a
  // late reply does not depend on the sender's members.
  messenger_->Send(channel, std::move(message),
                   [channel, onSuccess = std::move(onSuccess),
                    onError = std::move(onError)](ui_engine::Bytes reply) {
                     const auto error = ReadEventReply(
                         reply, NativeApiCodecSerializer::GetInstance().policy(), channel);
                     // The check for an empty onError is nested on purpose: joined to the outer
                     // condition, an error without a callback would fall through to onSuccess.
                     if (error) {
                       if (onError) onError(*error);
                     } else if (onSuccess) {
                       onSuccess();
                     }
                   });
}

void NativeEvents::updateDevices(const std::vector<AudioDevice>& devices,
                                 SuccessCallback onSuccess, ErrorCallback onError) {
  // Copies each device into a custom value, so the caller's vector is not needed after the call
  // returns.
  List list(devices.begin(), devices.end());
  Send("updateDevices", std::move(list), std::move(onSuccess), std::move(onError));
}
void NativeEvents::activationEvent(const ActivationEventData& data, SuccessCallback onSuccess,
                                   ErrorCallback onError) {
  // The record converts implicitly to a custom value rather than to its encode list, which keeps
  // its type byte: index 12 in CustomValue gives 129 + 12 = 141.
  Send("activationEvent", data, std::move(onSuccess), std::move(onError));
}
void NativeEvents::deactivationEvent(const DeactivationEventData& data, SuccessCallback onSuccess,
                                     ErrorCallback onError) {
  Send("deactivationEvent", data, std::move(onSuccess), std::move(onError));
}
void NativeEvents::feedbackEvent(const FeedbackEventData& data, SuccessCallback onSuccess,
                                 ErrorCallback onError) {
  Send("feedbackEvent", data, std::move(onSuccess), std::move(onError));
}
void NativeEvents::autoUpdateEvent(const AutoUpdateEventData& data, SuccessCallback onSuccess,
                                   ErrorCallback onError) {
  Send("autoUpdateEvent", data, std::move(onSuccess), std::move(onError));
}
void NativeEvents::heartbeatEvent(const HeartbeatEventData& data, SuccessCallback onSuccess,
                                  ErrorCallback onError) {
  Send("heartbeatEvent", data, std::move(onSuccess), std::move(onError));
}
void NativeEvents::groupInfoEvent(const GroupInfoEventData& data, SuccessCallback onSuccess,
                                  ErrorCallback onError) {
  Send("groupInfoEvent", data, std::move(onSuccess), std::move(onError));
}
void NativeEvents::voicePersonalisationEvent(const VoicePersonalisationResult& data,
                                             SuccessCallback onSuccess, ErrorCallback onError) {
  // The event's name and its record's name differ here; the channel follows the string, the type
  // byte follows the record (129 + 10 = 139).
  Send("voicePersonalisationEvent", data, std::move(onSuccess), std::move(onError));
}

}  // namespace vader_api

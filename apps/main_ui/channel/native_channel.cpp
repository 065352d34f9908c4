/*
 * Carries calls from the UI to the native host and events from the host back, over one messenger
 * and one shared codec. A call packs its arguments into a list, sends them on a channel named
 * after the operation and the suffix, and has the decoded answer posted to the UI loop before the
 * caller's callback sees it. For events, the Channel constructor registers a handler per event
 * name, which decodes the argument, posts the delivery and answers the host without waiting for
 * the listener. Deliveries look up the listener only when they run, and they check a shared back
 * pointer that the Channel destructor clears.
 */
#include "apps/main_ui/channel/native_channel.h"

#include <any>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <variant>

#include "apps/native_api/codec.h"

namespace vader::ui {

using vader_api::CustomAs;
using vader_api::kUiPolicy;
using vader_api::List;
using vader_api::Value;

namespace {

const vader_api::MessageCodec& Codec() { return vader_api::NativeApiCodec::GetInstance(); }

// A result of another kind than the call's: the host and this side disagree on the API.
NativeApiError WrongResult(const char* operation) {
  return NativeApiError("error",
                        std::string("Unexpected result type for ") + operation, nullptr);
}

// The general template has no body, so asking for a result type without a specialisation fails at
// build time. The specialisations throw when the value is of another kind, and CallFor turns that
// into an error reply.
template <typename T> T ResultAs(const Value& v);
template <> bool ResultAs<bool>(const Value& v) { return v.Get<bool>(); }
template <> std::string ResultAs<std::string>(const Value& v) { return v.Get<std::string>(); }
template <> WidgetDisplayData ResultAs<WidgetDisplayData>(const Value& v) {
  return CustomAs<WidgetDisplayData>(v);
}
template <> SpeakerEnrollmentResult ResultAs<SpeakerEnrollmentResult>(const Value& v) {
  return CustomAs<SpeakerEnrollmentResult>(v);
}
template <> std::vector<AudioDevice> ResultAs<std::vector<AudioDevice>>(const Value& v) {
  std::vector<AudioDevice> devices;
  // One element that is not an AudioDevice throws and fails the whole list; a partial list is not
  // returned.
  for (const Value& d : v.Get<List>()) devices.push_back(CustomAs<AudioDevice>(d));
  return devices;
}

std::unique_ptr<Channel>& InstanceOwner() {
  static std::unique_ptr<Channel> owner;
  return owner;
}

}  // namespace

// Messenger and scheduler are kept by reference and must outlive this object.
NativeApi::NativeApi(ui_engine::Messenger& messenger, IScheduler& scheduler, std::string suffix)
    : messenger_(messenger), scheduler_(scheduler), suffix_(std::move(suffix)) {}

void NativeApi::Call(const char* operation, Value request, bool hasResult,
                     std::function<void(ErrorOr<Value>)> done) {
  std::string channel = vader_api::NativeApiChannel(operation, suffix_);
  ui_engine::Bytes message = Codec().EncodeMessage(request);
  // The reply callback captures the scheduler's address instead of this, so an answer that comes
  // after the NativeApi is gone does not touch it. The scheduler itself must still exist then.
  IScheduler* scheduler = &scheduler_;
  messenger_.Send(channel, std::move(message),
                  [scheduler, channel, hasResult, done = std::move(done)](ui_engine::Bytes reply) {
                    // The reply may come inside the host's handler or on another thread: the
                    // caller continues on a later turn of the UI loop either way.
                    auto result = std::make_shared<ErrorOr<Value>>(
                        vader_api::ReadCallReply(reply, kUiPolicy, channel, hasResult));
                    // The shared pointer lets the posted action be copied without copying the
                    // result, and lets the result be moved out although the lambda is const. The
                    // action is therefore good for one run only.
                    scheduler->post([done, result] { done(std::move(*result)); });
                  });
}

// Converts the untyped answer of Call to T. A host error is forwarded, a value of the wrong kind
// becomes WrongResult, and otherwise the value is passed on, so a non-empty reply is called once
// per answer. The operation pointer is kept until then, so it must be a string literal or live as
// long.
template <typename T>
void NativeApi::CallFor(const char* operation, Value request, Reply<T> reply) {
  Call(operation, std::move(request), true,
       [operation, reply = std::move(reply)](ErrorOr<Value> answer) {
         if (!reply) return;
         if (answer.has_error()) {
           reply(answer.error());
           return;
         }
         // The conversion is kept apart from the reply call. If reply ran inside the try, a cast
         // exception from the caller's own code would be taken for a wrong result and reply would
         // be called a second time.
         std::optional<T> value;
         try {
           value = ResultAs<T>(answer.value());
         } catch (const std::bad_variant_access&) {
         } catch (const std::bad_any_cast&) {
         }
         if (value) {
           reply(std::move(*value));
         } else {
           reply(WrongResult(operation));
         }
       });
}

void NativeApi::initialize(const InitParams& params, Reply<bool> reply) {
  // Even a single argument is wrapped in a list, and arguments are told apart by position only.
  CallFor<bool>("initialize", List{params}, std::move(reply));
}
void NativeApi::getDevices(Reply<std::vector<AudioDevice>> reply) {
  // Operations without arguments send null, not an empty list.
  CallFor<std::vector<AudioDevice>>("getDevices", nullptr, std::move(reply));
}
void NativeApi::synthesisToggle(const SynthesisParams& params, Reply<bool> reply) {
  CallFor<bool>("synthesisToggle", List{params}, std::move(reply));
}
void NativeApi::getGroupInfo(const std::string& groupId, Reply<bool> reply) {
  CallFor<bool>("getGroupInfo", List{groupId}, std::move(reply));
}
void NativeApi::cachedActivateUser(Reply<bool> reply) {
  CallFor<bool>("cachedActivateUser", nullptr, std::move(reply));
}
void NativeApi::activateUser(const std::string& workspaceId, const std::string& userId,
                             bool skipLastLogin, Reply<bool> reply) {
  // Workspace id comes before user id; both are strings, so swapping them would compile.
  CallFor<bool>("activateUser", List{workspaceId, userId, skipLastLogin}, std::move(reply));
}
void NativeApi::autoActivateUser(Reply<bool> reply) {
  CallFor<bool>("autoActivateUser", nullptr, std::move(reply));
}
void NativeApi::deactivateUser(Reply<bool> reply) {
  CallFor<bool>("deactivateUser", nullptr, std::move(reply));
}
void NativeApi::submitFeedback(bool isGoodSentiment, const std::string& description,
                               Reply<bool> reply) {
  CallFor<bool>("submitFeedback", List{isGoodSentiment, description}, std::move(reply));
}
void NativeApi::getModelVersion(Reply<std::string> reply) {
  CallFor<std::string>("getModelVersion", nullptr, std::move(reply));
}
void NativeApi::sendTelemetryEvent(const std::string& eventName,
                                   const std::string& eventAttributes, Reply<bool> reply) {
  CallFor<bool>("sendTelemetryEvent", List{eventName, eventAttributes}, std::move(reply));
}
void NativeApi::getProxyForUrl(const std::string& url, Reply<std::string> reply) {
  CallFor<std::string>("getProxyForUrl", List{url}, std::move(reply));
}
void NativeApi::shouldDisplayWidget(Reply<WidgetDisplayData> reply) {
  CallFor<WidgetDisplayData>("shouldDisplayWidget", nullptr, std::move(reply));
}
void NativeApi::setTaskbarOverlay(TaskbarOverlayType overlayType, Reply<bool> reply) {
  CallFor<bool>("setTaskbarOverlay", List{overlayType}, std::move(reply));
}
void NativeApi::startSpeakerEnrollment(const std::string& deviceId,
                                       Reply<SpeakerEnrollmentResult> reply) {
  CallFor<SpeakerEnrollmentResult>("startSpeakerEnrollment", List{deviceId}, std::move(reply));
}
// Uses Call directly because there is no value to convert, and passes false for hasResult. The
// callback gets nullopt on success and the error otherwise.
void NativeApi::stopSpeakerEnrollment(VoidReply reply) {
  Call("stopSpeakerEnrollment", nullptr, false, [reply = std::move(reply)](ErrorOr<Value> answer) {
    if (!reply) return;
    if (answer.has_error()) {
      reply(answer.error());
    } else {
      reply(std::nullopt);
    }
  });
}

// ---- Channel ----

template <typename T>
void Channel::Receive(const char* event, std::function<void(Channel&, const T&)> deliver) {
  // Registers the handler for one event. It runs in two stages: decoding and answering happen
  // inside the messenger's call, while deliver runs later from the scheduler.
  std::string channel = vader_api::NativeEventsChannel(event, suffix_);
  // Remembered so that the destructor can unregister this handler.
  channels_.push_back(channel);
  // Only a weak pointer goes into the handler and the posted action, since both can run after the
  // Channel is destroyed.
  std::weak_ptr<Channel*> weak = self_;
  IScheduler* scheduler = &scheduler_;
  messenger_.SetMessageHandler(
      channel, [weak, scheduler, channel, deliver = std::move(deliver)](
                   const ui_engine::Bytes& message, ui_engine::BinaryReply reply) {
        const auto& codec = Codec();
        std::optional<T> argument;
        try {
          const Value request = codec.DecodeMessage(message);
          // An empty list makes at() throw, which ends in an error reply like any other decoding
          // failure.
          const Value& arg = request.Get<List>().at(0);
          if (arg.IsNull()) {
            throw std::invalid_argument("Argument for " + channel +
                                        " was null, expected non-null value.");
          }
          // A device list arrives as a list of separately wrapped records, so it is unpacked one
          // by one, while the other event types are a single record.
          if constexpr (std::is_same_v<T, std::vector<AudioDevice>>) {
            T devices;
            for (const Value& d : arg.Get<List>()) devices.push_back(CustomAs<AudioDevice>(d));
            argument = std::move(devices);
          } else {
            argument = CustomAs<T>(arg);
          }
        } catch (const std::exception& e) {
          // Nothing has been posted at this point, so an event that fails to decode reaches no
          // listener and the host gets the reason.
          reply(codec.EncodeMessage(
              vader_api::ErrorReply(vader_api::HandlerFailure(kUiPolicy, e.what()))));
          return;
        }
        // Delivery comes one turn later, after the host has its reply.
        scheduler->post([weak, deliver, channel, argument = std::move(*argument)] {
          auto self = weak.lock();
          // Both tests are needed: lock() fails once the shared pointer is gone, and the inner
          // pointer is null from the moment the destructor starts, even if something still holds
          // the shared pointer.
          if (!self || !*self) return;
          // A model's failure stays on this side: the host was answered already.
          try {
            deliver(**self, argument);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "Channel: listener of %s failed: %s\n", channel.c_str(), e.what());
          }
        });
        reply(codec.EncodeMessage(List{}));
      });
}

Channel::Channel(ui_engine::Messenger& messenger, IScheduler& scheduler, std::string suffix)
    : nativeApi(messenger, scheduler, suffix),
      messenger_(messenger),
      scheduler_(scheduler),
      suffix_(std::move(suffix)),
      self_(std::make_shared<Channel*>(this)) {
  // Listeners may be set or replaced after construction, because each event reads the current one
  // on delivery. An event with no listener, or with an empty callback, is dropped, though the host
  // still gets a normal reply.
  Receive<std::vector<AudioDevice>>("updateDevices", [](Channel& c, const auto& devices) {
    if (c.audioDevicesListener && c.audioDevicesListener->onDevicesChanged)
      c.audioDevicesListener->onDevicesChanged(devices);
  });
  Receive<ActivationEventData>("activationEvent", [](Channel& c, const auto& data) {
    if (c.activateListener && c.activateListener->onActivated) c.activateListener->onActivated(data);
  });
  Receive<DeactivationEventData>("deactivationEvent", [](Channel& c, const auto& data) {
    if (c.activateListener && c.activateListener->onDeactivated)
      c.activateListener->onDeactivated(data);
  });
  Receive<FeedbackEventData>("feedbackEvent", [](Channel& c, const auto& data) {
    if (c.feedbackListener && c.feedbackListener->onFeedback) c.feedbackListener->onFeedback(data);
  });
  Receive<AutoUpdateEventData>("autoUpdateEvent", [](Channel& c, const auto& data) {
    if (c.autoUpdateListener && c.autoUpdateListener->onAutoUpdate)
      c.autoUpdateListener->onAutoUpdate(data);
  });
  // Heartbeats share activateListener with activation and deactivation.
  Receive<HeartbeatEventData>("heartbeatEvent", [](Channel& c, const auto& data) {
    if (c.activateListener && c.activateListener->onHeartbeat) c.activateListener->onHeartbeat(data);
  });
  Receive<GroupInfoEventData>("groupInfoEvent", [](Channel& c, const auto& data) {
    if (c.groupInfoListener && c.groupInfoListener->onGroupInfo)
      c.groupInfoListener->onGroupInfo(data);
  });
  Receive<VoicePersonalisationResult>("voicePersonalisationEvent", [](Channel& c, const auto& data) {
    if (c.voicePersonalisationListener && c.voicePersonalisationListener->onVoicePersonalisation)
      c.voicePersonalisationListener->onVoicePersonalisation(data);
  });
}

Channel::~Channel() {
  *self_ = nullptr;
  // Without this the messenger would keep handlers that go on answering the host although nobody
  // receives the events.
  for (const std::string& channel : channels_) messenger_.SetMessageHandler(channel, nullptr);
}

Channel& Channel::createInstance(ui_engine::Messenger& messenger, IScheduler& scheduler) {
  auto& owner = InstanceOwner();
  // Two instances made here would claim the same channel names, so a second one is refused until
  // resetInstance() has run.
  if (owner) throw std::logic_error("Channel: the instance exists already");
  owner = std::make_unique<Channel>(messenger, scheduler);
  return *owner;
}

// Unlike IpcMgr::instance(), this cannot create the object on demand, because it has no messenger
// or scheduler to give it.
Channel& Channel::instance() {
  auto& owner = InstanceOwner();
  if (!owner) throw std::logic_error("Channel: no instance; the host creates it first");
  return *owner;
}

bool Channel::hasInstance() { return InstanceOwner() != nullptr; }

// Destroys the Channel and so unregisters its handlers; references taken from instance() must not
// be used afterwards.
void Channel::resetInstance() { InstanceOwner().reset(); }

}  // namespace vader::ui

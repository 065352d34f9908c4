/*
 * Turns values and method calls into bytes on the way into a Messenger and back on the way out. A
 * call goes from InvokeMethod through EncodeMethodCall to the function given to
 * SetMethodCallHandler, which answers through a MethodResult; the resulting envelope comes back to
 * DecodeEnvelope. The receiving sides of both channel kinds share SetDecodingHandler. The closures
 * left with the messenger hold the codec by reference but not the channel, so the codec must
 * outlive them while the channel object need not.
 */
#include "apps/ui_engine/channels.h"

#include <cstdio>
#include <exception>

namespace vader::ui_engine {

using vader_api::DecodeError;
using vader_api::List;

const MessageCodec& StandardMethodCodec() { return vader_api::NativeApiCodec::GetInstance(); }

namespace {

// Hands every message on `channel` to `handler` through `use` once `decode` made sense of it;
// one that does not decode is answered empty and reported as "<kind> <channel>: undecodable
// <thing>". An empty `handler` removes the channel's handler.
template <typename Handler, typename Decode, typename Use>
void SetDecodingHandler(Messenger* messenger, const std::string& channel, const char* kind,
                        const char* thing, Handler handler, Decode decode, Use use) {
  // Tested before wrapping: the lambda below is never empty, so the messenger would store it
  // instead of erasing the channel's entry.
  if (!handler) {
    messenger->SetMessageHandler(channel, {});
    return;
  }
  messenger->SetMessageHandler(
      channel, [channel, kind, thing, handler = std::move(handler), decode = std::move(decode),
                use = std::move(use)](const Bytes& message, BinaryReply reply) {
        // Declared outside the try so that only decoding is guarded; an exception from the handler
        // passes on to the messenger, which logs it as a handler failure. The decoded type must be
        // default-constructible.
        decltype(decode(message)) decoded;
        try {
          decoded = decode(message);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s %s: undecodable %s: %s\n", kind, channel.c_str(), thing, e.what());
          reply({});
          return;
        }
        use(handler, decoded, std::move(reply));
      });
}

}  // namespace

void BasicMessageChannel::Send(const Value& message, Reply reply) const {
  const MessageCodec& codec = codec_;
  BinaryReply binary;
  // Without a reply callback binary stays empty, and the messenger then discards the answer
  // without decoding it.
  if (reply) {
    binary = [&codec, reply = std::move(reply)](Bytes bytes) {
      Value value;
      try {
        value = codec.DecodeMessage(bytes);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "BasicMessageChannel: undecodable reply: %s\n", e.what());
      }
      // Runs after a failed decode too, with value still as default-constructed, so the sender's
      // callback is not left waiting.
      reply(std::move(value));
    };
  }
  messenger_->Send(name_, codec_.EncodeMessage(message), std::move(binary));
}

void BasicMessageChannel::SetMessageHandler(Handler handler) const {
  const MessageCodec& codec = codec_;
  SetDecodingHandler(
      messenger_, name_, "BasicMessageChannel", "message", std::move(handler),
      [&codec](const Bytes& message) { return codec.DecodeMessage(message); },
      [&codec](const Handler& use, const Value& value, BinaryReply reply) {
        use(value, [&codec, reply = std::move(reply)](Value answer) {
          reply(codec.EncodeMessage(answer));
        });
      });
}

MethodResult::MethodResult(std::function<void(Bytes)> reply, const MessageCodec& codec)
    : reply_(std::move(reply)), codec_(codec) {}

MethodResult::~MethodResult() {
  if (reply_) NotImplemented();
}

void MethodResult::Answer(Bytes bytes) {
  if (!reply_) return;
  // Moved to a local and cleared before the call, so a callback that answers again or destroys
  // this object finds nothing left to run twice.
  auto reply = std::move(reply_);
  reply_ = nullptr;
  reply(std::move(bytes));
}

// The envelope is encoded before Answer looks at reply_: if encoding throws, the call is still
// unanswered and a later answer or the destructor can give one.
void MethodResult::Success(Value result) { Answer(EncodeSuccessEnvelope(result, codec_)); }

void MethodResult::Error(std::string code, std::optional<std::string> message, Value details) {
  Answer(EncodeErrorEnvelope(NativeApiError(std::move(code), std::move(message), std::move(details)), codec_));
}

void MethodResult::NotImplemented() { Answer({}); }

Bytes EncodeMethodCall(const MethodCall& call, const MessageCodec& codec) {
  return codec.EncodeMessage(Value(List{Value(call.method), call.arguments}));
}

MethodCall DecodeMethodCall(const Bytes& bytes, const MessageCodec& codec) {
  Value value = codec.DecodeMessage(bytes);
  if (!value.Is<List>()) throw DecodeError("method call is not a list");
  const List& list = value.Get<List>();
  if (list.size() != 2 || !list[0].Is<std::string>()) throw DecodeError("method call is not [name, arguments]");
  return MethodCall{list[0].Get<std::string>(), list[1]};
}

Bytes EncodeSuccessEnvelope(const Value& result, const MessageCodec& codec) {
  return codec.EncodeMessage(vader_api::SuccessReply(result));
}

Bytes EncodeErrorEnvelope(const NativeApiError& error, const MessageCodec& codec) {
  return codec.EncodeMessage(vader_api::ErrorReply(error));
}

MethodResponse DecodeEnvelope(const Bytes& bytes, const MessageCodec& codec) {
  MethodResponse response;
  // A successful null result does not end up here: it travels as a one-element list, which is not
  // empty.
  if (bytes.empty()) return response;
  auto malformed = [&](std::string what) {
    response.kind = MethodResponse::Kind::kError;
    response.error = NativeApiError("malformed-reply", std::move(what));
    return response;
  };
  Value value;
  try {
    value = codec.DecodeMessage(bytes);
  } catch (const std::exception& e) {
    return malformed(e.what());
  }
  if (!value.Is<List>()) return malformed("reply is not a list");
  const List& list = value.Get<List>();
  if (list.size() == 1) {
    response.kind = MethodResponse::Kind::kSuccess;
    response.result = list[0];
    return response;
  }
  // For example, ["busy", null, 7] gives code "busy" and details 7 and leaves message untouched;
  // [5, null, 7] has no text code and falls through to malformed.
  if (list.size() == 3 && list[0].Is<std::string>() && (list[1].IsNull() || list[1].Is<std::string>())) {
    response.kind = MethodResponse::Kind::kError;
    response.error.code = list[0].Get<std::string>();
    if (list[1].Is<std::string>()) response.error.message = list[1].Get<std::string>();
    response.error.details = list[2];
    return response;
  }
  return malformed("reply list of unexpected form");
}

void MethodChannel::InvokeMethod(const std::string& method, const Value& arguments,
                                 ResponseHandler onResponse) const {
  BinaryReply binary;
  if (onResponse) {
    const MessageCodec& codec = codec_;
    binary = [&codec, onResponse = std::move(onResponse)](Bytes bytes) {
      onResponse(DecodeEnvelope(bytes, codec));
    };
  }
  messenger_->Send(name_, EncodeMethodCall(MethodCall{method, arguments}, codec_), std::move(binary));
}

void MethodChannel::SetMethodCallHandler(Handler handler) const {
  const MessageCodec& codec = codec_;
  SetDecodingHandler(
      messenger_, name_, "MethodChannel", "call", std::move(handler),
      [&codec](const Bytes& message) { return DecodeMethodCall(message, codec); },
      [&codec](const Handler& use, const MethodCall& call, BinaryReply reply) {
        // The handler owns the result and may keep it past its own return to answer later.
        use(call, std::make_unique<MethodResult>(std::move(reply), codec));
      });
}

}  // namespace vader::ui_engine

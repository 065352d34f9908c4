#pragma once
// Basic message and method channels over the messenger with the standard codec (the native
// API's value model). A method call travels as the list [method name, arguments]; its answer as
// [result] on success or [code, message, details] on error, the forms of the native API's own
// replies; an empty answer means "not implemented" or no handler.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/native_api/codec.h"
#include "apps/native_api/envelope.h"
#include "apps/native_api/types.h"
#include "apps/ui_engine/messenger.h"

namespace vader::ui_engine {

using vader_api::MessageCodec;
using vader_api::NativeApiError;
using vader_api::Value;

class BasicMessageChannel {
 public:
  using Reply = std::function<void(Value reply)>;
  using Handler = std::function<void(const Value& message, Reply reply)>;
  // messenger and codec not owned.
  BasicMessageChannel(Messenger* messenger, std::string name, const MessageCodec& codec)
      : messenger_(messenger), name_(std::move(name)), codec_(codec) {}
  // reply gets null for an empty or undecodable answer.
  void Send(const Value& message, Reply reply = {}) const;
  // An undecodable message is answered empty and not handed to the handler.
  void SetMessageHandler(Handler handler) const;

 private:
  Messenger* messenger_;
  std::string name_;
  const MessageCodec& codec_;
};

struct MethodCall {
  std::string method;
  Value arguments;
};

// The answer to one method call; the first of Success/Error/NotImplemented counts. Dropping
// it unanswered answers "not implemented".
class MethodResult {
 public:
  explicit MethodResult(std::function<void(Bytes)> reply, const MessageCodec& codec);
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;
  void Success(Value result = {});
  void Error(std::string code, std::optional<std::string> message = {}, Value details = {});
  void NotImplemented();

 private:
  void Answer(Bytes bytes);
  std::function<void(Bytes)> reply_;
  const MessageCodec& codec_;
};

// What the side that invoked a method receives.
struct MethodResponse {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  Value result;          // kSuccess
  NativeApiError error;  // kError
};

Bytes EncodeMethodCall(const MethodCall& call, const MessageCodec& codec);
// Throws vader_api::DecodeError when the bytes hold no [text, value] list.
MethodCall DecodeMethodCall(const Bytes& bytes, const MessageCodec& codec);
Bytes EncodeSuccessEnvelope(const Value& result, const MessageCodec& codec);
Bytes EncodeErrorEnvelope(const NativeApiError& error, const MessageCodec& codec);
// Empty bytes → kNotImplemented; a malformed envelope → kError "malformed-reply".
MethodResponse DecodeEnvelope(const Bytes& bytes, const MessageCodec& codec);

class MethodChannel {
 public:
  using Handler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;
  using ResponseHandler = std::function<void(MethodResponse)>;
  MethodChannel(Messenger* messenger, std::string name, const MessageCodec& codec)
      : messenger_(messenger), name_(std::move(name)), codec_(codec) {}
  // Without a response handler the answer is ignored.
  void InvokeMethod(const std::string& method, const Value& arguments,
                    ResponseHandler onResponse = {}) const;
  // Empty handler removes it. Calls that cannot be decoded are answered "not implemented".
  void SetMethodCallHandler(Handler handler) const;
  const std::string& name() const { return name_; }

 private:
  Messenger* messenger_;
  std::string name_;
  const MessageCodec& codec_;
};

// The codec of the method channels both sides of this product speak (the strict reader).
const MessageCodec& StandardMethodCodec();

}  // namespace vader::ui_engine

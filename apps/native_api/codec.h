#pragma once
// The binary form of one native API message: a type byte and its payload, little-endian, sizes
// in 1, 3 or 5 bytes, alignment counted from the start of the message; custom types 129-149
// carry the enumerations (an index) and records (a list of fields).
//
// The host and the UI side write and read the same bytes with a few differences, held by a
// CodecPolicy: kHostPolicy and kUiPolicy. Encoding and decoding keep no state between
// messages and may run on any thread.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "apps/native_api/types.h"

namespace vader_api {

struct CodecPolicy {
  enum class Side { kHost, kUi };
  // Also chooses the side's error-reply form and connection-error text (envelope.h).
  Side side;
  // Every integer, enumeration indexes included, is written as a 64-bit integer (type 4);
  // otherwise int32 values and enumeration indexes are written as type 3.
  bool wideIntegers;
  // An enumeration index at or above the member count is a DecodeError; otherwise the low
  // 32 bits are kept as they are.
  bool checkEnumRange;
  // An int64 record field may arrive as a 32-bit integer.
  bool int64AcceptsInt32;
  // Typed lists (9, 10, 11, 14) are aligned also when empty (the host aligns only lists with
  // elements, when writing and when reading).
  bool alignEmptyTypedLists;
  // Type byte 5 reads like a text.
  bool readsType5AsText;
  // An unknown type byte is a DecodeError; otherwise it reads as null after a line on stderr.
  bool rejectUnknownTypes;
  // Bytes after the message's one value are a DecodeError.
  bool rejectTrailingBytes;
};

inline constexpr CodecPolicy kHostPolicy{CodecPolicy::Side::kHost, false, false, false, false,
                                         true, false, false};
inline constexpr CodecPolicy kUiPolicy{CodecPolicy::Side::kUi, true, true, true, true,
                                       false, true, true};

// Lists and maps nest at most this deep in a message read: the native API's own messages
// nest four levels, and a deeper message could only exhaust the reader's stack.
inline constexpr int kMaxNestingDepth = 64;

// Appends values to a message; alignment counts from the message's first byte.
class ValueWriter {
 public:
  explicit ValueWriter(const CodecPolicy& policy) : policy_(policy) {}
  void WriteValue(const Value& value);
  std::vector<uint8_t>& bytes() { return out_; }

  void WriteByte(uint8_t b) { out_.push_back(b); }
  void WriteSize(size_t size);
  void WriteAlignment(size_t n);
  void WriteRaw(const void* data, size_t size);

 private:
  void WriteCustom(const CustomValue& custom);
  void WriteInteger(int64_t value, bool wide);
  const CodecPolicy& policy_;
  std::vector<uint8_t> out_;
};

// Reads values from one message. Bounds-checked: every size and count is tested against what is
// left of the message before anything is read or allocated; any fault throws DecodeError.
class ValueReader {
 public:
  ValueReader(std::span<const uint8_t> message, const CodecPolicy& policy)
      : data_(message), policy_(policy) {}
  Value ReadValue();
  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  Value ReadValueOfType(uint8_t type, int depth);
  Value ReadAny(int depth);
  Value ReadCustom(uint8_t type, int depth);
  uint8_t ReadByte();
  size_t ReadSize();
  void ReadAlignment(size_t n);
  void ReadRaw(void* out, size_t size);
  void Need(size_t size, const char* what) const;
  template <typename T> std::vector<T> ReadTypedList();
  std::span<const uint8_t> data_;
  const CodecPolicy& policy_;
  size_t pos_ = 0;
};

// One value as a whole message.
std::vector<uint8_t> EncodeMessage(const Value& value, const CodecPolicy& policy);
// The one value of a non-empty message; DecodeError when it cannot be read.
Value DecodeMessage(std::span<const uint8_t> message, const CodecPolicy& policy);

}  // namespace vader_api

namespace vader_api {

// A whole-message codec under one policy.
class MessageCodec {
 public:
  explicit constexpr MessageCodec(const CodecPolicy& policy) : policy_(policy) {}
  std::vector<uint8_t> EncodeMessage(const Value& value) const {
    return vader_api::EncodeMessage(value, policy_);
  }
  // An empty message (no payload) reads as null.
  Value DecodeMessage(std::span<const uint8_t> message) const {
    return message.empty() ? Value() : vader_api::DecodeMessage(message, policy_);
  }
  const CodecPolicy& policy() const { return policy_; }

 private:
  const CodecPolicy& policy_;
};

// The host's codec: one shared instance, made on first use (thread-safe).
class NativeApiCodecSerializer : public MessageCodec {
 public:
  static const NativeApiCodecSerializer& GetInstance();

 private:
  NativeApiCodecSerializer() : MessageCodec(kHostPolicy) {}
};

// The UI side's codec: one constant instance serves every channel.
class NativeApiCodec : public MessageCodec {
 public:
  static const NativeApiCodec& GetInstance();

 private:
  NativeApiCodec() : MessageCodec(kUiPolicy) {}
};

}  // namespace vader_api

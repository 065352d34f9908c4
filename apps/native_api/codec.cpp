/*
 * Turns a Value tree into type-tagged bytes and back. The writer visits each value's variant and
 * recurses into lists, maps and custom values, appending to one buffer; the reader goes through
 * ReadAny, which limits depth, to ReadValueOfType, which switches on the type byte and recurses
 * the same way. Sizes, padding and custom type numbers are worked out separately on each side, so
 * a change in the writer needs its match in the reader. CodecPolicy selects the points where the
 * two sides of the channel differ.
 */
#include "apps/native_api/codec.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace vader_api {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian and values are copied as they lie in memory");

// These numbers go on the wire as they are, so renumbering breaks the format. kLargeInt is only
// recognised when reading; the writer has no branch that emits it.
enum : uint8_t {
  kNull = 0, kTrue = 1, kFalse = 2, kInt32 = 3, kInt64 = 4, kLargeInt = 5, kFloat64 = 6,
  kString = 7, kUint8List = 8, kInt32List = 9, kInt64List = 10, kFloat64List = 11, kList = 12,
  kMap = 13, kFloat32List = 14,
};

// Turns the one value inside a custom value into the custom type of one type byte.
using CustomReader = Value (*)(Value inner, const CodecPolicy& policy);

// For an enumeration, null passes through as null, and both integer widths are accepted because
// the policies write different ones. A record must come as a list, which its own decode() turns
// into fields.
template <typename T> Value ReadCustomOf(Value inner, const CodecPolicy& policy) {
  if constexpr (std::is_enum_v<T>) {
    if (inner.IsNull()) return inner;
    int64_t index = 0;
    if (inner.Is<int32_t>()) {
      index = inner.Get<int32_t>();
    } else if (inner.Is<int64_t>()) {
      index = inner.Get<int64_t>();
    } else {
      throw DecodeError("enumeration of type byte " + std::to_string(kCustomTypeByte<T>) +
                        ": index is not an integer");
    }
    // Tested on the full 64-bit index, before narrowing: 4294967296 would narrow to 0 and pass for
    // the first member.
    if (policy.checkEnumRange && (index < 0 || index >= kEnumMemberCount<T>)) {
      throw DecodeError("enumeration of type byte " + std::to_string(kCustomTypeByte<T>) +
                        ": index " + std::to_string(index) + " out of range");
    }
    // The host keeps what it is given: the low 32 bits become the enumeration's value.
    return Value(static_cast<T>(static_cast<int32_t>(index)));
  } else {
    if (!inner.Is<List>()) {
      throw DecodeError("record of type byte " + std::to_string(kCustomTypeByte<T>) +
                        ": payload is not a list");
    }
    return Value(T::decode(inner.Get<List>(), policy));
  }
}

template <size_t... I>
constexpr std::array<CustomReader, sizeof...(I)> MakeCustomReaders(std::index_sequence<I...>) {
  return {&ReadCustomOf<std::variant_alternative_t<I, CustomValue>>...};
}
constexpr auto kCustomReaders =
    MakeCustomReaders(std::make_index_sequence<std::variant_size_v<CustomValue>>());

}  // namespace

// ---- writing ----

void ValueWriter::WriteRaw(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + size);
}

// First bytes 254 and 255 are markers, so 253 is the largest one-byte size. Size 254 is written as
// 254, 254, 0, and 65536 as 255, 0, 0, 1, 0.
void ValueWriter::WriteSize(size_t size) {
  if (size < 254) {
    WriteByte(static_cast<uint8_t>(size));
  } else if (size <= 0xFFFF) {
    WriteByte(254);
    const uint16_t s = static_cast<uint16_t>(size);
    WriteRaw(&s, sizeof s);
  } else {
    WriteByte(255);
    const uint32_t s = static_cast<uint32_t>(size);
    WriteRaw(&s, sizeof s);
  }
}

// Pads with zeros until the buffer's length is a multiple of n: at length 13 with n = 8, three
// zeros. This counts from the message's start only because the buffer holds nothing else.
void ValueWriter::WriteAlignment(size_t n) {
  while (out_.size() % n != 0) WriteByte(0);
}

// With wide false the value is cut to 32 bits; the callers that may pass false hand in values that
// were int32_t already.
void ValueWriter::WriteInteger(int64_t value, bool wide) {
  if (wide) {
    WriteByte(kInt64);
    WriteRaw(&value, sizeof value);
  } else {
    WriteByte(kInt32);
    const int32_t v = static_cast<int32_t>(value);
    WriteRaw(&v, sizeof v);
  }
}

void ValueWriter::WriteCustom(const CustomValue& custom) {
  WriteByte(static_cast<uint8_t>(kFirstCustomType + custom.index()));
  std::visit(
      [this](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_enum_v<T>) {
          WriteInteger(static_cast<int32_t>(c), policy_.wideIntegers);
        } else {
          // The payload is a complete value with its own type byte, so a record is the custom byte
          // followed by an ordinary list.
          WriteValue(Value(c.encode()));
        }
      },
      custom);
}

void ValueWriter::WriteValue(const Value& value) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The size comes before the padding, and the element size is the alignment. An Int64List
        // of one element at the message's start is a type byte, a size byte, six zeros, then data
        // at offset 8.
        auto typed_list = [this](uint8_t type, const auto& items) {
          using E = typename std::decay_t<decltype(items)>::value_type;
          WriteByte(type);
          WriteSize(items.size());
          if (!items.empty() || policy_.alignEmptyTypedLists) WriteAlignment(sizeof(E));
          WriteRaw(items.data(), items.size() * sizeof(E));
        };
        if constexpr (std::is_same_v<T, std::monostate>) {
          WriteByte(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          WriteByte(x ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          WriteInteger(x, policy_.wideIntegers);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Stays 64-bit under either policy, so the value is never cut.
          WriteInteger(x, true);
        } else if constexpr (std::is_same_v<T, double>) {
          WriteByte(kFloat64);
          // Doubles are aligned, while single integers are written straight after their type byte;
          // the reader makes the same distinction.
          WriteAlignment(8);
          WriteRaw(&x, sizeof x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteByte(kString);
          WriteSize(x.size());
          WriteRaw(x.data(), x.size());
        } else if constexpr (std::is_same_v<T, Value::Bytes>) {
          WriteByte(kUint8List);
          WriteSize(x.size());
          WriteRaw(x.data(), x.size());
        } else if constexpr (std::is_same_v<T, Value::Int32List>) {
          typed_list(kInt32List, x);
        } else if constexpr (std::is_same_v<T, Value::Int64List>) {
          typed_list(kInt64List, x);
        } else if constexpr (std::is_same_v<T, Value::DoubleList>) {
          typed_list(kFloat64List, x);
        } else if constexpr (std::is_same_v<T, Value::FloatList>) {
          typed_list(kFloat32List, x);
        } else if constexpr (std::is_same_v<T, List>) {
          WriteByte(kList);
          WriteSize(x.size());
          for (const Value& item : x) WriteValue(item);
        } else if constexpr (std::is_same_v<T, Map>) {
          WriteByte(kMap);
          WriteSize(x.size());
          for (const auto& [k, v] : x) {
            WriteValue(k);
            WriteValue(v);
          }
        } else {
          static_assert(std::is_same_v<T, CustomValue>);
          WriteCustom(x);
        }
      },
      value.v);
}

// ---- reading ----

void ValueReader::Need(size_t size, const char* what) const {
  // Compares with what is left instead of adding to pos_, since such a sum could overflow.
  if (size > remaining()) {
    throw DecodeError(std::string(what) + " at offset " + std::to_string(pos_) + " needs " +
                      std::to_string(size) + " bytes, " + std::to_string(remaining()) +
                      " left");
  }
}

uint8_t ValueReader::ReadByte() {
  Need(1, "byte");
  return data_[pos_++];
}

void ValueReader::ReadRaw(void* out, size_t size) {
  Need(size, "value");
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (size > 0) std::memcpy(out, data_.data() + pos_, size);
  pos_ += size;
}

// The longer forms are taken as they come: 254 followed by a two-byte 5 reads as size 5.
size_t ValueReader::ReadSize() {
  const uint8_t b = ReadByte();
  if (b < 254) return b;
  if (b == 254) {
    uint16_t s = 0;
    ReadRaw(&s, sizeof s);
    return s;
  }
  uint32_t s = 0;
  ReadRaw(&s, sizeof s);
  return s;
}

void ValueReader::ReadAlignment(size_t n) {
  // The outer remainder turns a full step into none: with n = 8, offset 13 skips 3 bytes and
  // offset 16 skips 0. The skipped bytes are not checked for zero.
  const size_t pad = (n - pos_ % n) % n;
  Need(pad, "alignment");
  pos_ += pad;
}

template <typename T> std::vector<T> ValueReader::ReadTypedList() {
  const size_t count = ReadSize();
  // Must use the writer's condition; otherwise the elements after an empty list would be read from
  // a shifted offset.
  if (count > 0 || policy_.alignEmptyTypedLists) ReadAlignment(sizeof(T));
  // Runs before the vector is allocated, so a large count in a short message throws first. With 20
  // bytes left and 8-byte elements 20 / 8 is 2, so a count of 3 asks Need for 24 bytes and throws.
  if (count > remaining() / sizeof(T)) Need(count * sizeof(T), "typed list");
  std::vector<T> items(count);
  ReadRaw(items.data(), count * sizeof(T));
  return items;
}

Value ValueReader::ReadValue() { return ReadAny(0); }

Value ValueReader::ReadAny(int depth) {
  // The outermost value has depth 0, so depth 64 is still read and 65 throws. A record uses two
  // levels, one for its payload list and one for the fields.
  if (depth > kMaxNestingDepth) {
    throw DecodeError("values nested deeper than " + std::to_string(kMaxNestingDepth));
  }
  return ReadValueOfType(ReadByte(), depth);
}

Value ValueReader::ReadCustom(uint8_t type, int depth) {
  // Called only for types from kFirstCustomType to kLastCustomType, so the subtraction cannot go
  // below zero. The inner value is read in full before it is converted.
  return kCustomReaders[type - kFirstCustomType](ReadAny(depth + 1), policy_);
}

Value ValueReader::ReadValueOfType(uint8_t type, int depth) {
  switch (type) {
    case kNull: return Value();
    case kTrue: return Value(true);
    case kFalse: return Value(false);
    case kInt32: {
      int32_t v = 0;
      ReadRaw(&v, sizeof v);
      return Value(v);
    }
    case kInt64: {
      int64_t v = 0;
      ReadRaw(&v, sizeof v);
      return Value(v);
    }
    case kFloat64: {
      ReadAlignment(8);
      double v = 0;
      ReadRaw(&v, sizeof v);
      return Value(v);
    }
    case kLargeInt:
      // Without this policy type 5 leaves the switch and is handled as an unknown type below.
      if (!policy_.readsType5AsText) break;
      [[fallthrough]];
    case kString: {
      const size_t size = ReadSize();
      Need(size, "text");
      std::string s(reinterpret_cast<const char*>(data_.data() + pos_), size);
      pos_ += size;
      return Value(std::move(s));
    }
    case kUint8List: {
      const size_t size = ReadSize();
      Need(size, "bytes");
      Value::Bytes b(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                     data_.begin() + static_cast<std::ptrdiff_t>(pos_ + size));
      pos_ += size;
      return Value(std::move(b));
    }
    case kInt32List: return Value(ReadTypedList<int32_t>());
    case kInt64List: return Value(ReadTypedList<int64_t>());
    case kFloat64List: return Value(ReadTypedList<double>());
    case kFloat32List: return Value(ReadTypedList<float>());
    case kList: {
      const size_t count = ReadSize();
      Need(count, "list");  // every element takes at least its type byte
      List items;
      items.reserve(count);
      for (size_t i = 0; i < count; ++i) items.push_back(ReadAny(depth + 1));
      return Value(std::move(items));
    }
    case kMap: {
      const size_t count = ReadSize();
      if (count > remaining() / 2) Need(count * 2, "map");  // a key and a value per entry
      Map entries;
      entries.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        // Read in two statements to fix the order: as two arguments of one call, key and value
        // could be read in either order.
        Value key = ReadAny(depth + 1);
        Value value = ReadAny(depth + 1);
        // Entries are appended in wire order with no test for duplicate keys.
        entries.emplace_back(std::move(key), std::move(value));
      }
      return Value(std::move(entries));
    }
    default:
      if (type >= kFirstCustomType && type <= kLastCustomType) return ReadCustom(type, depth);
      break;
  }
  // Only the type byte has been consumed here, so pos_ - 1 is its offset. The length of an unknown
  // payload cannot be known, so nothing is skipped.
  if (policy_.rejectUnknownTypes) {
    throw DecodeError("unknown type byte " + std::to_string(type) + " at offset " +
                      std::to_string(pos_ - 1));
  }
  // The host's reader answers null and goes on; what follows may be out of step, but every
  // later read stays inside the message.
  std::fprintf(stderr, "Message corrupted: unknown type byte %u at offset %zu\n",
               static_cast<unsigned>(type), pos_ - 1);
  return Value();
}

std::vector<uint8_t> EncodeMessage(const Value& value, const CodecPolicy& policy) {
  ValueWriter writer(policy);
  writer.WriteValue(value);
  // bytes() returns a reference to the writer's buffer; without the move the whole message would
  // be copied.
  return std::move(writer.bytes());
}

// Empty input throws here, whereas MessageCodec::DecodeMessage answers null for it before calling
// this.
Value DecodeMessage(std::span<const uint8_t> message, const CodecPolicy& policy) {
  if (message.empty()) throw DecodeError("empty message");
  ValueReader reader(message, policy);
  Value value = reader.ReadValue();
  if (policy.rejectTrailingBytes && reader.remaining() > 0) {
    throw DecodeError(std::to_string(reader.remaining()) + " bytes after the message's value");
  }
  return value;
}

}  // namespace vader_api

namespace vader_api {

// The local static is built once, even when several threads make the first call together.
const NativeApiCodecSerializer& NativeApiCodecSerializer::GetInstance() {
  static const NativeApiCodecSerializer instance;
  return instance;
}

const NativeApiCodec& NativeApiCodec::GetInstance() {
  static const NativeApiCodec instance;
  return instance;
}

}  // namespace vader_api

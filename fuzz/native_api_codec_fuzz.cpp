// Arbitrary bytes through both native API readers: a read either fails with DecodeError or
// gives a value that writes and reads back the same on that side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "apps/native_api/codec.h"
#include "apps/native_api/envelope.h"

namespace {

void Check(std::span<const uint8_t> bytes, const vader_api::CodecPolicy& policy) {
  vader_api::Value value;
  try {
    value = vader_api::DecodeMessage(bytes, policy);
  } catch (const vader_api::DecodeError&) {
    return;
  }
  const std::vector<uint8_t> again = vader_api::EncodeMessage(value, policy);
  vader_api::Value back;
  try {
    back = vader_api::DecodeMessage(again, policy);
  } catch (const vader_api::DecodeError&) {
    std::abort();  // what a side writes, it must read
  }
  // NaN is the one value that differs from itself.
  if (!(back == value) && vader_api::EncodeMessage(back, policy) != again) std::abort();
  // Both reply readers take whatever arrives.
  (void)vader_api::ReadEventReply(bytes, policy, "fuzz");
  (void)vader_api::ReadCallReply(bytes, policy, "fuzz", true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  Check(bytes, vader_api::kHostPolicy);
  Check(bytes, vader_api::kUiPolicy);
  return 0;
}

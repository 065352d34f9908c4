// Base64 (both alphabets) and the scrambling of stored queue messages.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sdk/core/base64.h"
#include "sdk/net/xor_encryption.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vader::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const bool removeLinebreaks : {false, true}) {
    try {
      (void)vader::Base64Decode(text, removeLinebreaks);
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    }
  }
  for (const bool url : {false, true}) {
    FUZZ_CHECK(vader::Base64Decode(vader::Base64Encode(text, url)) == text);
  }

  static const vader::XorEncryption xor_("fuzz-machine", "fuzz-salt");
  (void)vader::XorEncryption::IsValidEncryptedFormat(text);
  (void)vader::XorEncryption::HasEncryptedPrefix(text);
  try {
    (void)xor_.DecryptMessage(text);
  } catch (const vader::crypto::DecryptionException&) {
  }
  try {
    (void)xor_.ProcessMixedData(text);
  } catch (const vader::crypto::DecryptionException&) {
  }
  if (!text.empty()) {
    // Texts that look like JSON but do not parse are refused on the way back (taken for a
    // key mismatch).
    bool jsonLike = true;
    try {
      vader::XorEncryption::ValidateDecryptedJson(text);
    } catch (const vader::crypto::DecryptionException&) {
      jsonLike = false;
    }
    if (jsonLike) FUZZ_CHECK(xor_.DecryptMessage(xor_.EncryptMessage(text)) == text);
    FUZZ_CHECK(xor_.XorDecrypt(xor_.XorEncrypt(text)) == text);
  }
  return 0;
}

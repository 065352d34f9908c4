/*
 * Turns a text into "VADER:" plus the base64 of its bytes XOR-ed with a repeating key, and turns
 * it back. The constructors derive the key once, and the const methods only read it afterwards.
 * EncryptMessage passes through XorEncrypt; ProcessMixedData looks for the prefix and hands marked
 * texts to DecryptMessage, which checks the format, decodes, applies the XOR and tests results
 * that look like JSON. Reading needs the same machine name and salt as writing, because nothing
 * about the key is stored with the text.
 */
#include "sdk/net/xor_encryption.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "sdk/core/base64.h"
#include "sdk/core/system_info.h"
#include "sdk/net/net_settings.h"

namespace vader {

namespace {

constexpr const char* kPrefix = "VADER:";
// Must equal the length of kPrefix, five letters and the colon, since it is used both to compare
// the prefix and to cut it off.
constexpr size_t kPrefixLength = 6;
constexpr size_t kMinKeyLength = 6;

}  // namespace

XorEncryption::XorEncryption() : key_(GenerateKey(LoadNetSettings().queueScrambleSalt)) {}

XorEncryption::XorEncryption(const std::string& salt) : key_(GenerateKey(salt)) {}

XorEncryption::XorEncryption(const std::string& machineName, const std::string& salt)
    : key_(DeriveKey(machineName, salt)) {}

// An empty host name or salt throws, so the constructors that call this leave no object behind
// with an empty key.
std::string XorEncryption::GenerateKey(const std::string& salt) {
  // The machine identity is the host name as the system information reports it.
  const std::string name = SystemInfo("1.0.0").machineName;
  try {
    if (name.empty()) throw crypto::EncryptionException("Failed to resolve machine name for encryption key");
    return DeriveKey(name, salt);
  } catch (const std::exception& e) {
    spdlog::error("XorEncryption: Failed to generate encryption key: {}", e.what());
    throw crypto::EncryptionException(std::string("Failed to generate encryption key: ") + e.what());
  }
}

std::string XorEncryption::DeriveKey(const std::string& machineName, const std::string& salt) {
  // Both checks protect the loops below: an empty name would never grow to the minimum length, and
  // an empty salt would make the modulo divide by zero.
  if (machineName.empty()) throw crypto::EncryptionException("Key cannot be empty");
  if (salt.empty()) throw crypto::EncryptionException("Salt cannot be empty");
  // Whole copies are appended, so the result can exceed the minimum: "pc" becomes "pcpcpc" (6
  // bytes), "host" becomes "hosthost" (8 bytes).
  std::string extended = machineName;
  while (extended.size() < kMinKeyLength) extended += machineName;
  std::string key(extended.size(), '\0');
  for (size_t i = 0; i < extended.size(); ++i) {
    // The name sets the key's length and the salt wraps around it: with a 4-byte salt, key byte 5
    // uses salt byte 1.
    key[i] = static_cast<char>(salt[i % salt.size()] ^ extended[i]);
  }
  return key;
}

// Applying it twice gives the data back, so both directions share it. It needs a non-empty key_,
// which DeriveKey ensures; with a 6-byte key, data byte 7 meets key byte 1.
std::string XorEncryption::XorWithKey(const std::string& data) const {
  std::string out(data.size(), '\0');
  for (size_t i = 0; i < data.size(); ++i) out[i] = static_cast<char>(data[i] ^ key_[i % key_.size()]);
  return out;
}

std::string XorEncryption::XorEncrypt(const std::string& data) const {
  try {
    if (data.empty()) throw crypto::EncryptionException("Data cannot be empty");
    return XorWithKey(data);
  } catch (const std::exception& e) {
    spdlog::error("XorEncryption::XorEncrypt: Failed to encrypt data: {}", e.what());
    throw crypto::EncryptionException(e.what());
  }
}

std::string XorEncryption::XorDecrypt(const std::string& data) const {
  try {
    if (data.empty()) throw crypto::DecryptionException("Data cannot be empty");
    return XorWithKey(data);
  } catch (const std::exception& e) {
    spdlog::error("XorEncryption::XorDecrypt: Failed to decrypt data: {}", e.what());
    throw crypto::DecryptionException(e.what());
  }
}

std::string XorEncryption::EncryptMessage(const std::string& text) const {
  try {
    // XorEncrypt refuses empty data, so an empty text is stored as the bare prefix, which
    // DecryptMessage turns back into an empty text.
    if (text.empty()) return kPrefix;
    // XOR can yield any byte value, zero included; base64 keeps the stored form printable.
    return kPrefix + Base64Encode(XorEncrypt(text), false);
  } catch (const std::exception& e) {
    spdlog::error("XorEncryption::EncryptMessage: Failed to encrypt message: {}", e.what());
    throw crypto::EncryptionException(std::string("Failed to encrypt message: ") + e.what());
  }
}

bool XorEncryption::HasEncryptedPrefix(const std::string& text) {
  return text.size() >= kPrefixLength && text.compare(0, kPrefixLength, kPrefix) == 0;
}

bool XorEncryption::IsValidEncryptedFormat(const std::string& text) {
  try {
    if (!HasEncryptedPrefix(text)) return false;
    const std::string payload = text.substr(kPrefixLength);
    // The bare prefix is the valid form of an empty text.
    if (payload.empty()) return true;
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    // Refuses characters outside the alphabet, such as spaces or line breaks, whatever the decoder
    // itself would accept.
    if (payload.find_first_not_of(kAlphabet) != std::string::npos) return false;
    try {
      (void)Base64Decode(payload, false);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::debug("XorEncryption::IsValidEncryptedFormat: Exception during validation: {}", e.what());
    return false;
  }
}

void XorEncryption::ValidateDecryptedJson(const std::string& text) {
  // Only a text whose first character is a brace or bracket is tested. Other texts, including JSON
  // after leading white space, pass without a check.
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return;
  try {
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, or a number beyond a double ("[9E322]", which no reader can take
    // either): refused as this check's own error, never as the library's.
    spdlog::error("XorEncryption: Decrypted data appears to be JSON but is invalid: {}", e.what());
    throw crypto::DecryptionException("Decrypted data appears to be JSON but is invalid (possible key mismatch)");
  }
}

std::string XorEncryption::DecryptMessage(const std::string& stored) const {
  try {
    // A text without the prefix throws here; callers that may hold plain texts go through
    // ProcessMixedData.
    if (!IsValidEncryptedFormat(stored)) throw crypto::DecryptionException("Invalid encrypted message format");
    std::string decoded;
    try {
      decoded = Base64Decode(stored.substr(kPrefixLength), false);
    } catch (const std::exception& e) {
      throw crypto::DecryptionException(std::string("Failed to decode base64 data: ") + e.what());
    }
    // Returns before XorDecrypt, which throws on empty data.
    if (decoded.empty()) return "";
    std::string text = XorDecrypt(decoded);
    ValidateDecryptedJson(text);
    return text;
  } catch (const crypto::DecryptionException&) {
    // Passed on unchanged, so the handler below does not wrap the message a second time.
    throw;
  } catch (const std::exception& e) {
    spdlog::error("XorEncryption::DecryptMessage: Failed to decrypt message: {}", e.what());
    throw crypto::DecryptionException(std::string("Failed to decrypt message: ") + e.what());
  }
}

std::string XorEncryption::ProcessMixedData(const std::string& text) const {
  try {
    // The prefix alone decides: a plain text that happens to start with it is treated as
    // scrambled, and throws if it does not decode.
    if (HasEncryptedPrefix(text)) return DecryptMessage(text);
    return text;
  } catch (const crypto::DecryptionException& e) {
    spdlog::error("XorEncryption::ProcessMixedData: Failed to decrypt data that appeared encrypted: {}", e.what());
    throw;
  } catch (const std::exception& e) {
    spdlog::error("XorEncryption::ProcessMixedData: Unexpected error: {}", e.what());
    throw crypto::DecryptionException(std::string("Unexpected error processing mixed data: ") + e.what());
  }
}

}  // namespace vader

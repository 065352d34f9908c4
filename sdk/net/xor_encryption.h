#pragma once
// Scrambling of stored queue messages: the text XOR-ed with a machine-bound key, in base64
// behind "VADER:". It keeps texts from casual reading; it is not encryption.
#include <stdexcept>
#include <string>

namespace vader::crypto {

class EncryptionException : public std::runtime_error {
 public:
  explicit EncryptionException(const std::string& message)
      : std::runtime_error("XOR Encryption failed: " + message) {}
};

class DecryptionException : public std::runtime_error {
 public:
  explicit DecryptionException(const std::string& message)
      : std::runtime_error("XOR Decryption failed: " + message) {}
};

}  // namespace vader::crypto

namespace vader {

class XorEncryption {
 public:
  // Key from this machine's name and the salt of the SDK's settings.
  XorEncryption();
  // Key from this machine's name and the given salt.
  explicit XorEncryption(const std::string& salt);
  // Key from a given machine name and salt.
  XorEncryption(const std::string& machineName, const std::string& salt);

  std::string EncryptMessage(const std::string& text) const;
  std::string DecryptMessage(const std::string& stored) const;
  // Unscrambles a text with the prefix; returns any other text unchanged.
  std::string ProcessMixedData(const std::string& text) const;

  static bool IsValidEncryptedFormat(const std::string& text);
  static bool HasEncryptedPrefix(const std::string& text);
  std::string XorEncrypt(const std::string& data) const;
  std::string XorDecrypt(const std::string& data) const;

  static std::string GenerateKey(const std::string& salt);
  static std::string DeriveKey(const std::string& machineName, const std::string& salt);
  static void ValidateDecryptedJson(const std::string& text);

  const std::string& Key() const { return key_; }

 private:
  // data XOR the key repeated over its length (the same step scrambles and unscrambles).
  std::string XorWithKey(const std::string& data) const;

  std::string key_;
};

}  // namespace vader

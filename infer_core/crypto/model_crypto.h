#pragma once
// Hybrid decryption of encrypted model graphs: an RSA-OAEP (SHA-256) wrapped AES-256 key
// followed by AES-256-CBC data. Every failure throws std::runtime_error; nothing is logged.
#include <cstdint>
#include <span>
#include <vector>

namespace vader::crypto {

// Blob layout: 16-byte IV | 256-byte wrapped key | AES-256-CBC ciphertext (PKCS#7).
inline constexpr std::size_t kBlobIvSize = 16;
inline constexpr std::size_t kBlobWrappedKeySize = 256;
inline constexpr std::size_t kBlobHeaderSize = kBlobIvSize + kBlobWrappedKeySize;

// Returns the plain model bytes of an encrypted blob, using a DER private key.
std::vector<uint8_t> decryptModelBlob(std::span<const uint8_t> blob, std::span<const uint8_t> privateKeyDer);

// Unwraps RSA-OAEP (SHA-256, MGF1 following it, no label) data with a DER private key.
std::vector<uint8_t> rsaOaepDecrypt(const std::vector<uint8_t>& wrapped, std::span<const uint8_t> privateKeyDer);

// Decrypts IV (16 bytes) followed by AES-256-CBC ciphertext with a 32-byte key.
std::vector<uint8_t> aesCbcDecrypt(const std::vector<uint8_t>& ivPlusCipher, std::span<const uint8_t> aesKey);

}  // namespace vader::crypto

/*
 * Encrypts and decrypts byte strings with AES-256-GCM through OpenSSL, and turns bytes into base64
 * text and back. Sealing and opening mirror each other: both set the nonce length, then key and
 * nonce, then feed the magic, then the text, and deal with the tag last. No state is kept between
 * calls, and a failed step gives nullopt instead of partial data.
 */
#include "platform/credential_protect.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace vader::platform {
namespace {

// Both sizes are part of the stored layout, so changing either would make existing blobs
// impossible to open.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. '=' gives -1 like any foreign character, so the decoder has to handle
// padding before it calls this.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> NewCredentialKey() {
  std::string key(kCredentialKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return std::nullopt;
  return key;
}

std::optional<std::string> SealAesGcm(std::string_view key, std::string_view magic,
                                      std::string_view plain) {
  if (key.size() != kCredentialKeySize) return std::nullopt;
  std::array<unsigned char, kNonceSize> nonce{};
  // Each seal draws a new nonce, because GCM loses its protection when a nonce repeats under the
  // same key.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::nullopt;

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  int len = 0;
  // The cipher is set first without a key because the nonce length must be known before the nonce
  // is handed over. The update with a null output takes the magic as associated data:
  // authenticated, not encrypted.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(magic), static_cast<int>(magic.size())) != 1)
    return std::nullopt;

  std::string out;
  out.reserve(magic.size() + kNonceSize + plain.size() + kTagSize);
  out.append(magic);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const size_t cipherAt = out.size();
  // GCM ciphertext is as long as the plain text. With a 4-byte magic and 10 bytes of text,
  // cipherAt is 16 and the blob is 42 bytes, its tag starting at 32. The pointer below is taken
  // after this resize, which may move the buffer.
  out.resize(cipherAt + plain.size() + kTagSize);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + cipherAt);
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, Bytes(plain), static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &tail) != 1) return std::nullopt;
  // The tag exists only once Final has run.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> OpenAesGcm(std::string_view key, std::string_view magic,
                                      std::string_view blob) {
  if (key.size() != kCredentialKeySize) return std::nullopt;
  // Keeps the subtraction below from wrapping around. With a 4-byte magic the shortest valid blob
  // is 32 bytes, which opens to an empty string.
  if (blob.size() < magic.size() + kNonceSize + kTagSize) return std::nullopt;
  if (blob.substr(0, magic.size()) != magic) return std::nullopt;
  const auto* nonce = Bytes(blob.substr(magic.size(), kNonceSize));
  std::string_view cipher =
      blob.substr(magic.size() + kNonceSize, blob.size() - magic.size() - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(magic), static_cast<int>(magic.size())) != 1)
    return std::nullopt;
  // These bytes are unverified until Final has checked the tag, so they must not leave the
  // function earlier.
  std::string plain(cipher.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), out, &len, Bytes(cipher), static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return std::nullopt;
  int tail = 0;
  // Final fails when the tag does not authenticate: wrong key or altered bytes.
  if (EVP_DecryptFinal_ex(ctx.get(), out + cipher.size(), &tail) != 1) return std::nullopt;
  return plain;
}

std::string CredentialBase64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size, since size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts keep bytes above 127 from being sign-extended into the other bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over: 0x4D gives the indexes 19 and 16, so the text is "TQ==".
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> CredentialBase64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // to DecodeChar and is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = DecodeChar(c);
      // The pad check refuses a character after padding, as in "TQ=A".
      if (d < 0 || pad > 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Each '=' drops one byte: "TQ==" makes v 0x4D0000 with pad 2, so only 0x4D is written.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace vader::platform

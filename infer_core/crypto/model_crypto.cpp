/*
 * Decrypts a hybrid model blob laid out as IV, RSA-wrapped AES key, then AES-256-CBC data.
 * decryptModelBlob splits the blob, has rsaOaepDecrypt recover the AES key with the private key,
 * and passes the IV and data, joined again, to aesCbcDecrypt. Failures surface as
 * std::runtime_error, and OpenSSL objects are held so that a throw frees them.
 */
#include "infer_core/crypto/model_crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

namespace vader::crypto {
namespace {

// Text of the earliest queued OpenSSL error, taken at the moment of the failure.
std::string opensslErrorText() {
  char buf[256] = {0};
  // ERR_get_error also removes the entry it returns, so a second call would give the next error.
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  return buf;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Wipes a key buffer when it goes out of scope, on every path.
struct Cleanser {
  // A reference, so the vector must be declared before its Cleanser and outlive it.
  std::vector<uint8_t>& bytes;
  ~Cleanser() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

std::vector<uint8_t> rsaOaepDecrypt(const std::vector<uint8_t>& wrapped, std::span<const uint8_t> privateKeyDer) {
  // A stale error left by another library on this thread must not become our message.
  ERR_clear_error();

  BIO* bio = nullptr;
  // BIO_new_mem_buf takes an int length, so a larger key is refused rather than cut by the cast.
  if (!privateKeyDer.empty() && privateKeyDer.size() <= static_cast<std::size_t>(INT_MAX)) {
    bio = BIO_new_mem_buf(privateKeyDer.data(), static_cast<int>(privateKeyDer.size()));
  }
  if (bio == nullptr) throw std::runtime_error("Error creating BIO for private key");
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(d2i_PrivateKey_bio(bio, nullptr));
  // Freed before the check, so a key that fails to parse doesn't leak the BIO.
  BIO_free(bio);
  if (!pkey) throw std::runtime_error("Error loading private key: " + opensslErrorText());

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx) throw std::runtime_error("Error creating EVP_PKEY_CTX: " + opensslErrorText());
  if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) {
    throw std::runtime_error("Error initializing EVP_PKEY_CTX for decryption: " + opensslErrorText());
  }
  // Padding must be OAEP before the OAEP digest can be set.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
    throw std::runtime_error("Error setting RSA OAEP padding or MD: " + opensslErrorText());
  }
  if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("Error setting OAEP MD for RSA");
  }
  std::size_t outLen = 0;
  // With a null output this only asks for the largest possible size; the second call stores the
  // actual length in outLen.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, wrapped.data(), wrapped.size()) <= 0) {
    throw std::runtime_error("Error determining buffer size for decryption: " + opensslErrorText());
  }
  std::vector<uint8_t> out(outLen, 0);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, wrapped.data(), wrapped.size()) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    throw std::runtime_error("RSA decryption error: " + opensslErrorText());
  }
  // Wipe the tail that is dropped, then shrink to what was written.
  if (outLen < out.size()) OPENSSL_cleanse(out.data() + outLen, out.size() - outLen);
  out.resize(outLen);
  return out;
}

std::vector<uint8_t> aesCbcDecrypt(const std::vector<uint8_t>& ivPlusCipher, std::span<const uint8_t> aesKey) {
  if (aesKey.size() != 32) throw std::runtime_error("Invalid AES key length; expected 256-bit (32 bytes)");
  // Sixteen bytes pass with no cipher text behind the IV, and then fail in finalization, where a
  // padding block is required.
  if (ivPlusCipher.size() <= 15) throw std::runtime_error("Encrypted data is too short to contain an IV");
  const uint8_t* iv = ivPlusCipher.data();
  const uint8_t* cipher = ivPlusCipher.data() + kBlobIvSize;
  const std::size_t cipherLen = ivPlusCipher.size() - kBlobIvSize;
  // Leaves room for the extra 16 bytes of output within an int.
  if (cipherLen > static_cast<std::size_t>(INT_MAX - 16)) throw std::runtime_error("AES decryption failed during update");

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("Error creating AES context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, aesKey.data(), iv) != 1) {
    throw std::runtime_error("Error initializing AES decryption");
  }
  std::vector<uint8_t> out(cipherLen + 16, 0);
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, cipher, static_cast<int>(cipherLen)) != 1) {
    throw std::runtime_error("AES decryption failed during update");
  }
  int finalLen = 0;
  // Checks and strips the padding. For 20 bytes of plain text in 32 of cipher text, the update
  // writes 16 and holds back the last block; this adds 4, and the resize below gives 20.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &finalLen) != 1) {
    throw std::runtime_error("AES decryption failed during finalization");
  }
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalLen));
  return out;
}

std::vector<uint8_t> decryptModelBlob(std::span<const uint8_t> blob, std::span<const uint8_t> privateKeyDer) {
  if (blob.size() < kBlobHeaderSize) throw std::runtime_error("Encrypted model is too short for hybrid decryption");
  // With a 16-byte IV and a 256-byte wrapped key, a blob of 1008 bytes has 736 bytes of cipher
  // text, and ivPlusCipher holds 752.
  std::vector<uint8_t> wrapped(blob.begin() + kBlobIvSize, blob.begin() + kBlobHeaderSize);
  std::vector<uint8_t> ivPlusCipher;
  ivPlusCipher.reserve(blob.size() - kBlobWrappedKeySize);
  ivPlusCipher.insert(ivPlusCipher.end(), blob.begin(), blob.begin() + kBlobIvSize);
  ivPlusCipher.insert(ivPlusCipher.end(), blob.begin() + kBlobHeaderSize, blob.end());

  std::vector<uint8_t> aesKey = rsaOaepDecrypt(wrapped, privateKeyDer);
  // Set up before the length check, so a key of the wrong size is wiped too when that check
  // throws.
  Cleanser wipe{aesKey};
  if (aesKey.size() != 32) {
    throw std::runtime_error("Decrypted AES key is not 256 bits (32 bytes); got size: " +
                             std::to_string(aesKey.size()));
  }
  return aesCbcDecrypt(ivPlusCipher, aesKey);
}

}  // namespace vader::crypto

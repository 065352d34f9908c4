/*
 * Exercises the hybrid decryption of models: an RSA key unwraps an AES key, which then decrypts
 * the model bytes in CBC mode. The helpers turn generated keys into the encodings a caller might
 * pass, and the tests build blobs laid out as a 16-byte IV, a 256-byte wrapped key and the
 * ciphertext. Damaging one part at a time shows which step rejects it, and the messages are part
 * of the contract. The last test calls the AES and RSA steps on their own.
 */
#include "infer_core/crypto/model_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "tests/infer_core/runtime_fixtures.h"

namespace vader::test {
namespace {

using crypto::aesCbcDecrypt;
using crypto::decryptModelBlob;
using crypto::rsaOaepDecrypt;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// With a null output pointer, i2d allocates the buffer itself, so the bytes are copied out before
// OPENSSL_free. The PKCS#8 structure is a separate object and is freed on its own.
Bytes Pkcs8Der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* out = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

// Writes the key as unencrypted PEM text. BIO_get_mem_data hands back a pointer into the BIO's own
// memory, so the copy has to be made before BIO_free.
Bytes Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  Bytes pem(data, data + len);
  BIO_free(bio);
  return pem;
}

// Byte i is (7 * i + 3) mod 256, so the pattern runs 3, 10, 17 and wraps from 255 at i = 36 to 6
// at i = 37. It repeats after 256 bytes, not after 16, so swapped cipher blocks would show.
Bytes Plain(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

class ModelCryptoTest : public ::testing::Test {
 protected:
  Pkey key_ = MakeRsaKey();
};

TEST_F(ModelCryptoTest, RoundTripIsByteExactWithTraditionalAndPkcs8Der) {
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const Bytes plain = Plain(n);
    const Bytes blob = MakeBlob(key_.get(), plain);
    // PKCS#7 padding adds 1 to 16 bytes, a whole block when the length is a multiple of 16. So n =
    // 15 gives 272 + 16 = 288, n = 16 gives 272 + 32 = 304, and n = 1000 gives 272 + 1008 = 1280.
    EXPECT_EQ(blob.size(), 272 + (n / 16 + 1) * 16);
    EXPECT_EQ(decryptModelBlob(blob, PrivateDer(key_.get())), plain) << n;
    EXPECT_EQ(decryptModelBlob(blob, Pkcs8Der(key_.get())), plain) << n;
  }
}

TEST_F(ModelCryptoTest, BlobLengthAndKeyErrors) {
  const Bytes der = PrivateDer(key_.get());
  const Bytes blob = MakeBlob(key_.get(), Plain(100));

  // 271 is one byte short of the IV and the wrapped key, 16 + 256 = 272.
  EXPECT_THAT([&] { decryptModelBlob(Bytes(271, 1), der); },
              ThrowsMessage<std::runtime_error>(StrEq("Encrypted model is too short for hybrid decryption")));
  // A valid wrapped key and no ciphertext fails when the padding is checked.
  EXPECT_THAT([&] { decryptModelBlob(Bytes(blob.begin(), blob.begin() + 272), der); },
              ThrowsMessage<std::runtime_error>(StrEq("AES decryption failed during finalization")));
  EXPECT_THAT([&] { decryptModelBlob(blob, {}); },
              ThrowsMessage<std::runtime_error>(StrEq("Error creating BIO for private key")));
  // 272 bytes pass the length check, and the missing key is reported before the zeroed wrapped key
  // can fail.
  EXPECT_THAT([&] { decryptModelBlob(Bytes(272, 0), {}); },
              ThrowsMessage<std::runtime_error>(StrEq("Error creating BIO for private key")));
  // This blob wraps a 16-byte AES key. The RSA step succeeds on it, so the size check after
  // unwrapping is what fails.
  EXPECT_THAT([&] { decryptModelBlob(MakeBlob(key_.get(), Plain(10), 16), der); },
              ThrowsMessage<std::runtime_error>(StrEq("Decrypted AES key is not 256 bits (32 bytes); got size: 16")));
}

TEST_F(ModelCryptoTest, WrongKeysFailWithTheirStep) {
  const Bytes blob = MakeBlob(key_.get(), Plain(64));

  const Pkey other = MakeRsaKey();
  EXPECT_THAT([&] { decryptModelBlob(blob, PrivateDer(other.get())); },
              ThrowsMessage<std::runtime_error>(StartsWith("RSA decryption error: ")));

  // An EC key cannot be set up for decryption at all.
  const Pkey ec = MakeEcKey();
  // The EC key is well-formed DER and loads, which is why the error comes from the decryption
  // setup and not from loading.
  EXPECT_THAT([&] { decryptModelBlob(blob, PrivateDer(ec.get())); },
              ThrowsMessage<std::runtime_error>(StartsWith("Error initializing EVP_PKEY_CTX for decryption: ")));

  // PEM text is not DER.
  EXPECT_THAT([&] { decryptModelBlob(blob, Pem(key_.get())); },
              ThrowsMessage<std::runtime_error>(StartsWith("Error loading private key: ")));
}

TEST_F(ModelCryptoTest, StaleErrorsOfTheThreadDoNotBecomeTheMessage) {
  const Bytes blob = MakeBlob(key_.get(), Plain(64));
  const Pkey other = MakeRsaKey();
  // Leave an unrelated error in this thread's queue first.
  const unsigned char junk[] = {1, 2, 3};
  // d2i functions take the address of the read pointer and may advance it, so they get a separate
  // variable and not the array.
  const unsigned char* p = junk;
  EXPECT_EQ(d2i_X509(nullptr, &p, sizeof(junk)), nullptr);
  // Without an error waiting in the queue the rest of the test would prove nothing.
  ASSERT_NE(ERR_peek_error(), 0u);
  // The wrong key fails inside RSA (OAEP decoding, or a cipher text above the other key's
  // modulus: which one depends on the random keys); never with the stale ASN.1 error.
  EXPECT_THAT([&] { decryptModelBlob(blob, PrivateDer(other.get())); }, ThrowsMessage<std::runtime_error>(
                  AllOf(StartsWith("RSA decryption error: "), HasSubstr("rsa routines"), Not(HasSubstr("asn1")))));
}

TEST_F(ModelCryptoTest, DamagedCiphertextFailsAtFinalization) {
  // A fixed last block whose plain text ends in 0x00 is never valid PKCS#7 padding.
  const Bytes aesKey(32, 0x42);
  const Bytes iv(16, 0x24);
  Bytes plain = Plain(32);
  plain.back() = 0x00;
  // Padding is off, so the 32 bytes become exactly two blocks and the final 0x00 survives. A
  // randomly damaged block would now and then end in a valid byte such as 0x01 and pass.
  const Bytes ct = AesCbcEncrypt(aesKey, iv, plain, /*pad=*/false);
  Bytes ivPlusCipher = iv;
  ivPlusCipher.insert(ivPlusCipher.end(), ct.begin(), ct.end());
  EXPECT_THAT([&] { aesCbcDecrypt(ivPlusCipher, aesKey); },
              ThrowsMessage<std::runtime_error>(StrEq("AES decryption failed during finalization")));

  // The same ciphertext again, now in the full layout with the wrapped key between IV and
  // ciphertext, to show that both entry points report the same error.
  Bytes blob = iv;
  const Bytes wrapped = RsaOaepWrap(key_.get(), aesKey);
  blob.insert(blob.end(), wrapped.begin(), wrapped.end());
  blob.insert(blob.end(), ct.begin(), ct.end());
  EXPECT_THAT([&] { decryptModelBlob(blob, PrivateDer(key_.get())); },
              ThrowsMessage<std::runtime_error>(StrEq("AES decryption failed during finalization")));
}

TEST(ModelCryptoParts, AesAndRsaArgumentChecks) {
  const Bytes iv(16, 1);
  // 48 bytes hold an IV and two blocks, so the key length is the one thing wrong here.
  EXPECT_THAT([&] { aesCbcDecrypt(Bytes(48, 0), Bytes(16, 0)); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid AES key length; expected 256-bit (32 bytes)")));
  EXPECT_THAT([&] { aesCbcDecrypt(Bytes(15, 0), Bytes(32, 0)); },
              ThrowsMessage<std::runtime_error>(StrEq("Encrypted data is too short to contain an IV")));
  // Only an IV: nothing to decrypt, so the padding check fails.
  EXPECT_THAT([&] { aesCbcDecrypt(iv, Bytes(32, 0)); },
              ThrowsMessage<std::runtime_error>(StrEq("AES decryption failed during finalization")));

  const Pkey key = MakeRsaKey();
  const Bytes secret = Plain(32);
  EXPECT_EQ(rsaOaepDecrypt(RsaOaepWrap(key.get(), secret), PrivateDer(key.get())), secret);
  const Bytes garbage(10, 0x30);
  // The 32-byte secret is no wrapped key either, being shorter than 256 bytes. The message shows
  // that the private key is parsed before the ciphertext is used.
  EXPECT_THAT([&] { rsaOaepDecrypt(secret, garbage); },
              ThrowsMessage<std::runtime_error>(StartsWith("Error loading private key: ")));
}

}  // namespace
}  // namespace vader::test

// Encrypted model blobs. The first input byte chooses the layer: the whole blob, the RSA
// unwrap, a blob whose key wrap is valid so the AES data behind it is reached, or (most
// values) the AES part alone. An RSA-2048 private-key operation costs a thousand AES runs
// under the sanitizers, so the paths that need one get 3 of the 256 values.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "infer_core/crypto/model_crypto.h"

namespace {

struct Keys {
  std::vector<uint8_t> privateDer;
  std::vector<uint8_t> wrappedAesKey;  // kBlobWrappedKeySize bytes
  std::vector<uint8_t> aesKey = std::vector<uint8_t>(32, 0x5a);
};

Keys MakeKeys() {
  Keys k;
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (pkey == nullptr) vader::fuzz::Fail("EVP_RSA_gen");
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(pkey, &der);
  if (len <= 0) vader::fuzz::Fail("i2d_PrivateKey");
  k.privateDer.assign(der, der + len);
  OPENSSL_free(der);

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  size_t outLen = 0;
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_encrypt(ctx, nullptr, &outLen, k.aesKey.data(), k.aesKey.size()) <= 0) {
    vader::fuzz::Fail("RSA wrap set-up");
  }
  k.wrappedAesKey.resize(outLen);
  if (EVP_PKEY_encrypt(ctx, k.wrappedAesKey.data(), &outLen, k.aesKey.data(), k.aesKey.size()) <= 0 ||
      outLen != vader::crypto::kBlobWrappedKeySize) {
    vader::fuzz::Fail("RSA wrap");
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return k;
}

const Keys& SharedKeys() {
  static const Keys keys = MakeKeys();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vader::fuzz::QuietLogs();
  (void)SharedKeys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Keys& keys = SharedKeys();
  const std::vector<uint8_t> rest(data + 1, data + size);
  try {
    switch (data[0] < 3 ? data[0] : 3) {
      case 0:
        (void)vader::crypto::decryptModelBlob(rest, keys.privateDer);
        break;
      case 1:
        (void)vader::crypto::rsaOaepDecrypt(rest, keys.privateDer);
        break;
      case 3:
        (void)vader::crypto::aesCbcDecrypt(rest, keys.aesKey);
        break;
      case 2: {
        // IV from the input, the valid wrapped key, then the input's remaining bytes.
        std::vector<uint8_t> blob(rest.begin(), rest.begin() + std::min<size_t>(rest.size(), 16));
        blob.resize(vader::crypto::kBlobIvSize, 0);
        blob.insert(blob.end(), keys.wrappedAesKey.begin(), keys.wrappedAesKey.end());
        if (rest.size() > 16) blob.insert(blob.end(), rest.begin() + 16, rest.end());
        (void)vader::crypto::decryptModelBlob(blob, keys.privateDer);
        break;
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}

/*
 * Supplies the runtime operator tests with generated ONNX models, keys, encrypted blobs and HDF5
 * containers. The cryptographic helpers build on one another: MakeBlob draws a random key and IV,
 * wraps the key with RsaOaepWrap and encrypts the payload with AesCbcEncrypt. On the fixture side,
 * writeAndOpen fills a new container and hands it to open, which returns the file and group
 * handles together. A missing model or a failed OpenSSL step throws, so a test stops there instead
 * of going on with bad data.
 */
#include "tests/infer_core/runtime_fixtures.h"

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/read_file.h"

namespace vader::test {

std::string OnnxModel(const std::string& name) {
  const auto file = GeneratedFixturesDir() / (name + ".onnx");
  if (!std::filesystem::is_regular_file(file)) throw std::runtime_error("missing generated model " + file.string());
  return ReadFile(file);
}

Pkey MakeRsaKey(unsigned bits) {
  Pkey key(EVP_RSA_gen(bits));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

Pkey MakeEcKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

Bytes PrivateDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, so the bytes are copied out and the
  // buffer released with OPENSSL_free.
  const int len = i2d_PrivateKey(key, &out);
  if (len <= 0) throw std::runtime_error("i2d_PrivateKey failed");
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

Bytes RsaOaepWrap(EVP_PKEY* key, const Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  Bytes out;
  if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) > 0) {
    // The call with a null output only reported the largest size needed; the second call writes
    // the data and sets len to the real size.
    out.resize(len);
    if (EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) > 0) {
      out.resize(len);
      EVP_PKEY_CTX_free(ctx);
      return out;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  throw std::runtime_error("RSA-OAEP wrap failed");
}

Bytes AesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds up to 16 bytes: 16 bytes of plain text become 32. With pad false the length must
  // be a multiple of 16, or the final step fails and this throws.
  Bytes out(plain.size() + 32);
  int n = 0;
  int f = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("AES encryption failed");
  out.resize(static_cast<size_t>(n + f));
  return out;
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

Bytes MakeBlob(EVP_PKEY* key, const Bytes& plain, size_t aesKeySize) {
  const Bytes aesKey = RandomBytes(aesKeySize);
  const Bytes iv = RandomBytes(16);
  Bytes blob = iv;
  const Bytes wrapped = RsaOaepWrap(key, aesKey);
  blob.insert(blob.end(), wrapped.begin(), wrapped.end());
  // AES-256 reads 32 key bytes, so a key of another size gets one block of zeros in place of real
  // ciphertext. With a 2048-bit RSA key the ciphertext starts at byte 16 + 256 = 272.
  if (aesKeySize == 32) {
    const Bytes ct = AesCbcEncrypt(aesKey, iv, plain);
    blob.insert(blob.end(), ct.begin(), ct.end());
  } else {
    blob.insert(blob.end(), 16, uint8_t{0});
  }
  return blob;
}

void WriteOnnxGroup(H5Writer& w, hid_t group, const std::string& modelBytes,
                    const std::vector<std::pair<std::string, std::vector<int64_t>>>& shapes) {
  w.bytes(group, "model_graph", modelBytes);
  for (const auto& [name, shape] : shapes) w.i64Vector(group, name, shape);
}

RuntimeOpTest::Opened RuntimeOpTest::open(const std::filesystem::path& file, const std::string& group) {
  Opened o;
  o.file = h5::openFileReadOnly(file.c_str());
  o.group = h5::openGroup(o.file.get(), group.c_str());
  return o;
}

RuntimeOpTest::Opened RuntimeOpTest::writeAndOpen(const std::string& group,
                                                  const std::function<void(H5Writer&, hid_t)>& fill) {
  // The counter gives each call its own file, container1.h5 first, so handles from earlier calls
  // keep their container.
  lastContainer_ = path("container" + std::to_string(++containers_) + ".h5");
  {
    H5Writer w(lastContainer_);
    fill(w, w.group(group));
  }
  return open(lastContainer_, group);
}

}  // namespace vader::test

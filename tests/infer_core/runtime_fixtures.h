#pragma once
// Helpers of the runtime operator tests: generated ONNX models, HDF5 operator groups and
// encrypted blobs made with keys generated at test time.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infer_core/h5_handle.h"
#include "infer_core/inference_context.h"
#include "infer_core/pool_mat.h"
#include "tests/support/h5_test_writer.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

// Bytes of a generated model, e.g. OnnxModel("stateful").
std::string OnnxModel(const std::string& name);

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey MakeRsaKey(unsigned bits = 2048);
Pkey MakeEcKey();
// PKCS#8 DER of a private key.
Bytes PrivateDer(EVP_PKEY* key);
// RSA-OAEP (SHA-256, MGF1 SHA-256) encryption with the key's public half.
Bytes RsaOaepWrap(EVP_PKEY* key, const Bytes& plain);
// AES-256-CBC with PKCS#7 padding, or without padding when pad is false.
Bytes AesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain, bool pad = true);
Bytes RandomBytes(size_t n);
// IV | wrapped AES key | ciphertext, for the given public key.
Bytes MakeBlob(EVP_PKEY* key, const Bytes& plain, size_t aesKeySize = 32);

inline std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One row of n values start, start + step, start + 2 step, ...
inline PoolMatXf Row(int64_t n, float start = 0.0f, float step = 1.0f) {
  PoolMatXf m(1, n);
  for (int64_t i = 0; i < n; ++i) m.data[static_cast<size_t>(i)] = start + step * static_cast<float>(i);
  return m;
}

// Writes an ONNX operator group: model bytes, and one int64 shape dataset per entry.
void WriteOnnxGroup(H5Writer& w, hid_t group, const std::string& modelBytes,
                    const std::vector<std::pair<std::string, std::vector<int64_t>>>& shapes);

// A test with a scratch folder and a context.
class RuntimeOpTest : public ::testing::Test {
 protected:
  TempDir dir_{"vader-runtime"};
  InferenceContext ctx_;
  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }
  // Opens a written container read-only and a group in it.
  struct Opened {
    h5::File file;
    h5::Group group;
  };
  Opened open(const std::filesystem::path& file, const std::string& group);
  // Writes a fresh container whose group `group` is filled by `fill`, and opens that group.
  Opened writeAndOpen(const std::string& group, const std::function<void(H5Writer&, hid_t)>& fill);
  // The container the last writeAndOpen wrote.
  const std::filesystem::path& lastContainer() const { return lastContainer_; }

 private:
  int containers_ = 0;
  std::filesystem::path lastContainer_;
};

}  // namespace vader::test

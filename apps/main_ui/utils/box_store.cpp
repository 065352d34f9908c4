/*
 * Keeps small JSON objects in files, readable or encrypted, and holds an in-memory copy of each
 * while the app runs. BoxStore opens a Box once per name; the Box reads its file through
 * decodeBoxFile on construction and afterwards answers reads from memory. A change edits that copy
 * first, then Save encodes the whole object with encodeBoxFile and replaces the file. A file that
 * cannot be used leaves the box empty with a state telling why, and stays on disk until the next
 * change overwrites it. init must come before openBox.
 */
#include "apps/main_ui/utils/box_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.h"

namespace vader::ui {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'V', 'B', 'O', 'X'};
constexpr uint8_t kFormatVersion = 1;
constexpr uint8_t kCipherNone = 0;
constexpr uint8_t kCipherAesGcm = 1;
constexpr size_t kKeyIdSize = 8;
// 14 bytes, with the key id at offset 6. The decoder reads these fields by fixed offset, so a
// change of layout needs a new format version.
constexpr size_t kHeaderSize = 4 + 1 + 1 + kKeyIdSize;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// A hash rather than key bytes goes into the file, so the id can be compared without revealing the
// key. It lets a wrong key be told from damage before any decryption. The label's closing NUL is
// left out of the input; adding it would change the id of existing files.
std::string KeyId(const std::optional<BoxKey>& key) {
  if (!key) return std::string(kKeyIdSize, '\0');
  static constexpr char kLabel[] = "vader-box-key-id:";
  std::vector<uint8_t> input(kLabel, kLabel + sizeof kLabel - 1);
  input.insert(input.end(), key->begin(), key->end());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), kKeyIdSize);
}

// Releases the context on both the normal and the throwing paths. Allocation may give null, which
// the callers test before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// The header is built first because it is also fed to the cipher as authenticated data. An empty
// object is "{}", so its file has 14 + 2 = 16 bytes without a key and 14 + 12 + 2 + 16 = 44 with
// one.
std::string encodeBoxFile(const nlohmann::json& content, const std::optional<BoxKey>& key) {
  // dump throws on text that is not valid UTF-8; Save turns that into a failed write.
  const std::string plain = content.dump();
  std::string out(kMagic, sizeof kMagic);
  out += static_cast<char>(kFormatVersion);
  out += static_cast<char>(key ? kCipherAesGcm : kCipherNone);
  out += KeyId(key);
  if (!key) return out + plain;

  // A fresh nonce for each write: using one twice under the same key breaks GCM's secrecy and its
  // authentication.
  uint8_t nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("No random bytes for a nonce");
  CipherCtx c;
  std::vector<uint8_t> cipher(plain.size() + 16);
  int len = 0, total = 0;
  // The order matters: the cipher, then the nonce length, then key and nonce. The update with a
  // null output only authenticates the header; the second one encrypts and overwrites len with the
  // ciphertext length.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(out.data()),
                        static_cast<int>(out.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, cipher.data(), &len,
                        reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    throw std::runtime_error("Box encryption failed");
  }
  total = len;
  // The tag exists only after the final step, so it is fetched after EVP_EncryptFinal_ex.
  uint8_t tag[kTagSize];
  if (EVP_EncryptFinal_ex(c.ctx, cipher.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    throw std::runtime_error("Box encryption failed");
  }
  total += len;
  out.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  out.append(reinterpret_cast<const char*>(cipher.data()), static_cast<size_t>(total));
  out.append(reinterpret_cast<const char*>(tag), kTagSize);
  return out;
}

std::optional<nlohmann::json> decodeBoxFile(const std::string& bytes,
                                            const std::optional<BoxKey>& key, bool* keyMismatch,
                                            std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<nlohmann::json> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (keyMismatch) *keyMismatch = false;
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return fail("not a box file");
  }
  if (static_cast<uint8_t>(bytes[4]) != kFormatVersion) return fail("unknown box format version");
  const auto cipherId = static_cast<uint8_t>(bytes[5]);
  if (cipherId != kCipherNone && cipherId != kCipherAesGcm) return fail("unknown box cipher");
  const bool encrypted = cipherId == kCipherAesGcm;
  // Tested before decryption, so a keyed box opened without a key, or the reverse, counts as a
  // mismatch and not as damage.
  if (encrypted != key.has_value() || bytes.compare(6, kKeyIdSize, KeyId(key)) != 0) {
    if (keyMismatch) *keyMismatch = true;
    return fail("box was written under another key");
  }
  std::string plain;
  if (!encrypted) {
    plain = bytes.substr(kHeaderSize);
  } else {
    // Without this check the subtraction for bodySize would wrap around. The smallest accepted
    // size is 14 + 12 + 16 = 42 bytes.
    if (bytes.size() < kHeaderSize + kNonceSize + kTagSize) return fail("box file is truncated");
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* nonce = data + kHeaderSize;
    const uint8_t* body = nonce + kNonceSize;
    const size_t bodySize = bytes.size() - kHeaderSize - kNonceSize - kTagSize;
    std::vector<uint8_t> tag(data + bytes.size() - kTagSize, data + bytes.size());
    // The spare bytes keep the output pointer non-null even for an empty body; a null output would
    // make OpenSSL take the body as authenticated data.
    std::vector<uint8_t> out(bodySize + 16);
    CipherCtx c;
    int len = 0, total = 0;
    if (c.ctx == nullptr ||
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key->data(), nonce) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &len, data, static_cast<int>(kHeaderSize)) != 1 ||
        EVP_DecryptUpdate(c.ctx, out.data(), &len, body, static_cast<int>(bodySize)) != 1) {
      return fail("box decryption failed");
    }
    total = len;
    // The tag must be set before the final step, which compares it. Until that succeeds the bytes
    // in out are unverified and must not be used.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, out.data() + total, &len) != 1) {
      return fail("box content does not authenticate (altered or damaged)");
    }
    total += len;
    plain.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(total));
  }
  // With exceptions off, bad JSON yields a discarded value. Other JSON types are refused because
  // Box looks up and erases members by name.
  nlohmann::json content = nlohmann::json::parse(plain, nullptr, false);
  if (content.is_discarded() || !content.is_object()) return fail("box content is not an object");
  return content;
}

Box::Box(fs::path file, std::optional<BoxKey> key) : file_(std::move(file)), key_(std::move(key)) {
  Load();
}

// Runs once, from the constructor. On any failure content_ keeps its initial empty object, so the
// box is usable whatever the state.
void Box::Load() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) {
    state_ = OpenState::kNew;
    return;
  }
  std::ifstream in(file_, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // A file that exists but could not be opened has the fail bit without the end-of-file bit, and
  // is caught here.
  if (!in.good() && !in.eof()) {
    state_ = OpenState::kDamaged;
    error_ = "box file cannot be read";
    return;
  }
  bool mismatch = false;
  auto content = decodeBoxFile(buffer.str(), key_, &mismatch, &error_);
  if (content) {
    content_ = std::move(*content);
    state_ = OpenState::kOpened;
  } else {
    state_ = mismatch ? OpenState::kKeyMismatch : OpenState::kDamaged;
  }
}

// Writes all of content_, not just the changed key. Exceptions from encoding become a false result
// with the reason in error_, so put, remove and clear report every such failure the same way.
bool Box::Save() {
  std::string error;
  try {
    if (platform::WriteFileAtomic(file_, encodeBoxFile(content_, key_), {.ownerOnly = true},
                                  &error))
      return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  error_ = error;
  return false;
}

std::optional<nlohmann::json> Box::get(const std::string& key) const {
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  return *it;
}

bool Box::put(const std::string& key, nlohmann::json value) {
  content_[key] = std::move(value);
  return Save();
}

// The file is rewritten even when the key was absent.
bool Box::remove(const std::string& key) {
  content_.erase(key);
  return Save();
}

bool Box::clear() {
  content_ = nlohmann::json::object();
  return Save();
}

BoxStore& BoxStore::instance() {
  static BoxStore store;
  return store;
}

// Destroys the open boxes, so references obtained from openBox earlier must not be used
// afterwards.
void BoxStore::init(const fs::path& folder) {
  folder_ = folder;
  boxes_.clear();
}

const fs::path& BoxStore::folder() const {
  if (!folder_) throw std::logic_error("BoxStore: not initialised");
  return *folder_;
}

// The key counts only when the name is first opened; a later call with another key gets the
// existing box, still under its first key. The name pattern admits no dots or separators, which
// keeps the file inside the folder.
Box& BoxStore::openBox(const std::string& name, const std::optional<BoxKey>& key) {
  if (!folder_) throw std::logic_error("BoxStore: not initialised");
  static const std::regex kName("[A-Za-z0-9_-]{1,64}");
  if (!std::regex_match(name, kName)) throw std::invalid_argument("BoxStore: bad box name");
  // The cipher reads 32 bytes through a bare pointer, so a shorter key would be read past its end.
  if (key && key->size() != 32) throw std::invalid_argument("BoxStore: the key must be 32 bytes");
  auto& slot = boxes_[name];
  // If construction throws, the slot stays null and the next call tries again. Plain new is needed
  // because the constructor is private to BoxStore.
  if (!slot) slot.reset(new Box(*folder_ / (name + ".box"), key));
  return *slot;
}

}  // namespace vader::ui

#pragma once
// The key-value store: named boxes, each a file "<name>.box" in the store's folder holding one
// JSON object. A box opened with a key is kept encrypted with AES-256-GCM; the file starts
// with a small header so that a box written under another key, or altered, is recognised
// instead of decrypting to garbage:
//
//   "VBOX" | format version (1) | cipher (0 none, 1 AES-256-GCM) | key id (8 bytes:
//   SHA-256 of "vader-box-key-id:" + key, first 8 bytes; zeros without a key) |
//   GCM: nonce (12) | ciphertext | tag (16)   (the header is authenticated too)
//   none: the JSON text
//
// Every change is written at once, whole-file and atomically, mode 0600. UI thread only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vader::ui {

using BoxKey = std::vector<uint8_t>;  // 32 bytes

class Box {
 public:
  // How the file was found when the box opened.
  enum class OpenState {
    kNew,          // no file: the box starts empty
    kOpened,       // read and decrypted
    kKeyMismatch,  // written under another key (or with/without one): starts empty
    kDamaged,      // unreadable, altered or of an unknown format: starts empty
  };

  OpenState openState() const { return state_; }
  const std::filesystem::path& file() const { return file_; }

  std::optional<nlohmann::json> get(const std::string& key) const;
  bool containsKey(const std::string& key) const { return content_.contains(key); }
  // Each returns false when the file could not be written (the value stays in memory).
  bool put(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);
  bool clear();
  const nlohmann::json& content() const { return content_; }
  // The reason of the last failed open or write.
  const std::string& lastError() const { return error_; }

 private:
  friend class BoxStore;
  Box(std::filesystem::path file, std::optional<BoxKey> key);
  void Load();
  bool Save();

  std::filesystem::path file_;
  std::optional<BoxKey> key_;
  nlohmann::json content_ = nlohmann::json::object();
  OpenState state_ = OpenState::kNew;
  std::string error_;
};

class BoxStore {
 public:
  // The process's store (initialised by setupStorage).
  static BoxStore& instance();

  // Sets the folder that holds the boxes; no box is opened here.
  void init(const std::filesystem::path& folder);
  bool initialized() const { return folder_.has_value(); }
  const std::filesystem::path& folder() const;

  // Opens a box, once per name (a second call returns the same box). name: letters, digits,
  // "_" and "-". key: 32 bytes, or none for a box kept in the clear. std::logic_error before
  // init, std::invalid_argument for a bad name or key size.
  Box& openBox(const std::string& name, const std::optional<BoxKey>& key);
  // Forgets the opened boxes (files stay).
  void closeAll() { boxes_.clear(); }

 private:
  std::optional<std::filesystem::path> folder_;
  std::map<std::string, std::unique_ptr<Box>> boxes_;
};

// Exposed for tests: the file bytes of content under key (or in the clear) and back.
std::string encodeBoxFile(const nlohmann::json& content, const std::optional<BoxKey>& key);
// The content, or the reason it cannot be read; keyMismatch tells the header's key id differs.
std::optional<nlohmann::json> decodeBoxFile(const std::string& bytes,
                                            const std::optional<BoxKey>& key, bool* keyMismatch,
                                            std::string* error);

}  // namespace vader::ui

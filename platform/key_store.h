#pragma once
// Typed key store in place of the registry. A key is one JSON file (its sub-key path with
// ".json") under a root folder; its values are strings (REG_SZ) or 32-bit integers
// (REG_DWORD). Readers take a shared flock and writers an exclusive one on "<key>.json.lock";
// a write replaces the whole file atomically. Machine keys live under MachineConfigDir() and
// are created by root with mode 0644 in folders of mode 0755: every user reads them, only root
// writes them.
//
// Each object is used by one thread; separate objects (and processes) exclude each other
// through the lock file. No operation throws: failures are results and log lines named after
// the registry operation they stand for.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vader::platform {

enum class KeyRoot {
  kLocalMachine,  // HKEY_LOCAL_MACHINE: MachineConfigDir() / "registry"
};

// Access rights, with the registry's values so callers keep their masks.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyRead = 0x20019;
// KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE: what the update run opens the key with.
inline constexpr uint32_t kKeyReadWrite = 0x2001F;

class KeyStore {
 public:
  // Opens the key, creating it (and its folders) when missing. When neither works the key
  // stays closed and the failure is logged; IsOpen() tells.
  KeyStore(KeyRoot root, const std::string& subKey, uint32_t access);
  // The same under an explicit root folder.
  KeyStore(const std::filesystem::path& rootFolder, const std::string& subKey, uint32_t access);

  static std::filesystem::path RootFolder(KeyRoot root);

  bool IsOpen() const { return file_.has_value(); }
  // The key's file; empty when the sub-key cannot name one.
  const std::filesystem::path& FilePath() const { return path_; }

  // True when an integer value of that name exists; `value` is untouched otherwise.
  bool GetIntValue(const std::string& name, uint32_t& value) const;
  // True when a string value of that name exists; `value` is untouched otherwise.
  bool GetStringValue(const std::string& name, std::string& value) const;
  // False when the key was opened without kKeySetValue or cannot be written.
  bool SetIntValue(const std::string& name, uint32_t value);
  bool SetStringValue(const std::string& name, const std::string& value);
  // True when the value existed and is gone.
  bool DeleteValue(const std::string& name);

  // Whether nobody but root (or this process's own user) can have written the key: its file
  // and every folder above it belong to root or to us, and none can be written by group or
  // others (a sticky folder such as /tmp excepted). A root program that runs what a value
  // names, or starts programs as the user a value names, checks this first. False, with the
  // reason in `why`, otherwise or when the key is closed.
  bool IsProtected(std::string* why = nullptr) const;

 private:
  bool Closed(const char* operation) const;

  std::filesystem::path path_;
  std::optional<std::filesystem::path> file_;  // set while the key is open
  uint32_t access_ = 0;
};

}  // namespace vader::platform

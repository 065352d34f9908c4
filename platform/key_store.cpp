#include "platform/key_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/atomic_file.h"
#include "platform/locations.h"

namespace vader::platform {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kString = "REG_SZ";
constexpr const char* kInteger = "REG_DWORD";

std::string ErrorText(int err) { return std::system_category().message(err); }

// "SOFTWARE\VaderCorp\Vader" -> "SOFTWARE/VaderCorp/Vader.json"; empty for a sub-key that
// could leave the root ("..", empty parts).
fs::path KeyFile(const fs::path& root, const std::string& subKey) {
  fs::path relative;
  std::string part;
  auto take = [&]() {
    if (part.empty() || part == "." || part == "..") return false;
    relative /= part;
    part.clear();
    return true;
  };
  for (char c : subKey) {
    if (c == '\\' || c == '/') {
      if (!take()) return {};
    } else if (c == '\0') {
      return {};
    } else {
      part += c;
    }
  }
  if (!take()) return {};
  return root / (relative.string() + ".json");
}

fs::path LockFile(const fs::path& key) { return key.string() + ".lock"; }

// A stored value of the given type; a damaged entry (no type, a type that is not a text) is
// no value rather than an error.
const json* TypedValue(const json& values, const std::string& name, const char* type) {
  const auto it = values.find(name);
  if (it == values.end() || !it->is_object()) return nullptr;
  const auto t = it->find("type");
  if (t == it->end() || !t->is_string() || t->get_ref<const std::string&>() != type) return nullptr;
  const auto data = it->find("data");
  return data == it->end() ? nullptr : &*data;
}

// Holds a flock on the key's lock file for its life. A reader that can neither open nor
// create the lock file (a user before root first wrote the key) reads unlocked: a write
// replaces the file in one rename, so it still sees one whole version.
class KeyLock {
 public:
  KeyLock(const fs::path& key, bool exclusive) {
    const fs::path lock = LockFile(key);
    fd_ = ::open(lock.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && errno == ENOENT) {
      fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        break;
      }
    }
  }
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  bool ok() const { return error_ == 0; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

enum class ReadResult { kOk, kMissing, kDamaged, kError };

// Reads and parses the key file (no symbolic link); `err` gets errno on kError.
ReadResult ReadKey(const fs::path& path, json& values, int& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? ReadResult::kMissing : ReadResult::kError;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return ReadResult::kError;
    }
    break;
  }
  ::close(fd);
  values = json::parse(text, nullptr, false);
  if (values.is_discarded() || !values.is_object()) return ReadResult::kDamaged;
  return ReadResult::kOk;
}

// Makes the key's folders below the root, each readable by all and writable by the owner.
bool MakeFolders(const fs::path& dir, int& err) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !MakeFolders(dir.parent_path(), err)) {
    return false;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    err = errno;
    return false;
  }
  return true;
}

}  // namespace

fs::path KeyStore::RootFolder(KeyRoot root) {
  switch (root) {
    case KeyRoot::kLocalMachine:
      break;
  }
  return MachineConfigDir() / "registry";
}

KeyStore::KeyStore(KeyRoot root, const std::string& subKey, uint32_t access)
    : KeyStore(RootFolder(root), subKey, access) {}

KeyStore::KeyStore(const fs::path& rootFolder, const std::string& subKey, uint32_t access)
    : path_(KeyFile(rootFolder, subKey)), access_(access) {
  int err = EINVAL;
  if (!path_.empty()) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      // An existing key must be a plain file that we may read.
      if (S_ISREG(st.st_mode) && ::access(path_.c_str(), R_OK) == 0) {
        file_ = path_;
        return;
      }
      err = S_ISREG(st.st_mode) ? errno : EINVAL;
    } else if (errno == ENOENT) {
      // Create it, unless another process does so first.
      err = 0;
      if (MakeFolders(path_.parent_path(), err)) {
        KeyLock lock(path_, true);
        std::string why;
        if (!lock.ok()) {
          err = lock.error();
        } else if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          file_ = path_;
          return;
        } else if (WriteFileAtomic(path_, "{}", {}, &why)) {
          file_ = path_;
          return;
        } else {
          err = errno != 0 ? errno : EIO;
        }
      }
    } else {
      err = errno;
    }
  }
  spdlog::error("{}: Unable to open/create registry key: {}. Error: {}",
                "vader::windows::Registry::Registry", subKey, ErrorText(err));
}

bool KeyStore::Closed(const char* operation) const {
  if (file_) return false;
  spdlog::error("{}: Registry key is closed", operation);
  return true;
}

bool KeyStore::GetIntValue(const std::string& name, uint32_t& value) const {
  if (Closed("vader::windows::Registry::GetIntValue")) return false;
  KeyLock lock(*file_, false);
  json values;
  int err = 0;
  if (ReadKey(*file_, values, err) != ReadResult::kOk) return false;
  const json* data = TypedValue(values, name, kInteger);
  if (data == nullptr || !data->is_number_unsigned()) return false;
  const auto v = data->get<uint64_t>();
  if (v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool KeyStore::GetStringValue(const std::string& name, std::string& value) const {
  if (Closed("vader::windows::Registry::GetStringValue")) return false;
  KeyLock lock(*file_, false);
  json values;
  int err = 0;
  if (ReadKey(*file_, values, err) != ReadResult::kOk) return false;
  const json* data = TypedValue(values, name, kString);
  if (data == nullptr || !data->is_string()) return false;
  value = data->get<std::string>();
  return true;
}

bool KeyStore::IsProtected(std::string* why) const {
  auto fail = [why](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (!file_) return fail("the key is closed");
  const uid_t self = ::geteuid();
  struct stat st {};
  if (::lstat(file_->c_str(), &st) != 0) return fail(file_->string() + ": " + ErrorText(errno));
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != self) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("the key file " + file_->string() + " can be changed by other users");
  }
  const fs::path absolute = fs::absolute(*file_);
  for (fs::path dir = absolute.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0) return fail(dir.string() + ": " + ErrorText(errno));
    const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if ((st.st_uid != 0 && st.st_uid != self) || (writableByOthers && (st.st_mode & S_ISVTX) == 0)) {
      return fail("the folder " + dir.string() + " can be changed by other users");
    }
    if (dir == dir.root_path()) break;
  }
  return true;
}

namespace {

// Read, change and replace the key under the exclusive lock. A damaged file is left as it is:
// replacing it would silently drop whatever values it still holds for a repair.
bool UpdateKey(const fs::path& path, const char* operation,
               const std::function<bool(json&)>& change) {
  KeyLock lock(path, true);
  if (!lock.ok()) return false;
  json values;
  int err = 0;
  switch (ReadKey(path, values, err)) {
    case ReadResult::kOk:
      break;
    case ReadResult::kMissing:
      values = json::object();
      break;
    case ReadResult::kDamaged:
      spdlog::error("{}: the key file {} is damaged; not changed", operation, path.string());
      return false;
    case ReadResult::kError:
      return false;
  }
  if (!change(values)) return false;
  // Error handler replace: a value that is not UTF-8 is stored with U+FFFD instead of failing.
  return WriteFileAtomic(path, values.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace

bool KeyStore::SetIntValue(const std::string& name, uint32_t value) {
  if (Closed("vader::windows::Registry::SetIntValue")) return false;
  if ((access_ & kKeySetValue) == 0) return false;
  return UpdateKey(*file_, "vader::windows::Registry::SetIntValue", [&](json& values) {
    values[name] = {{"type", kInteger}, {"data", value}};
    return true;
  });
}

bool KeyStore::SetStringValue(const std::string& name, const std::string& value) {
  if (Closed("vader::windows::Registry::SetStringValue")) return false;
  if ((access_ & kKeySetValue) == 0) return false;
  return UpdateKey(*file_, "vader::windows::Registry::SetStringValue", [&](json& values) {
    values[name] = {{"type", kString}, {"data", value}};
    return true;
  });
}

bool KeyStore::DeleteValue(const std::string& name) {
  if (Closed("vader::windows::Registry::DeleteValue")) return false;
  if ((access_ & kKeySetValue) == 0) return false;
  return UpdateKey(*file_, "vader::windows::Registry::DeleteValue",
                   [&](json& values) { return values.erase(name) > 0; });
}

}  // namespace vader::platform

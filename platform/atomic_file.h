#pragma once
// Files that hold state are replaced whole: a crash or a full disk leaves either the old
// content or the new one, never a partial file.
#include <filesystem>
#include <string>
#include <string_view>

namespace vader::platform {

struct AtomicWriteOptions {
  bool ownerOnly = false;  // mode 0600 instead of 0644 (secrets, personal data)
};

// Writes `data` to a temporary file beside `path`, fsyncs it, renames it over `path` and
// fsyncs the folder. Returns false (and leaves `path` untouched) on any failure; `error`
// then holds a readable reason when given.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                     const AtomicWriteOptions& options = {}, std::string* error = nullptr);

}  // namespace vader::platform

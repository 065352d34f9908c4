/*
 * Edits path text and reads or deletes single files, reporting file failures through the log and
 * the return value. The separator and stem helpers work on the string alone and never touch the
 * disk.
 */
#include "sdk/core/file_utils.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <system_error>

#include "sdk/core/base64.h"

namespace fs = std::filesystem;

namespace vader::FileUtils {

void AddTrailingBackslash(std::string& path) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
}

std::string GetFileStem(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  const std::string element = sep == std::string::npos ? path : path.substr(sep + 1);
  if (element == "." || element == "..") return element;
  // Only the last extension goes: "logs/app.tar.gz" gives "app.tar".
  const size_t dot = element.rfind('.');
  if (dot == std::string::npos || dot == 0) return element;
  return element.substr(0, dot);
}

std::string ReadFileAsBase64(const std::string& path) {
  std::error_code ec;
  std::ifstream in;
  // Opening a directory as a stream can succeed on Linux, so only regular files are opened;
  // anything else ends in the warning below.
  if (fs::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    spdlog::warn("Can't read input file: '{}'", path);
    return {};
  }
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which is why a negative size is logged as unreadable and zero as
  // empty.
  const std::streamoff size = in.tellg();
  if (size <= 0) {
    if (size < 0) {
      spdlog::warn("Can't read input file: '{}'", path);
    } else {
      spdlog::warn("Got empty file: '{}'", path);
    }
    return {};
  }
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), size);
  // A file that shrank meanwhile gives what could be read.
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.empty()) {
    spdlog::warn("Got empty file: '{}'", path);
    return {};
  }
  return Base64Encode(bytes, false);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  return (fs::path(a) / fs::path(b)).string();
}

bool RemoveFile(const std::string& path) {
  std::error_code ec;
  // A file that does not exist makes remove return false without setting ec, so it gets a warning,
  // while a real failure is logged as an error.
  const bool removed = fs::remove(path, ec);
  if (ec) {
    spdlog::error("Exception while removing file {}: {}", path, ec.message());
    return false;
  }
  if (!removed) spdlog::warn("Failed to remove file: {}", path);
  return removed;
}

}  // namespace vader::FileUtils

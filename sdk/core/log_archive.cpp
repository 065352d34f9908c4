// Zip archive of the newest log files for feedback uploads.
#include <minizip/zip.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "sdk/core/file_utils.h"
#include "sdk/core/string_utils.h"

namespace fs = std::filesystem;

namespace vader::FileUtils {
namespace {

// The archive is created fresh and never through a link: the temporary folder is shared,
// so a name planted there must not redirect the write. Owner-only, as logs are personal.
voidpf ZCALLBACK OpenExclusive(voidpf /*opaque*/, const void* filename, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0 || filename == nullptr) return nullptr;
  return platform::CreateOwnerOnlyStream(static_cast<const char*>(filename));
}

// Reports any write error the stream met, not only the one of the final flush.
int ZCALLBACK CloseChecked(voidpf /*opaque*/, voidpf stream) {
  FILE* file = static_cast<FILE*>(stream);
  const bool failed = std::ferror(file) != 0;
  const int rc = std::fclose(file);
  return (failed || rc != 0) ? EOF : 0;
}

// Closes and deletes an archive that was not finished.
class ArchiveGuard {
 public:
  ArchiveGuard(zipFile zip, std::string path) : zip_(zip), path_(std::move(path)) {}
  ~ArchiveGuard() {
    if (zip_ != nullptr) {
      zipClose(zip_, nullptr);
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  // true when the archive was closed and complete.
  bool Close() {
    const int rc = zipClose(zip_, nullptr);
    zip_ = nullptr;
    if (rc != ZIP_OK) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
    return rc == ZIP_OK;
  }
  zipFile get() const { return zip_; }

 private:
  zipFile zip_;
  std::string path_;
};

bool IsMissingFolderError(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

}  // namespace

bool WriteZip(const std::string& zipPath, const std::vector<fs::path>& files) {
  if (files.empty()) {
    spdlog::error("No files to zip");
    return false;
  }
  // An existing archive is replaced; anything else at that path is left alone.
  std::error_code ec;
  const auto existing = fs::symlink_status(zipPath, ec);
  if (fs::is_regular_file(existing) || fs::is_symlink(existing)) fs::remove(zipPath, ec);

  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = OpenExclusive;
  functions.zclose_file = CloseChecked;
  zipFile zip = zipOpen2_64(zipPath.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (zip == nullptr) {
    spdlog::error("Can't create zip file: '{}'", zipPath);
    return false;
  }
  ArchiveGuard archive(zip, zipPath);

  for (const auto& file : files) {
    const uintmax_t size = fs::file_size(file);  // throws; the guard removes the archive
    if (size == 0) {
      spdlog::error("File '{}' is empty", file.string());
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
      spdlog::error("Can't open file '{}'", file.string());
      continue;
    }
    std::string buffer(static_cast<size_t>(size), '\0');
    in.read(buffer.data(), static_cast<std::streamsize>(size));
    if (static_cast<uintmax_t>(in.gcount()) != size) continue;  // the file shrank meanwhile

    const std::string entryName = file.filename().string();
    if (zipOpenNewFileInZip(archive.get(), entryName.c_str(), nullptr, nullptr, 0, nullptr, 0,
                            nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION) != ZIP_OK)
      continue;
    const int written = zipWriteInFileInZip(archive.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
    const int closed = zipCloseFileInZip(archive.get());
    if (written != ZIP_OK || closed != ZIP_OK) {
      spdlog::error("Can't write '{}' into zip file '{}'", file.string(), zipPath);
      return false;  // the guard closes and removes the partial archive
    }
  }
  if (!archive.Close()) {
    spdlog::error("Can't complete zip file: '{}'", zipPath);
    return false;
  }
  return true;
}

std::string CreateLogsZip(const std::vector<std::string>& folders, int32_t maxFiles,
                          int32_t maxBytes, const std::string& extraFile) {
  struct Candidate {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Candidate> candidates;
  for (const auto& folder : folders) {
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (ec && !IsMissingFolderError(ec)) throw fs::filesystem_error("exists", folder, ec);
    if (!fs::is_directory(status)) continue;
    // Regular files only: a folder named "x.log" must not break the archive.
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".log" && entry.is_regular_file())
        candidates.push_back({entry.path(), entry.last_write_time()});
    }
  }
  if (candidates.empty()) {
    spdlog::error("No Log files present in provided directories");
    return {};
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.time > b.time; });

  std::vector<fs::path> files;
  std::error_code ec;
  if (!extraFile.empty() && fs::exists(extraFile, ec)) files.emplace_back(extraFile);
  for (const auto& c : candidates) files.push_back(c.path);

  const std::string zipPath = (fs::temp_directory_path() / (StringUtils::GenerateUuid() + ".zip")).string();
  int32_t limit = maxFiles;
  while (true) {
    const size_t keep = limit < 0 ? 0 : static_cast<size_t>(limit);
    if (files.size() > keep) files.resize(keep);
    try {
      if (!WriteZip(zipPath, files)) {
        spdlog::warn("Can't create zip file: '{}'", zipPath);
        return {};
      }
    } catch (const std::exception& e) {
      spdlog::warn("Can't create zip file: '{}' with exception: {}", zipPath, e.what());
      return {};
    }
    const uintmax_t size = fs::file_size(zipPath);
    spdlog::info("Created zip file:'{}' with {}files and size {}bytes", zipPath, files.size(), size);
    if (size < static_cast<uint32_t>(maxBytes)) return zipPath;
    RemoveFile(zipPath);
    const int32_t previous = limit;
    limit /= 2;
    if (previous <= 1) return {};
  }
}

}  // namespace vader::FileUtils

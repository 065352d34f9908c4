#pragma once
// Path and file helpers shared by the SDK. Paths are UTF-8; the separator is "/".
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vader::FileUtils {

// Appends the path separator "/" unless the path is empty or already ends with it.
// (The name is kept from the original platform, where the separator was a backslash.)
void AddTrailingBackslash(std::string& path);
// Last path element without its extension; "\" and "/" both separate elements; ".log",
// "." and ".." are their own stems; a trailing separator gives "".
std::string GetFileStem(const std::string& path);
// Whole file as standard base64; "" with a warning when it cannot be read or is empty.
std::string ReadFileAsBase64(const std::string& path);
// Path join: an absolute b replaces a; otherwise one "/" between them.
std::string JoinPath(const std::string& a, const std::string& b);
// true when a file was deleted; failures are logged, never thrown.
bool RemoveFile(const std::string& path);

// Zips the newest ".log" files of `folders` (plus `extraFile` in front when it exists) into
// a new archive in the temporary folder, halving the number of files while the archive is
// not below maxBytes. Returns the archive path (the caller deletes it) or "".
// Filesystem errors while collecting are thrown as std::filesystem::filesystem_error.
std::string CreateLogsZip(const std::vector<std::string>& folders, int32_t maxFiles,
                          int32_t maxBytes, const std::string& extraFile);
// Writes a new archive at zipPath holding `files` (entry name = file name). False when there
// was nothing to write or the archive could not be written completely (no partial archive
// is left behind then).
bool WriteZip(const std::string& zipPath, const std::vector<std::filesystem::path>& files);

}  // namespace vader::FileUtils

/*
 * Checks the path helpers with tables of plain text and the file helpers on files in a temporary
 * folder. The path functions are given paths that the tests do not create, so their results depend
 * on the text. The file functions report trouble through their return value, an empty string or
 * false, together with a log line, so failures are checked on both.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sdk/core/base64.h"
#include "sdk/core/constants.h"
#include "sdk/core/file_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

namespace fs = std::filesystem;
using vader::test::LogCapture;
using vader::test::TempDir;

// Binary mode keeps the bytes unchanged, and the stream closes on return, so the file is complete
// when the caller reads it.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The names are spelled out here, so a change to one of the constants shows up as a failure.
TEST(FileUtils, Constants) {
  EXPECT_EQ(ConfigurationDataEntryName, "Vader Configuration Data");
  EXPECT_EQ(SafeStorageEntryName, "Vader Safe Storage");
  EXPECT_EQ(PreferencesFileName, "preferences.json");
  EXPECT_EQ(LegacyAtEntryName, "queltv3.at");
  EXPECT_EQ(LegacyNcEntryName, "queltv3.nc");
}

TEST(FileUtils, AddTrailingSeparator) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : {Case{"", ""}, Case{"/models", "/models/"}, Case{"/models/", "/models/"},
                        Case{"rel", "rel/"}, Case{"/", "/"}}) {
    // The function edits its argument, so each row works on a copy. An empty path must stay empty,
    // since adding a slash would turn it into the root folder.
    std::string p = c.in;
    FileUtils::AddTrailingBackslash(p);
    EXPECT_EQ(p, c.out);
  }
}

TEST(FileUtils, GetFileStem) {
  struct Case {
    std::string path, stem;
  };
  // Both kinds of slash separate folders, and only the last dot starts an extension: "a.b.c" gives
  // "a.b". A leading dot does not start one, so ".log" stays whole.
  const Case cases[] = {
      {"C:\\temp\\archive.zip", "archive"}, {"/tmp/1234.zip", "1234"}, {"dir/a.b.c", "a.b"},
      {".log", ".log"},  {"/var/log/.log", ".log"}, {"logs/", ""},  {"logs\\", ""},
      {".", "."},        {"..", ".."},  {"name", "name"},  {"", ""},  {"a/b.", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileUtils::GetFileStem(c.path), c.stem) << c.path;
}

TEST(FileUtils, JoinPath) {
  struct Case {
    std::string a, b, out;
  };
  // An absolute second part replaces the first, so "/a" and "/etc/x" give "/etc/x".
  const Case cases[] = {
      {"/home/u/.config/vader", "requests_cache", "/home/u/.config/vader/requests_cache"},
      {"/home/u/", "preferences.json", "/home/u/preferences.json"},
      {"", "logs", "logs"},
      {"./", "logs", "./logs"},
      {"/a", "/etc/x", "/etc/x"},
      {"a", "b/c", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileUtils::JoinPath(c.a, c.b), c.out);
}

TEST(FileUtils, ReadFileAsBase64) {
  TempDir dir;
  // The length is explicit, 4 bytes plus the 7 of " binary", because the first byte is zero and
  // would otherwise end the string at once.
  const std::string bytes("\x00\x01\xfe\xff binary", 11);
  WriteFile(dir / "data.bin", bytes);
  WriteFile(dir / "empty.bin", "");
  LogCapture log;
  EXPECT_EQ(Base64Decode(FileUtils::ReadFileAsBase64((dir / "data.bin").string())), bytes);

  const std::string missing = (dir / "missing.bin").string();
  EXPECT_EQ(FileUtils::ReadFileAsBase64(missing), "");
  EXPECT_TRUE(log.Contains("warning Can't read input file: '" + missing + "'"));

  const std::string empty = (dir / "empty.bin").string();
  // An empty file and an absent one both return an empty string; only the log line tells them
  // apart.
  EXPECT_EQ(FileUtils::ReadFileAsBase64(empty), "");
  EXPECT_TRUE(log.Contains("warning Got empty file: '" + empty + "'"));

  // A folder is reported in the same way as a file that is not there.
  EXPECT_EQ(FileUtils::ReadFileAsBase64(dir.path().string()), "");
  EXPECT_TRUE(log.Contains("warning Can't read input file: '" + dir.path().string() + "'"));
}

TEST(FileUtils, RemoveFile) {
  TempDir dir;
  WriteFile(dir / "a.zip", "x");
  fs::create_directory(dir / "full");
  WriteFile(dir / "full" / "inner", "x");
  LogCapture log;
  EXPECT_TRUE(FileUtils::RemoveFile((dir / "a.zip").string()));
  EXPECT_FALSE(fs::exists(dir / "a.zip"));

  const std::string again = (dir / "a.zip").string();
  // Removing a path that no longer exists is a warning and false, not an exception.
  EXPECT_FALSE(FileUtils::RemoveFile(again));
  EXPECT_TRUE(log.Contains("warning Failed to remove file: " + again));

  const std::string full = (dir / "full").string();
  // A folder with content cannot be removed, and the resulting exception must stay inside the
  // function. Only the start of its log line is compared, as the rest is the error's own text.
  EXPECT_NO_THROW(EXPECT_FALSE(FileUtils::RemoveFile(full)));
  EXPECT_TRUE(log.ContainsText("error Exception while removing file " + full + ": "));
  EXPECT_TRUE(fs::exists(dir / "full" / "inner"));
}

}  // namespace
}  // namespace vader

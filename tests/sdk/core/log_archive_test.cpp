/*
 * Builds log archives from files with known ages and contents, then reads them back with minizip
 * to check names, order and data. The fixture points TMPDIR at a private folder, so a test can
 * find, count and remove the archives it causes. CreateLogsZip picks the newest logs, puts the
 * extra file first and retries with half the file count while the archive is too large; WriteZip,
 * tested directly further down, writes one given list. Captured log lines reveal the attempts
 * whose archives are already gone.
 */
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sdk/core/file_utils.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

namespace fs = std::filesystem;
using vader::test::LogCapture;
using vader::test::ScopedEnv;
using vader::test::TempDir;

// One archive member as read back: its stored name and its uncompressed bytes.
struct Entry {
  std::string name;
  std::string data;
};

// Keeps the order of the archive, since the tests look entries up by position. A file that cannot
// be opened records a failure and gives an empty list, so callers check the size or use at()
// before they index.
std::vector<Entry> ReadZip(const fs::path& path) {
  std::vector<Entry> entries;
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr) {
    ADD_FAILURE() << "not a zip archive: " << path;
    return entries;
  }
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    // minizip adds the terminating zero only when the name is shorter than the buffer, so test
    // names must stay below 512 characters.
    char name[512];
    EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0), UNZ_OK);
    // Method 8 is deflate in the zip format, so an entry that was merely stored fails here.
    EXPECT_EQ(info.compression_method, 8u);
    EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    std::string data(info.uncompressed_size, '\0');
    EXPECT_EQ(unzReadCurrentFile(zip, data.data(), static_cast<unsigned>(data.size())),
              static_cast<int>(data.size()));
    EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK);  // checks the CRC
    entries.push_back({name, data});
  }
  unzClose(zip);
  return entries;
}

// The same seed gives the same bytes, so a test can build the expected content again instead of
// keeping it. Random bytes hardly compress, which keeps archive sizes close to the input sizes.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(rng() & 0xFF);
  return bytes;
}

class LogArchiveTest : public ::testing::Test {
 protected:
  // Archives land in a private temporary folder.
  TempDir tmp_{"vader-zip-tmp"};
  // Must be declared after tmp_, because members are built in order of declaration and this one
  // needs the folder's path.
  ScopedEnv tmpEnv_{"TMPDIR", tmp_.path().string()};
  TempDir logs_{"vader-logs"};
  TempDir machineLogs_{"vader-machine-logs"};

  // Writes a log whose modification time is `age` seconds in the past.
  fs::path WriteLog(const fs::path& dir, const std::string& name, const std::string& data, int age) {
    const fs::path path = dir / name;
    // The unnamed stream is closed at the end of this statement. With a named one still open, a
    // later flush would overwrite the modification time set on the next line.
    std::ofstream(path, std::ios::binary) << data;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return path;
  }
  size_t ArchivesLeft() const {
    size_t n = 0;
    // The comparison adds 1 for each .zip file and 0 for anything else.
    for (const auto& e : fs::directory_iterator(tmp_.path())) n += e.path().extension() == ".zip";
    return n;
  }
};

TEST_F(LogArchiveTest, NewestLogsAndExtraFileWithinTheFileLimit) {
  for (int i = 0; i < 20; ++i) WriteLog(logs_.path(), "sdk_" + std::to_string(i) + ".log", "sdk log " + std::to_string(i), 100 + i);
  for (int i = 0; i < 10; ++i)
    WriteLog(machineLogs_.path(), "svc_" + std::to_string(i) + ".log", "svc log " + std::to_string(i), 10 * i + 5);
  // With an age of 0 this file and the next would come first among the logs if their names were
  // accepted.
  WriteLog(logs_.path(), "notes.txt", "not a log", 0);
  WriteLog(logs_.path(), "UPPER.LOG", "wrong case", 0);
  fs::create_directory(logs_.path() / "folder.log");  // not a regular file
  const fs::path extra = WriteLog(logs_.path(), "SystemSummary.json", "{\"CPU\":[]}", 1000);

  LogCapture log;
  // One folder in the list does not exist; it is passed over and the other two are still used.
  const std::string zip = FileUtils::CreateLogsZip(
      {logs_.path().string(), (logs_.path() / "missing").string(), machineLogs_.path().string()}, 25, 5000000,
      extra.string());
  ASSERT_FALSE(zip.empty());
  EXPECT_EQ(fs::path(zip).parent_path(), tmp_.path());
  EXPECT_EQ(fs::path(zip).filename().string().size(), 36u + 4u);
  EXPECT_EQ(fs::path(zip).extension(), ".zip");
  // The archive is readable and writable by its owner alone, with no rights for group or others.
  EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto entries = ReadZip(zip);
  // The extra file counts towards the limit: 1 extra, 10 service logs and 14 of the 20 SDK logs
  // make 25. It comes first although it is 1000 seconds old.
  ASSERT_EQ(entries.size(), 25u);
  EXPECT_EQ(entries[0].name, "SystemSummary.json");
  EXPECT_EQ(entries[0].data, "{\"CPU\":[]}");
  // Newest first: the ten service logs (5..95 s old), then sdk_0..sdk_13 (100..113 s old).
  for (int i = 0; i < 10; ++i) EXPECT_EQ(entries[1 + i].name, "svc_" + std::to_string(i) + ".log");
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(entries[11 + i].name, "sdk_" + std::to_string(i) + ".log");
    EXPECT_EQ(entries[11 + i].data, "sdk log " + std::to_string(i));
  }
  EXPECT_TRUE(log.ContainsText("info Created zip file:'" + zip + "' with 25files and size "));
  fs::remove(zip);
}

TEST_F(LogArchiveTest, HalvesTheFileCountUntilBelowTheByteLimit) {
  // Incompressible logs of 20 KB: 25 or 12 files are too large, 6 fit.
  for (int i = 0; i < 30; ++i) WriteLog(logs_.path(), std::to_string(i) + ".log", RandomBytes(20000, i), i + 1);
  LogCapture log;
  const std::string zip = FileUtils::CreateLogsZip({logs_.path().string()}, 25, 200000, "");
  ASSERT_FALSE(zip.empty());
  const auto entries = ReadZip(zip);
  // Random data keeps its size: 25 files are about 500000 bytes and 12 about 240000, both over the
  // limit of 200000, while 6 are about 120000. Halving is integer division, so 25 leads to 12 and
  // then 6.
  ASSERT_EQ(entries.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(entries[i].name, std::to_string(i) + ".log");
    EXPECT_EQ(entries[i].data, RandomBytes(20000, i));
  }
  EXPECT_TRUE(log.ContainsText("with 25files and size "));
  EXPECT_TRUE(log.ContainsText("with 12files and size "));
  EXPECT_TRUE(log.ContainsText("with 6files and size "));
  // The search stops at the first count that fits.
  EXPECT_FALSE(log.ContainsText("with 3files"));
  // The two archives that were too large have been deleted, and only the returned one remains.
  EXPECT_EQ(ArchivesLeft(), 1u);
  fs::remove(zip);
}

TEST_F(LogArchiveTest, TooLargeEvenWithOneFileGivesNothing) {
  WriteLog(logs_.path(), "a.log", RandomBytes(5000, 1), 1);
  // At 50000 random bytes this file alone exceeds the limit of 40000, so dropping logs cannot
  // help.
  const fs::path extra = WriteLog(logs_.path(), "SystemSummary.json", RandomBytes(50000, 2), 1);
  LogCapture log;
  EXPECT_EQ(FileUtils::CreateLogsZip({logs_.path().string()}, 25, 40000, extra.string()), "");
  // Attempts with 2 (all there are), 2, 1... files: 25, 12, 6, 3 and 1.
  int attempts = 0;
  for (const auto& line : log.Lines()) attempts += line.find("Created zip file:") != std::string::npos;
  EXPECT_EQ(attempts, 5);
  EXPECT_TRUE(log.ContainsText("with 1files and size "));
  EXPECT_EQ(ArchivesLeft(), 0u);
}

TEST_F(LogArchiveTest, SizeEqualToTheLimitCountsAsTooLarge) {
  WriteLog(logs_.path(), "a.log", RandomBytes(3000, 7), 1);
  // A run with a generous limit measures the archive. The next two runs use the same input and
  // expect the same size, which makes the limit exact to one byte.
  const std::string first = FileUtils::CreateLogsZip({logs_.path().string()}, 1, 5000000, "");
  ASSERT_FALSE(first.empty());
  const auto size = static_cast<int32_t>(fs::file_size(first));
  fs::remove(first);
  // With a single file there is no smaller count to try, so reaching the limit ends without an
  // archive.
  EXPECT_EQ(FileUtils::CreateLogsZip({logs_.path().string()}, 1, size, ""), "");
  const std::string fits = FileUtils::CreateLogsZip({logs_.path().string()}, 1, size + 1, "");
  EXPECT_FALSE(fits.empty());
  fs::remove(fits);
}

TEST_F(LogArchiveTest, NoLogsMeansNoArchiveEvenWithAnExtraFile) {
  WriteLog(logs_.path(), "readme.txt", "x", 1);
  // The extra file exists but does not count as a log, so it cannot justify an archive on its own.
  const fs::path extra = WriteLog(logs_.path(), "SystemSummary.json", "{}", 1);
  LogCapture log;
  EXPECT_EQ(FileUtils::CreateLogsZip({logs_.path().string(), "/nonexistent/vader/logs"}, 25, 5000000,
                                     extra.string()),
            "");
  EXPECT_TRUE(log.Contains("error No Log files present in provided directories"));
  EXPECT_EQ(ArchivesLeft(), 0u);
}

TEST_F(LogArchiveTest, EmptyLogSkippedMissingExtraIgnored) {
  // The empty log is the newer of the two, so it would be the first entry if it were not skipped.
  WriteLog(logs_.path(), "empty.log", "", 1);
  WriteLog(logs_.path(), "full.log", "content", 2);
  LogCapture log;
  // The extra path names a file that this test does not create. It is left out, and the archive is
  // still made.
  const std::string zip = FileUtils::CreateLogsZip({logs_.path().string()}, 25, 5000000,
                                                   (logs_.path() / "SystemSummary.json").string());
  ASSERT_FALSE(zip.empty());
  const auto entries = ReadZip(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "full.log");
  EXPECT_TRUE(log.Contains("error File '" + (logs_.path() / "empty.log").string() + "' is empty"));
  fs::remove(zip);
}

TEST_F(LogArchiveTest, WriteZipRefusesLinksAndReplacesArchives) {
  const fs::path a = WriteLog(logs_.path(), "a.log", "first", 1);
  LogCapture log;
  // An empty list is refused with a log line and no exception.
  EXPECT_FALSE(FileUtils::WriteZip((tmp_ / "x.zip").string(), {}));
  EXPECT_TRUE(log.Contains("error No files to zip"));

  // An existing archive is replaced.
  const fs::path zip = tmp_ / "out.zip";
  std::ofstream(zip) << "old content";
  ASSERT_TRUE(FileUtils::WriteZip(zip.string(), {a}));
  EXPECT_EQ(ReadZip(zip).at(0).data, "first");

  // A planted link in the shared folder is replaced, never followed.
  const fs::path victim = logs_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path link = tmp_ / "planted.zip";
  fs::create_symlink(victim, link);
  EXPECT_TRUE(FileUtils::WriteZip(link.string(), {a}));
  // The path now holds the archive itself, and the file the link pointed to keeps its text, as the
  // next lines check.
  EXPECT_FALSE(fs::is_symlink(link));
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep me");

  // A folder at the archive path is left alone.
  fs::create_directory(tmp_ / "dir.zip");
  // The name is taken by a folder, so the call returns false and logs the path.
  EXPECT_FALSE(FileUtils::WriteZip((tmp_ / "dir.zip").string(), {a}));
  EXPECT_TRUE(log.Contains("error Can't create zip file: '" + (tmp_ / "dir.zip").string() + "'"));
}

TEST_F(LogArchiveTest, UnreadableSizeFailsWithoutLeavingAnArchive) {
  const fs::path a = WriteLog(logs_.path(), "a.log", "first", 1);
  const fs::path zip = tmp_ / "partial.zip";
  // The absent file comes second, after one that can be archived. Looking up its size throws, so
  // this failure reaches the caller as an exception instead of the false that WriteZip returns in
  // other cases.
  EXPECT_THROW(FileUtils::WriteZip(zip.string(), {a, logs_ / "vanished.log"}), fs::filesystem_error);
  // The unfinished archive must be removed even though the function is left by an exception.
  EXPECT_FALSE(fs::exists(zip));
}

// Write failures (here: the file size limit, as a full disk would) are failures, and the
// truncated archive is removed instead of being reported as written.
using test::FileSizeLimit;

TEST_F(LogArchiveTest, WriteErrorsAreFailures) {
  const fs::path big = WriteLog(logs_.path(), "big.log", RandomBytes(200000, 3), 1);
  const fs::path small = WriteLog(logs_.path(), "small.log", RandomBytes(3000, 4), 2);
  LogCapture log;
  {
    // The limit belongs to this block, so each case below sets its own. 200000 random bytes cannot
    // shrink below 50000, which guarantees the failure.
    FileSizeLimit limit(50000);  // fails while entries are written
    EXPECT_FALSE(FileUtils::WriteZip((tmp_ / "a.zip").string(), {big}));
  }
  EXPECT_FALSE(fs::exists(tmp_ / "a.zip"));
  {
    FileSizeLimit limit(2000);  // everything fits the stream buffer: fails at the close
    EXPECT_FALSE(FileUtils::WriteZip((tmp_ / "b.zip").string(), {small}));
  }
  EXPECT_FALSE(fs::exists(tmp_ / "b.zip"));
  {
    FileSizeLimit limit(50000);
    // The two logs hold 203000 random bytes together. The byte limit of 5000000 would allow them,
    // so the empty result comes from the failed write and not from the archive's size.
    EXPECT_EQ(FileUtils::CreateLogsZip({logs_.path().string()}, 25, 5000000, ""), "");
  }
  EXPECT_TRUE(log.ContainsText("warning Can't create zip file: '"));
  // Counts each .zip file in the folder, so it covers the two direct attempts as well as whatever
  // CreateLogsZip began.
  EXPECT_EQ(ArchivesLeft(), 0u);
}

}  // namespace
}  // namespace vader

/*
 * Checks atomic replacement through its visible results: exact bytes, file mode, error text and
 * the number of entries left in the folder. Each test works in its own temporary folder, so one
 * extra entry betrays a leftover temporary file.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace vader::platform {
namespace {
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AtomicFile, WritesAndReplacesLeavingNoTemporaryFiles) {
  test::TempDir tmp;
  const auto file = tmp / "state.json";
  // The explicit length of 4 keeps the embedded NUL; without it the string would end after "a".
  std::string binary("a\0b\n", 4);
  ASSERT_TRUE(WriteFileAtomic(file, binary));
  EXPECT_EQ(ReadAll(file), binary);
  EXPECT_EQ(Mode(file), 0644u);

  // Replacing a 0644 file with ownerOnly must give 0600, so the old mode is not carried over.
  ASSERT_TRUE(WriteFileAtomic(file, "second", {.ownerOnly = true}));
  EXPECT_EQ(ReadAll(file), "second");
  EXPECT_EQ(Mode(file), 0600u);

  ASSERT_TRUE(WriteFileAtomic(file, ""));
  EXPECT_EQ(ReadAll(file), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, FailureLeavesTheOldContentAndSaysWhy) {
  test::TempDir tmp;
  // Missing folder: nothing can be created.
  std::string error;
  EXPECT_FALSE(WriteFileAtomic(tmp / "missing" / "f", "x", {}, &error));
  EXPECT_NE(error.find("temporary file"), std::string::npos) << error;

  // The target is a non-empty folder: the rename fails and the folder stays as it was.
  const auto dir = tmp / "busy";
  fs::create_directories(dir / "child");
  // Cleared so that text from the first failure cannot satisfy the next check.
  error.clear();
  EXPECT_FALSE(WriteFileAtomic(dir, "x", {}, &error));
  EXPECT_NE(error.find("cannot replace"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(dir / "child"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace vader::platform

#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace vader::platform {
namespace {
namespace fs = std::filesystem;

using test::FileMode;
using test::TempDir;

TEST(OwnerOnlyFile, CreatesMode0600AndNeverFollowsALink) {
  TempDir dir;
  int error = -1;
  // Made owner-only, whatever the process's creation mask allows.
  EXPECT_TRUE(OpenOwnerOnlyFile(dir / "new", OwnerOnlyCreate::kOpenOrCreate, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(FileMode(dir / "new"), 0600);

  // An existing file is opened as it is (content and mode kept).
  std::ofstream(dir / "kept") << "data";
  fs::permissions(dir / "kept", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(OpenOwnerOnlyFile(dir / "kept", OwnerOnlyCreate::kOpenOrCreate));
  EXPECT_EQ(FileMode(dir / "kept"), 0640);
  EXPECT_EQ(fs::file_size(dir / "kept"), 4u);

  // A new file only: an existing name is refused.
  EXPECT_FALSE(OpenOwnerOnlyFile(dir / "kept", OwnerOnlyCreate::kCreateNew, &error));
  EXPECT_EQ(error, EEXIST);

  // A name planted as a link (to a file that exists or not) is refused in both forms, and
  // nothing is made where it points.
  fs::create_symlink(dir / "target", dir / "planted");
  for (auto how : {OwnerOnlyCreate::kOpenOrCreate, OwnerOnlyCreate::kCreateNew}) {
    EXPECT_FALSE(OpenOwnerOnlyFile(dir / "planted", how, &error));
    EXPECT_NE(error, 0);
  }
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_EQ(CreateOwnerOnlyStream(dir / "planted"), nullptr);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(OwnerOnlyFile, StreamWritesANewFileOnly) {
  TempDir dir;
  std::FILE* file = CreateOwnerOnlyStream(dir / "archive");
  ASSERT_NE(file, nullptr);
  EXPECT_GE(std::fputs("zip", file), 0);
  EXPECT_EQ(std::fclose(file), 0);
  EXPECT_EQ(FileMode(dir / "archive"), 0600);
  std::ifstream in(dir / "archive");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "zip");
  EXPECT_EQ(CreateOwnerOnlyStream(dir / "archive"), nullptr);  // never replaces
}

TEST(FileStamps, TellVersionsApart) {
  TempDir dir;
  int error = 0;
  EXPECT_FALSE(ReadFileStamp(dir / "missing", &error));
  EXPECT_EQ(error, ENOENT);

  std::ofstream(dir / "settings") << "one";
  const auto first = ReadFileStamp(dir / "settings", &error);
  ASSERT_TRUE(first);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadFileStamp(dir / "settings"), first);
  // Same size, written later: the modification time tells.
  fs::last_write_time(dir / "settings", fs::last_write_time(dir / "settings") - std::chrono::seconds(5));
  const auto older = ReadFileStamp(dir / "settings");
  EXPECT_NE(older, first);
  // Replaced by another file of the same size and time: the identity tells.
  std::ofstream(dir / "other") << "two";
  fs::last_write_time(dir / "other", fs::last_write_time(dir / "settings"));
  fs::rename(dir / "other", dir / "settings");
  EXPECT_NE(ReadFileStamp(dir / "settings"), older);
}

TEST(OwnFolderMode, SetsTheModeButNeverThroughALink) {
  TempDir dir;
  const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  fs::create_directory(dir / "sockets");
  fs::permissions(dir / "sockets", fs::perms::owner_all | fs::perms::others_all);
  EXPECT_TRUE(SetOwnFolderMode(dir / "sockets", shared));
  EXPECT_EQ(FileMode(dir / "sockets"), 0755);
  EXPECT_TRUE(SetOwnFolderMode(dir / "sockets", shared));  // already so

  fs::create_directory(dir / "real");
  fs::permissions(dir / "real", fs::perms::owner_all);
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_FALSE(SetOwnFolderMode(dir / "link", shared));
  EXPECT_EQ(FileMode(dir / "real"), 0700);
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(SetOwnFolderMode(dir / "file", shared));
  EXPECT_FALSE(SetOwnFolderMode(dir / "missing", shared));
}

}  // namespace
}  // namespace vader::platform

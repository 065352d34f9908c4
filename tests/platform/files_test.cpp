/*
 * Runs the file helpers against real files in temporary folders and checks their results, the
 * permission bits on disk and the errno handed back through the optional error argument. Many
 * cases turn on what a name already stands for: a symlink, an existing file, a folder or nothing
 * at all. Where a call must refuse, the tests often look at the link's target or at the old
 * content as well, because a refusal that came after a change would still be wrong.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // Starts at -1, so the 0 expected below must have been written by the call itself.
  int error = -1;
  // Made owner-only, whatever the process's creation mask allows.
  EXPECT_TRUE(OpenOwnerOnlyFile(dir / "new", OwnerOnlyCreate::kOpenOrCreate, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(FileMode(dir / "new"), 0600);

  // An existing file is opened as it is (content and mode kept).
  std::ofstream(dir / "kept") << "data";
  // Group read makes this 0640, so a call that forced 0600 on an existing file would show.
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
  // Nothing has made the target, so the link dangles and a call that followed it would create the
  // file there. The two forms may fail with different codes, hence the check for non-zero only.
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
  // Closing flushes the stream's buffer; before that, the reader below could find the file still
  // empty.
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
  // The time was moved back by hand, so the test need not sleep until the clock has gone on.
  const auto older = ReadFileStamp(dir / "settings");
  EXPECT_NE(older, first);
  // Replaced by another file of the same size and time: the identity tells.
  std::ofstream(dir / "other") << "two";
  // Both files now hold three bytes and carry the same modification time. The rename brings in the
  // other file's inode, which must differ because the two files existed side by side.
  fs::last_write_time(dir / "other", fs::last_write_time(dir / "settings"));
  fs::rename(dir / "other", dir / "settings");
  EXPECT_NE(ReadFileStamp(dir / "settings"), older);
}

TEST(OwnFolderMode, SetsTheModeButNeverThroughALink) {
  TempDir dir;
  // 0700 for the owner, 0050 for the group and 0005 for others add up to 0755.
  const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  fs::create_directory(dir / "sockets");
  // Starts from 0707, so reaching 0755 takes both adding group bits and removing the write bit of
  // others.
  fs::permissions(dir / "sockets", fs::perms::owner_all | fs::perms::others_all);
  EXPECT_TRUE(SetOwnFolderMode(dir / "sockets", shared));
  EXPECT_EQ(FileMode(dir / "sockets"), 0755);
  EXPECT_TRUE(SetOwnFolderMode(dir / "sockets", shared));  // already so

  fs::create_directory(dir / "real");
  fs::permissions(dir / "real", fs::perms::owner_all);
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_FALSE(SetOwnFolderMode(dir / "link", shared));
  // The folder behind the link still has its old mode, so the refusal was not merely reported
  // after the change.
  EXPECT_EQ(FileMode(dir / "real"), 0700);
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(SetOwnFolderMode(dir / "file", shared));
  EXPECT_FALSE(SetOwnFolderMode(dir / "missing", shared));
}

TEST(FileStatus, KindOwnerAndModeFromPathLinkAndDescriptor) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // 0400, 0200 and 0002 make 0602, an unusual mode that a default would hardly match by chance.
  fs::permissions(dir / "file", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  fs::create_directory(dir / "shared");
  // The sticky bit is 01000, so the 01777 expected below also shows that the reported mode is not
  // cut down to the lower nine bits.
  fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
  fs::create_symlink(dir / "file", dir / "link");

  const auto file = StatusOf(dir / "file");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->regular);
  EXPECT_FALSE(file->directory);
  EXPECT_EQ(file->owner, EffectiveUserId());
  EXPECT_EQ(file->mode, 0602);

  const auto shared = StatusOf(dir / "shared");
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->directory);
  EXPECT_EQ(shared->mode, 01777);

  // Through the link by path; the link itself by LinkStatusOf.
  const auto followed = StatusOf(dir / "link");
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->regular);
  const auto link = LinkStatusOf(dir / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->symlink);
  EXPECT_FALSE(link->regular);

  int error = 0;
  EXPECT_FALSE(StatusOf(dir / "missing", &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(LinkStatusOf(dir / "missing", &error));
  EXPECT_EQ(error, ENOENT);

  const UniqueFd fd = OpenReadOnlyNoFollow(dir / "file");
  ASSERT_TRUE(fd);
  const auto opened = StatusOf(fd.Get());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->regular);
  EXPECT_EQ(opened->mode, 0602);
  // -1 is never an open descriptor, so the system call behind this has to fail with EBADF.
  EXPECT_FALSE(StatusOf(-1, &error));
  EXPECT_EQ(error, EBADF);
}

TEST(ReadOnlyNoFollow, RefusesALinkAndDoesNotStallOnAFifo) {
  TempDir dir;
  std::ofstream(dir / "file") << "content";
  fs::create_symlink(dir / "file", dir / "link");
  int error = 0;
  EXPECT_FALSE(OpenReadOnlyNoFollow(dir / "link", false, &error));
  EXPECT_EQ(error, ELOOP);
  EXPECT_FALSE(OpenReadOnlyNoFollow(dir / "missing", false, &error));
  EXPECT_EQ(error, ENOENT);

  // Without a writer, a blocking open of a FIFO would wait for ever.
  ASSERT_TRUE(MakeFolder(dir / "sub", 0700));
  const fs::path fifo = dir / "sub" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A non-blocking, read-only open of a FIFO succeeds at once even with no writer. Success
  // therefore does not mean that a regular file was opened.
  const UniqueFd fd = OpenReadOnlyNoFollow(fifo, /*nonBlocking=*/true, &error);
  EXPECT_TRUE(fd);
  // The kind is asked of the descriptor, so the answer is about the very object that was opened,
  // even if the name has since come to mean another.
  const auto status = StatusOf(fd.Get());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->regular);
}

TEST(NewFile, ExactModeNeverReplacesNorFollows) {
  TempDir dir;
  int error = 0;
  {
    UniqueFd fd = CreateNewFile(dir / "installer", 0700, &error);
    ASSERT_TRUE(fd);
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(FileMode(dir / "installer"), 0700);
  EXPECT_FALSE(CreateNewFile(dir / "installer", 0700, &error));
  EXPECT_EQ(error, EEXIST);
  fs::create_symlink(dir / "target", dir / "planted");
  EXPECT_FALSE(CreateNewFile(dir / "planted", 0700, &error));
  // An exclusive create counts the link itself as an existing name, even a dangling one, so the
  // code is EEXIST here and not the ELOOP of a no-follow open.
  EXPECT_EQ(error, EEXIST);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(FileContent, CopyReadAllAndReadAtAnOffset) {
  TempDir dir;
  // Bigger than one buffer, so the loops go round more than once.
  std::string data;
  // The digits come to 10 + 180 + 2,700 + 16,000 = 18,890 and the commas to 5,000, so the file has
  // 23,890 bytes.
  for (int i = 0; i < 5000; ++i) data += std::to_string(i) + ",";
  std::ofstream(dir / "source", std::ios::binary) << data;

  const UniqueFd source = OpenReadOnlyNoFollow(dir / "source");
  ASSERT_TRUE(source);
  UniqueFd copy = CreateNewFile(dir / "copy", 0600);
  ASSERT_TRUE(copy);
  int error = -1;
  EXPECT_TRUE(CopyToEnd(source.Get(), copy.Get(), &error));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(SyncFile(copy.Get()));

  // A new descriptor starts at offset 0, while the one used for writing stands at the end of the
  // copy.
  const UniqueFd reread = OpenReadOnlyNoFollow(dir / "copy");
  std::string text;
  EXPECT_TRUE(ReadToEnd(reread.Get(), &text));
  EXPECT_EQ(text, data);

  // At an offset, whatever the file position is.
  char buffer[4] = {};
  // The data begins "0,1,2,3,", so four bytes from offset 2 are "1,2,". The descriptor was just
  // read to its end, where a read from the current position would return nothing.
  EXPECT_EQ(ReadAt(reread.Get(), buffer, sizeof buffer, 2), 4);
  EXPECT_EQ(std::string(buffer, 4), data.substr(2, 4));
  // An offset equal to the size is the end of the file: the result is 0, distinct from the -1 of
  // an error.
  EXPECT_EQ(ReadAt(reread.Get(), buffer, sizeof buffer, static_cast<int64_t>(data.size())), 0);

  // Errors come back with their errno, never as success.
  EXPECT_FALSE(ReadToEnd(-1, &text, &error));
  EXPECT_EQ(error, EBADF);
  EXPECT_EQ(ReadAt(-1, buffer, sizeof buffer, 0, &error), -1);
  EXPECT_EQ(error, EBADF);
  // The first source descriptor is already at its end and would give the copy nothing to write. A
  // fresh one has data, so the bad target is really written to and its error comes out.
  const UniqueFd again = OpenReadOnlyNoFollow(dir / "source");
  EXPECT_FALSE(CopyToEnd(again.Get(), -1, &error));
  EXPECT_EQ(error, EBADF);
  EXPECT_FALSE(SyncFile(-1, &error));
  EXPECT_EQ(error, EBADF);
}

TEST(FolderAndFileCalls, ReportErrnoOnFailure) {
  TempDir dir;
  int error = 0;
  EXPECT_TRUE(MakeFolder(dir / "made", 0700, &error));
  EXPECT_EQ(FileMode(dir / "made"), 0700);
  EXPECT_FALSE(MakeFolder(dir / "made", 0700, &error));
  EXPECT_EQ(error, EEXIST);

  EXPECT_TRUE(SetMode(dir / "made", 0750));
  EXPECT_EQ(FileMode(dir / "made"), 0750);
  // Fails on the missing name instead of creating it.
  EXPECT_FALSE(SetMode(dir / "missing", 0700, &error));
  EXPECT_EQ(error, ENOENT);

  // A file only: a folder is never removed.
  EXPECT_FALSE(RemoveFile(dir / "made", &error));
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  std::ofstream(dir / "file") << "x";
  EXPECT_TRUE(CanWrite(dir / "file"));
  EXPECT_FALSE(CanWrite(dir / "missing"));
  EXPECT_TRUE(RemoveFile(dir / "file"));
  // The second removal finds no such name, so a file that is already gone counts as a failure and
  // callers that do not mind must look for ENOENT.
  EXPECT_FALSE(RemoveFile(dir / "file", &error));
  EXPECT_EQ(error, ENOENT);

  // The six X's are replaced inside the caller's string, which is how the new name comes back. The
  // length stays the same and the old text is lost, hence the copy kept for comparison.
  std::string pattern = (dir / "request-XXXXXX").string();
  const std::string before = pattern;
  ASSERT_TRUE(MakeUniqueFolder(pattern, &error));
  EXPECT_NE(pattern, before);
  EXPECT_EQ(pattern.size(), before.size());
  EXPECT_EQ(FileMode(pattern), 0700);
  // Without the X's at the end there is nothing to replace, and the call reports EINVAL.
  std::string bad = (dir / "no-pattern").string();
  EXPECT_FALSE(MakeUniqueFolder(bad, &error));
  EXPECT_EQ(error, EINVAL);
}

}  // namespace
}  // namespace vader::platform

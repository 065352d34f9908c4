// Which paths count as staged installers, and that deletion never leaves the staging folder.
#include "update/common/staged_installer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"
#include "update/common/machine_folders.h"

namespace vader {
namespace {

namespace fs = std::filesystem;

// The table creates none of its files, so the verdict has to come from the path's form: absolute,
// then the staging folder, one "request-" folder and a file name directly inside. The ".." row
// starts with the staging path yet leads out of it, so comparing the beginning is not enough. The
// "." row is refused although it names the same file as the first row, and the last row has no
// file name.
TEST(StagedInstallerTest, OnlyFilesInARequestFolderOfStagingCount) {
  test::IsolatedLocations locations;
  const fs::path staging = GetStagingFolder();
  struct Case {
    fs::path path;
    bool staged;
  };
  const std::vector<Case> cases = {
      {staging / "request-abc" / "setup.exe", true},
      {staging / "request-abc" / ".." / ".." / "Logs" / "x.exe", false},
      {staging / "request-abc" / "." / "setup.exe", false},
      {staging / "setup.exe", false},
      {staging / "other" / "setup.exe", false},
      {staging / "request-abc" / "deeper" / "setup.exe", false},
      {"Staging/request-abc/setup.exe", false},
      {"/tmp/setup.exe", false},
      {staging / "request-abc" / "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInStagingFolder(c.path), c.staged) << c.path;
}

TEST(StagedInstallerTest, DeletionStaysInsideStaging) {
  test::IsolatedLocations locations;
  const fs::path outside = locations.root() / "keep.exe";
  std::ofstream(outside) << "x";
  std::string error;
  // Refusal has to come before any removal: the file is still there afterwards.
  EXPECT_FALSE(DeleteStagedInstaller(outside, &error));
  EXPECT_NE(error.find("outside the staging folder"), std::string::npos);
  EXPECT_TRUE(fs::exists(outside));

  const fs::path request = GetStagingFolder() / "request-1";
  fs::create_directories(request);
  const fs::path installer = request / "setup.exe";
  std::ofstream(installer) << "x";
  std::ofstream(StagedHashFile(installer)) << "hash";
  // A neighbour that deletion must spare; it also keeps the request folder from being empty.
  std::ofstream(request / "other.exe") << "y";
  EXPECT_TRUE(DeleteStagedInstaller(installer, &error)) << error;
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(StagedHashFile(installer)));
  EXPECT_TRUE(fs::exists(request / "other.exe")) << "a folder that is not empty stays";
  // A repeated deletion succeeds, so a caller may try again without checking first.
  EXPECT_TRUE(DeleteStagedInstaller(installer, &error)) << "already gone counts as deleted";
}

}  // namespace
}  // namespace vader

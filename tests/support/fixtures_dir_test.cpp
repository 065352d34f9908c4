// Tests and benchmarks find the generated fixtures by one rule: the folder ctest names, else
// the build's own, so a program started by hand (a benchmark, a test under a debugger) finds
// what the fixture step made.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vader::test {
namespace {

TEST(GeneratedFixturesDirTest, WithoutTheVariableTheBuildsOwnFolderIsUsed) {
  const std::filesystem::path named = GeneratedFixturesDir();  // ctest names the build's folder
  ScopedEnv unset("VADER_TEST_FIXTURES_DIR", std::nullopt);
  EXPECT_EQ(GeneratedFixturesDir(), named);
  EXPECT_TRUE(std::filesystem::exists(GeneratedFixturesDir() / "double.onnx"));

  ScopedEnv empty("VADER_TEST_FIXTURES_DIR", "");
  EXPECT_EQ(GeneratedFixturesDir(), named);
}

}  // namespace
}  // namespace vader::test

#pragma once
// Where the generated fixtures (models, containers) live, for tests and benchmarks alike:
// VADER_TEST_FIXTURES_DIR when it is set (ctest sets it for every test), else the build's own
// fixture folder, which the build compiles in as VADER_BUILD_FIXTURES_DIR and which the
// fixture step of ctest and scripts/bench fill.
#include <cstdlib>
#include <filesystem>

#ifndef VADER_BUILD_FIXTURES_DIR
#error "VADER_BUILD_FIXTURES_DIR must name the build's fixture folder"
#endif

namespace vader::test {

inline std::filesystem::path FixturesDirFromEnvironmentOrBuild() {
  const char* dir = std::getenv("VADER_TEST_FIXTURES_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path(VADER_BUILD_FIXTURES_DIR);
}

}  // namespace vader::test

#pragma once
// Whole-file reads for tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vader::test {

// The file's bytes; empty when it cannot be opened.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vader::test

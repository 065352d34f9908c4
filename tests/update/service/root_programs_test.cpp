// The programs that run as root carry no library search path of their own: a RUNPATH into the
// build's dependency cache would let whoever can write there plant a library that root loads.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vader {
namespace {

// The DT_RPATH and DT_RUNPATH texts of an ELF64 program, read from its dynamic section.
std::vector<std::string> SearchPaths(const std::string& program) {
  std::ifstream in(program, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(bytes.size(), sizeof(Elf64_Ehdr)) << program;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return {"<unreadable>"};
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  std::vector<Elf64_Dyn> dynamic;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + header.e_phoff + static_cast<size_t>(i) * header.e_phentsize, sizeof ph);
    if (ph.p_type != PT_DYNAMIC) continue;
    for (size_t at = ph.p_offset; at + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, bytes.data() + at, sizeof d);
      if (d.d_tag == DT_NULL) break;
      dynamic.push_back(d);
    }
  }
  EXPECT_FALSE(dynamic.empty()) << program << " has no dynamic section";
  // The string table's address, turned into a file offset through the loadable segments.
  uint64_t strtab = 0;
  for (const auto& d : dynamic) {
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
  }
  auto offsetOf = [&](uint64_t address) -> uint64_t {
    for (int i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr ph;
      std::memcpy(&ph, bytes.data() + header.e_phoff + static_cast<size_t>(i) * header.e_phentsize, sizeof ph);
      if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address < ph.p_vaddr + ph.p_filesz) {
        return address - ph.p_vaddr + ph.p_offset;
      }
    }
    return 0;
  };
  std::vector<std::string> paths;
  for (const auto& d : dynamic) {
    if (d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH) {
      const uint64_t at = offsetOf(strtab) + d.d_un.d_val;
      paths.push_back(at < bytes.size() ? std::string(bytes.c_str() + at) : "<bad offset>");
    }
  }
  return paths;
}

TEST(RootProgramsTest, CarryNoLibrarySearchPath) {
  for (const char* program : {UPDATE_SERVICE_PROGRAM, UPDATE_UPDATER_PROGRAM, UPDATE_RUN_TASK_PROGRAM}) {
    const auto paths = SearchPaths(program);
    EXPECT_TRUE(paths.empty()) << program << " searches " << (paths.empty() ? "" : paths.front());
  }
}

}  // namespace
}  // namespace vader

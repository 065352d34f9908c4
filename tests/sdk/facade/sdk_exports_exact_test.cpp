// The dynamic symbol table of libVaderSdk.so holds exactly the host interface: the two
// creation functions, the enumeration names and the three interfaces' type information.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

// Defined, exported symbols as `nm -D -C` prints them (the names only).
std::set<std::string> ExportedNames(const std::string& library) {
  std::set<std::string> names;
  // The -C option demangles, so names come out in the readable form the test compares;
  // --defined-only leaves out symbols the library merely imports. The path sits in single quotes
  // for the shell, so it must not contain one itself.
  const std::string command = "nm -D -C --defined-only '" + library + "'";
  // pclose runs as the deleter on each return path and its exit status is dropped, so a failing nm
  // shows up only as an empty set.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return names;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "<address> <type> <name>"
    const size_t first = text.find(' ');
    // Demangled names contain spaces themselves, so only the first two spaces split the line:
    // "0000000000001a20 V typeinfo for vader::IVaderSdk" yields "typeinfo for vader::IVaderSdk". A
    // line with fewer than two spaces is skipped.
    const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos) continue;
    names.insert(text.substr(second + 1));
  }
  return names;
}

TEST(SdkFacadeExports, ExactlyTheHostInterface) {
  // Entries must match the demangler's spelling exactly, "AppInitParams const&" rather than "const
  // AppInitParams&"; changing a parameter type changes the entry.
  const std::set<std::string> expected = {
      "vader::CreateVaderAppSdk(vader::AppInitParams const&)",
      "vader::CreateVaderSdk(vader::InitParams const&)",
      "vader::GetEnumName(vader::ActivateMechanism)",
      "vader::GetEnumName(vader::AudioDeviceState)",
      "vader::GetEnumName(vader::EnvironmentType)",
      "vader::GetEnumName(vader::ProductType)",
      "vader::GetEnumName(vader::SynthesisContext)",
      "vader::GetEnumName(vader::UserProfileType)",
      "vader::GetEnumName(vader::VoicePersonalisationType)",
      "vader::GetEnumName(vader::VoiceType)",
      "typeinfo for vader::IVaderSdk",
      "typeinfo for vader::IVaderAppSdk",
      "typeinfo for vader::IVaderServerSdk",
      "typeinfo name for vader::IVaderSdk",
      "typeinfo name for vader::IVaderAppSdk",
      "typeinfo name for vader::IVaderServerSdk",
  };
  const auto exported = ExportedNames(VADER_SDK_LIBRARY);
  ASSERT_FALSE(exported.empty()) << "nm read nothing from " << VADER_SDK_LIBRARY;
  // Both differences are collected in full before checking, so one failing run names every
  // mismatch.
  std::string extra, missing;
  for (const auto& name : exported)
    if (!expected.count(name)) extra += "\n  " + name;
  for (const auto& name : expected)
    if (!exported.count(name)) missing += "\n  " + name;
  EXPECT_TRUE(extra.empty()) << "exported but not part of the interface:" << extra;
  EXPECT_TRUE(missing.empty()) << "part of the interface but not exported:" << missing;
}

}  // namespace

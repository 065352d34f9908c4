// What libVaderSdk.so exports: every symbol the SDK's sources mark for export resolves through
// dlsym, and nothing else (no template instantiation of a header-only library) is exported.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vader/vader_sdk.h"

namespace vader {
namespace {

// One named entry of a symbol table. The binding and visibility are the raw ELF values (STB_*,
// STV_*), and defined is false for a symbol the file only imports.
struct Symbol {
  std::string name;
  unsigned char binding;
  unsigned char visibility;
  bool defined;
};

// The symbols of an ELF64 file's dynamic (.dynsym) or full (.symtab) symbol table.
std::vector<Symbol> ReadSymbols(const std::string& path, bool dynamic) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The size is checked first, so the magic and class bytes can be read. The class matters because
  // everything below is read through the 64-bit structures.
  if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error("not an ELF64 file: " + path);
  // Every later read goes through this bounds check. It subtracts rather than adds, so a huge
  // offset cannot wrap around: in a file of 100 bytes, offset 90 with size 20 fails because 20
  // exceeds the 10 bytes left.
  auto at = [&](size_t offset, size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset)
      throw std::runtime_error("truncated ELF file: " + path);
    return bytes.data() + offset;
  };
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  // The step between headers is the entry size the file states, while the copy takes the
  // structure's own size. Copying also avoids reading through a misaligned pointer.
  for (size_t i = 0; i < sections.size(); ++i)
    std::memcpy(&sections[i], at(header.e_shoff + i * header.e_shentsize, sizeof(Elf64_Shdr)),
                sizeof(Elf64_Shdr));
  std::vector<Symbol> symbols;
  const uint32_t wanted = dynamic ? SHT_DYNSYM : SHT_SYMTAB;
  for (const auto& section : sections) {
    // For a symbol table, sh_link is the index of the section that holds its names.
    if (section.sh_type != wanted || section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    const char* names = at(strings.sh_offset, strings.sh_size);
    // A partial entry at the end is not read: with entries of 24 bytes and a section of 60, the
    // loop reads at 0 and 24 and stops at 48, as 72 exceeds 60.
    for (size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size; offset += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, at(section.sh_offset + offset, sizeof(sym)), sizeof(sym));
      // Name offset 0 means no name, which also drops the null entry that starts every symbol
      // table.
      if (sym.st_name == 0 || sym.st_name >= strings.sh_size) continue;
      // strnlen stops at the end of the string table, so a last name without a terminator cannot
      // run past it.
      symbols.push_back({std::string(names + sym.st_name, strnlen(names + sym.st_name, strings.sh_size - sym.st_name)),
                         static_cast<unsigned char>(ELF64_ST_BIND(sym.st_info)),
                         static_cast<unsigned char>(ELF64_ST_VISIBILITY(sym.st_other)),
                         sym.st_shndx != SHN_UNDEF});
    }
  }
  return symbols;
}

// True for what other modules can link against: defined here, not local to its object, and neither
// hidden nor internal. GNU unique binding counts too, since GCC can give it to the statics of
// templates and inline functions.
bool IsExternal(const Symbol& s) {
  return s.defined && (s.binding == STB_GLOBAL || s.binding == STB_WEAK || s.binding == STB_GNU_UNIQUE) &&
         (s.visibility == STV_DEFAULT || s.visibility == STV_PROTECTED);
}

// A name that cannot be demangled comes back unchanged. The demangler allocates its result with
// malloc, hence the copy and the free.
std::string Demangle(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string result(text);
  std::free(text);
  return result;
}

// The name a symbol belongs to: the demangled name without the prefix of type information,
// tables, guards and thunks.
std::string OwnerName(const std::string& mangled) {
  const std::string demangled = Demangle(mangled);
  std::string_view name = demangled;
  // At most one prefix is removed, so "vtable for vader::X" becomes "vader::X" and can be tested
  // by how it starts.
  for (std::string_view prefix : {"typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ",
                                  "construction vtable for ", "guard variable for ", "non-virtual thunk to ",
                                  "virtual thunk to ", "covariant return thunk to "}) {
    if (name.rfind(prefix, 0) == 0) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(name);
}

// The SDK's own names: C++ names in its namespace (also their type information, tables and
// statics), and plain C names. Anything else is a header-only library's symbol.
bool IsOwnName(const std::string& mangled) {
  if (mangled.rfind("_Z", 0) != 0) return true;  // extern "C"
  // The match is anchored at the start, so std::vector<vader::X> counts as foreign although it
  // mentions the namespace.
  return OwnerName(mangled).rfind("vader::", 0) == 0;
}

// Reads one path per line. A list that cannot be opened gives an empty result, which the calling
// test rejects.
std::vector<std::string> ObjectFiles() {
  std::ifstream list(VADER_SDK_OBJECTS_LIST);
  std::vector<std::string> files;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) files.push_back(line);
  return files;
}

TEST(SdkExports, OnlyTheSdksOwnNames) {
  const auto symbols = ReadSymbols(VADER_SDK_LIBRARY, true);
  std::vector<std::string> foreign;
  size_t exported = 0;
  for (const auto& s : symbols) {
    if (!IsExternal(s)) continue;
    ++exported;
    if (!IsOwnName(s.name)) foreign.push_back(Demangle(s.name));
  }
  // Without this, an empty or unread symbol table would pass the test, having no foreign names
  // either.
  EXPECT_GT(exported, 0u);
  std::string list;
  for (const auto& name : foreign) list += "\n  " + name;
  EXPECT_TRUE(foreign.empty()) << foreign.size() << " foreign symbols exported:" << list;
}

// The SDK's internal layers stay inside: the HTTP session wrapper (a host may link an HTTP
// library of its own) and the platform layers linked in statically.
TEST(SdkExports, InternalLayersAreNotExported) {
  std::vector<std::string> leaked;
  for (const auto& s : ReadSymbols(VADER_SDK_LIBRARY, true)) {
    if (!IsExternal(s)) continue;
    const std::string name = OwnerName(s.name);
    // The two vader:: prefixes pass IsOwnName, so the test above cannot notice them.
    for (std::string_view inner : {"vader::http::", "vader::platform::", "cpr::"}) {
      if (name.rfind(inner, 0) == 0) leaked.push_back(name);
    }
  }
  std::string list;
  for (const auto& name : leaked) list += "\n  " + name;
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " internal symbols exported:" << list;
}

// Every symbol that the SDK's objects offer for export (the compiler marks it default
// visibility: VADER_SDK_API) is found by dlsym in the shared library.
TEST(SdkExports, EveryMarkedSymbolResolves) {
  // RTLD_NOW resolves the library's function references while loading, so an unresolved one fails
  // here and not at a later call.
  void* sdk = dlopen(VADER_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(sdk, nullptr) << dlerror();
  const auto objects = ObjectFiles();
  ASSERT_FALSE(objects.empty());
  // A set, because several objects can each hold a copy of the same inline function.
  std::set<std::string> marked;
  for (const auto& object : objects) {
    // Object files have no dynamic table yet, so the full one is read.
    for (const auto& s : ReadSymbols(object, false)) {
      if (IsExternal(s) && IsOwnName(s.name)) marked.insert(s.name);
    }
  }
  EXPECT_GE(marked.size(), 8u);  // at least the enumeration names
  std::vector<std::string> missing;
  for (const auto& name : marked) {
    // The lookup needs the mangled name; the demangled one is for the message.
    if (dlsym(sdk, name.c_str()) == nullptr) missing.push_back(Demangle(name));
  }
  std::string list;
  for (const auto& name : missing) list += "\n  " + name;
  EXPECT_TRUE(missing.empty()) << missing.size() << " marked symbols not exported:" << list;
}

template <typename E>
using NameFn = std::string_view (*)(E);

// Gives null if the symbol is absent. The cast checks nothing, so E has to be the enumeration
// spelled in the mangled name.
template <typename E>
NameFn<E> Resolve(void* sdk, const char* mangled) {
  return reinterpret_cast<NameFn<E>>(dlsym(sdk, mangled));
}

TEST(SdkExports, EnumerationNamesCallableThroughTheLibrary) {
  void* sdk = dlopen(VADER_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(sdk, nullptr) << dlerror();
  // The numbers in a mangled name are the lengths of the names after them, and S_ repeats vader:
  // this is vader::GetEnumName(vader::ActivateMechanism). Renaming an enumeration means changing
  // both its text and its length.
  const auto mechanism = Resolve<ActivateMechanism>(sdk, "_ZN5vader11GetEnumNameENS_17ActivateMechanismE");
  const auto state = Resolve<AudioDeviceState>(sdk, "_ZN5vader11GetEnumNameENS_16AudioDeviceStateE");
  const auto environment = Resolve<EnvironmentType>(sdk, "_ZN5vader11GetEnumNameENS_15EnvironmentTypeE");
  const auto product = Resolve<ProductType>(sdk, "_ZN5vader11GetEnumNameENS_11ProductTypeE");
  const auto context = Resolve<SynthesisContext>(sdk, "_ZN5vader11GetEnumNameENS_16SynthesisContextE");
  const auto profile = Resolve<UserProfileType>(sdk, "_ZN5vader11GetEnumNameENS_15UserProfileTypeE");
  const auto personalisation =
      Resolve<VoicePersonalisationType>(sdk, "_ZN5vader11GetEnumNameENS_24VoicePersonalisationTypeE");
  const auto voice = Resolve<VoiceType>(sdk, "_ZN5vader11GetEnumNameENS_9VoiceTypeE");
  // Stops before the calls below, which would otherwise go through a null pointer.
  ASSERT_TRUE(mechanism && state && environment && product && context && profile && personalisation && voice);
  EXPECT_EQ(mechanism(ActivateMechanism::SSO), "SSO");
  EXPECT_EQ(state(static_cast<AudioDeviceState>(7)), "Expired");
  EXPECT_EQ(environment(EnvironmentType::Uat), "uat");
  // A value outside the enumeration has to give a text too, not fail.
  EXPECT_EQ(product(static_cast<ProductType>(-1)), "Unknown");
  EXPECT_EQ(context(SynthesisContext::UserPreference), "UserPreference");
  EXPECT_EQ(profile(UserProfileType::LocalOrWorkgroup), "LocalOrWorkgroup");
  EXPECT_EQ(personalisation(VoicePersonalisationType::Auto), "Auto");
  EXPECT_EQ(voice(VoiceType::Masculine), "Masculine");
}

}  // namespace
}  // namespace vader

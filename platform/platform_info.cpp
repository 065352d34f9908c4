// Linux sources of the system information.
#include "platform/platform_info.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/locations.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpu_features/cpuinfo_x86.h>
#endif

namespace fs = std::filesystem;

namespace vader::platform {
namespace {

// Once first is found, the search from the end must succeed too, so the length is at least 1.
std::string TrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// The online processors in the kernel's list form ("0-3,5"); 0 when unreadable.
int32_t CountCpuList(const std::string& list) {
  // "0-3,5" counts 4 for the range and 1 for the single number, giving 5. A reversed range adds
  // nothing.
  int32_t count = 0;
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ',');) {
    part = TrimBlanks(part);
    if (part.empty()) continue;
    try {
      const size_t dash = part.find('-');
      const long first = std::stol(part.substr(0, dash));
      const long last = dash == std::string::npos ? first : std::stol(part.substr(dash + 1));
      if (last >= first) count += static_cast<int32_t>(last - first + 1);
    } catch (const std::exception&) {
      // One malformed part voids the whole list, so a partial count is never returned.
      return 0;
    }
  }
  return count;
}

#if defined(__x86_64__) || defined(__i386__)
// Asks the processor itself and not a file, so the root folder of the other sources has no effect
// on it.
IPlatformInfo::CpuInfo CpuIdentityFromCpuid() {
  const auto info = cpu_features::GetX86Info();
  return {TrimBlanks(info.vendor), TrimBlanks(info.brand_string)};
}
#endif

// nullopt means the file could not be opened or holds no line; a blank first line gives an empty
// string, so callers that need text test for both.
std::optional<std::string> ReadFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return TrimBlanks(line);
}

// KEY=value lines of os-release; values may be quoted with simple backslash escapes.
std::map<std::string, std::string> ReadOsRelease(const fs::path& root) {
  std::map<std::string, std::string> values;
  for (const char* candidate : {"etc/os-release", "usr/lib/os-release"}) {
    std::ifstream in(root / candidate);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      std::string value = TrimBlanks(line.substr(eq + 1));
      // The size test keeps a lone quote character from being taken as both the opening and the
      // closing quote.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        std::string unquoted;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
          // A backslash is dropped and the character after it kept: "a\"b" becomes a"b. The bound
          // stops the skip from landing on the closing quote, so a backslash just before it stays.
          if (value[i] == '\\' && i + 2 < value.size()) ++i;
          unquoted.push_back(value[i]);
        }
        value = unquoted;
      }
      values[TrimBlanks(line.substr(0, eq))] = value;
    }
    // The first file that opens is the only one used; the two are not merged.
    break;
  }
  return values;
}

// The first "key : value" of /proc/cpuinfo with that key.
std::string CpuInfoField(const fs::path& root, const std::string& key) {
  std::ifstream in(root / "proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    // The whole trimmed key is compared, so "model" doesn't match a "model name" line. Splitting
    // at the first colon keeps later colons in the value.
    if (colon != std::string::npos && TrimBlanks(line.substr(0, colon)) == key)
      return TrimBlanks(line.substr(colon + 1));
  }
  return {};
}

// Facts read from files are looked up below root_, so another folder tree can stand in for the
// real system. The user name, error texts, architecture and cpuIdentity_ don't go through it. Each
// call reads its sources again.
class LinuxPlatformInfo final : public IPlatformInfo {
 public:
  explicit LinuxPlatformInfo(PlatformInfoSources sources)
      : root_(std::move(sources.root)), cpuIdentity_(std::move(sources.cpuIdentity)) {}

  std::optional<std::string> ComputerName() override {
    const auto host = HostName();
    if (!host || host->empty()) return std::nullopt;
    // The original system's computer names hold at most 15 characters.
    return host->substr(0, 15);
  }

  std::optional<std::string> UserName() override { return CurrentUserName(); }

  // A machine joined to a directory domain through realmd/sssd has a [domain/NAME] section
  // with "id_provider = ad" in sssd's configuration. The DNS search domain is not used: it
  // would report home machines as joined.
  std::optional<std::string> DnsDomain() override {
    // sssd reads its main file, then the snippets in name order.
    std::vector<fs::path> files;
    std::error_code ec;
    // With ec given, a missing folder yields an empty range and no exception, so a machine without
    // sssd simply collects no files.
    for (const auto& entry : fs::directory_iterator(root_ / "etc/sssd/conf.d", ec)) {
      if (entry.path().extension() == ".conf") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    const fs::path main = root_ / "etc/sssd/sssd.conf";
    // Inserted after the sort so that the main file is read first and snippets can override it.
    if (fs::exists(main, ec)) files.insert(files.begin(), main);
    bool unreadable = false;
    std::string section;
    std::map<std::string, std::pair<bool, std::string>> domains;  // name -> (ad, ad_domain)
    for (const auto& file : files) {
      std::ifstream in(file);
      if (!in) {
        unreadable = true;
        continue;
      }
      std::string line;
      while (std::getline(in, line)) {
        line = TrimBlanks(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
          section = TrimBlanks(line.substr(1, line.size() - 2));
          continue;
        }
        if (section.rfind("domain/", 0) != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = TrimBlanks(line.substr(0, eq));
        const std::string value = TrimBlanks(line.substr(eq + 1));
        // substr(7) removes "domain/", so [domain/corp.example] is stored as corp.example.
        // Sections of the same name in several files share one entry, and the last value read
        // wins: a later id_provider other than "ad" undoes an earlier one.
        auto& domain = domains[section.substr(7)];
        if (key == "id_provider") domain.first = (value == "ad");
        if (key == "ad_domain") domain.second = value;
      }
    }
    for (const auto& [name, info] : domains) {
      // The map is ordered by name, so among several AD domains the alphabetically first is
      // reported, whatever the file order. An explicit ad_domain takes precedence over the
      // section's name.
      if (info.first) return info.second.empty() ? name : info.second;
    }
    // nullopt says the answer is unknown, an empty string that the machine is not joined. sssd's
    // files are normally readable by root only, so an ordinary user often ends here. A domain
    // found in a readable file has already been returned.
    if (unreadable) return std::nullopt;
    return std::string();
  }

  AadJoinInfo AadJoin() override { return {}; }  // no cloud-directory join on Linux

  std::optional<std::string> NetBiosName() override {
    auto host = HostName();
    if (!host || host->empty()) return std::nullopt;
    // Cut at the first dot, then to 15 characters: build-server-0042.example becomes
    // BUILD-SERVER-00. Without a dot, find gives npos and the whole name goes on to the second
    // cut.
    std::string name = host->substr(0, host->find('.')).substr(0, 15);
    // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast to unsigned char first.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }

  std::string ErrorText(int32_t code) override {
    const std::string text = SystemErrorText(code);
    return text.empty() ? "Unknown error" : text;
  }

  OsInfo Os() override {
    OsInfo os;
    os.name = "Linux";
    const auto release = ReadOsRelease(root_);
    std::string pretty;
    if (auto it = release.find("PRETTY_NAME"); it != release.end()) pretty = it->second;
    if (auto it = release.find("NAME"); it != release.end()) os.manufacturer = it->second;
    const auto kernel = ReadFirstLine(root_ / "proc/sys/kernel/osrelease");
    os.version = pretty;
    // The blank goes in only when there is a PRETTY_NAME: "Example 1" and kernel 6.1.0 give
    // "Example 1 6.1.0", the kernel alone gives "6.1.0".
    if (kernel && !kernel->empty()) os.version += (pretty.empty() ? "" : " ") + *kernel;
    return os;
  }

  CpuInfo Cpu() override {
    CpuInfo cpu;
    if (cpuIdentity_) cpu = cpuIdentity_();
    // The files only fill what cpuIdentity_ left empty. ARM kernels list no vendor_id but a "CPU
    // implementer" code, so that is tried second.
    if (cpu.vendor.empty()) cpu.vendor = CpuInfoField(root_, "vendor_id");
    if (cpu.vendor.empty()) cpu.vendor = CpuInfoField(root_, "CPU implementer");
    if (cpu.brand.empty()) cpu.brand = CpuInfoField(root_, "model name");
    return cpu;
  }

  std::optional<uint64_t> TotalMemoryBytes() override {
    std::ifstream in(root_ / "proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // A line without a number after its key fails the extraction and is passed over.
      if (fields >> key >> value && key == "MemTotal:") {
        fields >> unit;
        // The kernel's kB here means 1024 bytes: 16384 kB gives 16777216.
        return unit == "kB" ? value * 1024 : value;
      }
    }
    return std::nullopt;
  }

  DeviceInfo Device() override {
    DeviceInfo device;
    const fs::path dmi = root_ / "sys/class/dmi/id";
    device.manufacturer = ReadFirstLine(dmi / "sys_vendor").value_or("");
    device.model = ReadFirstLine(dmi / "product_name").value_or("");
    return device;
  }

  ProcessorCounts Processors() override {
    ProcessorCounts counts;
    // Core ids repeat from one package to the next, so a core is identified by the pair. Hardware
    // threads of one core share a pair: two packages of four cores with two threads each give 16
    // logical processors and 8 cores.
    std::set<std::pair<std::string, std::string>> cores;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / "sys/devices/system/cpu", ec)) {
      const std::string name = entry.path().filename().string();
      // Keeps cpu0 or cpu12 and skips neighbours such as cpufreq and cpuidle; the length test
      // rules out a bare "cpu", for which all_of would be true.
      if (name.size() < 4 || name.rfind("cpu", 0) != 0 ||
          !std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); }))
        continue;
      const auto package = ReadFirstLine(entry.path() / "topology/physical_package_id");
      const auto core = ReadFirstLine(entry.path() / "topology/core_id");
      if (!package || !core) continue;  // offline processors have no topology
      ++counts.logical;
      cores.emplace(*package, *core);
    }
    if (counts.logical == 0) {
      // No topology (some containers and virtual machines): the kernel's list of online ones.
      counts.logical = CountCpuList(ReadFirstLine(root_ / "sys/devices/system/cpu/online").value_or(""));
    }
    // Without topology the cores can't be told apart, so each logical processor counts as one.
    counts.cores = cores.empty() ? counts.logical : static_cast<int32_t>(cores.size());
    return counts;
  }

  std::string Architecture() override {
    utsname names{};
    if (::uname(&names) != 0) return {};
    return ArchitectureName(names.machine);
  }

 private:
  // The kernel's host name (what gethostname gives), read like every other fact.
  std::optional<std::string> HostName() { return ReadFirstLine(root_ / "proc/sys/kernel/hostname"); }

  // Paths are appended without a leading slash, because an absolute right-hand side of operator/
  // would replace root_ altogether.
  fs::path root_;
  // May be empty, as it is by default on processors other than x86; Cpu() then relies on
  // /proc/cpuinfo alone.
  std::function<CpuInfo()> cpuIdentity_;
};

}  // namespace

std::shared_ptr<IPlatformInfo> CreateLinuxPlatformInfo() {
  PlatformInfoSources sources;
#if defined(__x86_64__) || defined(__i386__)
  sources.cpuIdentity = CpuIdentityFromCpuid;
#endif
  return CreateLinuxPlatformInfo(std::move(sources));
}

std::shared_ptr<IPlatformInfo> CreateLinuxPlatformInfo(PlatformInfoSources sources) {
  return std::make_shared<LinuxPlatformInfo>(std::move(sources));
}

std::string ArchitectureName(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  // Has to follow the exact names, because "arm64" also starts with "arm". This catches names such
  // as armv7l; an unknown machine gives an empty string.
  if (machine.rfind("arm", 0) == 0) return "ARM";
  return {};
}

std::string SystemErrorText(int32_t code) {
  // A glibc extension that, unlike strerror, returns null for an unknown code and doesn't
  // translate the text, so the result is the same in every locale.
  const char* text = strerrordesc_np(code);
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace vader::platform

/*
 * Tests the collection of machine and user facts and the JSON summary made from them. A fake
 * platform with settable answers drives UserInfo and SystemInfo through join detection, failed and
 * throwing queries and invalid UTF-8. The Linux implementation is then run over small file trees
 * written to a temporary directory, so its parsing does not depend on the host. The last test uses
 * the real machine and therefore checks bounds and relations instead of fixed values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "sdk/core/system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vader::test::LogCapture;
using vader::test::TempDir;

// Answers as configured; unset answers fail.
class FakePlatform : public IPlatformInfo {
 public:
  // The defaults describe a healthy machine that belongs to no domain. An empty dnsDomain means
  // "asked, and there is none", whereas nullopt means the query failed.
  std::optional<std::string> computerName = "HOST", userName = "agent", dnsDomain = "",
                             netBiosName = "HOST";
  AadJoinInfo aad;
  OsInfo os{"Linux", "Test OS 1", "Test Vendor"};
  CpuInfo cpu{"GenuineIntel", "Test CPU"};
  std::optional<uint64_t> memory = 8ULL << 30;
  DeviceInfo device{"Maker", "Model X"};
  ProcessorCounts counts{4, 8};
  std::string arch = "x64";
  bool throwEverywhere = false;

  // Called by every query but ErrorText, so an error message can still be built while the queries
  // throw.
  void MaybeThrow() {
    if (throwEverywhere) throw std::runtime_error("query failed");
  }
  std::optional<std::string> ComputerName() override { MaybeThrow(); return computerName; }
  std::optional<std::string> UserName() override { MaybeThrow(); return userName; }
  std::optional<std::string> DnsDomain() override { MaybeThrow(); return dnsDomain; }
  AadJoinInfo AadJoin() override { MaybeThrow(); return aad; }
  std::optional<std::string> NetBiosName() override { MaybeThrow(); return netBiosName; }
  std::string ErrorText(int32_t code) override { return "error " + std::to_string(code); }
  OsInfo Os() override { MaybeThrow(); return os; }
  CpuInfo Cpu() override { MaybeThrow(); return cpu; }
  std::optional<uint64_t> TotalMemoryBytes() override { MaybeThrow(); return memory; }
  DeviceInfo Device() override {
    // Lets this one query fail while the others still answer.
    if (deviceThrows) throw std::runtime_error("device query failed");
    MaybeThrow();
    return device;
  }
  ProcessorCounts Processors() override { MaybeThrow(); return counts; }
  std::string Architecture() override { MaybeThrow(); return arch; }
  bool deviceThrows = false;
};

// Builds with an entry get a release name and the others keep their number. The product changes at
// 22000: 21999 gives "Windows 10 21999", 22000 gives "Windows 11 21H2".
TEST(OsVersionName, ReleaseTable) {
  struct Case {
    uint32_t build;
    const char* name;
  };
  const Case cases[] = {{19045, "Windows 10 22H2"}, {22621, "Windows 11 22H2"}, {22631, "Windows 11 22631"},
                        {22000, "Windows 11 21H2"}, {21999, "Windows 10 21999"}, {0, "Windows 10 0"},
                        {10240, "Windows 10 1507"}, {23000, "Windows 11 23H1"}, {19044, "Windows 10 21H2"}};
  for (const auto& c : cases) EXPECT_EQ(OsVersionName(c.build), c.name);
}

// A DNS domain wins over a cloud join, and a cloud join counts only with a non-empty tenant name.
// After that the NetBIOS name stands for a local machine or workgroup, and without it the type is
// Unknown with an empty domain name.
TEST(UserInfo, JoinDetectionOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> domain;
    int32_t aadStatus;
    bool aadJoined;
    const char* tenant;  // nullptr: no tenant name given
    std::optional<std::string> netBios;
    UserProfileType type;
    const char* domainName;
  };
  const std::vector<Case> cases = {
      {"workgroup", "", 0, false, nullptr, "HOST", UserProfileType::LocalOrWorkgroup, "HOST"},
      {"domain and cloud", "corp.example", 0, true, "Tenant", "HOST", UserProfileType::AD, "corp.example"},
      {"cloud", "", 0, true, "Tenant", "HOST", UserProfileType::AAD, "Tenant"},
      {"cloud without tenant name", "", 0, true, nullptr, "HOST", UserProfileType::LocalOrWorkgroup, "HOST"},
      {"cloud with empty tenant", std::nullopt, 0, true, "", "HOST", UserProfileType::LocalOrWorkgroup, "HOST"},
      {"cloud query failed", "", 5, false, nullptr, "PC", UserProfileType::LocalOrWorkgroup, "PC"},
      {"nothing answers", std::nullopt, 0, false, nullptr, std::nullopt, UserProfileType::Unknown, ""},
  };
  for (const auto& c : cases) {
    auto platform = std::make_shared<FakePlatform>();
    platform->dnsDomain = c.domain;
    platform->aad.status = c.aadStatus;
    platform->aad.joined = c.aadJoined;
    // A null tenant leaves the field at its default, which is a different case from a tenant that
    // is given but empty.
    if (c.tenant != nullptr) platform->aad.tenantName = c.tenant;
    platform->netBiosName = c.netBios;
    LogCapture log;
    UserInfo info(platform);
    EXPECT_EQ(info.GetProfileType(), c.type) << c.what;
    EXPECT_EQ(info.GetDomainName(), c.domainName) << c.what;
    EXPECT_EQ(info.userName, "agent");
    // The log shows the profile type as its number, so reordering UserProfileType changes this
    // text.
    EXPECT_TRUE(log.Contains("info User Type: " + std::to_string(static_cast<int>(c.type)) +
                             ". Domain Name: " + c.domainName + ". Username: agent"))
        << c.what;
    const bool aadError = log.ContainsText("NetGetAadJoinInformation() failed");
    // The error has to appear exactly when the status is not 0; being not joined is no error.
    EXPECT_EQ(aadError, c.aadStatus != 0) << c.what;
    if (c.aadStatus != 0) {
      // The text is fixed to 5, the one non-zero status in the table. A row with another status
      // would need its own expected text.
      EXPECT_TRUE(log.Contains("error NetGetAadJoinInformation() failed with 5. Error Message: error 5"));
    }
  }
}

// The two join checks each log their own failure, so the first one failing does not keep the
// second from running. The third message comes from the initialization around them.
TEST(UserInfo, FailuresAreCaughtAndLogged) {
  auto platform = std::make_shared<FakePlatform>();
  platform->throwEverywhere = true;
  LogCapture log;
  UserInfo info(platform);
  EXPECT_EQ(info.GetProfileType(), UserProfileType::Unknown);
  EXPECT_EQ(info.FetchUserName(), "unknownUser");
  // The member stays empty after a failed initialization, although FetchUserName itself answers
  // with the fallback.
  EXPECT_EQ(info.userName, "");
  EXPECT_TRUE(log.Contains("error IsUserADJoinedCheck() Failed. Message: query failed"));
  EXPECT_TRUE(log.Contains("error IsUserAADJoinedCheck() Failed. Message: query failed"));
  EXPECT_TRUE(log.Contains("error Failed Initializing user profiles types. Message: query failed"));
}

// Checks the structure and not the values, so it also fits a real machine: three members, each an
// array of one object with four keys. The size checks make an additional key fail as well as a
// missing one.
void ExpectSummaryShape(const std::string& text) {
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  const json summary = json::parse(text);
  ASSERT_EQ(summary.size(), 3u);
  const std::map<std::string, std::vector<std::string>> keys = {
      {"CPU", {"Manufacturer", "Name", "NumberOfCores", "NumberOfLogicalProcessors"}},
      {"ComputerSystem", {"Manufacturer", "Model", "Name", "TotalPhysicalMemory"}},
      {"OS", {"Manufacturer", "Name", "OSArchitecture", "Version"}}};
  for (const auto& [member, names] : keys) {
    ASSERT_TRUE(summary.contains(member)) << member;
    ASSERT_TRUE(summary[member].is_array());
    ASSERT_EQ(summary[member].size(), 1u);
    ASSERT_EQ(summary[member][0].size(), 4u);
    for (const auto& name : names) EXPECT_TRUE(summary[member][0].contains(name)) << member << "." << name;
  }
  // The memory has to be a JSON number even when the query failed, never the text kept in
  // totalMemoryKb.
  EXPECT_TRUE(summary["ComputerSystem"][0]["TotalPhysicalMemory"].is_number_unsigned());
  EXPECT_TRUE(summary["CPU"][0]["NumberOfCores"].is_number_integer());
}

TEST(SystemInfo, CollectsFromThePlatform) {
  auto platform = std::make_shared<FakePlatform>();
  // 16 GiB and 1023 bytes, just short of another kilobyte: the kB text has to round down to
  // 16777216, while the byte count keeps the remainder.
  platform->memory = 17179869184ULL + 1023;
  SystemInfo info("4.3.14", platform);
  EXPECT_EQ(info.appVersion, "4.3.14");
  EXPECT_STREQ(info.unknownText, "unknown");
  EXPECT_EQ(info.osName, "Linux");
  EXPECT_EQ(info.osVersion, "Test OS 1");
  EXPECT_EQ(info.cpuManufacturer, "GenuineIntel");
  EXPECT_EQ(info.cpuName, "Test CPU");
  EXPECT_EQ(info.totalPhysicalMemory, 17179869184ULL + 1023);
  EXPECT_EQ(info.totalMemoryKb, "16777216");
  EXPECT_EQ(info.machineName, "HOST");
  EXPECT_EQ(info.userName, "agent");
  // With no DNS domain and no cloud join, the domain name is the NetBIOS name.
  EXPECT_EQ(info.domainName, "HOST");
  EXPECT_EQ(info.userProfileType, "LocalOrWorkgroup");
  EXPECT_EQ(info.manufacturer, "Maker");
  EXPECT_EQ(info.model, "Model X");
  EXPECT_EQ(info.numberOfCores, 4);
  EXPECT_EQ(info.numberOfLogicalProcessors, 8);
  EXPECT_EQ(info.osArchitecture, "x64");
  EXPECT_EQ(info.osManufacturer, "Test Vendor");
  const std::string expected = R"({
  "CPU": [
    {
      "Manufacturer": "GenuineIntel",
      "Name": "Test CPU",
      "NumberOfCores": 4,
      "NumberOfLogicalProcessors": 8
    }
  ],
  "ComputerSystem": [
    {
      "Manufacturer": "Maker",
      "Model": "Model X",
      "Name": "HOST",
      "TotalPhysicalMemory": 17179870207
    }
  ],
  "OS": [
    {
      "Manufacturer": "Test Vendor",
      "Name": "Linux",
      "OSArchitecture": "x64",
      "Version": "Test OS 1"
    }
  ]
})";
  // Compares the whole text, so the indentation by two and the alphabetical order of the keys are
  // fixed as well.
  EXPECT_EQ(info.ToSummaryJson(), expected);
}

TEST(SystemInfo, NoFailingQueryEscapes) {
  // A failing device query alone keeps "unknown" and the rest.
  auto platform = std::make_shared<FakePlatform>();
  platform->deviceThrows = true;
  // The optional lets the constructor run inside the no-throw check while the object stays usable
  // after it.
  std::optional<SystemInfo> info;
  ASSERT_NO_THROW(info.emplace("1.0.0", platform));
  EXPECT_EQ(info->manufacturer, "unknown");
  EXPECT_EQ(info->model, "unknown");
  EXPECT_EQ(info->machineName, "HOST");

  // Every query failing: the fallbacks, and still a complete summary.
  auto broken = std::make_shared<FakePlatform>();
  broken->throwEverywhere = true;
  std::optional<SystemInfo> fallback;
  ASSERT_NO_THROW(fallback.emplace("1.0.0", broken));
  EXPECT_EQ(fallback->machineName, "unknownMachine");
  EXPECT_EQ(fallback->userName, "unknownUser");
  EXPECT_EQ(fallback->userProfileType, "Unknown");
  EXPECT_EQ(fallback->osName, "unknown");
  // Unknown memory is written as "0-", here after an exception and below after an empty answer.
  EXPECT_EQ(fallback->totalMemoryKb, "0-");
  EXPECT_EQ(fallback->numberOfCores, 0);
  ExpectSummaryShape(fallback->ToSummaryJson());

  // Queries that answer "failed" without throwing.
  auto empty = std::make_shared<FakePlatform>();
  // An empty answer must end in the same fallbacks as an exception. This holds for nullopt and
  // also for empty strings, as with the device and the architecture.
  empty->computerName = std::nullopt;
  empty->userName = std::nullopt;
  empty->memory = std::nullopt;
  empty->device = {};
  empty->arch = "";
  SystemInfo quiet("1.0.0", empty);
  EXPECT_EQ(quiet.machineName, "unknownMachine");
  EXPECT_EQ(quiet.userName, "unknownUser");
  EXPECT_EQ(quiet.totalMemoryKb, "0-");
  EXPECT_EQ(quiet.manufacturer, "unknown");
  EXPECT_EQ(quiet.osArchitecture, "unknown");
}

TEST(SystemInfo, InvalidUtf8IsMadeValid) {
  auto platform = std::make_shared<FakePlatform>();
  // E7 announces a sequence of three bytes but an "o" follows, and FF is never valid, so each
  // becomes one replacement character. C3 A8 is well formed and stays.
  platform->device = {"Fa\xE7on\xFF", "Mod\xC3\xA8le"};  // Latin-1 bytes and valid UTF-8
  platform->userName = std::string("J\xF6rg");
  // A lead byte at the very end, with nothing to continue it.
  platform->computerName = std::string("PC-\xC3");
  SystemInfo info("4.3.14", platform);
  EXPECT_EQ(info.manufacturer, "Fa\xEF\xBF\xBDon\xEF\xBF\xBD");
  EXPECT_EQ(info.model, "Mod\xC3\xA8le");
  EXPECT_EQ(info.userName, "J\xEF\xBF\xBDrg");
  const std::string text = info.ToSummaryJson();
  EXPECT_NE(text.find("Mod\xC3\xA8le"), std::string::npos);  // written unescaped
  EXPECT_EQ(json::parse(text)["ComputerSystem"][0]["Name"], "PC-\xEF\xBF\xBD");
  // A field changed after collection still cannot make the summary fail.
  info.cpuName = "bad\xFE";
  // By default the JSON library throws when it writes invalid UTF-8, so cleaning the fields at
  // collection would not be enough.
  EXPECT_NO_THROW(json::parse(info.ToSummaryJson()));
}

TEST(ToValidUtf8, ReplacesOnlyInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD in UTF-8. One is written for each bad byte, not for each bad sequence: the encoded
  // surrogate ED A0 80 gives three, and the cut-off E2 82 gives two.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {{"plain", "plain"},        {"\xC3\xA9", "\xC3\xA9"},     {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                        {"\xC3", r},               {"\xC0\xAF", r + r},          {"\xED\xA0\x80", r + r + r},
                        {"a\xFF" "b", "a" + r + "b"}, {"\xE2\x82", r + r}};
  for (const auto& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.out);
  EXPECT_EQ(platform::ArchitectureName("x86_64"), "x64");
  EXPECT_EQ(platform::ArchitectureName("aarch64"), "ARM64");
  EXPECT_EQ(platform::ArchitectureName("i686"), "x86");
  EXPECT_EQ(platform::ArchitectureName("armv7l"), "ARM");
  // An unknown machine name gives an empty text, which SystemInfo turns into "unknown".
  EXPECT_EQ(platform::ArchitectureName("riscv64"), "");
}

// The Linux implementation over a prepared tree, without the processor's own identification.
std::shared_ptr<IPlatformInfo> TreePlatform(const fs::path& root) {
  platform::PlatformInfoSources sources;
  // The files are looked up below this directory instead of "/", so a test sees just what it
  // wrote.
  sources.root = root;
  return platform::CreateLinuxPlatformInfo(sources);
}

// Creates the missing parent directories and replaces a file that already exists.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LinuxPlatformInfo, ReadsAPreparedTree) {
  TempDir root;
  // NAME becomes the manufacturer. PRETTY_NAME, followed by a space and the kernel release from
  // the next file, becomes the version.
  Write(root / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  Write(root / "proc/sys/kernel/osrelease", "6.1.0-test\n");
  Write(root / "proc/meminfo", "MemTotal:       16384 kB\nMemFree:   1 kB\n");
  Write(root / "proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: Test Ryzen\n");
  Write(root / "sys/class/dmi/id/sys_vendor", "QEMU\n");
  Write(root / "sys/class/dmi/id/product_name", "Standard PC\n");
  // Longer than the 15 characters of a NetBIOS name, so both names are cut to "averyveryverylo";
  // the NetBIOS one is also put in upper case.
  Write(root / "proc/sys/kernel/hostname", "averyveryverylonghostname.example.org\n");
  // Two logical processors on one core, one on another, one offline.
  Write(root / "sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n");
  // A core is identified by its package and core id together. cpu0 and cpu1 share 0/0 and cpu2 has
  // 0/1, which makes three logical processors on two cores.
  Write(root / "sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
  Write(root / "sys/devices/system/cpu/cpu1/topology/physical_package_id", "0\n");
  Write(root / "sys/devices/system/cpu/cpu1/topology/core_id", "0\n");
  Write(root / "sys/devices/system/cpu/cpu2/topology/physical_package_id", "0\n");
  Write(root / "sys/devices/system/cpu/cpu2/topology/core_id", "1\n");
  // Has no topology directory, so it is not counted.
  fs::create_directories(root / "sys/devices/system/cpu/cpu3");
  // Starts with "cpu" but has no number after it, so it must not be taken for a processor.
  fs::create_directories(root / "sys/devices/system/cpu/cpufreq");
  // There is no ad_domain here, so the domain is taken from the name of the section.
  Write(root / "etc/sssd/sssd.conf", "[sssd]\ndomains = corp.example\n[domain/corp.example]\nid_provider = ad\n");

  auto platform = TreePlatform(root.path());
  EXPECT_EQ(platform->ComputerName(), "averyveryverylo");
  EXPECT_EQ(platform->NetBiosName(), "AVERYVERYVERYLO");
  EXPECT_EQ(platform->DnsDomain(), "corp.example");
  const auto aad = platform->AadJoin();
  // Linux answers the cloud query with success and "not joined", so no error is logged for it.
  EXPECT_EQ(aad.status, 0);
  EXPECT_FALSE(aad.joined);
  const auto os = platform->Os();
  EXPECT_EQ(os.name, "Linux");
  EXPECT_EQ(os.version, "Debian GNU/Linux 12 (bookworm) 6.1.0-test");
  EXPECT_EQ(os.manufacturer, "Debian GNU/Linux");
  EXPECT_EQ(platform->Cpu().vendor, "AuthenticAMD");
  EXPECT_EQ(platform->Cpu().brand, "Test Ryzen");
  // The file gives kB: 16384 * 1024 = 16777216 bytes, which SystemInfo turns back into "16384"
  // below.
  EXPECT_EQ(platform->TotalMemoryBytes(), 16384u * 1024u);
  EXPECT_EQ(platform->Device().manufacturer, "QEMU");
  EXPECT_EQ(platform->Device().model, "Standard PC");
  EXPECT_EQ(platform->Processors().logical, 3);
  EXPECT_EQ(platform->Processors().cores, 2);

  SystemInfo info("4.3.14", platform);
  EXPECT_EQ(info.userProfileType, "AD");
  EXPECT_EQ(info.domainName, "corp.example");
  EXPECT_EQ(info.totalMemoryKb, "16384");
}

// A section counts only if its id_provider is ad, and its ad_domain wins over the section's name.
// Files in conf.d are read too, with or without spaces around the equals sign.
TEST(LinuxPlatformInfo, DirectoryJoinOnlyThroughAnAdProvider) {
  struct Case {
    const char* what;
    std::string mainConf, snippet;
    std::optional<std::string> domain;
  };
  const Case cases[] = {
      {"no sssd", "", "", ""},
      {"ldap provider", "[domain/corp]\nid_provider = ldap\n", "", ""},
      {"ad with ad_domain", "[domain/CORP]\nid_provider = ad\nad_domain = corp.example.com\n", "",
       "corp.example.com"},
      {"ad in a snippet", "[sssd]\n", "[domain/lab.example]\n  id_provider=ad\n", "lab.example"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so no configuration is left over from the one before.
    TempDir root;
    if (!c.mainConf.empty()) Write(root / "etc/sssd/sssd.conf", c.mainConf);
    if (!c.snippet.empty()) Write(root / "etc/sssd/conf.d/10-ad.conf", c.snippet);
    EXPECT_EQ(TreePlatform(root.path())->DnsDomain(), c.domain) << c.what;
  }
  // A tree without any of the files: everything falls back.
  TempDir empty;
  SystemInfo info("4.3.14", TreePlatform(empty.path()));
  EXPECT_EQ(info.manufacturer, "unknown");
  EXPECT_EQ(info.machineName, "unknownMachine");
  EXPECT_EQ(info.totalMemoryKb, "0-");
  // An absent sssd configuration means "no domain", and without a host name there is no NetBIOS
  // name to fall back on either.
  EXPECT_EQ(info.userProfileType, "Unknown");
  ExpectSummaryShape(info.ToSummaryJson());
}

// Without topology (some containers), the kernel's list of online processors counts them.
TEST(LinuxPlatformInfo, ProcessorsFromTheOnlineListWithoutTopology) {
  // Ranges include both ends: "0-3,6" is 4 + 1 = 5 and "0-1,4-5,7" is 2 + 2 + 1 = 5. The final
  // newline is optional, and text that cannot be read counts as 0.
  const struct {
    const char* online;
    int32_t logical;
  } cases[] = {{"0-3,6\n", 5}, {"0\n", 1}, {"0-1,4-5,7", 5}, {"garbage", 0}};
  for (const auto& c : cases) {
    TempDir root;
    Write(root / "sys/devices/system/cpu/online", c.online);
    const auto counts = TreePlatform(root.path())->Processors();
    EXPECT_EQ(counts.logical, c.logical) << c.online;
    // Nothing tells which processors share a core, so each counts as a core of its own.
    EXPECT_EQ(counts.cores, c.logical) << c.online;
  }
}

TEST(SystemInfo, ThisMachine) {
  SystemInfo info("4.3.14");
  const std::string summary = info.ToSummaryJson();
  // Printed so that the test's output shows what was collected on this machine.
  std::cout << summary << std::endl;
  ExpectSummaryShape(summary);
  EXPECT_EQ(info.osName, "Linux");
  EXPECT_NE(info.osVersion, "unknown");
  EXPECT_NE(info.cpuManufacturer, "unknown");
  EXPECT_NE(info.cpuName, "unknown");
  EXPECT_GT(info.totalPhysicalMemory, 0u);
  // Both fields have to come from the same query, with the kB rounded down.
  EXPECT_EQ(info.totalMemoryKb, std::to_string(info.totalPhysicalMemory >> 10));
  EXPECT_FALSE(info.machineName.empty());
  EXPECT_LE(info.machineName.size(), 15u);
  // Needs an account name that can be found for the user running the test.
  EXPECT_NE(info.userName, "unknownUser");
  EXPECT_GE(info.numberOfLogicalProcessors, 1);
  EXPECT_GE(info.numberOfCores, 1);
  // Each core carries at least one logical processor, so more cores than processors would mean a
  // wrong count.
  EXPECT_LE(info.numberOfCores, info.numberOfLogicalProcessors);
  EXPECT_NE(info.osArchitecture, "unknown");
}

}  // namespace
}  // namespace vader

/*
 * Gathers facts about the machine and its user from an IPlatformInfo and offers them as fields and
 * as a JSON summary. Both classes run their queries during construction: SystemInfo first builds a
 * UserInfo on the same platform object, then Collect copies its results and asks for the rest. A
 * query that throws a standard exception is logged and leaves a fallback or earlier value instead
 * of failing the construction. Platform texts stored in the fields pass through ToValidUtf8, so
 * they can be logged and dumped as JSON.
 */
#include "sdk/core/system_info.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

namespace vader {

// ---- UserInfo ----

UserInfo::UserInfo() : UserInfo(platform::CreateLinuxPlatformInfo()) {}

UserInfo::UserInfo(std::shared_ptr<IPlatformInfo> platform) : platform_(std::move(platform)) {
  Initialize();
}

// Asks the platform anew on each call. When the name is absent, empty or the query throws,
// "unknownUser" is only returned; the userName member keeps what it held.
std::string UserInfo::FetchUserName() {
  try {
    const auto name = platform_->UserName();
    if (name && !name->empty()) {
      userName = ToValidUtf8(*name);
      return userName;
    }
  } catch (const std::exception& e) {
    spdlog::error("UserInfo::FetchUserName failed: {}", e.what());
  }
  return "unknownUser";
}

// The first check that succeeds decides the profile type, so their order is a priority: AD, then
// AAD, then local. When none does, profileType keeps its earlier value.
void UserInfo::Initialize() {
  FetchUserName();
  try {
    std::string tenantName;
    if (IsUserADJoinedCheck()) {
      profileType = UserProfileType::AD;
    } else if (IsUserAADJoinedCheck(tenantName)) {
      profileType = UserProfileType::AAD;
      // The AAD check reports its tenant only through the argument, whereas the other two checks
      // write domainName themselves.
      domainName = tenantName;
    } else if (IsUserLocalOrWorkgroupCheck()) {
      profileType = UserProfileType::LocalOrWorkgroup;
    }
    spdlog::info("User Type: {}. Domain Name: {}. Username: {}", static_cast<int32_t>(profileType),
                 domainName, userName);
  } catch (const std::exception& e) {
    spdlog::error("Failed Initializing user profiles types. Message: {}", e.what());
  }
}

bool UserInfo::IsUserADJoinedCheck() {
  try {
    // Cleared before the query, so a negative answer or an exception does not leave an old domain
    // behind.
    domainName.clear();
    const auto domain = platform_->DnsDomain();
    if (!domain) return false;
    domainName = ToValidUtf8(*domain);
    if (domainName.empty()) return false;
    spdlog::info("User is AD joined. Domain name is {}", domainName);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("IsUserADJoinedCheck() Failed. Message: {}", e.what());
    return false;
  }
}

bool UserInfo::IsUserAADJoinedCheck(std::string& tenantName) {
  try {
    tenantName.clear();
    const auto info = platform_->AadJoin();
    // A non-zero status means the query itself failed and is logged as an error; "not joined"
    // below is an ordinary answer and passes silently.
    if (info.status != 0) {
      spdlog::error("NetGetAadJoinInformation() failed with {}. Error Message: {}", info.status,
                    platform_->ErrorText(info.status));
      return false;
    }
    if (!info.joined) return false;
    // A join without a tenant name counts as not joined, so Initialize goes on to the local check.
    tenantName = ToValidUtf8(info.tenantName.value_or(""));
    if (tenantName.empty()) return false;
    spdlog::info("User is AAD joined. Tenant name is {}", tenantName);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("IsUserAADJoinedCheck() Failed. Message: {}", e.what());
    return false;
  }
}

bool UserInfo::IsUserLocalOrWorkgroupCheck() {
  domainName.clear();
  // Unlike the other two checks, this one catches nothing: an exception goes to the handler in
  // Initialize, with domainName already empty.
  const auto name = platform_->NetBiosName();
  if (!name) return false;
  // Only an absent name fails the check; an empty one is accepted and leaves domainName empty.
  domainName = ToValidUtf8(*name);
  spdlog::info("User is either Local or Workgroup. PC Name: {}", domainName);
  return true;
}

// ---- SystemInfo ----

SystemInfo::SystemInfo(const std::string& version) : SystemInfo(version, platform::CreateLinuxPlatformInfo()) {}

// Members are initialized in the order of their declaration, whatever the order written here.
// userInfo must therefore stay declared ahead of platform_, or it would copy a pointer that has
// already been moved from.
SystemInfo::SystemInfo(const std::string& version, std::shared_ptr<IPlatformInfo> platform)
    : appVersion(version), userInfo(platform), platform_(std::move(platform)) {
  Collect();
}

namespace {

// Runs one query; a failure keeps the field's fallback and is logged, never thrown.
template <typename Fn>
void Guarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::warn("SystemInfo::Collect: {} not available: {}", what, e.what());
  } catch (...) {
    spdlog::warn("SystemInfo::Collect: {} not available", what);
  }
}

// An empty answer means unknown and keeps the fallback the field already holds.
void SetIfKnown(std::string& field, const std::string& value) {
  if (!value.empty()) field = ToValidUtf8(value);
}

}  // namespace

void SystemInfo::Collect() {
  // Each group of fields has its own guard, so a CPU query that throws, for example, still lets
  // memory and device be read.
  Guarded("OS", [&] {
    const auto os = platform_->Os();  // reads os-release and the kernel release: once
    SetIfKnown(osName, os.name);
    SetIfKnown(osVersion, os.version);
    SetIfKnown(osManufacturer, os.manufacturer);
  });
  Guarded("CPU", [&] {
    const auto cpu = platform_->Cpu();
    SetIfKnown(cpuManufacturer, cpu.vendor);
    SetIfKnown(cpuName, cpu.brand);
  });
  Guarded("memory", [&] {
    if (const auto bytes = platform_->TotalMemoryBytes()) {
      totalPhysicalMemory = *bytes;
      // The shift divides by 1024 and rounds down: 8589934592 bytes give "8388608".
      totalMemoryKb = std::to_string(*bytes >> 10);
    }
  });
  // Set ahead of the guarded query, so an exception, an absent name and an empty one all end with
  // this text.
  machineName = "unknownMachine";
  Guarded("machine name", [&] {
    const auto name = platform_->ComputerName();
    if (name && !name->empty()) machineName = ToValidUtf8(*name);
  });
  // This queries the name a second time, after the UserInfo constructor. The domain and profile
  // type below are copies of what that constructor found and are not queried again.
  userName = userInfo.FetchUserName();  // "unknownUser" when it fails
  domainName = userInfo.domainName;
  userProfileType = std::string(GetEnumName(userInfo.profileType));
  Guarded("device information", [&] {
    const auto device = platform_->Device();
    SetIfKnown(manufacturer, device.manufacturer);
    SetIfKnown(model, device.model);
  });
  Guarded("processor counts", [&] {
    const auto counts = platform_->Processors();
    // Counts are taken as they come, zero included; only texts have the empty-means-unknown rule.
    numberOfCores = counts.cores;
    numberOfLogicalProcessors = counts.logical;
  });
  Guarded("architecture", [&] { SetIfKnown(osArchitecture, platform_->Architecture()); });
}

std::string SystemInfo::ToSummaryJson() const {
  using nlohmann::json;
  json summary;
  // Each section is an array holding a single object, so readers must take element 0 to reach the
  // fields.
  summary["CPU"] = json::array({json{{"Manufacturer", cpuManufacturer},
                                     {"Name", cpuName},
                                     {"NumberOfCores", numberOfCores},
                                     {"NumberOfLogicalProcessors", numberOfLogicalProcessors}}});
  summary["ComputerSystem"] = json::array({json{{"Manufacturer", manufacturer},
                                                {"Model", model},
                                                {"Name", machineName},
                                                {"TotalPhysicalMemory", totalPhysicalMemory}}});
  summary["OS"] = json::array({json{{"Manufacturer", osManufacturer},
                                    {"Name", osName},
                                    {"OSArchitecture", osArchitecture},
                                    {"Version", osVersion}}});
  // Texts were made valid UTF-8 at collection; replacing keeps the promise for any field a
  // caller changed afterwards.
  return summary.dump(2, ' ', false, json::error_handler_t::replace);
}

// Refreshes only the OS name and version of an already collected record. No guard here: an
// exception from the query reaches the caller.
void OsVersionName(SystemInfo& info) {
  const auto os = info.Platform().Os();
  SetIfKnown(info.osName, os.name);
  SetIfKnown(info.osVersion, os.version);
}

std::string OsVersionName(uint32_t build) {
  struct Release {
    uint32_t build;
    const char* text;
  };
  static constexpr Release kReleases[] = {
      {10240, "1507"}, {10586, "1511"}, {14393, "1607"}, {15063, "1703"}, {16299, "1709"},
      {17134, "1803"}, {17763, "1809"}, {18362, "1903"}, {18363, "1909"}, {19041, "2004"},
      {19042, "20H2"}, {19043, "21H1"}, {19044, "21H2"}, {19045, "22H2"}, {22000, "21H2"},
      {22621, "22H2"}, {23000, "23H1"},
  };
  // The prefix tells apart releases that share a text: 19045 gives "Windows 10 22H2" and 22621
  // gives "Windows 11 22H2".
  std::string name = build >= 22000 ? "Windows 11 " : "Windows 10 ";
  for (const auto& r : kReleases) {
    if (r.build == build) return name + r.text;
  }
  // Only exact builds match, with no rounding to the nearest release: 19046 gives "Windows 10
  // 19046".
  return name + std::to_string(build);
}

}  // namespace vader

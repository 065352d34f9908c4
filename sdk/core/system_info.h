#pragma once
// Facts about the machine, its operating system, the user and the SDK version, collected
// once at construction.
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/core/enums.h"
#include "platform/platform_info.h"
#include "sdk/core/string_utils.h"

namespace vader {

// The machine facts come from the platform layer; a fake stands in for it in tests.
using platform::IPlatformInfo;
using StringUtils::ToValidUtf8;

class UserInfo {
 public:
  // Runs the join detection at once; nothing escapes.
  UserInfo();
  explicit UserInfo(std::shared_ptr<IPlatformInfo> platform);

  // The signed-in user's name (stored in userName), or "unknownUser".
  std::string FetchUserName();
  std::string GetDomainName() const { return domainName; }
  UserProfileType GetProfileType() const { return profileType; }

  // Detects the join type in the order directory domain, cloud directory, local/workgroup.
  void Initialize();
  bool IsUserADJoinedCheck();
  bool IsUserAADJoinedCheck(std::string& tenantName);
  bool IsUserLocalOrWorkgroupCheck();

  std::string domainName;
  std::string userName;
  UserProfileType profileType = UserProfileType::Unknown;

 private:
  std::shared_ptr<IPlatformInfo> platform_;
};

class SystemInfo {
 public:
  // Collects everything; no single failing query escapes (its field keeps its fallback).
  explicit SystemInfo(const std::string& appVersion);
  SystemInfo(const std::string& appVersion, std::shared_ptr<IPlatformInfo> platform);

  void Collect();
  // {"CPU":[{...}],"ComputerSystem":[{...}],"OS":[{...}]}, indent 2, keys sorted, UTF-8,
  // no final newline. Never fails.
  std::string ToSummaryJson() const;

  const char* unknownText = "unknown";
  std::string appVersion;
  std::string osName = unknownText;
  std::string osVersion = unknownText;
  std::string cpuManufacturer = unknownText;
  std::string cpuName = unknownText;
  std::string totalMemoryKb = "0-";
  uint64_t totalPhysicalMemory = 0;
  std::string machineName;
  std::string userName;
  std::string domainName;
  std::string userProfileType;
  std::string manufacturer = unknownText;
  std::string model = unknownText;
  int32_t numberOfCores = 0;
  int32_t numberOfLogicalProcessors = 0;
  std::string osArchitecture = unknownText;
  std::string osManufacturer = unknownText;
  UserInfo userInfo;

  IPlatformInfo& Platform() const { return *platform_; }

 private:
  std::shared_ptr<IPlatformInfo> platform_;
};

// Sets osName and osVersion from the operating system.
void OsVersionName(SystemInfo& info);
// The release name of a Windows build ("Windows 10 22H2", "Windows 11 22631").
std::string OsVersionName(uint32_t build);

}  // namespace vader

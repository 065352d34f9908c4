#pragma once
// The machine facts the system information asks of the operating system, behind one small
// interface so the join detection and the fallbacks can be tested with a fake.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vader::platform {

class IPlatformInfo {
 public:
  virtual ~IPlatformInfo() = default;

  struct OsInfo {
    std::string name;          // "" when unknown
    std::string version;
    std::string manufacturer;
  };
  struct CpuInfo {
    std::string vendor;
    std::string brand;
  };
  struct DeviceInfo {
    std::string manufacturer;  // "" when unknown
    std::string model;
  };
  struct ProcessorCounts {
    int32_t cores = 0;
    int32_t logical = 0;
  };
  struct AadJoinInfo {
    int32_t status = 0;                     // non-zero: the query failed
    bool joined = false;                    // join information present
    std::optional<std::string> tenantName;  // the tenant's display name, when given
  };

  // nullopt when the query fails.
  virtual std::optional<std::string> ComputerName() = 0;
  virtual std::optional<std::string> UserName() = 0;
  // The directory domain the machine is joined to ("" when none).
  virtual std::optional<std::string> DnsDomain() = 0;
  virtual AadJoinInfo AadJoin() = 0;
  virtual std::optional<std::string> NetBiosName() = 0;
  virtual std::string ErrorText(int32_t code) = 0;
  virtual OsInfo Os() = 0;
  virtual CpuInfo Cpu() = 0;
  virtual std::optional<uint64_t> TotalMemoryBytes() = 0;
  // May throw; the caller keeps its fallbacks then.
  virtual DeviceInfo Device() = 0;
  virtual ProcessorCounts Processors() = 0;
  // "x86", "ARM", "x64", "ARM64" or "" when unknown.
  virtual std::string Architecture() = 0;
};

// Where the Linux implementation reads its facts.
struct PlatformInfoSources {
  // Prefixes every file read: os-release, /proc, sysfs, the sssd configuration and the host
  // name (proc/sys/kernel/hostname). Tests point it at a prepared tree.
  std::filesystem::path root = "/";
  // The processor's own identification (cpuid); empty: /proc/cpuinfo alone.
  std::function<IPlatformInfo::CpuInfo()> cpuIdentity;
};

// The Linux sources of this machine: its files under "/", uname and cpu_features.
std::shared_ptr<IPlatformInfo> CreateLinuxPlatformInfo();
std::shared_ptr<IPlatformInfo> CreateLinuxPlatformInfo(PlatformInfoSources sources);

// The kernel's machine name ("x86_64", "aarch64"...) as an architecture name, "" when unknown.
std::string ArchitectureName(const std::string& machine);

// The C library's text for an errno value; "" for a number it does not know.
std::string SystemErrorText(int32_t code);

}  // namespace vader::platform

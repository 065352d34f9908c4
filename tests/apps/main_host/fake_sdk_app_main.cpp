// vader_app with a recording SDK instead of the real one: the process tests see the SDK made
// ("sdk created") and released ("sdk released") in the file named by VADER_FAKE_SDK_LOG.
#include <cstdlib>
#include <fstream>

#include "apps/main_host/host_window.h"
#include "tests/support/fake_vader_sdk.h"

namespace {
void Log(const char* line) {
  if (const char* path = std::getenv("VADER_FAKE_SDK_LOG")) std::ofstream(path, std::ios::app) << line << "\n";
}
}  // namespace

int main(int argc, char** argv) {
  auto factory = [](const vader::AppInitParams& params) -> std::shared_ptr<vader::IVaderAppSdk> {
    auto sdk = std::make_shared<vader::test::FakeVaderAppSdk>(params);
    sdk->onDestroy = [] { Log("sdk released"); };
    Log("sdk created");
    return sdk;
  };
  return vader::host::RunHost(vader::host::HostKind::kMainApp, argc, argv, factory);
}

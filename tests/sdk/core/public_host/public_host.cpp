// A host that includes the SDK's public header alone, links libVaderSdk.so and calls into it.
#include <cstdio>
#include <memory>

#include "vader/vader_sdk.h"

int main() {
  // Read through volatile pointers, so the link has to resolve both creation functions.
  std::shared_ptr<vader::IVaderAppSdk> (*volatile createApp)(const vader::AppInitParams&) = &vader::CreateVaderAppSdk;
  std::shared_ptr<vader::IVaderSdk> (*volatile create)(const vader::InitParams&) = &vader::CreateVaderSdk;
  if (createApp == nullptr || create == nullptr) {
    std::fputs("public_host: a creation function did not resolve\n", stderr);
    return 1;
  }
  if (vader::GetEnumName(vader::EnvironmentType::Uat) != "uat" ||
      vader::GetEnumName(vader::VoiceType::Feminine) != "Feminine") {
    std::fputs("public_host: wrong enumeration names from the library\n", stderr);
    return 1;
  }
  std::puts("public_host: ok");
  return 0;
}

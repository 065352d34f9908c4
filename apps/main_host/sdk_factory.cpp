/*
 * Chooses at build time, through VADER_HOST_LINKS_SDK, whether the returned factory creates the
 * real SDK or logs to stderr and yields null.
 */
#include "apps/main_host/sdk_factory.h"

#include <cstdio>

namespace vader::host {

SdkFactory RealSdkFactory() {
#ifdef VADER_HOST_LINKS_SDK
  return [](const vader::AppInitParams& params) { return vader::CreateVaderAppSdk(params); };
#else
  return [](const vader::AppInitParams&) -> std::shared_ptr<vader::IVaderAppSdk> {
    std::fprintf(stderr, "This build has no SDK: initialize answers false\n");
    return nullptr;
  };
#endif
}

}  // namespace vader::host

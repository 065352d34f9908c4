#pragma once
#include "apps/main_host/sdk_bridge.h"

namespace vader::host {
// The SDK's own creation function, or (in a build without the SDK) one that makes none.
SdkFactory RealSdkFactory();
}  // namespace vader::host

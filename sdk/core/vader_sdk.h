#pragma once
// The public interface (vader/vader_sdk.h) and what the library adds to it for itself.
#include "vader/vader_sdk.h"

namespace vader {

// How CreateVaderSdk widens its parameters (the callbacks the basic SDK lacks stay empty).
AppInitParams ToAppInitParams(const InitParams& params);

}  // namespace vader

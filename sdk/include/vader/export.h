#pragma once
// Symbols of the VaderSdk shared library that its hosts may call.
#define VADER_SDK_API __attribute__((visibility("default")))

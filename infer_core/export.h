#pragma once
// Symbols of the infer_core shared library that its hosts may call.
#define INFER_CORE_API __attribute__((visibility("default")))

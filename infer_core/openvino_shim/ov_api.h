#pragma once
// The OpenVINO runtime interface the OpenVINO operator is written against: real OpenVINO
// when the build found it (VADER_WITH_OPENVINO), otherwise our ONNX Runtime stand-in.
#ifdef VADER_WITH_OPENVINO
#include <openvino/openvino.hpp>
namespace vader {
namespace ovrt = ::ov;
}
#else
#include "infer_core/openvino_shim/ov_compat.h"
namespace vader {
namespace ovrt = ::vader::ovcompat;
}
#endif

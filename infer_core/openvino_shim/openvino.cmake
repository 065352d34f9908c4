# The OpenVINO operator runs on the real OpenVINO runtime where it is installed and the
# option is on; otherwise on our ONNX Runtime stand-in (which reads ONNX model bytes only).
# Included by infer_core/CMakeLists.txt after infer_core_obj is defined.
option(VADER_USE_OPENVINO "Run OpenVINO operators with the real OpenVINO runtime when it is found" OFF)
if(VADER_USE_OPENVINO)
  find_package(OpenVINO QUIET COMPONENTS Runtime)
  if(OpenVINO_FOUND)
    target_compile_definitions(infer_core_obj PUBLIC VADER_WITH_OPENVINO)
    target_link_libraries(infer_core_obj PUBLIC openvino::runtime)
    set_property(GLOBAL PROPERTY VADER_WITH_OPENVINO ON)
    message(STATUS "OpenVINO operator: OpenVINO runtime ${OpenVINO_VERSION}")
  else()
    message(STATUS "OpenVINO operator: OpenVINO not found, using the ONNX Runtime stand-in")
  endif()
endif()

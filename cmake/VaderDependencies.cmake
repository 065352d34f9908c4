# Every third-party dependency is resolved here once; targets below link these names.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CpuFeatures REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(HDF5 REQUIRED IMPORTED_TARGET hdf5)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# spdlog and fmt header-only, so every shared library owns its logger registry.
add_library(vader_logging INTERFACE)
target_link_libraries(vader_logging INTERFACE spdlog::spdlog_header_only fmt::fmt-header-only)

# Standalone asio (header-only).
add_library(vader_asio INTERFACE)
target_compile_definitions(vader_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vader_asio INTERFACE Threads::Threads)

# pacparser ships neither pkg-config nor CMake files.
find_path(PACPARSER_INCLUDE_DIR pacparser.h REQUIRED)
find_library(PACPARSER_LIBRARY pacparser REQUIRED)
add_library(pacparser::pacparser UNKNOWN IMPORTED)
set_target_properties(pacparser::pacparser PROPERTIES
  IMPORTED_LOCATION "${PACPARSER_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${PACPARSER_INCLUDE_DIR}")

# cpp-httplib for test servers. Debian builds it as a compiled library (the header holds
# declarations only), so link it and use the same feature switches it was built with.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(vader_httplib INTERFACE)
target_link_libraries(vader_httplib INTERFACE PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

# ONNX Runtime and argparse come from scripts/setup's download cache.
set(_ort_lib "${VADER_DEPS_DIR}/onnxruntime/lib/libonnxruntime.so.1.21.0")
set(_ort_inc "${VADER_DEPS_DIR}/onnxruntime/include")
if(NOT EXISTS "${_ort_lib}" OR NOT EXISTS "${_ort_inc}/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime not found under ${VADER_DEPS_DIR}: run scripts/setup first")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_ort_lib}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${_ort_inc}")
# Binaries that link the downloaded runtime find it without LD_LIBRARY_PATH: the path comes
# with the runtime's target, so only its users carry it. Never a global RPATH: the root
# programs (update service, updater) would then search the source tree's cache first, where
# a planted library would run as root.
set_property(TARGET onnxruntime::onnxruntime PROPERTY
  INTERFACE_LINK_OPTIONS "LINKER:-rpath,${VADER_DEPS_DIR}/onnxruntime/lib")

add_library(argparse::argparse INTERFACE IMPORTED GLOBAL)
set_target_properties(argparse::argparse PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VADER_DEPS_DIR}/argparse/include")

# Debian's interpreter: it has onnx, h5py and numpy (a pyenv python on PATH may not).
set(VADER_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python used to generate test fixtures")

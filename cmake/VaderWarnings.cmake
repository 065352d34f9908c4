# Warnings for the project's own targets (not for third-party headers).
add_library(vader_warnings INTERFACE)
target_compile_options(vader_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align)

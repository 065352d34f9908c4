# Warnings for the project's own targets (not for third-party headers).
add_library(vader_warnings INTERFACE)
target_compile_options(vader_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  # clang (the fuzz build) spells the local-shadowing warning differently.
  $<IF:$<CXX_COMPILER_ID:Clang>,-Wshadow-uncaptured-local,-Wshadow=local>)

set(RUNRELEASE_BACKEND_SOURCES
  platform/regformat.cpp
  platform/posix/registry.cpp
  platform/posix/store.cpp
  platform/posix/arguments.cpp
  platform/posix/system.cpp)
set(RUNRELEASE_BACKEND_LIBRARIES "")
add_library(runrelease_backend_options INTERFACE)

# NAME, the program PROGRAM over PLATFORM, from the start and the program's SOURCES.
function(runrelease_executable name program platform)
  add_executable(${name} platform/posix/start.cpp ${ARGN})
  target_link_libraries(${name} PRIVATE runrelease_core ${platform} runrelease_warnings)
endfunction()

enable_language(RC)

# A program imports every system function that the objects it links name, and it links only the
# objects whose calls it makes. So each object holds calls that a program makes all or none of:
# the registry's one call to a file, since the programs make different ones, and so the paths'
# calls and those of the environment, the time and the output; the other sections of the contract
# one file each. They are listed in the contract's order.
set(RUNRELEASE_BACKEND_SOURCES
  platform/win32/registry/local_machine.cpp
  platform/win32/registry/local_machine_other_view.cpp
  platform/win32/registry/open_key.cpp
  platform/win32/registry/open_key_for_reading.cpp
  platform/win32/registry/query_value.cpp
  platform/win32/registry/set_string_value.cpp
  platform/win32/registry/enum_key.cpp
  platform/win32/registry/delete_key.cpp
  platform/win32/registry/close_key.cpp
  platform/win32/registry/create_key.cpp
  platform/win32/files.cpp
  platform/win32/paths/canonical_path.cpp
  platform/win32/paths/same_path.cpp
  platform/win32/paths/check_volume.cpp
  platform/win32/processes.cpp
  platform/win32/locks.cpp
  platform/win32/leadbyte.cpp
  platform/win32/environment.cpp
  platform/win32/time.cpp
  platform/win32/output.cpp
  platform/win32/memory.cpp)
set(RUNRELEASE_BACKEND_LIBRARIES advapi32)

# Every program, the tests too, carries its own C++ runtime: nothing beyond the system DLLs.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--gc-sections -Wl,--dynamicbase -Wl,--nxcompat)
# No link time in the header: a build of one commit gives the same bytes, wherever and whenever.
add_link_options(-Wl,--no-insert-timestamp)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  add_link_options(-Wl,--high-entropy-va)
endif()

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/runrelease_version.h CONTENT [[
#define RUNRELEASE_VERSION_MAJOR @PROJECT_VERSION_MAJOR@
#define RUNRELEASE_VERSION_MINOR @PROJECT_VERSION_MINOR@
#define RUNRELEASE_VERSION_PATCH @PROJECT_VERSION_PATCH@
#define RUNRELEASE_VERSION_TEXT "@PROJECT_VERSION@"
]])

set(RUNRELEASE_WIN32_DIR ${CMAKE_CURRENT_LIST_DIR})

# The program's own code carries no exception or unwind machinery: it throws nothing, and the
# shipped program links no runtime that could unwind it.
add_library(runrelease_backend_options INTERFACE)
target_compile_options(runrelease_backend_options INTERFACE -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables)

# The start-up is our own and no C runtime comes before it. The shipped program links nothing but
# the system's KERNEL32 and ADVAPI32 and the few C functions of runtime.cpp; the fault-injection
# build keeps the C runtime's library (not its start-up) for the fault table's parsing.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(RUNRELEASE_ENTRY _ProgramStart@0)
else()
  set(RUNRELEASE_ENTRY ProgramStart)
endif()

# NAME, the program PROGRAM over PLATFORM, from the start, the program's SOURCES and a version
# resource that names PROGRAM; built over runrelease_platform, it is the shipped program.
function(runrelease_executable name program platform)
  add_executable(${name} WIN32 platform/win32/start.cpp platform/win32/program.rc ${ARGN})
  target_link_libraries(${name} PRIVATE runrelease_core ${platform} runrelease_warnings runrelease_backend_options)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/${program}/program_name.h
    CONTENT "#define RUNRELEASE_PROGRAM_NAME \"${program}\"\n#define RUNRELEASE_PROGRAM_FILE \"${program}.exe\"\n")
  target_include_directories(${name} PRIVATE ${RUNRELEASE_WIN32_DIR} ${CMAKE_BINARY_DIR}/generated
    ${CMAKE_BINARY_DIR}/generated/${program})
  target_link_options(${name} PRIVATE -s -nostartfiles -Wl,--entry=${RUNRELEASE_ENTRY})
  if(platform STREQUAL "runrelease_platform")
    target_sources(${name} PRIVATE platform/win32/runtime.cpp)
    target_link_options(${name} PRIVATE -nostdlib)
    target_link_libraries(${name} PRIVATE kernel32)
  endif()
  set_source_files_properties(platform/win32/program.rc PROPERTIES
    OBJECT_DEPENDS ${RUNRELEASE_WIN32_DIR}/runrelease.manifest)
  # The 32-bit build makes the shipped programs: every build checks what Windows will load.
  if(platform STREQUAL "runrelease_platform" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_custom_target(${name}-check ALL
      COMMAND sh ${PROJECT_SOURCE_DIR}/tests/check-exe.sh $<TARGET_FILE:${name}> ${PROJECT_VERSION}
      VERBATIM)
    add_dependencies(${name}-check ${name})
  endif()
endfunction()

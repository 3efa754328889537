# Warnings, sanitizers and assertions shared by every target of the project.

option(SPH_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(SPH_SANITIZER "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
set_property(CACHE SPH_SANITIZER PROPERTY STRINGS "" address thread)

add_library(sph_options INTERFACE)
target_compile_options(sph_options INTERFACE -Wall -Wextra)
# __FILE__ (and so every log record) names sources from the repository root, the
# way the README shows them, whichever checkout was built.
target_compile_options(sph_options INTERFACE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
if(SPH_WARNINGS_AS_ERRORS)
  target_compile_options(sph_options INTERFACE -Werror)
endif()

# Assertions are part of the checked behaviour (the matrix preconditions), so
# they stay active in every build that the tests use, whatever the build type.
option(SPH_KEEP_ASSERTIONS "Keep assert() active in all build types" ON)
if(SPH_KEEP_ASSERTIONS)
  target_compile_options(sph_options INTERFACE -UNDEBUG)
endif()

if(SPH_SANITIZER STREQUAL "address")
  target_compile_options(sph_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(sph_options INTERFACE -fsanitize=address,undefined)
elseif(SPH_SANITIZER STREQUAL "thread")
  target_compile_options(sph_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(sph_options INTERFACE -fsanitize=thread)
elseif(NOT SPH_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown SPH_SANITIZER '${SPH_SANITIZER}'")
endif()

# Adds a googletest program of our own and registers each of its cases with
# ctest as "<name>.<Suite>.<Case>", listed when ctest runs. A parameterised
# case is named by its suite's name generator alone: the printed parameter
# would put bytes that change with every link into the name.
# sph_add_test(<name> SOURCES ... LIBS ... [WORKING_DIRECTORY dir]
#              [TIMEOUT seconds-per-case] [SERIAL])
# SERIAL keeps the cases off the cores that other tests use (real-time runs).
# The default timeout is far beyond any case's normal run and stops a hang.
include(GoogleTest)
function(sph_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "WORKING_DIRECTORY;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} sph_gtest_main sph_options)
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES ${properties})
endfunction()

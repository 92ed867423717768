# How the project's test code (tests, fuzz corpus replays, benchmarks and the
# support code they share) is compiled: with the project's flags, and in a
# RelWithDebInfo build with line tables only; the libraries keep their full
# debug information.
add_library(kelvox_test_code INTERFACE)
target_link_libraries(kelvox_test_code INTERFACE kelvox_flags)
target_compile_options(kelvox_test_code INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
# The test programs and fuzz corpus replays check results, not speed: in a
# RelWithDebInfo build they are compiled with -Og, which compiles their
# per-type code in a third of the time -O2 takes (the libraries they test keep
# -O2). The benchmarks and the support library they measure (testsupport)
# keep the build type's -O2.
add_library(kelvox_test_program INTERFACE)
target_link_libraries(kelvox_test_program INTERFACE kelvox_test_code)
target_compile_options(kelvox_test_program INTERFACE $<$<CONFIG:RelWithDebInfo>:-Og>)
# The test programs are many, and each links the whole scan library: where the
# compiler can use lld they are linked with it, which takes half the time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KELVOX_LINKS_WITH_LLD)
if(KELVOX_LINKS_WITH_LLD)
  target_link_options(kelvox_test_code INTERFACE -fuse-ld=lld)
endif()

# Units with code for every packet type are compiled in this many parts, each
# for a contiguous range of type indices (tests/support/catalogue_parts.hpp):
# that bounds the time and memory of one compile step.
set(KELVOX_CATALOGUE_PARTS 4)

# kelvox_catalogue_parts(<target> <source>)
#   Adds <source> to <target> once per part: every copy is compiled with
#   KELVOX_CATALOGUE_PART set to its part number. The target's sources see the
#   number of parts as KELVOX_CATALOGUE_PARTS.
function(kelvox_catalogue_parts target source)
  get_filename_component(_src ${source} ABSOLUTE)
  get_filename_component(_stem ${source} NAME_WE)
  math(EXPR _last "${KELVOX_CATALOGUE_PARTS} - 1")
  foreach(_part RANGE ${_last})
    set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${_stem}_part${_part}.cpp)
    file(CONFIGURE OUTPUT ${_unit} CONTENT
      "// Part ${_part} of ${_stem}.cpp.\n#define KELVOX_CATALOGUE_PART ${_part}\n#include \"${_src}\"\n")
    target_sources(${target} PRIVATE ${_unit})
  endforeach()
  target_compile_definitions(${target} PRIVATE KELVOX_CATALOGUE_PARTS=${KELVOX_CATALOGUE_PARTS})
endfunction()

# The support code of tests, fuzz targets and benchmarks that is compiled once.
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_BINARY_DIR}/tests/support)

# The GoogleTest programs of the scan library share one precompiled header:
# GoogleTest, the standard library headers they use most, and every public
# header of the scan library, parsed once instead of once per test source.
if(SCANLIB_TESTS)
  file(GLOB _scanlib_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/scanlib/*.hpp)
  list(SORT _scanlib_headers)
  add_executable(kelvox_test_pch ${PROJECT_SOURCE_DIR}/tests/support/precompiled.cpp)
  target_link_libraries(kelvox_test_pch PRIVATE kelvox_test_program kelvox_usage GTest::gtest Boost::headers)
  target_precompile_headers(kelvox_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <cstdint> <cstring> <filesystem> <fstream> <functional>
    <memory> <random> <sstream> <stdexcept> <string> <thread> <vector>
    ${_scanlib_headers})
  add_dependencies(kelvox_test_pch kelvox_pktcatalogue)
endif()

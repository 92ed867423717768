# kelvox_module(<name> SOURCES <files...> [LIBS <libs...>])
#   One object module of the scan library. Its objects go into the static
#   library `kelvox_scanlib`, which tests, benchmarks and tools link.
function(kelvox_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${M_SOURCES})
  target_link_libraries(${name} PUBLIC kelvox_usage ${M_LIBS} PRIVATE kelvox_flags)
  set_property(GLOBAL APPEND PROPERTY KELVOX_SCANLIB_MODULES ${name})
endfunction()

# kelvox_test(<name> <sources...> [LIBRARY <lib>] [LIBS <libs...>])
#   A GoogleTest program <name> (target kelvox_<name>) linked against the scan
#   library (or the library named by LIBRARY in its place), registered with
#   ctest.
function(kelvox_test name)
  cmake_parse_arguments(T "" "LIBRARY" "LIBS" ${ARGN})
  if(NOT T_LIBRARY)
    set(T_LIBRARY kelvox_scanlib)
  endif()
  set(name kelvox_${name})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARGV0})
  target_link_libraries(${name} PRIVATE kelvox_test_program ${T_LIBRARY} GTest::gtest GTest::gtest_main ${T_LIBS})
  # Test programs of the scan library use the test programs' precompiled
  # header (cmake/TestCode.cmake); their C sources go without it.
  if(T_LIBRARY STREQUAL "kelvox_scanlib")
    set(_c_sources ${T_UNPARSED_ARGUMENTS})
    list(FILTER _c_sources INCLUDE REGEX "\\.c$")
    if(_c_sources)
      set_source_files_properties(${_c_sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    target_precompile_headers(${name} REUSE_FROM kelvox_test_pch)
  endif()
  if(SCANLIB_SANITIZE)
    # The sanitizers' runtime takes about 0.3 s to start and end a process:
    # as one ctest test per case, that start-up would be most of the
    # sanitized test run. Each program runs all its cases in one process.
    add_test(NAME ${ARGV0} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${ARGV0} PROPERTIES TIMEOUT 900)
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# The build version text compiled into the library. Set SCANLIB_BUILD_VERSION
# to pin it (reproducible builds); otherwise it is taken from `git describe`
# when the sources are a git checkout, and "unknown" when they are not.
set(SCANLIB_BUILD_VERSION "" CACHE STRING "Version-control identification compiled into the library")
set(_kelvox_build_version "${SCANLIB_BUILD_VERSION}")
if(_kelvox_build_version STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --abbrev=12
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE _kelvox_build_version
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
endif()
if(_kelvox_build_version STREQUAL "")
  set(_kelvox_build_version "unknown")
endif()
set(KELVOX_BUILD_VERSION "${_kelvox_build_version}")
message(STATUS "Build version: ${KELVOX_BUILD_VERSION}")

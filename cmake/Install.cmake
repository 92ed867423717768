# Install rules: the two shared libraries, the cutter, the public headers
# (with the ones generated from the packet catalogue), the CMake package
# `kelvox` and one pkg-config file per shared library. Every file installed is
# relocatable: no path of the build or of the prefix is written into it.
include(CMakePackageConfigHelpers)

set(KELVOX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelvox)

install(TARGETS kelvox_mesapi-mt kelvox_cmdapi-mt EXPORT kelvoxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kelvox_tvksplit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The class interface libmesapi-mt exports. The compressor and the vector sink
# are part of no shared library, so their headers are not installed either.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/scanlib
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "ctvkflow.hpp" EXCLUDE
  PATTERN "arraysink.hpp" EXCLUDE)
install(FILES
  ${PROJECT_BINARY_DIR}/include/scanlib/pkttypes.hpp
  ${PROJECT_BINARY_DIR}/include/scanlib/pktviews.hpp
  ${PROJECT_BINARY_DIR}/include/scanlib/pkttables.inc
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/scanlib)
install(FILES ${PROJECT_SOURCE_DIR}/scan-c-api/mesapi.h ${PROJECT_SOURCE_DIR}/control/cmdapi.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT kelvoxTargets NAMESPACE kelvox:: DESTINATION ${KELVOX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelvoxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/kelvoxConfig.cmake
  INSTALL_DESTINATION ${KELVOX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/kelvoxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/kelvoxConfig.cmake
  ${PROJECT_BINARY_DIR}/package/kelvoxConfigVersion.cmake
  DESTINATION ${KELVOX_CMAKE_DIR})

# pkg-config files find the prefix from their own place (${pcfiledir}), so the
# installed tree can be moved.
set(KELVOX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KELVOX_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${KELVOX_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KELVOX_PC_TO_PREFIX "${KELVOX_PC_TO_PREFIX}")
foreach(_pc IN ITEMS mesapi-mt cmdapi-mt)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in
    ${PROJECT_BINARY_DIR}/package/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${_pc}.pc DESTINATION ${KELVOX_PC_DIR})
endforeach()

# Installation and packaging: the command, the library with its header, a CMake package
# (find_package(stamp) gives stamp::stamp), a pkg-config file, the man pages, and a Debian package
# of all of it through CPack. Included at the end of the top-level CMakeLists.txt.
option(STAMP_INSTALL "Generate the install and package rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT STAMP_INSTALL)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(STAMP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/stamp)
set(STAMP_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The archive already holds the object libraries' code (stamp is built from their objects and
# does not link them), so they are neither exported nor installed.
install(TARGETS stamp EXPORT stamp-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/stamp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS stamp_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS stamptool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT stamp-targets NAMESPACE stamp:: FILE stamp-targets.cmake
  DESTINATION ${STAMP_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/stamp-config.cmake.in
  ${PROJECT_BINARY_DIR}/stamp-config.cmake
  INSTALL_DESTINATION ${STAMP_CMAKE_DIR})
# Before 1.0 a minor release may change the API, so only the same minor version is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/stamp-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/stamp-config.cmake ${PROJECT_BINARY_DIR}/stamp-config-version.cmake
  DESTINATION ${STAMP_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so one file serves `cmake --install --prefix`
# into any directory and the Debian package alike.
file(RELATIVE_PATH STAMP_PC_TO_PREFIX /${STAMP_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" STAMP_PC_TO_PREFIX "${STAMP_PC_TO_PREFIX}")
# With the Redis spent store, the static library needs hiredis too. Named in Libs.private rather
# than through hiredis.pc, whose Cflags would put /usr/include/hiredis (read.h, sds.h...) on
# every user's include path.
set(STAMP_PC_HIREDIS "")
if(stamp_redis)
  set(STAMP_PC_HIREDIS " -lhiredis")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/stamp.pc.in ${PROJECT_BINARY_DIR}/stamp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/stamp.pc DESTINATION ${STAMP_PKGCONFIG_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/man/stamp.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/stamp.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/man/stamptool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# cpack -G DEB in the build directory.
set(CPACK_PACKAGE_NAME stamp)
set(CPACK_PACKAGE_VENDOR "stamp developers")
set(CPACK_PACKAGE_CONTACT "stamp developers <stamp@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "The stamp command mints one Argon2id proof-of-work stamp; the static library libstamp\
 mints and verifies stamps for any resource and difficulty.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# Depends is computed from what the command links: the C and C++ runtime libraries only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

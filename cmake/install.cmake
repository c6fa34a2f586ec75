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
# Two components, as Debian splits them: `bin` (the commands and their pages) and `dev` (what a
# program that links the library needs: header, library, CMake and pkg-config files, stamp(3)).
install(TARGETS stamp EXPORT stamp-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/stamp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS stamp_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bin)
install(TARGETS stamptool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bin)

install(EXPORT stamp-targets NAMESPACE stamp:: FILE stamp-targets.cmake
  DESTINATION ${STAMP_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/stamp-config.cmake.in
  ${PROJECT_BINARY_DIR}/stamp-config.cmake
  INSTALL_DESTINATION ${STAMP_CMAKE_DIR})
# Before 1.0 a minor release may change the API, so only the same minor version is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/stamp-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/stamp-config.cmake ${PROJECT_BINARY_DIR}/stamp-config-version.cmake
  DESTINATION ${STAMP_CMAKE_DIR} COMPONENT dev)

# The .pc file finds the prefix from its own place, so one file serves `cmake --install --prefix`
# into any directory and the Debian package alike.
file(RELATIVE_PATH STAMP_PC_TO_PREFIX /${STAMP_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" STAMP_PC_TO_PREFIX "${STAMP_PC_TO_PREFIX}")
# The library is static only, so what it needs is in Libs itself (`pkg-config --libs stamp` links
# without --static): the thread flag and, with the Redis spent store, hiredis. hiredis is named
# here rather than through hiredis.pc, whose Cflags would put /usr/include/hiredis (read.h,
# sds.h...) on every user's include path.
set(STAMP_PC_HIREDIS "")
if(stamp_redis)
  set(STAMP_PC_HIREDIS " -lhiredis")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/stamp.pc.in ${PROJECT_BINARY_DIR}/stamp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/stamp.pc DESTINATION ${STAMP_PKGCONFIG_DIR} COMPONENT dev)

# Every man/NAME.N is installed in section N, with this version in its footer: the .TH line's
# "stamp" source field becomes "stamp VERSION".
file(GLOB stamp_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-9])
foreach(page IN LISTS stamp_man_pages)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section "${name}")
  file(READ ${page} text)
  string(REGEX REPLACE "^(\\.TH +[^ ]+ +[^ ]+ +[^ ]+ +)\"stamp\"" "\\1\"stamp ${PROJECT_VERSION}\""
         text "${text}")
  file(WRITE ${PROJECT_BINARY_DIR}/man/${name} "${text}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  if(section STREQUAL "3")
    set(component dev)
  elseif(name MATCHES "^stamp-gate\\.")
    set(component gate)  # cmake/gate.cmake
  else()
    set(component bin)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/man/${name} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endforeach()

# cpack -G DEB in a build directory configured with -DCMAKE_INSTALL_PREFIX=/usr, so that
# GNUInstallDirs puts the library, the CMake package and the .pc file in Debian's multiarch
# directory (lib/<triplet>), and with Debian's hardening flags (dpkg-buildflags; the README and
# .ci/run give the commands). Two packages, split as Debian would: `stamp` (the commands, their
# pages) and `libstamp-dev` (header, static library, CMake and pkg-config files, stamp(3)).
# cmake/debian/ holds what each package adds to the install: the copyright file (the MIT
# LICENSE), a changelog, and gzip-compressed manual pages.
set(STAMP_PACKAGE_MAINTAINER "stamp developers <stamp@example.org>" CACHE STRING
    "Maintainer of the Debian package: \"Name <address>\"")
set(CPACK_PACKAGE_NAME stamp)
set(CPACK_PACKAGE_VENDOR "stamp developers")
set(CPACK_PACKAGE_CONTACT "${STAMP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STAMP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL bin dev)
set(CPACK_DEBIAN_BIN_PACKAGE_NAME stamp)
set(CPACK_DEBIAN_BIN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_BIN_DESCRIPTION
  "The stamp command mints one Argon2id proof-of-work stamp; stamptool mints\n\
stamps for any resource and difficulty and checks them.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libstamp-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "The static library libstamp mints and verifies stamps for any resource and\n\
difficulty, with a Verifier for servers: the header, the library, its CMake\n\
and pkg-config files, and stamp(3).")
# The static library's users link hiredis too (it carries the Redis spent store).
if(stamp_redis)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libhiredis-dev")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
list(FIND license_lines "Permission is hereby granted, free of charge, to any person obtaining a copy"
     license_start)
list(SUBLIST license_lines ${license_start} -1 license_lines)
set(STAMP_LICENSE_TEXT "")
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    string(APPEND STAMP_LICENSE_TEXT " .\n")
  else()
    string(APPEND STAMP_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" STAMP_LICENSE_TEXT "${STAMP_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright
               @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog
               @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/finish-package.cmake.in
               ${PROJECT_BINARY_DIR}/debian/finish-package.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/debian/finish-package.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Depends is computed from what the commands link: the C and C++ runtime libraries only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(stamp_gate)
  include(${CMAKE_CURRENT_LIST_DIR}/gate.cmake)
endif()
include(CPack)

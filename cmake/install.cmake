# SPDX-License-Identifier: MIT
# Installs the library, its header, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(SKARN_ELF_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/skarn_elf")

install(
  TARGETS skarn_elf
  EXPORT skarn_elf-targets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY crates/skarn-elf/include/skarn_elf DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_BINARY_DIR}/include/skarn_elf/version.hpp"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/skarn_elf")
if(TARGET skarn_elf_selfcheck)
  install(TARGETS skarn_elf_selfcheck RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
if(TARGET skarn-elf)
  install(TARGETS skarn-elf RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${PROJECT_BINARY_DIR}/crates/skarn-elf-cli/skarn-elf.1"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

install(
  EXPORT skarn_elf-targets
  NAMESPACE skarn_elf::
  DESTINATION "${SKARN_ELF_CMAKE_DIR}")
configure_package_config_file(cmake/skarn_elf-config.cmake.in
                              "${PROJECT_BINARY_DIR}/skarn_elf-config.cmake"
                              INSTALL_DESTINATION "${SKARN_ELF_CMAKE_DIR}")
# Before 1.0 a minor release may break what the last one promised, so only the
# same minor version satisfies a request; from 1.0 on, the same major.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(SKARN_ELF_COMPATIBILITY SameMinorVersion)
else()
  set(SKARN_ELF_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file("${PROJECT_BINARY_DIR}/skarn_elf-config-version.cmake"
                                 COMPATIBILITY ${SKARN_ELF_COMPATIBILITY})
install(FILES "${PROJECT_BINARY_DIR}/skarn_elf-config.cmake"
              "${PROJECT_BINARY_DIR}/skarn_elf-config-version.cmake"
        DESTINATION "${SKARN_ELF_CMAKE_DIR}")

# The .pc file finds its prefix from where it lies, so a staged or moved
# install stays correct.
set(SKARN_ELF_PC_PREFIX "\${pcfiledir}")
string(REPLACE "/" ";" libdir_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(part IN LISTS libdir_parts)
  string(APPEND SKARN_ELF_PC_PREFIX "/..")
endforeach()
# Users of the shared library see its declarations with SKARN_ELF_SHARED, as
# the CMake target gives them.
get_target_property(SKARN_ELF_TYPE skarn_elf TYPE)
set(SKARN_ELF_PC_CFLAGS "")
if(SKARN_ELF_TYPE STREQUAL "SHARED_LIBRARY")
  set(SKARN_ELF_PC_CFLAGS " -DSKARN_ELF_SHARED")
endif()
configure_file(cmake/skarn_elf.pc.in "${PROJECT_BINARY_DIR}/skarn_elf.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/skarn_elf.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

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
if(TARGET skarn_elf_selfcheck)
  install(TARGETS skarn_elf_selfcheck RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(
  EXPORT skarn_elf-targets
  NAMESPACE skarn_elf::
  DESTINATION "${SKARN_ELF_CMAKE_DIR}")
configure_package_config_file(cmake/skarn_elf-config.cmake.in
                              "${PROJECT_BINARY_DIR}/skarn_elf-config.cmake"
                              INSTALL_DESTINATION "${SKARN_ELF_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/skarn_elf-config-version.cmake"
                                 COMPATIBILITY SameMajorVersion)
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
configure_file(cmake/skarn_elf.pc.in "${PROJECT_BINARY_DIR}/skarn_elf.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/skarn_elf.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

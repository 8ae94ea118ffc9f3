# SPDX-License-Identifier: MIT
# Finds elfutils' libelf (Debian: libelf-dev), which ships no CMake package.
# Defines LibElf::LibElf.
find_path(LibElf_INCLUDE_DIR NAMES gelf.h libelf.h)
find_library(LibElf_LIBRARY NAMES elf)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LibElf REQUIRED_VARS LibElf_LIBRARY LibElf_INCLUDE_DIR)

if(LibElf_FOUND AND NOT TARGET LibElf::LibElf)
  add_library(LibElf::LibElf UNKNOWN IMPORTED)
  set_target_properties(LibElf::LibElf PROPERTIES IMPORTED_LOCATION "${LibElf_LIBRARY}"
                                                  INTERFACE_INCLUDE_DIRECTORIES "${LibElf_INCLUDE_DIR}")
endif()
mark_as_advanced(LibElf_INCLUDE_DIR LibElf_LIBRARY)

# SPDX-License-Identifier: MIT
# A dependency provider, installed through CMAKE_PROJECT_TOP_LEVEL_INCLUDES by
# the presets: when find_package misses a package that the skarn-elf program
# needs, it installs the Debian package that holds it with
# tools/ensure-packages (apt-get, as root or through sudo) and looks again.
# Where that cannot be done, the configure step fails with the command to run.
# Nothing is ever downloaded but Debian's packages. Set
# SKARN_ELF_INSTALL_PACKAGES=OFF to be told the command instead.
cmake_minimum_required(VERSION 3.24)

option(SKARN_ELF_INSTALL_PACKAGES "Install missing Debian packages while configuring" ON)

set(SKARN_ELF_DEBIAN_PACKAGES "LibElf=libelf-dev" "simdjson=libsimdjson-dev" "CLI11=libcli11-dev"
    "nlohmann_json=nlohmann-json3-dev")
set(SKARN_ELF_ENSURE_PACKAGES "${CMAKE_CURRENT_LIST_DIR}/../tools/ensure-packages")

function(skarn_elf_debian_package_of name out)
  set(${out} "" PARENT_SCOPE)
  foreach(pair IN LISTS SKARN_ELF_DEBIAN_PACKAGES)
    if(pair MATCHES "^${name}=(.+)$")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

function(skarn_elf_install_debian_package package)
  set(command "sudo apt-get install ${package}")
  if(NOT SKARN_ELF_INSTALL_PACKAGES)
    message(FATAL_ERROR "Debian's ${package} is missing; install it with:\n  ${command}")
  endif()
  message(STATUS "Installing Debian's ${package} with tools/ensure-packages")
  execute_process(COMMAND "${SKARN_ELF_ENSURE_PACKAGES}" "${package}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Could not install Debian's ${package}; install it with:\n  ${command}")
  endif()
endfunction()

# A macro, so that what find_package sets lands in the caller's scope.
macro(skarn_elf_provide_dependency method name)
  skarn_elf_debian_package_of(${name} _skarn_elf_package)
  if(_skarn_elf_package)
    # Look quietly first; REQUIRED would stop us before we could install.
    set(_skarn_elf_arguments ${ARGN})
    list(REMOVE_ITEM _skarn_elf_arguments REQUIRED)
    find_package(${name} ${_skarn_elf_arguments} QUIET BYPASS_PROVIDER)
    if(NOT ${name}_FOUND)
      skarn_elf_install_debian_package(${_skarn_elf_package})
      find_package(${name} ${ARGN} BYPASS_PROVIDER)
    endif()
  else()
    find_package(${name} ${ARGN} BYPASS_PROVIDER)
  endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER skarn_elf_provide_dependency SUPPORTED_METHODS FIND_PACKAGE)

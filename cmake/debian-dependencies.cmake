# SPDX-License-Identifier: MIT
# A dependency provider, installed through CMAKE_PROJECT_TOP_LEVEL_INCLUDES by
# the presets: when find_package misses a package that the build needs (the
# skarn-elf program's libraries, GoogleTest for the tests and the self-check,
# Google Benchmark for the benchmarks), it installs the Debian package that
# holds it with tools/ensure-packages (apt-get, as root or through sudo) and
# looks again; so too for the programs the tests run. Where that cannot be
# done, the configure step fails with the command to run. Nothing is ever downloaded but Debian's packages. Set
# SKARN_ELF_INSTALL_PACKAGES=OFF to be told the command instead.
cmake_minimum_required(VERSION 3.24)

option(SKARN_ELF_INSTALL_PACKAGES "Install missing Debian packages while configuring" ON)

set(SKARN_ELF_DEBIAN_PACKAGES
    "LibElf=libelf-dev"
    "simdjson=libsimdjson-dev"
    "CLI11=libcli11-dev"
    "nlohmann_json=nlohmann-json3-dev"
    "GTest=libgtest-dev"
    "benchmark=libbenchmark-dev")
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

# A macro, so that what find_package sets lands in the caller's scope. Its
# variables are named for the package: a find module's own find_package calls
# (FindGTest's for GTest's config file and Threads) come back here meanwhile.
macro(skarn_elf_provide_dependency method name)
  skarn_elf_debian_package_of(${name} _skarn_elf_package_${name})
  # Debian's packages here are for the build machine, not a cross target.
  if(_skarn_elf_package_${name} AND NOT CMAKE_CROSSCOMPILING)
    # Look quietly first; REQUIRED would stop us before we could install.
    set(_skarn_elf_arguments_${name} ${ARGN})
    list(REMOVE_ITEM _skarn_elf_arguments_${name} REQUIRED)
    find_package(${name} ${_skarn_elf_arguments_${name}} QUIET BYPASS_PROVIDER)
    if(NOT ${name}_FOUND)
      skarn_elf_install_debian_package(${_skarn_elf_package_${name}})
      find_package(${name} ${ARGN} BYPASS_PROVIDER)
    endif()
  else()
    find_package(${name} ${ARGN} BYPASS_PROVIDER)
  endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER skarn_elf_provide_dependency SUPPORTED_METHODS FIND_PACKAGE)

# Programs the test suite runs (pkg-config for the consumers, python3 for the
# program's cases), which no find_package asks for.
set(SKARN_ELF_DEBIAN_TEST_PROGRAMS "pkg-config=pkgconf" "python3=python3")

function(skarn_elf_provide_test_programs)
  if(NOT SKARN_ELF_BUILD_TESTS)
    return()
  endif()
  foreach(pair IN LISTS SKARN_ELF_DEBIAN_TEST_PROGRAMS)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 program)
    list(GET pair 1 package)
    string(MAKE_C_IDENTIFIER "SKARN_ELF_${program}" variable)
    find_program(${variable} ${program})
    if(NOT ${variable})
      skarn_elf_install_debian_package(${package})
      find_program(${variable} ${program} REQUIRED)
    endif()
  endforeach()
endfunction()

# Run once the top-level CMakeLists.txt has said whether the tests are built.
cmake_language(DEFER CALL skarn_elf_provide_test_programs)

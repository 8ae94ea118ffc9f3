# SPDX-License-Identifier: MIT
# cmake -DPREFIX=... -DCXX=... -DFLAGS=... -DSOURCE=... -DOUTPUT=... -P compile.cmake
# Compiles SOURCE with nothing but what `pkg-config --cflags --libs skarn_elf` gives, then runs it.
file(GLOB pc_files "${PREFIX}/lib*/pkgconfig/skarn_elf.pc" "${PREFIX}/lib*/*/pkgconfig/skarn_elf.pc")
list(LENGTH pc_files found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "expected one skarn_elf.pc under ${PREFIX}, found: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
execute_process(COMMAND pkg-config --cflags --libs skarn_elf OUTPUT_VARIABLE pc_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND pkg-config --variable=libdir skarn_elf OUTPUT_VARIABLE pc_libdir
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "pkg-config: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
# A shared library is found at run time through the run path, as a user would set it.
list(APPEND pc_flags "-Wl,-rpath,${pc_libdir}")
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND "${CXX}" -std=c++23 ${extra} "${SOURCE}" ${pc_flags} -o "${OUTPUT}"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${OUTPUT}" COMMAND_ERROR_IS_FATAL ANY)

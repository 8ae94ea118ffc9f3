# SPDX-License-Identifier: MIT
# cmake -DCXX=... -DINCLUDES=dir|dir -DWORK=dir -P cxx20_guard.cmake
# Under C++20 the header must stop with one error that asks for C++23, not
# with a page about std::expected.
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/cxx20.cpp" "#include <skarn_elf/skarn_elf.hpp>\n")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
set(include_flags "")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags "-I${dir}")
endforeach()
execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only ${include_flags} "${WORK}/cxx20.cpp"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCHALL "error:" errors "${out}")
list(LENGTH errors error_count)
if(status EQUAL 0 OR NOT error_count EQUAL 1 OR NOT out MATCHES "needs C\\+\\+23.*-std=c\\+\\+23")
  message(FATAL_ERROR "under -std=c++20 expected one error asking for C++23, got status "
                      "${status} and ${error_count} errors:\n${out}")
endif()
message(STATUS "${out}")

# SPDX-License-Identifier: MIT
# cmake -DNM=... -DLIBRARY=... -DAPI=name,name -P exports.cmake
# A shared skarn_elf exports its API and nothing else: every defined dynamic
# symbol lies in namespace skarn_elf, and every API function is among them.
execute_process(COMMAND "${NM}" -D --defined-only --demangle "${LIBRARY}" OUTPUT_VARIABLE out
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "nm -D --defined-only ${LIBRARY}:\n${out}")
string(REPLACE "\n" ";" lines "${out}")
set(stray "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # Address, type letter, name.
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
    list(APPEND stray "${line}")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  # Demangled, a function that is no template instance begins with its namespace.
  if(NOT name MATCHES "^skarn_elf::")
    list(APPEND stray "${name}")
  endif()
endforeach()
string(REPLACE "," ";" API "${API}")
set(missing "")
foreach(function IN LISTS API)
  if(NOT out MATCHES "skarn_elf::${function}\\(")
    list(APPEND missing "${function}")
  endif()
endforeach()
if(stray OR missing)
  string(REPLACE ";" "\n  " stray "${stray}")
  message(FATAL_ERROR "exported beside the API:\n  ${stray}\nAPI not exported: ${missing}")
endif()

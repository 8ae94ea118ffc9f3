# SPDX-License-Identifier: MIT
# cmake -DBUILD=... -DPREFIX=... -P stage.cmake: a fresh install of BUILD into PREFIX.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                COMMAND_ERROR_IS_FATAL ANY)

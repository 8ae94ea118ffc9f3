// SPDX-License-Identifier: MIT
// SKARN_ELF_API marks the functions a shared skarn_elf exports; everything
// else in it stays hidden. The build defines SKARN_ELF_SHARED for the library
// and everyone who links the shared one (CMake target, pkg-config), and
// SKARN_ELF_BUILDING while it compiles the library itself.
#pragma once

#if defined(SKARN_ELF_SHARED)
#if defined(_WIN32)
#if defined(SKARN_ELF_BUILDING)
#define SKARN_ELF_API __declspec(dllexport)
#else
#define SKARN_ELF_API __declspec(dllimport)
#endif
#else
#define SKARN_ELF_API __attribute__((visibility("default")))
#endif
#else
#define SKARN_ELF_API
#endif

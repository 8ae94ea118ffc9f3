// SPDX-License-Identifier: MIT
#include "skarn_elf/skarn_elf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The preprocessor can compare releases, as a user's #if would.
#if SKARN_ELF_VERSION !=                                                                           \
    SKARN_ELF_VERSION_MAJOR * 10000 + SKARN_ELF_VERSION_MINOR * 100 + SKARN_ELF_VERSION_PATCH
#error "SKARN_ELF_VERSION does not combine its parts"
#endif

TEST(Version, MacrosTellTheProjectVersion) {
  // SKARN_ELF_PROJECT_VERSION is CMake's PROJECT_VERSION, handed over by the test build.
  const std::string macros = std::to_string(SKARN_ELF_VERSION_MAJOR) + "." +
                             std::to_string(SKARN_ELF_VERSION_MINOR) + "." +
                             std::to_string(SKARN_ELF_VERSION_PATCH);
  EXPECT_EQ(macros, SKARN_ELF_PROJECT_VERSION);
}

} // namespace

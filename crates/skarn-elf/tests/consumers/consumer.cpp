// SPDX-License-Identifier: MIT
// The smallest user of the installed or embedded library.
#include <skarn_elf/skarn_elf.hpp>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

// Exits with 0 only if the version macros, joined with dots, equal the package version where one
// is defined, and one accepted and one refused relocation behave as expected.
int main() {
#ifdef SKARN_ELF_PACKAGE_VERSION
  const std::string macros = std::to_string(SKARN_ELF_VERSION_MAJOR) + "." +
                             std::to_string(SKARN_ELF_VERSION_MINOR) + "." +
                             std::to_string(SKARN_ELF_VERSION_PATCH);
  if (macros != SKARN_ELF_PACKAGE_VERSION) {
    std::cerr << "the header says " << macros << ", the package " << SKARN_ELF_PACKAGE_VERSION
              << '\n';
    return 1;
  }
#endif
  std::vector<std::uint8_t> word = {0x00, 0x00, 0xf0, 0xff};
  // Code 3 replaces the low 20 bits: 0xfff00000 becomes 0xfffabcde, stored low byte first.
  const auto applied = skarn_elf::apply_relocation(word, 0, 3, 0xabcde, 0);
  // Four bytes from offset 1 overrun the image, so the bytes compared below must still be those of
  // the first call.
  const auto refused = skarn_elf::apply_relocation(word, 1, 4, 1, 0);
  if (!applied || refused || word != std::vector<std::uint8_t>{0xde, 0xbc, 0xfa, 0xff}) {
    std::cerr << "skarn_elf misbehaves\n";
    return 1;
  }
  std::cout << "patched; then " << refused.error() << '\n';
  return 0;
}

// SPDX-License-Identifier: MIT
// Patches a few Vortan relocations into a small section image and shows the
// bytes before and after; then shows how a refused relocation reaches a user.
#include <skarn_elf/skarn_elf.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <span>
#include <vector>

namespace {

void dump(const char* label, std::span<const std::uint8_t> bytes) {
  std::printf("%-7s", label);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    std::printf("%s%02x", i % 4 == 0 ? "  " : " ", bytes[i]);
  std::printf("\n");
}

} // namespace

int main() {
  constexpr std::uint32_t image_base = 0x4c000;
  // Three instruction words whose upper bits hold opcodes, then a data word.
  std::vector<std::uint8_t> section = {
      0x00, 0x00, 0xf0, 0xff, // bits 0-19 take an address (type 3)
      0x00, 0x00, 0xf8, 0xff, // bits 0-18 take an address / 4 (type 8)
      0x00, 0xf0, 0xf0, 0xff, // run relocation: image-relative, split field (type 9)
      0x00, 0x00, 0x00, 0x00, // a plain 32-bit word (type 4)
  };
  const std::vector<skarn_elf::Relocation> relocations = {
      {0, 3, 0xabcde},
      {4, 8, 0x50120},
      {8, 9, 0x50000},
      {12, 4, 0xdeadbeef},
  };

  dump("before", section);
  if (auto applied = skarn_elf::apply_relocations(section, relocations, image_base); !applied) {
    for (const auto& failure : applied.error())
      std::cerr << "relocation " << failure.index << ": " << failure.error << '\n';
    return 1;
  }
  dump("after", section);

  // A value that does not fit: the section is left as it was, and the error
  // says why. Print it as a whole, or take the message out of it.
  const auto refused = skarn_elf::apply_relocation(section, 0, 3, 0x100000, image_base);
  if (!refused) {
    std::cout << "refused: " << refused.error() << '\n';
    if (const auto* link = refused.error().get_if<skarn_elf::ElfError::Link>())
      std::cout << "message: " << link->message << '\n';
  }
  dump("still", section);
  return 0;
}

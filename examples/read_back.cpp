// SPDX-License-Identifier: MIT
// Reads relocated fields of a linked section back, as a dumper or a linker
// reading REL entries does, and explains a value that does not fit the way
// lld's diagnostics do, from the accepted range alone.
#include <skarn_elf/skarn_elf.hpp>

#include <cstdint>
#include <iostream>
#include <vector>

namespace {

// The lld-style line for a value `type` cannot hold, or nothing when it fits.
bool explain_misfit(std::uint32_t type, std::uint64_t value, std::uint32_t image_base) {
  const auto range = skarn_elf::accepted_values(type, image_base);
  if (!range) {
    std::cout << "unknown relocation type " << type << '\n';
    return true;
  }
  if (range->contains(value))
    return false;
  std::cout << std::hex << "relocation " << std::dec << type << " out of range: 0x" << std::hex
            << value << " is not in [0x" << range->lowest << ", 0x" << range->highest << "]";
  if (range->step > 1)
    std::cout << std::dec << " in steps of " << range->step;
  std::cout << std::dec << '\n';
  return true;
}

} // namespace

int main() {
  constexpr std::uint32_t image_base = 0x4c000;
  const std::vector<std::uint8_t> section = {
      0xde, 0xbc, 0xfa, 0xff, // type 3: bits 0-19
      0x48, 0x40, 0xf9, 0xff, // type 8: bits 0-18, scaled by 4
      0x00, 0xf0, 0xf1, 0xff, // type 9: image-relative split field
  };
  const struct {
    std::size_t offset;
    std::uint32_t type;
  } fields[] = {{0, 3}, {4, 8}, {8, 9}, {10, 4}};

  for (const auto& f : fields) {
    const auto value = skarn_elf::read_relocation(section, f.offset, f.type, image_base);
    std::cout << "offset " << f.offset << " type " << f.type << ": ";
    if (value)
      std::cout << std::hex << "0x" << *value << std::dec << '\n';
    else
      std::cout << value.error() << '\n';
  }

  explain_misfit(9, 0x90000, image_base);
  explain_misfit(9, 0x4c002, image_base);
  explain_misfit(12, 0, image_base);
  return explain_misfit(9, 0x8bffc, image_base) ? 1 : 0;
}

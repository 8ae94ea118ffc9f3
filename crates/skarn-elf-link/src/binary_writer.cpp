// SPDX-License-Identifier: MIT
// The flat image: the loaded contents by load address, as objcopy -O binary
// cuts it from the ELF file.
#include "output.hpp"

#include <algorithm>
#include <cstring>
#include <elf.h>

namespace skarn_elf_link {

namespace {

// objcopy copies what is allocated and has bytes in the file; empty sections
// move neither end of the image. One that would end past 2^64 has no place.
bool is_in_image(const OutputSection& section) noexcept {
  return (section.flags & SHF_ALLOC) != 0 && section.type != SHT_NOBITS && section.size > 0 &&
         !section.bytes.empty() && section.bytes.size() <= UINT64_MAX - section.load_address;
}

} // namespace

std::vector<std::uint8_t> write_binary(const Executable& executable) {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool found = false;
  for (const OutputSection& section : executable.sections) {
    if (!is_in_image(section))
      continue;
    const std::uint64_t end = section.load_address + section.bytes.size();
    low = found ? std::min(low, section.load_address) : section.load_address;
    high = found ? std::max(high, end) : end;
    found = true;
  }
  std::vector<std::uint8_t> image(static_cast<std::size_t>(high - low));
  // In section order, so that a later section overlapping an earlier one wins, as in objcopy.
  for (const OutputSection& section : executable.sections) {
    if (is_in_image(section))
      std::memcpy(image.data() + (section.load_address - low), section.bytes.data(),
                  section.bytes.size());
  }
  return image;
}

} // namespace skarn_elf_link

// SPDX-License-Identifier: MIT
// Finds a section's bytes in an ELF file, through elfutils' libelf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <skarn_elf/skarn_elf.hpp>
#include <span>
#include <string_view>

namespace skarn_elf_cli {

// A byte range of the file that holds one section's contents.
struct SectionRange {
  std::size_t offset;
  std::size_t size;
  friend bool operator==(const SectionRange&, const SectionRange&) = default;
};

// Where section `name` lies in `file`, a little-endian ELF32 or ELF64 file.
// Object for what the ELF format refuses, under the rules every reader of the
// program shares (elf_file.hpp): not ELF, big-endian, bad section header
// table, a section-name table that is no string table, compressed, past the
// end of the file or not ended by a NUL, a section's name past its end, the
// section past the end of the file. Tool for a missing, NOBITS or compressed
// section. Each section header is read once and at most name.size() + 1
// bytes of its name, so the cost is linear in the number of sections whatever
// the name table holds; nothing is ever inflated.
[[nodiscard]] std::expected<SectionRange, skarn_elf::ElfError>
find_section(std::span<const std::uint8_t> file, std::string_view name);

} // namespace skarn_elf_cli

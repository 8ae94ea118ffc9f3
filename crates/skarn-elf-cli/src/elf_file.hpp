// SPDX-License-Identifier: MIT
// An ELF file opened through elfutils' libelf where it lies in memory, with
// the rules every reader of the program follows before trusting its headers:
// the section header table, the section-name table and the names in string
// tables are checked here, once, for the section finder and the object loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <skarn_elf/skarn_elf.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace skarn_elf_cli {

struct ElfCloser {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

// libelf's last error; its messages are static strings, as ElfError::Object requires.
[[nodiscard]] skarn_elf::ElfError libelf_error();

// An opened file and the two numbers its header may keep in section 0.
struct ElfFile {
  ElfHandle elf;
  bool elf64 = false;
  std::size_t section_count = 0; // e_shnum, or section 0's sh_size when e_shnum is 0
  std::size_t name_table = 0;    // e_shstrndx, or section 0's sh_link for SHN_XINDEX; 0: none
};

// `file` as a little-endian ELF32 or ELF64 file. Object for what libelf or
// the format refuses: not ELF, cut short, big-endian, an unknown class; an
// e_shentsize other than the class's; a section count in section 0 (e_shnum
// 0) that is 0 while headers stand at e_shoff; section headers past the end
// of the file; an e_shstrndx, or the index its SHN_XINDEX escape leads to,
// that names no section. libelf reads `file` in place, so it must outlive
// the handle.
[[nodiscard]] std::expected<ElfFile, skarn_elf::ElfError>
open_little_endian_elf(std::span<const std::uint8_t> file);

// Whether a section's contents lie inside the file; a NOBITS section has none.
[[nodiscard]] bool contents_fit(const GElf_Shdr& header, std::size_t file_size) noexcept;

// The section-name table's bytes in the file, never inflated; empty when the
// file has none (e_shstrndx SHN_UNDEF), so that every section is unnamed.
// Object unless it is an SHT_STRTAB section, not compressed, inside the file
// and ending with a NUL byte.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, skarn_elf::ElfError>
section_name_table(const ElfFile& file, std::span<const std::uint8_t> bytes);

// Whether a name offset (sh_name, st_name) lies inside `table`; offset 0 is
// the empty name, even where there is no table.
[[nodiscard]] bool name_fits(std::span<const std::uint8_t> table, std::uint64_t offset) noexcept;

// Whether the name at `offset` of `table` is `name`, compared where it lies:
// at most name.size() + 1 bytes are read.
[[nodiscard]] bool has_name(std::span<const std::uint8_t> table, std::uint64_t offset,
                            std::string_view name) noexcept;

// The names at `offsets` in `table`, each a view of it. The table ends with a
// NUL byte and every offset fits (name_fits). Names are measured one by one
// while that has read no more than twice the table and a little per name;
// past that, from the highest offset down, each byte of the table looked at
// once more at most, however many names share it or overlap: measuring each
// with strlen would scan a crafted table once per name.
[[nodiscard]] std::vector<std::string_view> names_at(std::span<const std::uint8_t> table,
                                                     std::span<const std::uint32_t> offsets);

} // namespace skarn_elf_cli

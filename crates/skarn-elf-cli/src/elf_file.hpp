// SPDX-License-Identifier: MIT
// An ELF file opened through elfutils' libelf where it lies in memory, with
// the checks every reader of the program makes before trusting its headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <skarn_elf/skarn_elf.hpp>
#include <span>

namespace skarn_elf_cli {

struct ElfCloser {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

// libelf's last error; its messages are static strings, as ElfError::Object requires.
[[nodiscard]] skarn_elf::ElfError libelf_error();

// `file` as a little-endian ELF32 or ELF64 file whose section header table
// lies wholly inside it. Object for what libelf or the format refuses: not
// ELF, cut short, big-endian, an unknown class, headers past the end. libelf
// reads `file` in place, so it must outlive the handle.
[[nodiscard]] std::expected<ElfHandle, skarn_elf::ElfError>
open_little_endian_elf(std::span<const std::uint8_t> file);

// Whether a section's contents lie inside the file; a NOBITS section has none.
[[nodiscard]] bool contents_fit(const GElf_Shdr& header, std::size_t file_size) noexcept;

} // namespace skarn_elf_cli

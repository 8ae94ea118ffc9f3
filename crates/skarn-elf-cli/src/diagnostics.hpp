// SPDX-License-Identifier: MIT
// What the program tells its user about a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <skarn_elf/skarn_elf.hpp>
#include <string>
#include <string_view>

namespace skarn_elf_cli {

// Lower-case hex with a 0x prefix, as the library's messages write numbers.
[[nodiscard]] std::string hex(std::uint64_t value);

// An addend as it follows a symbol's name: "+0x10" or "-0x8" (read as
// signed), nothing for 0.
[[nodiscard]] std::string addend_text(std::uint64_t addend);

// Appends `text` with every control character (C0, DEL, C1) and every byte
// that is not valid UTF-8 written as an escape (\n, \t, \r, \xNN), so that a
// message made of input bytes stays one line and sends nothing raw to a
// terminal. Other bytes, backslashes included, are copied as they are.
void append_printable(std::string& out, std::string_view text);

// The end-user text of an error, without the program's name or the place.
[[nodiscard]] std::string describe(const skarn_elf::ElfError& error);

// The library's refusal of `relocation` followed by what would be accepted,
// so that the user can act on it.
[[nodiscard]] std::string describe_refusal(const skarn_elf::ElfError& error,
                                           const skarn_elf::Relocation& relocation,
                                           std::uint32_t image_base, std::size_t image_size);

} // namespace skarn_elf_cli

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
// that is not valid UTF-8 written as an escape (\n, \t, \r, \xNN), and the
// code points that reorder or break text without showing (the bidirectional
// marks, embeddings, overrides and isolates U+061C, U+200E, U+200F, U+202A
// to U+202E and U+2066 to U+2069, and the separators U+2028 and U+2029) as
// \u{XXXX} in lower-case hex, so that a message made of input bytes stays one
// line, reads in the order it is written and sends nothing raw to a
// terminal. Other bytes, backslashes included, are copied as they are.
void append_printable(std::string& out, std::string_view text);

// Appends `text` as a JSON string, quotes included. A byte that is not valid
// UTF-8 becomes U+FFFD, as JSON holds only Unicode; control characters, DEL,
// C1 and the code points append_printable escapes are written as \uXXXX, so
// that the document shows nothing raw on a terminal either. Returns whether
// `text` was valid UTF-8, that is whether the string holds its bytes exactly.
bool append_json_string(std::string& out, std::string_view text);

// The end-user text of an error, without the program's name or the place.
[[nodiscard]] std::string describe(const skarn_elf::ElfError& error);

// The library's refusal of `relocation` followed by what would be accepted,
// so that the user can act on it. `extent` names what the image_size bytes
// are, as in "the 0x8 bytes of .data".
[[nodiscard]] std::string describe_refusal(const skarn_elf::ElfError& error,
                                           const skarn_elf::Relocation& relocation,
                                           std::uint32_t image_base, std::size_t image_size,
                                           std::string_view extent = "the image");

} // namespace skarn_elf_cli

// SPDX-License-Identifier: MIT
// Reads a relocation list: a JSON array of {"offset": N, "type": N, "value": N}.
#pragma once

#include <cstddef>
#include <expected>
#include <skarn_elf/skarn_elf.hpp>
#include <string_view>
#include <vector>

namespace skarn_elf_cli {

// Why a list was refused, and where in its text, counted from 1 as editors
// do; line 0 when the JSON reader cannot tell. Json for malformed JSON, Tool
// for a well-formed list with a bad entry.
struct ListError {
  skarn_elf::ElfError error;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const ListError&, const ListError&) = default;
};

// The entries of the list in `text`, in order. Each number is a JSON integer
// or a string in decimal or 0x hex, the type at most 0xffffffff; any other
// key, a missing or repeated one, or another kind of value refuses the list.
// A UTF-8 byte order mark before the list is skipped, and lines and columns
// count from the byte after it. Malformed JSON is placed where it goes wrong:
// a byte that breaks UTF-8, a control character inside a string, or the
// first byte of anything after the list.
[[nodiscard]] std::expected<std::vector<skarn_elf::Relocation>, ListError>
read_relocation_list(std::string_view text);

// Readable bytes behind the text that spare the reader a copy of it:
// simdjson's SIMDJSON_PADDING, which the reader's unit asserts it covers (the
// header stays free of simdjson).
inline constexpr std::size_t list_padding = 64;

// The same, for a text whose memory stays readable up to `readable` bytes
// from its start; with at least list_padding of them past the end it is
// read where it lies.
[[nodiscard]] std::expected<std::vector<skarn_elf::Relocation>, ListError>
read_relocation_list(std::string_view text, std::size_t readable);

} // namespace skarn_elf_cli

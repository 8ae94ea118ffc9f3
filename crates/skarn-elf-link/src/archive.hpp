// SPDX-License-Identifier: MIT
// An `ar` archive read where it lies, through libelf: its members as spans of
// the archive's bytes, and its symbol index when it has one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skarn_elf_link {

struct ArchiveMember {
  std::string name;                    // long (`//`) names resolved, without the trailing '/'
  std::span<const std::uint8_t> bytes; // a span of the archive
};

struct ArchiveIndexEntry {
  std::string name;
  std::size_t member = 0; // index into Archive::members
};

struct Archive {
  std::vector<ArchiveMember> members;   // in archive order, without `/`, `//` and `/SYM64/`
  bool has_index = false;               // the archive had a symbol index (`/` or `/SYM64/`)
  std::vector<ArchiveIndexEntry> index; // in the index's order
};

// Whether `file` begins with the `!<arch>\n` magic.
[[nodiscard]] bool is_archive(std::span<const std::uint8_t> file) noexcept;

// Every member of the archive. The members view `file`, which must outlive
// the result; a temporary cannot be passed. A malformed archive (a member
// header or size that runs past the end, an index naming no member, a long
// name past the `//` table) is refused with a message for the user that
// names the member where there is one: "member 3 (foo.o): its size runs past
// the end of the archive". Members are numbered from 1 as `ar t` lists them.
//
// GNU and System V archives are read: names "name/" (or "name" padded with
// spaces), long names "/N" from a `//` table that comes before them, a `/` or
// `/SYM64/` index as the first member (one elsewhere is skipped), an odd last
// member with or without its padding byte. Refused: thin archives (`!<thin>`),
// BSD long names (`#1/N`), and a member that libelf cannot open as the ELF
// file it claims to be (its ELF header cut short, say), since libelf opens
// every member it steps over. The cost is linear in the size of
// `file` (an index entry is looked up in log time).
[[nodiscard]] std::expected<Archive, std::string> read_archive(std::span<const std::uint8_t> file);
std::expected<Archive, std::string> read_archive(std::vector<std::uint8_t>&&) = delete;

} // namespace skarn_elf_link

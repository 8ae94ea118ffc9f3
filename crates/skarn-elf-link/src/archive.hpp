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
  std::vector<ArchiveMember> members; // in archive order, without `/`, `//` and `/SYM64/`
  bool has_index = false;             // the archive had a symbol index (`/` or `/SYM64/`)
  std::vector<ArchiveIndexEntry> index; // in the index's order
};

// Whether `file` begins with the `!<arch>\n` magic.
[[nodiscard]] bool is_archive(std::span<const std::uint8_t> file) noexcept;

// Every member of the archive. The members view `file`, which must outlive
// the result; a temporary cannot be passed. A malformed archive (a member
// header or size that runs past the end, an index naming no member, a long
// name past the `//` table) is refused with a message for the user that
// names the member where there is one.
[[nodiscard]] std::expected<Archive, std::string> read_archive(std::span<const std::uint8_t> file);
std::expected<Archive, std::string> read_archive(std::vector<std::uint8_t>&&) = delete;

} // namespace skarn_elf_link

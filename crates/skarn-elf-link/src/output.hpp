// SPDX-License-Identifier: MIT
// What a link hands to its writers: the laid-out executable (output sections
// with their final bytes, symbols with their final values) and the link map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skarn_elf_link {

struct OutputSection {
  std::string name;
  std::uint32_t type = 0;         // SHT_PROGBITS, SHT_NOBITS, SHT_INIT_ARRAY, ...
  std::uint64_t flags = 0;        // SHF_ALLOC, SHF_WRITE, SHF_EXECINSTR, ...
  std::uint64_t address = 0;      // VMA
  std::uint64_t load_address = 0; // LMA; equal to the VMA unless a script sets it apart
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
  // The final contents, `size` bytes; empty for NOBITS. Owned by the link.
  std::span<const std::uint8_t> bytes;
};

struct OutputSymbol {
  std::string_view name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  unsigned char type = 0;               // STT_*
  unsigned char binding = 0;            // STB_*
  unsigned char visibility = 0;         // STV_*
  std::optional<std::size_t> section{}; // index into Executable::sections; nothing: SHN_ABS
};

struct Executable {
  bool elf64 = true;
  std::uint16_t machine = 0;
  std::uint64_t entry = 0;
  std::vector<OutputSection> sections; // in address order
  std::vector<OutputSymbol> symbols;   // locals first; empty with --strip-all
  bool strip = false;                  // no .symtab/.strtab at all
  unsigned threads = 0;                // the writers may take: 0 for every core, as --threads
};

// Writes `executable` as an ET_EXEC ELF file to `fd` (positioned at 0, empty)
// through libelf: one PT_LOAD for each run of output sections that follow one
// another in memory with the same permissions, a section header for every
// output section, then .symtab/.strtab (unless stripped) and .shstrtab.
// The error is a message for the user.
[[nodiscard]] std::expected<void, std::string> write_elf(const Executable& executable, int fd);

// The flat image as `objcopy -O binary` makes it from the ELF output: from the
// lowest load address of a section with contents to the end of the highest
// one, by load address, gaps zero, trailing NOBITS not written.
[[nodiscard]] std::vector<std::uint8_t> write_binary(const Executable& executable);

// The link map, in lld's -Map columns.
struct MapSymbol {
  std::string_view name;
  std::uint64_t value = 0;
};
struct MapInput {
  std::string label; // "a.o:(.text)", "libc.a(memcpy.o):(.text.memcpy)", "a.o:(COMMON)"
  std::uint64_t address = 0;
  std::uint64_t load_address = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
  std::vector<MapSymbol> symbols{}; // defined in this input section, by value
  bool command = false;             // a script's assignment or data statement: `label` is its text
};
struct MapSection {
  std::size_t section = 0;          // index into Executable::sections
  std::vector<MapInput> inputs;     // by address, a script's commands among them
  std::vector<MapInput> commands{}; // the script's commands outside any section, before this one
};
// A script's memory region, as GNU ld's map lists them.
struct MapRegion {
  std::string name;
  std::uint64_t origin = 0;
  std::uint64_t length = 0;
  std::string attributes; // "xr", "xrw !l"
};
struct LinkMap {
  std::vector<MapSection> sections;
  std::vector<MapInput> trailing{}; // the script's commands after the last section
  std::vector<MapRegion> regions{};
};

// The header line, then a row for each output section of `map`, each followed
// by a row for each of its input sections, each followed by a row for each of
// its symbols; a script's commands where they stand. A section index past
// `executable`'s sections is left out. With regions, GNU ld's "Memory
// Configuration" table follows.
[[nodiscard]] std::string map_text(const Executable& executable, const LinkMap& map);

// `text` with every control character (C0, DEL, C1) and every byte that is
// not valid UTF-8 written as an escape (\n, \t, \r, \xNN), so that a name
// made of input bytes stays on its line of the map or of a message and sends
// nothing raw to a terminal. Other bytes, backslashes included, are kept.
[[nodiscard]] std::string printable(std::string_view text);

} // namespace skarn_elf_link

// SPDX-License-Identifier: MIT
// The link map in lld's -Map columns:
//              VMA              LMA     Size Align Out     In      Symbol
//             1000             1000       14     4 .text
//             1000             1000       14     4         a.o:(.text)
//             1000             1000        0     1                 _start
#include "output.hpp"

#include "diagnostics.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace skarn_elf_link {

namespace {

// Appends the numeric columns and one trailing space but no newline, so the caller finishes the
// row with its indent and name.
void append_columns(std::string& out, int width, std::uint64_t vma, std::uint64_t lma,
                    std::uint64_t size, std::uint64_t alignment) {
  char row[96];
  // Widths are minimums, so a wide value shifts the row rather than being cut: at most 16+16+16
  // hex digits, 20 decimal ones and 4 spaces, 72 bytes of the 96. The clamp turns an error's
  // negative length into 0.
  const int length =
      std::snprintf(row, sizeof row, "%*" PRIx64 " %*" PRIx64 " %8" PRIx64 " %5" PRIu64 " ", width,
                    vma, width, lma, size, alignment);
  out.append(row,
             static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof row) - 1)));
}

} // namespace

std::string printable(std::string_view text) {
  std::string out;
  // A lower bound: an escape such as \x1b puts four bytes in place of one.
  out.reserve(text.size());
  skarn_elf_cli::append_printable(out, text);
  return out;
}

std::string map_text(const Executable& executable, const LinkMap& map) {
  // The hex digits of a full address; header and rows must share it to line up.
  const int width = executable.elf64 ? 16 : 8;
  char header[96];
  std::snprintf(header, sizeof header, "%*s %*s %8s %5s Out     In      Symbol\n", width, "VMA",
                width, "LMA", "Size", "Align");
  std::string out = header;
  const auto command = [&](const MapInput& row, std::size_t indent) {
    append_columns(out, width, row.address, row.load_address, row.size, row.alignment);
    out.append(indent, ' ').append(printable(row.label)).push_back('\n');
  };
  for (const MapSection& entry : map.sections) {
    // Checked before anything is appended, so a skipped entry's commands and inputs go with it.
    if (entry.section >= executable.sections.size())
      continue;
    for (const MapInput& row : entry.commands)
      command(row, 0);
    const OutputSection& section = executable.sections[entry.section];
    append_columns(out, width, section.address, section.load_address, section.size,
                   section.alignment);
    out.append(printable(section.name)).push_back('\n');
    for (const MapInput& input : entry.inputs) {
      command(input, 8);
      // A symbol is loaded where its input section is, at the same distance.
      const std::uint64_t lma_minus_vma = input.load_address - input.address;
      // The unsigned difference may wrap and still add up: with an input at 0x80000000 loaded at
      // 0x1000, a symbol at 0x80000010 gets LMA 0x1010.
      for (const MapSymbol& symbol : input.symbols) {
        append_columns(out, width, symbol.value, symbol.value + lma_minus_vma, 0, 1);
        out.append(16, ' ').append(printable(symbol.name)).push_back('\n');
      }
    }
  }
  for (const MapInput& row : map.trailing)
    command(row, 0);
  if (!map.regions.empty()) {
    out.append("\nMemory Configuration\n\nName             Origin             Length             "
               "Attributes\n");
    for (const MapRegion& region : map.regions) {
      char row[96];
      std::snprintf(row, sizeof row, " 0x%016" PRIx64 " 0x%016" PRIx64 " ", region.origin,
                    region.length);
      std::string name = printable(region.name);
      // Pads to the 16 columns under "Name", counted after escaping; the max keeps resize from
      // cutting a longer name.
      name.resize(std::max<std::size_t>(name.size(), 16), ' ');
      out.append(name).append(row).append(region.attributes).push_back('\n');
    }
  }
  return out;
}

} // namespace skarn_elf_link

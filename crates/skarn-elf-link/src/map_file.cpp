// SPDX-License-Identifier: MIT
// The link map in lld's -Map columns:
//              VMA              LMA     Size Align Out     In      Symbol
//             1000             1000       14     4 .text
//             1000             1000       14     4         a.o:(.text)
//             1000             1000        0     1                 _start
#include "output.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace skarn_elf_link {

namespace {

void append_escape(std::string& out, unsigned char byte) {
  constexpr std::string_view digits = "0123456789abcdef";
  switch (byte) {
  case '\n': out.append("\\n"); return;
  case '\t': out.append("\\t"); return;
  case '\r': out.append("\\r"); return;
  default: out.append("\\x").push_back(digits[byte >> 4U]); out.push_back(digits[byte & 0xfU]);
  }
}

bool is_continuation(unsigned char byte) noexcept {
  return (byte & 0xc0U) == 0x80U;
}

// The length of the well-formed UTF-8 sequence at the start of `text` and its
// code point, or 0 for a byte that starts none.
std::size_t utf8_sequence(std::string_view text, char32_t& point) noexcept {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t lowest = 0;
  if (lead >= 0xc2U && lead <= 0xdfU) {
    length = 2;
    point = lead & 0x1fU;
    lowest = 0x80;
  } else if (lead >= 0xe0U && lead <= 0xefU) {
    length = 3;
    point = lead & 0x0fU;
    lowest = 0x800;
  } else if (lead >= 0xf0U && lead <= 0xf4U) {
    length = 4;
    point = lead & 0x07U;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (!is_continuation(next))
      return 0;
    point = (point << 6U) | (next & 0x3fU);
  }
  const bool surrogate = point >= 0xd800 && point <= 0xdfff;
  return point < lowest || point > 0x10ffff || surrogate ? 0 : length;
}

// The columns every row starts with, each followed by one space.
void append_columns(std::string& out, int width, std::uint64_t vma, std::uint64_t lma,
                    std::uint64_t size, std::uint64_t alignment) {
  char row[96];
  const int length =
      std::snprintf(row, sizeof row, "%*" PRIx64 " %*" PRIx64 " %8" PRIx64 " %5" PRIu64 " ", width,
                    vma, width, lma, size, alignment);
  out.append(row,
             static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof row) - 1)));
}

} // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x20U && byte < 0x7fU) {
      out.push_back(static_cast<char>(byte));
      text.remove_prefix(1);
      continue;
    }
    char32_t point = 0;
    const std::size_t length = byte < 0x80U ? 0 : utf8_sequence(text, point);
    // C1 controls are code points 0x80 to 0x9f; terminals act on them too.
    if (length == 0 || point < 0xa0) {
      for (const char escaped : text.substr(0, std::max<std::size_t>(length, 1)))
        append_escape(out, static_cast<unsigned char>(escaped));
      text.remove_prefix(std::max<std::size_t>(length, 1));
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::string map_text(const Executable& executable, const LinkMap& map) {
  const int width = executable.elf64 ? 16 : 8;
  char header[96];
  std::snprintf(header, sizeof header, "%*s %*s %8s %5s Out     In      Symbol\n", width, "VMA",
                width, "LMA", "Size", "Align");
  std::string out = header;
  for (const MapSection& entry : map.sections) {
    if (entry.section >= executable.sections.size())
      continue;
    const OutputSection& section = executable.sections[entry.section];
    append_columns(out, width, section.address, section.load_address, section.size,
                   section.alignment);
    out.append(printable(section.name)).push_back('\n');
    for (const MapInput& input : entry.inputs) {
      append_columns(out, width, input.address, input.load_address, input.size, input.alignment);
      out.append(8, ' ').append(printable(input.label)).push_back('\n');
      // A symbol is loaded where its input section is, at the same distance.
      const std::uint64_t lma_minus_vma = input.load_address - input.address;
      for (const MapSymbol& symbol : input.symbols) {
        append_columns(out, width, symbol.value, symbol.value + lma_minus_vma, 0, 1);
        out.append(16, ' ').append(printable(symbol.name)).push_back('\n');
      }
    }
  }
  return out;
}

} // namespace skarn_elf_link

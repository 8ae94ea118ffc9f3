// SPDX-License-Identifier: MIT
// Reads an object the builder made back with binutils' readelf, a reader
// nobody here wrote, to prove that it holds what the test meant.
#pragma once

#include "object_builder.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace test_objects {

// Checks a built object against what readelf prints for it. Commands run through a shell pipe and
// come back as one text, which is cut into lines and then into fields at white space. One check
// compares the section and symbol tables with the builder's own lists, row by row; the other turns
// the rows of one relocation section into entries for the caller to compare. If the pipe cannot be
// opened the text is empty, so the table counts fail and the entry list is empty.
inline std::string command_output(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return text;
  std::array<char, 4096> chunk{};
  while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe))
    text.append(chunk.data(), got);
  ::pclose(pipe);
  return text;
}

// readelf must see the sections and symbols the builder was given: names,
// types, sizes and flags; values, bindings and section indexes. The entries
// are compared through readelf_entries.
inline void expect_readelf_agrees(const Builder& builder, const std::string& path) {
  // -W keeps each section and symbol on one line, which the row-by-row parsing needs. Standard
  // error is merged in so that readelf's complaints show when a count is wrong.
  const std::string text = command_output("readelf -S -s -W '" + path + "' 2>&1");
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> symbol_lines;
  std::vector<std::string> section_lines;
  std::string in;
  while (std::getline(lines, line)) {
    if (line.starts_with("Symbol table")) {
      in = "#symbols";
      std::getline(lines, line);
      continue;
    }
    if (line.starts_with("Section Headers:")) {
      in = "#sections";
      std::getline(lines, line);
      continue;
    }
    // The flag legend follows the last section without a blank line, so it has to end the table as
    // well.
    if (line.empty() || line.starts_with("Key to Flags")) {
      in.clear();
      continue;
    }
    if (in == "#symbols")
      symbol_lines.push_back(line);
    else if (in == "#sections")
      section_lines.push_back(line);
  }
  const auto& sections = builder.sections();
  // The null section comes first, hence i + 1 below; the other three extra headers follow the
  // given ones. A wrong count stops here, before the indexing could run past the rows.
  ASSERT_EQ(section_lines.size(), sections.size() + 4) << text;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // A one-digit index is printed as [ 1] and a two-digit one as [10]; cutting the bracket off
    // keeps the number of fields the same.
    std::istringstream fields(section_lines[i + 1].substr(section_lines[i + 1].find(']') + 1));
    std::string name, type, address, offset, size;
    fields >> name >> type >> address >> offset >> size;
    EXPECT_EQ(name, sections[i].name) << section_lines[i + 1];
    const std::uint64_t expected =
        sections[i].type == SHT_NOBITS ? sections[i].nobits_size : sections[i].bytes.size();
    EXPECT_EQ(std::stoull(size, nullptr, 16), expected) << section_lines[i + 1];
    const char* type_name = sections[i].type == SHT_NOBITS ? "NOBITS"
                            : sections[i].type == SHT_RELA ? "RELA"
                            : sections[i].type == SHT_REL  ? "REL"
                                                           : "PROGBITS";
    // type_name falls back to PROGBITS for other types, so those are not compared.
    if (sections[i].type == SHT_NOBITS || sections[i].type == SHT_PROGBITS ||
        sections[i].type == SHT_REL || sections[i].type == SHT_RELA) {
      EXPECT_EQ(type, type_name) << section_lines[i + 1];
    }
    if ((sections[i].flags & SHF_ALLOC) != 0) {
      // Searching behind the size keeps the A in RELA or in a section name from passing for the
      // flag.
      EXPECT_NE(section_lines[i + 1].find('A', section_lines[i + 1].find(size) + size.size()),
                std::string::npos)
          << section_lines[i + 1];
    }
  }
  const auto& symbols = builder.symbols();
  ASSERT_EQ(symbol_lines.size(), symbols.size() + 1) << text;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    std::istringstream fields(symbol_lines[i + 1]);
    std::string number, value, size, type, bind, visibility, section, name;
    fields >> number >> value >> size >> type >> bind >> visibility >> section >> name;
    const Symbol& symbol = symbols[i];
    EXPECT_EQ(std::stoull(value, nullptr, 16), symbol.value) << symbol_lines[i + 1];
    EXPECT_EQ(bind, symbol.bind == STB_LOCAL  ? "LOCAL"
                    : symbol.bind == STB_WEAK ? "WEAK"
                                              : "GLOBAL")
        << symbol_lines[i + 1];
    const std::string expected_section = symbol.section == SHN_UNDEF ? "UND"
                                         : symbol.section == SHN_ABS ? "ABS"
                                         : symbol.section == SHN_COMMON
                                             ? "COM"
                                             : std::to_string(symbol.section);
    EXPECT_EQ(section, expected_section) << symbol_lines[i + 1];
    // A section symbol usually has no name of its own, and readelf may print the section's name in
    // its place.
    if (symbol.type != STT_SECTION) {
      EXPECT_EQ(name, symbol.name) << symbol_lines[i + 1];
    }
  }
}

// The entries readelf lists for relocation section `name`: offset, type, symbol, addend.
inline std::vector<Entry> readelf_entries(const std::string& path, const std::string& name,
                                          bool elf64, bool rela) {
  const std::string text = command_output("readelf -r -W '" + path + "' 2>&1");
  std::vector<Entry> entries;
  std::istringstream lines(text);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("Relocation section '")) {
      // The closing quote is part of the match, so .rela.text does not also pick up
      // .rela.text.hot.
      inside = line.starts_with("Relocation section '" + name + "'");
      std::getline(lines, line);
      continue;
    }
    if (!inside || line.empty())
      continue;
    std::istringstream fields(line);
    std::string offset, info;
    fields >> offset >> info;
    // The info word packs symbol and type: in ELF64 0x200000004 is symbol 2, type 4; in ELF32,
    // where the type has only the low 8 bits, 0x205 is symbol 2, type 5.
    const std::uint64_t raw = std::stoull(info, nullptr, 16);
    Entry entry{std::stoull(offset, nullptr, 16),
                static_cast<std::uint32_t>(elf64 ? raw & 0xffffffff : raw & 0xff),
                static_cast<std::uint32_t>(elf64 ? raw >> 32 : raw >> 8)};
    if (rela) {
      // "name + 8", "name - 4", or the bare addend for symbol 0.
      const std::size_t sign = line.find_last_of("+-");
      // With a sign, + 2 steps over it and the space behind it, so "name - 4" leaves "4"; the
      // digits are hex.
      const std::size_t digits = sign == std::string::npos ? line.find_last_of(' ') + 1 : sign + 2;
      const std::uint64_t magnitude = std::stoull(line.substr(digits), nullptr, 16);
      entry.addend = sign != std::string::npos && line[sign] == '-'
                         ? -static_cast<std::int64_t>(magnitude)
                         : static_cast<std::int64_t>(magnitude);
    }
    entries.push_back(entry);
  }
  return entries;
}

} // namespace test_objects

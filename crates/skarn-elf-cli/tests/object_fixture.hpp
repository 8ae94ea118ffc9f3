// SPDX-License-Identifier: MIT
// One object with every relocation type, REL or RELA, ELF32 or ELF64, and
// the image it must give, worked out from addresses laid out by hand and
// fields encoded by the library's independent relocation model.
#pragma once

#include "object.hpp"
#include "object_builder.hpp"
#include "reference.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_objects::fixture {

using test_objects::Builder;
using test_objects::Entry;

constexpr std::uint32_t base = 0x4c000;

// The fixture's layout from --base 0x4c000: .text (0x20 bytes, align 4),
// .bss (0x20, align 16) in the middle, .data (0x18, align 8); .debug_info is
// not allocated.
constexpr std::uint64_t text_at = 0x4c000;
constexpr std::uint64_t bss_at = 0x4c020;
constexpr std::uint64_t data_at = 0x4c040;
constexpr std::uint64_t image_end = 0x4c058;

enum Symbol : std::uint8_t { none, data_section, table, start, abs_value, ext, maybe };
constexpr std::uint64_t ext_value = 0x4c100; // given with --defsym

// S for each symbol, as the layout above gives it.
constexpr std::uint64_t value_of(std::uint32_t symbol) {
  switch (symbol) {
  case data_section: return data_at;
  case table: return data_at + 8;
  case start: return text_at;
  case abs_value: return 0x1234;
  case ext: return ext_value;
  default: return 0; // none, and the weak undefined one
  }
}

struct Field {
  bool in_text; // or in .data
  Entry entry;
};

// Each type at least once, every kind of symbol, unaligned halfwords; each
// addend representable at base 0, so that REL objects can hold it.
inline const std::vector<Field> fields = {
    {true, {0, 3, start, 0x100}},   {true, {4, 7, table, 0}},
    {true, {8, 8, ext, 4}},         {true, {12, 9, data_section, 0x10}},
    {true, {16, 17, abs_value, 0}}, {true, {20, 0, none, 0}},
    {true, {22, 2, maybe, 0xbeef}}, {true, {24, 6, start, 0x1c}},
    {true, {26, 14, none, 0x40}},   {true, {28, 15, none, 0x100}},
    {true, {30, 16, none, 0x40}},   {false, {0, 5, start, 8}},
    {false, {8, 4, ext, 0}},        {false, {12, 1, maybe, 0x34}},
    {false, {16, 4, table, 0}},
};

// Writes the field bits the model gives into `bytes`, little-endian, under the mask.
inline void encode(std::vector<std::uint8_t>& bytes, const Entry& entry, std::uint64_t value,
                   std::uint32_t image_base) {
  const auto outcome = reference::expect(bytes.size(), entry.offset, entry.type, value, image_base);
  if (outcome.kind != reference::Kind::ok)
    throw std::logic_error("the fixture's field of type " + std::to_string(entry.type) +
                           " cannot hold " + std::to_string(value));
  for (std::size_t i = 0; i < outcome.width; ++i) {
    const auto mask = static_cast<std::uint8_t>(outcome.mask >> (8 * i));
    const auto bits = static_cast<std::uint8_t>(outcome.bits >> (8 * i));
    auto& byte = bytes[entry.offset + i];
    byte = static_cast<std::uint8_t>((byte & ~mask) | (bits & mask));
  }
}

struct Fixture {
  Builder builder;
  std::vector<std::uint8_t> text;
  std::vector<std::uint8_t> data;
};

// The object, its sections' bytes as stored (REL fields hold their addends).
inline Fixture make_fixture(bool elf64, bool rela) {
  Fixture made{Builder(elf64), std::vector<std::uint8_t>(0x20, 0xff),
               std::vector<std::uint8_t>(0x18, 0xa5)};
  std::vector<Entry> text_entries;
  std::vector<Entry> data_entries;
  for (const Field& field : fields) {
    Entry entry = field.entry;
    if (!rela) {
      encode(field.in_text ? made.text : made.data, entry, static_cast<std::uint64_t>(entry.addend),
             0);
      entry.addend = 0;
    }
    (field.in_text ? text_entries : data_entries).push_back(entry);
  }
  Builder& b = made.builder;
  const auto text = b.progbits(".text", made.text, SHF_ALLOC | SHF_EXECINSTR, 4);
  b.nobits(".bss", 0x20, 16);
  const auto data = b.progbits(".data", made.data, SHF_ALLOC | SHF_WRITE, 8);
  const auto debug = b.progbits(".debug_info", std::vector<std::uint8_t>(8), 0);
  b.section_symbol(data);
  b.symbol({"table", STB_LOCAL, STT_OBJECT, static_cast<std::uint16_t>(data), 8});
  b.symbol({"start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  b.symbol({"abs_value", STB_GLOBAL, STT_NOTYPE, SHN_ABS, 0x1234});
  b.symbol({"ext", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  b.symbol({"maybe", STB_WEAK, STT_NOTYPE, SHN_UNDEF, 0});
  const std::string prefix = rela ? ".rela" : ".rel";
  b.relocations(prefix + ".text", rela, text, text_entries);
  b.relocations(prefix + ".data", rela, data, data_entries);
  b.relocations(prefix + ".debug_info", rela, debug, {{0, 4, start, 0}});
  return made;
}

inline skarn_elf_cli::LoadOptions fixture_options() {
  skarn_elf_cli::LoadOptions options;
  options.base = base;
  options.symbol_values = {{"ext", ext_value}};
  return options;
}

// The image from the base to the end of .data, every field applied.
inline std::vector<std::uint8_t> expected_image(const Fixture& fixture) {
  std::vector<std::uint8_t> expected(image_end - base, 0);
  std::vector<std::uint8_t> text = fixture.text;
  std::vector<std::uint8_t> data = fixture.data;
  for (const Field& field : fields) {
    const std::uint64_t value =
        value_of(field.entry.symbol) + static_cast<std::uint64_t>(field.entry.addend);
    if (field.entry.type != 0)
      encode(field.in_text ? text : data, field.entry, value, base);
  }
  std::ranges::copy(text, expected.begin());
  std::ranges::copy(data, expected.begin() + (data_at - base));
  return expected;
}

} // namespace test_objects::fixture

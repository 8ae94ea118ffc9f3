// SPDX-License-Identifier: MIT
// The object loader on objects the tests build: layout, symbols, entries and
// the image, judged against addresses worked out by hand and fields encoded
// by the independent relocation model.
#include "object.hpp"
#include "object_fixture.hpp"
#include "readelf_check.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf_cli::LoadedObject;
using skarn_elf_cli::LoadOptions;
using skarn_elf_cli::Problem;
using test_objects::Builder;
using test_objects::Entry;
using namespace test_objects::fixture;

} // namespace

namespace skarn_elf_cli {
void PrintTo(const Problem& problem, std::ostream* out) {
  *out << '"' << problem.where << ": " << problem.message << '"';
}
} // namespace skarn_elf_cli

namespace {
std::string scratch_file(const std::string& name) {
  return testing::TempDir() + "skarn-elf-object-" + std::to_string(::getpid()) + "-" + name;
}

std::string where_and_what(const std::vector<Problem>& problems) {
  std::string text;
  for (const auto& problem : problems)
    text += problem.where + ": " + problem.message + "\n";
  return text;
}

struct Kind {
  bool elf64;
  bool rela;
};

void PrintTo(const Kind& kind, std::ostream* out) {
  *out << (kind.elf64 ? "ELF64 " : "ELF32 ") << (kind.rela ? "RELA" : "REL");
}

class Images : public testing::TestWithParam<Kind> {};

TEST_P(Images, HoldEveryFieldTheModelEncodesAndNothingElse) {
  const auto [elf64, rela] = GetParam();
  const Fixture fixture = make_fixture(elf64, rela);
  const auto bytes = fixture.builder.bytes();
  const std::string path = scratch_file(std::string(elf64 ? "64" : "32") + (rela ? "a" : ""));
  test_objects::write_file(path, bytes);
  test_objects::expect_readelf_agrees(fixture.builder, path);
  const std::string prefix = rela ? ".rela" : ".rel";
  std::vector<Entry> text_entries;
  for (const Field& field : fields)
    if (field.in_text)
      text_entries.push_back(field.entry);
  const auto listed = test_objects::readelf_entries(path, prefix + ".text", elf64, rela);
  ASSERT_EQ(listed.size(), text_entries.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].offset, text_entries[i].offset) << i;
    EXPECT_EQ(listed[i].type, text_entries[i].type) << i;
    EXPECT_EQ(listed[i].symbol, text_entries[i].symbol) << i;
    EXPECT_EQ(listed[i].addend, rela ? text_entries[i].addend : 0) << i;
  }
  ::unlink(path.c_str());

  const auto object = LoadedObject::load(bytes, fixture_options());
  ASSERT_TRUE(object) << where_and_what(object.error());
  EXPECT_TRUE(object->problems().empty()) << where_and_what(object->problems());
  const auto& placed = object->sections();
  ASSERT_EQ(placed.size(), 3U);
  EXPECT_EQ(placed[0].address, text_at);
  EXPECT_EQ(placed[1].address, bss_at);
  EXPECT_TRUE(placed[1].nobits);
  EXPECT_EQ(placed[2].address, data_at);

  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  EXPECT_EQ(*image, expected_image(fixture));

  const auto symbols = object->defined_symbols();
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  seen.reserve(symbols.size());
  for (const auto& symbol : symbols)
    seen.emplace_back(symbol.name, symbol.value);
  const std::vector<std::pair<std::string, std::uint64_t>> sorted = {
      {"abs_value", 0x1234}, {"start", text_at}, {"table", data_at + 8}, {"ext", ext_value}};
  EXPECT_EQ(seen, sorted);
}

INSTANTIATE_TEST_SUITE_P(Object, Images,
                         testing::Values(Kind{true, true}, Kind{false, true}, Kind{true, false},
                                         Kind{false, false}),
                         [](const auto& info) {
                           return std::string(info.param.elf64 ? "Elf64" : "Elf32") +
                                  (info.param.rela ? "Rela" : "Rel");
                         });

TEST(Object, ListsEveryEntryWithWhatImageWouldDo) {
  const auto bytes = make_fixture(true, false).builder.bytes();
  auto options = fixture_options();
  options.base = 0x100000; // type 3 now refuses its value
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object);
  std::vector<std::string> sections;
  std::vector<skarn_elf_cli::EntryView> entries;
  const bool applied = object->list_relocations(
      [&](const auto& section) {
        sections.push_back(std::string(section.name) + " -> " + std::string(section.target) +
                           (section.target_address ? "" : " (not allocated)"));
      },
      [&](const auto&, const auto& entry) { entries.push_back(entry); });
  EXPECT_FALSE(applied);
  EXPECT_EQ(sections, (std::vector<std::string>{".rel.text -> .text", ".rel.data -> .data",
                                                ".rel.debug_info -> .debug_info (not allocated)"}));
  ASSERT_EQ(entries.size(), fields.size() + 1);
  // A REL field holds its addend; S + A follows from the layout at the new base.
  const auto& run = entries[3];
  EXPECT_EQ(run.symbol_name, ".data");
  EXPECT_EQ(run.held, 0x10U);
  EXPECT_EQ(run.addend, 0x10U);
  EXPECT_EQ(run.symbol_value, 0x100040U);
  EXPECT_EQ(run.value, 0x100050U);
  EXPECT_FALSE(run.refusal);
  const auto& word = entries[0];
  EXPECT_EQ(word.held, 0x100U);
  EXPECT_EQ(word.value, 0x100100U);
  EXPECT_EQ(word.refusal,
            "unrepresentable relocation type 3 value 0x100100; type 3 accepts 0x0 to 0xfffff");
  EXPECT_EQ(entries[2].symbol_name, "ext");
  EXPECT_EQ(entries.back().symbol_name, "start");
  EXPECT_FALSE(entries.back().refusal);
}

TEST(Object, SectionAddressPlacesOneAndTheOthersFollow) {
  const auto bytes = make_fixture(true, true).builder.bytes();
  auto options = fixture_options();
  options.section_addresses = {{".bss", 0x50000}};
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  const auto& placed = object->sections();
  ASSERT_EQ(placed.size(), 3U);
  EXPECT_EQ(placed[0].name, ".text");
  EXPECT_EQ(placed[0].address, 0x4c000U);
  EXPECT_EQ(placed[1].name, ".bss");
  EXPECT_EQ(placed[1].address, 0x50000U);
  EXPECT_EQ(placed[2].name, ".data");
  EXPECT_EQ(placed[2].address, 0x50020U);
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  EXPECT_EQ(image->size(), 0x50038U - base);
  // The type 4 field at .data+16 holds table's new address.
  const std::size_t at = 0x50020 - base + 16;
  EXPECT_EQ((*image)[at] | ((*image)[at + 1] << 8) | ((*image)[at + 2] << 16), 0x50028);
}

// .text, then an empty .init_array with a symbol, and entries for it if given.
std::vector<std::uint8_t> object_with_empty_section(const std::vector<Entry>& entries) {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8, 0x11), SHF_ALLOC, 4);
  const auto marker = b.progbits(".init_array", {}, SHF_ALLOC | SHF_WRITE, 8);
  b.symbol({"start", STB_GLOBAL, STT_NOTYPE, static_cast<std::uint16_t>(text), 0});
  b.symbol({"marker", STB_GLOBAL, STT_NOTYPE, static_cast<std::uint16_t>(marker), 0});
  if (!entries.empty())
    b.relocations(".rela.init_array", true, marker, entries);
  return b.bytes();
}

TEST(Object, AnEmptySectionPastTheOthersAddsNoByteToTheImage) {
  auto options = fixture_options();
  // Far past the 1 GiB an image may span: only sections that hold bytes count.
  options.section_addresses = {{".init_array", 0x7800000000}};
  const auto bytes = object_with_empty_section({});
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  ASSERT_EQ(object->sections().size(), 2U);
  EXPECT_EQ(object->sections()[1].address, 0x7800000000U);
  const auto symbols = object->defined_symbols();
  EXPECT_TRUE(std::ranges::any_of(symbols, [](const auto& symbol) {
    return symbol.name == "marker" && symbol.value == 0x7800000000U;
  }));
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  EXPECT_EQ(*image, std::vector<std::uint8_t>(8, 0x11));

  // Its entries are refused as outside it, never patched somewhere past the image.
  const auto with_entry = object_with_empty_section({{0, 4, 1, 0}});
  const auto refused = LoadedObject::load(with_entry, options);
  ASSERT_TRUE(refused) << where_and_what(refused.error());
  const auto no_image = refused->build_image();
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error(),
            (std::vector<Problem>{{".rela.init_array entry 0 (offset 0x0, type 4, symbol start)",
                                   "relocation outside section; the 4-byte field at 0x0 does not "
                                   "fit in the 0x0 bytes of the image"}}));
}

struct LayoutCase {
  const char* name;
  std::vector<skarn_elf_cli::NamedValue> addresses;
  std::vector<Problem> problems;
};

void PrintTo(const LayoutCase& layout, std::ostream* out) {
  *out << layout.name;
}

class LayoutRefusals : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutRefusals, NameBothSides) {
  const auto bytes = make_fixture(true, true).builder.bytes();
  auto options = fixture_options();
  options.section_addresses = GetParam().addresses;
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error(), GetParam().problems);
}

INSTANTIATE_TEST_SUITE_P(
    Object, LayoutRefusals,
    testing::Values(
        LayoutCase{"Overlap",
                   {{".data", 0x4c010}},
                   {{".data", "0x4c010 to 0x4c028 overlaps .text at 0x4c000 to 0x4c020"},
                    {".bss", "0x4c020 to 0x4c040 overlaps .data at 0x4c010 to 0x4c028"}}},
        LayoutCase{"BelowBase",
                   {{".text", 0x1000}},
                   // The others follow it, below the base too.
                   {{".text", "placed at 0x1000, below --base 0x4c000"},
                    {".bss", "placed at 0x1020, below --base 0x4c000"},
                    {".data", "placed at 0x1040, below --base 0x4c000"}}},
        LayoutCase{"UnknownSection",
                   {{".rodata", 0x50000}},
                   {{"", "--section-address .rodata: the object has no allocated section of "
                         "that name"}}},
        LayoutCase{"TooLarge",
                   {{".data", 0x4c000 + skarn_elf_cli::max_image_size}},
                   {{"", "the image would span 0x40000018 bytes from --base 0x4c000, more than "
                         "the 0x40000000 this program builds"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Object, EveryMissingSymbolIsReported) {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  b.symbol({"one", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  b.symbol({"two", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  b.symbol({"common", STB_GLOBAL, STT_OBJECT, SHN_COMMON, 4});
  b.symbol({"here", STB_GLOBAL, STT_NOTYPE, static_cast<std::uint16_t>(text), 4});
  b.relocations(".rela.text", true, text, {{0, 4, 1, 0}, {4, 4, 2, 0}});
  LoadOptions options;
  options.symbol_values = {{"here", 1}};
  const auto bytes = b.bytes();
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object);
  const std::vector<Problem> expected = {
      {"", "undefined symbol one; --defsym one=VALUE gives it a value"},
      {"", "undefined symbol two; --defsym two=VALUE gives it a value"},
      {"", "symbol common is a common symbol (SHN_COMMON), which has no place in an image; "
           "define it in a section"},
      {"", "symbol here is defined in the object and by --defsym"}};
  EXPECT_EQ(object->problems(), expected);
  const auto image = object->build_image();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), expected);
}

TEST(Object, ExtendedSectionIndexesComeFromSymtabShndx) {
  Builder b(false);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  b.progbits(".data", std::vector<std::uint8_t>(8), SHF_ALLOC, 8);
  b.symbol({"far", STB_GLOBAL, STT_OBJECT, SHN_UNDEF, 4, 2}); // .data+4 through SHN_XINDEX
  b.relocations(".rela.text", true, text, {{0, 4, 1, 0}});
  const auto bytes = b.bytes();
  const std::string path = scratch_file("xindex");
  test_objects::write_file(path, bytes);
  const std::string symbols = test_objects::command_output("readelf -s -W '" + path + "'");
  ::unlink(path.c_str());
  EXPECT_NE(symbols.find(" 00000004     0 OBJECT  GLOBAL DEFAULT    2 far"), std::string::npos)
      << symbols;
  LoadOptions options;
  options.base = 0x1000;
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  EXPECT_EQ((*image)[0] | ((*image)[1] << 8), 0x100c); // .data at 0x1008, plus 4
}

TEST(Object, EveryRefusedEntryIsReportedWithItsPlace) {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(0x40), SHF_ALLOC, 4);
  const auto data = b.progbits(".data", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  b.symbol({"table", STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(data), 0});
  b.relocations(
      ".rela.text", true, text,
      {{0, 4, 1, 0}, {0x30, 9, 1, -0x100}, {0x3e, 4, 1, 0}, {4, 12, 1, -4}, {8, 4, 9, 0}});
  b.relocations(".rel.data", false, data, {{6, 4, 1, 0}, {0, 1, 1, 0}});
  LoadOptions options;
  options.base = 0x4c000;
  const auto bytes = b.bytes();
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  const auto image = object->build_image();
  ASSERT_FALSE(image);
  const std::vector<Problem> expected = {
      {".rela.text entry 1 (offset 0x30, type 9, symbol table-0x100)",
       "unrepresentable relocation type 9 value 0x4bf40; type 9 accepts 0x4c000 to 0x8bffc in "
       "steps of 4 with --base 0x4c000"},
      {".rela.text entry 2 (offset 0x3e, type 4, symbol table)",
       "relocation outside section; the 4-byte field at 0x3e does not fit in the 0x40 bytes of "
       "the image"},
      {".rela.text entry 3 (offset 0x4, type 12, symbol table-0x4)",
       "unknown Vortan relocation 12; 'skarn-elf types' lists the known codes"},
      {".rela.text entry 4 (offset 0x8, type 4, symbol #9)",
       "symbol index 9 is past the 2 symbols of the object"},
      {".rel.data entry 0 (offset 0x6, type 4, symbol table)",
       "relocation outside section; the 4-byte field at 0x6 does not fit in the 0x8 bytes of the "
       "image"},
      {".rel.data entry 1 (offset 0x0, type 1, symbol table)",
       "unrepresentable relocation type 1 value 0x4c040; type 1 accepts 0x0 to 0xff"}};
  EXPECT_EQ(image.error(), expected);
}

class Breakages : public testing::TestWithParam<Breakage> {};

TEST_P(Breakages, AreRefusedWithAClearMessage) {
  auto file = small_object();
  GetParam().apply(file);
  LoadOptions options;
  options.machine = GetParam().machine;
  const auto object = LoadedObject::load(file, options);
  std::vector<Problem> problems;
  if (!object)
    problems = object.error();
  else if (auto image = object->build_image(); !image)
    problems = image.error();
  ASSERT_EQ(problems.size(), 1U) << where_and_what(problems);
  EXPECT_EQ(problems.front(), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(Object, Breakages, testing::ValuesIn(breakages()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// SPDX-License-Identifier: MIT
// The object loader on objects the tests build: layout, symbols, entries and
// the image, judged against addresses worked out by hand and fields encoded
// by the independent relocation model.
#include "file_io.hpp"
#include "object.hpp"
#include "object_fixture.hpp"
#include "readelf_check.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <span>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf_cli::LoadedObject;
using skarn_elf_cli::LoadOptions;
using skarn_elf_cli::Problem;
using skarn_elf_cli::Problems;
using test_objects::Builder;
using test_objects::Entry;
using namespace test_objects::fixture;

} // namespace

namespace skarn_elf_cli {
// Googletest finds PrintTo through argument-dependent lookup, so it has to stand in the namespace
// of Problem; in the unnamed namespace it would not be found and failures would print raw bytes.
void PrintTo(const Problem& problem, std::ostream* out) {
  *out << '"' << problem.where << ": " << problem.message << '"';
}
} // namespace skarn_elf_cli

namespace {
// The process id keeps test processes that run side by side from sharing a file; within one
// process the callers pass different names. The caller removes the file.
std::string scratch_file(const std::string& name) {
  return testing::TempDir() + "skarn-elf-object-" + std::to_string(::getpid()) + "-" + name;
}

// Text for failure messages: one line for each kept problem, then the number of those past the
// limit, if there were some.
std::string where_and_what(const Problems& problems) {
  std::string text;
  for (const auto& problem : problems.kept)
    text += problem.where + ": " + problem.message + "\n";
  if (problems.unreported != 0)
    text += std::to_string(problems.unreported) + " more\n";
  return text;
}

// An image's bytes in a vector of the standard allocator, for comparisons.
std::vector<std::uint8_t> plain(const skarn_elf_cli::ImageBytes& image) {
  return {image.begin(), image.end()};
}

// Every problem, none past the limit.
Problems all_of(std::vector<Problem> problems) {
  // The 0 is part of the comparison, so a test that uses this also checks that no further problem
  // was counted without being kept.
  return {std::move(problems), 0};
}

// The object views the bytes it is given: a temporary that owns them cannot
// be given at all, whatever owns them; views of bytes that live on can.
template <class Bytes>
constexpr bool loadable = requires(Bytes&& bytes, const LoadOptions& options) {
  // The forward keeps the value category under test: with Bytes a vector& the call gets an lvalue,
  // with Bytes a plain vector it gets a temporary.
  LoadedObject::load(std::forward<Bytes>(bytes), options);
};
static_assert(loadable<std::vector<std::uint8_t>&>);
static_assert(loadable<const std::vector<std::uint8_t>&>);
static_assert(loadable<skarn_elf_cli::FileBytes&>);
// A span owns nothing, so a temporary one is fine: the bytes live elsewhere.
static_assert(loadable<std::span<const std::uint8_t>>);
static_assert(loadable<std::span<std::uint8_t>>);
static_assert(!loadable<std::vector<std::uint8_t>>);
// The const case is checked on its own because a const temporary still binds to a const reference,
// which an overload deleted for non-const rvalues alone would let through.
static_assert(!loadable<const std::vector<std::uint8_t>>);
static_assert(!loadable<skarn_elf_cli::FileBytes>);
static_assert(!loadable<std::array<std::uint8_t, 64>>);

// ELF class and relocation form vary independently, so the suites below run on all four
// combinations.
struct Kind {
  bool elf64;
  bool rela;
};

void PrintTo(const Kind& kind, std::ostream* out) {
  *out << (kind.elf64 ? "ELF64 " : "ELF32 ") << (kind.rela ? "RELA" : "REL");
}

class Images : public testing::TestWithParam<Kind> {};

// The object goes through two judges. First readelf must read it as the builder meant it, which
// rules out a fault in the builder; then the loader's addresses, image and symbols are compared
// with values that do not come from the loader.
TEST_P(Images, HoldEveryFieldTheModelEncodesAndNothingElse) {
  const auto [elf64, rela] = GetParam();
  const Fixture fixture = make_fixture(elf64, rela);
  const auto bytes = fixture.builder.bytes();
  // Gives 64a, 64, 32a and 32, so the four parameter sets do not share a file.
  const std::string path = scratch_file(std::string(elf64 ? "64" : "32") + (rela ? "a" : ""));
  test_objects::write_file(path, bytes);
  test_objects::expect_readelf_agrees(fixture.builder, path);
  const std::string prefix = rela ? ".rela" : ".rel";
  std::vector<Entry> text_entries;
  // The table is filtered in order, so position i here is entry i of the relocation section.
  for (const Field& field : fields)
    if (field.in_text)
      text_entries.push_back(field.entry);
  const auto listed = test_objects::readelf_entries(path, prefix + ".text", elf64, rela);
  ASSERT_EQ(listed.size(), text_entries.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].offset, text_entries[i].offset) << i;
    EXPECT_EQ(listed[i].type, text_entries[i].type) << i;
    EXPECT_EQ(listed[i].symbol, text_entries[i].symbol) << i;
    // A REL entry stores no addend, so 0 is expected there; the real one lies in the section's
    // bytes.
    EXPECT_EQ(listed[i].addend, rela ? text_entries[i].addend : 0) << i;
  }
  ::unlink(path.c_str());

  // The loaded object views these bytes and does not copy them, so they must outlive it. The same
  // holds for the named buffers in the tests below.
  const auto object = LoadedObject::load(bytes, fixture_options());
  ASSERT_TRUE(object) << where_and_what(object.error());
  // A load can succeed and still carry problems, such as undefined symbols, that make
  // build_image() refuse; success alone is not enough here.
  EXPECT_TRUE(object->problems().empty()) << where_and_what(object->problems());
  const auto& placed = object->placed_sections();
  // .text, .bss and .data. The unallocated .debug_info has no address and is not among them.
  ASSERT_EQ(placed.size(), 3U);
  EXPECT_EQ(placed[0].address, text_at);
  EXPECT_EQ(placed[1].address, bss_at);
  EXPECT_TRUE(placed[1].nobits);
  EXPECT_EQ(placed[2].address, data_at);

  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  EXPECT_EQ(plain(*image), expected_image(fixture));

  const auto symbols = object->defined_symbols();
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  seen.reserve(symbols.size());
  for (const auto& symbol : symbols)
    seen.emplace_back(symbol.name, symbol.value);
  // The order is by value, 0x1234, 0x4c000, 0x4c048, 0x4c100, not by name or table position. ext
  // is listed because it was given a value; the section symbol and the weak undefined maybe are
  // absent.
  const std::vector<std::pair<std::string, std::uint64_t>> sorted = {
      {"abs_value", 0x1234}, {"start", text_at}, {"table", data_at + 8}, {"ext", ext_value}};
  EXPECT_EQ(seen, sorted);
}

INSTANTIATE_TEST_SUITE_P(Object, Images,
                         testing::Values(Kind{true, true}, Kind{false, true}, Kind{true, false},
                                         Kind{false, false}),
                         [](const auto& info) {
                           // Googletest takes only letters, digits and underscores in a
                           // parameter's name, so the printed form with its space cannot be used.
                           return std::string(info.param.elf64 ? "Elf64" : "Elf32") +
                                  (info.param.rela ? "Rela" : "Rel");
                         });

class ManyEntries : public testing::TestWithParam<Kind> {};

// Entries are resolved and applied in runs of thousands: the faulty ones,
// each of its own kind and some at either side of where a run ends, are
// reported in entry order under their own index, and every other entry is
// applied.
TEST_P(ManyEntries, EachRefusalNamesItsOwnEntryWhereverTheRunsSplit) {
  // First an object with faults of several kinds is refused and the places reported are compared,
  // then the same entries are mended and the whole image is checked.
  const auto [elf64, rela] = GetParam();
  constexpr std::uint32_t count = 10000;
  // This base and the start below hide the fixture's constants of the same names. The fixture's
  // start is 3, which in this object would be far.
  constexpr std::uint32_t base = 0x1000;
  constexpr std::uint32_t start = 1; // the symbols in the order made below
  constexpr std::uint32_t missing = 2;
  constexpr std::uint32_t far = 3;
  const auto object_with = [&](const std::vector<Entry>& entries) {
    Builder b(elf64);
    // Four zero bytes for each entry, 40000 in all. The zeros also serve as the addends of the REL
    // variants.
    const auto text =
        b.progbits(".text", std::vector<std::uint8_t>(std::size_t{4} * count), SHF_ALLOC, 4);
    b.symbol({"start", STB_GLOBAL, STT_NOTYPE, static_cast<std::uint16_t>(text), 0});
    b.symbol({"missing", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    // 0x200000 lies above the 0xfffff that type 3 can hold, yet fits a 32-bit ELF symbol value.
    b.symbol({"far", STB_GLOBAL, STT_NOTYPE, SHN_ABS, 0x200000});
    b.relocations(rela ? ".rela.text" : ".rel.text", rela, text, entries);
    return b.bytes();
  };
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i)
    entries.push_back({std::uint64_t{4} * i, 4, start, 0});
  const std::string section = rela ? ".rela.text" : ".rel.text";
  // Rebuilds the place text of a message. The symbol comes as text because an index outside the
  // table is shown as #99 rather than by name. For index 4096 and type 12 the result ends in
  // "entry 4096 (offset 0x4000, type 12, symbol start)".
  const auto place = [&](std::uint32_t index, std::uint32_t type, const std::string& symbol,
                         std::uint64_t offset) {
    // std::hex stays in force on a stream, so the type needs std::dec before it, or 12 would come
    // out as c.
    std::ostringstream where;
    where << section << " entry " << index << " (offset 0x" << std::hex << offset << ", type "
          << std::dec << type << ", symbol " << symbol << ")";
    return where.str();
  };
  // The undefined symbol's own line comes before every entry's.
  std::vector<std::string> expected = {""};
  // A type that does not exist, refused where the run is applied.
  for (const std::uint32_t index : {0U, 4095U, 4096U, 9999U}) {
    // The indexes are the first and last entries and the pair on either side of 4096.
    entries[index].type = 12;
    expected.push_back(place(index, 12, "start", std::uint64_t{4} * index));
  }
  // A value its field cannot hold, refused there too.
  entries[4097] = {std::uint64_t{4} * 4097, 3, far, 0};
  // Entry 4097 has offset 4 * 4097 = 0x4004. It follows directly on the faulty 4096, so two
  // different refusals in a row must both be kept.
  expected.push_back(place(4097, 3, "far", std::uint64_t{4} * 4097));
  // A symbol past the table, refused while resolving, between two runs.
  entries[8191].symbol = 99;
  // The table has four symbols counting the null one, so 99 has no name to show. Its index is the
  // last before 2 * 4096 = 8192.
  expected.push_back(place(8191, 4, "#99", std::uint64_t{4} * 8191));
  // A field past the section's end: a REL one cannot even be read.
  entries[6000].offset = std::uint64_t{4} * count;
  // 40000 is 0x9c40, the first offset outside the section.
  expected.push_back(place(6000, 4, "start", std::uint64_t{4} * count));
  // An undefined symbol: reported once, with the symbol.
  entries[5000].symbol = missing;
  // Both entries use the undefined symbol and neither adds a line to the expected list; a loader
  // that reported at each use would give two extra lines.
  entries[5001].symbol = missing;
  // The lines were gathered by kind of fault and are put in entry order here. The key is the
  // number after "entry "; std::stoul stops at the space behind it.
  std::ranges::sort(expected, {}, [](const std::string& where) {
    return where.empty() ? 0 : std::stoul(where.substr(where.find("entry ") + 6));
  });

  const auto faulty = object_with(entries);
  LoadOptions options;
  options.base = base;
  // 0 lifts the limit, so no problem is merely counted.
  options.error_limit = 0;
  const auto object = LoadedObject::load(faulty, options);
  // Faulty entries do not stop the load. They are found when the image is built, together with the
  // undefined symbol the load already noted.
  ASSERT_TRUE(object) << where_and_what(object.error());
  const auto image = object->build_image();
  ASSERT_FALSE(image);
  std::vector<std::string> found;
  found.reserve(image.error().kept.size());
  for (const Problem& problem : image.error().kept)
    found.push_back(problem.where);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(image.error().kept.front().message,
            "undefined symbol missing; --defsym missing=VALUE gives it a value");

  // With the faulty entries mended, every field holds the address of start.
  for (const std::uint32_t index : {0U, 4095U, 4096U, 4097U, 5000U, 5001U, 6000U, 8191U, 9999U})
    entries[index] = {std::uint64_t{4} * index, 4, start, 0};
  const auto mended = object_with(entries);
  // No entry uses missing any more, but it is still an undefined global in the symbol table and
  // would be refused without a value.
  options.symbol_values = {{"missing", 0}};
  const auto applied = LoadedObject::load(mended, options);
  ASSERT_TRUE(applied) << where_and_what(applied.error());
  const auto whole = applied->build_image();
  ASSERT_TRUE(whole) << where_and_what(whole.error());
  std::vector<std::uint8_t> expected_image;
  expected_image.reserve(std::size_t{4} * count);
  // Each word is 0x1000 in little-endian order, 00 10 00 00, so an entry skipped at the edge of a
  // run shows up as a zero word.
  for (std::uint32_t i = 0; i < count; ++i)
    for (const unsigned shift : {0U, 8U, 16U, 24U})
      expected_image.push_back(static_cast<std::uint8_t>(base >> shift));
  EXPECT_EQ(plain(*whole), expected_image);
}

INSTANTIATE_TEST_SUITE_P(Object, ManyEntries,
                         testing::Values(Kind{true, true}, Kind{false, true}, Kind{true, false},
                                         Kind{false, false}),
                         [](const auto& info) {
                           return std::string(info.param.elf64 ? "Elf64" : "Elf32") +
                                  (info.param.rela ? "Rela" : "Rel");
                         });

TEST(Object, ListsEveryEntryWithWhatImageWouldDo) {
  // REL is used so that the addends have to be read back out of the section's bytes.
  const auto bytes = make_fixture(true, false).builder.bytes();
  auto options = fixture_options();
  // .text moves to 0x100000 and .data to 0x100040, while ext keeps its given 0x4c100.
  options.base = 0x100000; // type 3 now refuses its value
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object);
  std::vector<std::string> sections;
  std::vector<skarn_elf_cli::EntryView> entries;
  // The first callback runs for a relocation section and the second for its entries. The result is
  // false as soon as one entry would be refused, but the listing still goes on to the end.
  const bool applied = object->list_relocations(
      [&](const auto& section) {
        sections.push_back(std::string(section.name) + " -> " + std::string(section.target) +
                           (section.target_address ? "" : " (not allocated)"));
      },
      [&](const auto&, const auto& entry) { entries.push_back(entry); });
  EXPECT_FALSE(applied);
  EXPECT_EQ(sections, (std::vector<std::string>{".rel.text -> .text", ".rel.data -> .data",
                                                ".rel.debug_info -> .debug_info (not allocated)"}));
  // The 15 fields and the one entry of .debug_info. The table lists its .text fields first, so for
  // those the index here equals the index in fields.
  ASSERT_EQ(entries.size(), fields.size() + 1);
  // A REL field holds its addend; S + A follows from the layout at the new base.
  const auto& run = entries[3];
  // A section symbol has no name of its own, so the section's name stands in for it.
  EXPECT_EQ(run.symbol_name, ".data");
  EXPECT_EQ(run.held, 0x10U);
  EXPECT_EQ(run.addend, 0x10U);
  // S is the start of .data, 0x100000 + 0x40, and the addend 0x10 is added to it.
  EXPECT_EQ(run.symbol_value, 0x100040U);
  EXPECT_EQ(run.value, 0x100050U);
  EXPECT_FALSE(run.refusal);
  const auto& word = entries[0];
  EXPECT_EQ(word.held, 0x100U);
  // start at 0x100000 plus 0x100. At the fixture's usual base the value is 0x4c100, which fits.
  EXPECT_EQ(word.value, 0x100100U);
  EXPECT_EQ(word.refusal,
            "unrepresentable relocation type 3 value 0x100100; type 3 accepts 0x0 to 0xfffff");
  EXPECT_EQ(entries[2].symbol_name, "ext");
  EXPECT_EQ(entries.back().symbol_name, "start");
  // Listed and checked like the others, although its section has no address and the image will not
  // contain it.
  EXPECT_FALSE(entries.back().refusal);
}

TEST(Object, SectionAddressPlacesOneAndTheOthersFollow) {
  const auto bytes = make_fixture(true, true).builder.bytes();
  auto options = fixture_options();
  // .text comes before the moved section and stays at the base. .data follows it: 0x50000 + 0x20 =
  // 0x50020, already aligned to 8.
  options.section_addresses = {{".bss", 0x50000}};
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  const auto& placed = object->placed_sections();
  ASSERT_EQ(placed.size(), 3U);
  EXPECT_EQ(placed[0].name, ".text");
  EXPECT_EQ(placed[0].address, 0x4c000U);
  EXPECT_EQ(placed[1].name, ".bss");
  EXPECT_EQ(placed[1].address, 0x50000U);
  EXPECT_EQ(placed[2].name, ".data");
  EXPECT_EQ(placed[2].address, 0x50020U);
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  // The image also covers the gap between .text and .bss: 0x50038 - 0x4c000 = 0x4038 bytes.
  EXPECT_EQ(image->size(), 0x50038U - base);
  // The type 4 field at .data+16 holds table's new address.
  const std::size_t at = 0x50020 - base + 16;
  // table is 8 bytes into .data, so 0x50028. The three low bytes are put together; the fourth is
  // not compared.
  EXPECT_EQ((*image)[at] | ((*image)[at + 1] << 8) | ((*image)[at + 2] << 16), 0x50028);
}

// The image is not cleared before the sections are copied in: the gaps an
// alignment and an address leave, and a NOBITS section, are zeros even in
// memory that held other bytes just before, small images and large.
TEST(Object, GapsAndNobitsSectionsAreZerosWhateverTheMemoryHeld) {
  constexpr std::uint32_t base = 0x10000;
  // 12 KiB and 3 MiB, since an allocator may treat small and large blocks differently.
  for (const std::size_t size : {std::size_t{0x3000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    Builder b(true);
    b.progbits(".text", std::vector<std::uint8_t>(16, 0x11), SHF_ALLOC, 4);
    // .text ends at 0x10010 and the alignment moves .data to 0x11000, which leaves the first gap.
    // .bss then follows at 0x11008.
    b.progbits(".data", std::vector<std::uint8_t>(8, 0x22), SHF_ALLOC | SHF_WRITE, 0x1000);
    b.nobits(".bss", 0x100);
    b.progbits(".tail", std::vector<std::uint8_t>(4, 0x33));
    const auto bytes = b.bytes();
    LoadOptions options;
    options.base = base;
    // Puts the last section's four bytes at the very end, so that the image is exactly size bytes
    // long and the second gap fills the rest.
    options.section_addresses = {{".tail", base + size - 4}};
    const auto object = LoadedObject::load(bytes, options);
    ASSERT_TRUE(object) << where_and_what(object.error());
    std::vector<std::uint8_t> expected(size);
    std::fill_n(expected.begin(), 16, 0x11);
    std::fill_n(expected.begin() + 0x1000, 8, 0x22);
    std::fill_n(expected.end() - 4, 4, 0x33);
    {
      // Fills a block of the image's size with 0xa5 and frees it at the closing brace. The
      // allocator may then hand the same memory to build_image(), which is the situation under
      // test; kept alive, the block could not be reused.
      const skarn_elf_cli::ImageBytes used(size, 0xa5);
    }
    const auto image = object->build_image();
    ASSERT_TRUE(image) << where_and_what(image.error());
    EXPECT_EQ(plain(*image), expected);
  }
}

// .text, then an empty .init_array with a symbol, and entries for it if given.
std::vector<std::uint8_t> object_with_empty_section(const std::vector<Entry>& entries) {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8, 0x11), SHF_ALLOC, 4);
  // No bytes at all, but still allocated, so it gets an address and its symbol a value.
  const auto marker = b.progbits(".init_array", {}, SHF_ALLOC | SHF_WRITE, 8);
  b.symbol({"start", STB_GLOBAL, STT_NOTYPE, static_cast<std::uint16_t>(text), 0});
  b.symbol({"marker", STB_GLOBAL, STT_NOTYPE, static_cast<std::uint16_t>(marker), 0});
  // Without entries the object has no relocation section for it, which keeps the first half of the
  // test below to layout alone.
  if (!entries.empty())
    b.relocations(".rela.init_array", true, marker, entries);
  return b.bytes();
}

TEST(Object, AnEmptySectionPastTheOthersAddsNoByteToTheImage) {
  // These options also give a value to ext, which this object does not have; that is no error.
  auto options = fixture_options();
  // Far past the 1 GiB an image may span: only sections that hold bytes count.
  options.section_addresses = {{".init_array", 0x7800000000}};
  const auto bytes = object_with_empty_section({});
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  ASSERT_EQ(object->placed_sections().size(), 2U);
  // The section and its symbol keep the far address even though the image stops at the end of
  // .text.
  EXPECT_EQ(object->placed_sections()[1].address, 0x7800000000U);
  const auto symbols = object->defined_symbols();
  EXPECT_TRUE(std::ranges::any_of(symbols, [](const auto& symbol) {
    return symbol.name == "marker" && symbol.value == 0x7800000000U;
  }));
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  // Just the 8 bytes of .text. Counting the empty section's address would stretch the image over
  // hundreds of GiB and have it refused.
  EXPECT_EQ(plain(*image), std::vector<std::uint8_t>(8, 0x11));

  // Its entries are refused as outside it, never patched somewhere past the image.
  const auto with_entry = object_with_empty_section({{0, 4, 1, 0}});
  // The load accepts the entry. It is refused when the image is built, because a 4-byte field at
  // offset 0 needs four bytes and the section has none.
  const auto refused = LoadedObject::load(with_entry, options);
  ASSERT_TRUE(refused) << where_and_what(refused.error());
  const auto no_image = refused->build_image();
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error(),
            all_of({{".rela.init_array entry 0 (offset 0x0, type 4, symbol start)",
                     "relocation outside section; the 4-byte field at 0x0 does not fit in the 0x0 "
                     "bytes of .init_array"}}));
}

// Section addresses to give for the standard fixture, and the full list of problems the load must
// then return, in order.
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
  // Unlike a bad entry, a bad layout stops the load itself: without addresses there is nothing to
  // resolve symbols against.
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error(), all_of(GetParam().problems));
}

// The numbers follow from the fixture's sizes. Overlap: .data covers 0x4c010 to 0x4c028 and so
// meets both neighbours. BelowBase: .text at 0x1000 pulls .bss to 0x1020 and .data to 0x1040.
// AlignedPastTheTop: 0xffffffffffffffd9 + 0x20 ends in f9, and rounding that up to a multiple of 8
// gives 2^64. TooLarge: .data starts exactly at the limit, so its 0x18 bytes are the excess.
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
        // Placed where given, .bss ends 7 bytes below 2^64: .data, aligned to 8, cannot follow.
        LayoutCase{"AlignedPastTheTop",
                   {{".bss", 0xffffffffffffffd9}},
                   {{".data", "aligned to 0x8 from 0xfffffffffffffff9, it would lie past 2^64"}}},
        LayoutCase{"TooLarge",
                   {{".data", 0x4c000 + skarn_elf_cli::max_image_size}},
                   {{"", "the image would span 0x40000018 bytes from --base 0x4c000, more than "
                         "the 0x40000000 this program builds"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The symbols get indexes 1 to 4 in the order added, and the problems come in that order. No entry
// refers to lost or common, so symbols are judged whether or not they are used.
TEST(Object, EveryMissingSymbolIsReported) {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  // A local symbol is never given a value from outside: the object is at fault.
  b.symbol({"lost", STB_LOCAL, STT_NOTYPE, SHN_UNDEF, 0});
  b.symbol({"one", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  b.symbol({"two", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  b.symbol({"common", STB_GLOBAL, STT_OBJECT, SHN_COMMON, 4});
  b.relocations(".rela.text", true, text, {{0, 4, 2, 0}, {4, 4, 3, 0}});
  LoadOptions options;
  // The value names the local symbol and must have no effect: lost is still reported.
  options.symbol_values = {{"lost", 1}};
  const auto bytes = b.bytes();
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object);
  const auto expected = all_of(
      {{"", "symbol lost is local (STB_LOCAL) and undefined (SHN_UNDEF): only symbol 0 may be "
            "both, so the object is malformed"},
       {"", "undefined symbol one; --defsym one=VALUE gives it a value"},
       {"", "undefined symbol two; --defsym two=VALUE gives it a value"},
       {"", "symbol common is a common symbol (SHN_COMMON), which has no place in an image; "
            "define it in a section"}});
  // Already known after the load. build_image() below returns the same list: the two entries that
  // use one and two add nothing to it.
  EXPECT_EQ(object->problems(), expected);
  const auto image = object->build_image();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), expected);
}

// As GNU ld and lld: --defsym wins over the object's definition, be it in a
// section, absolute or common; a local symbol of the same name keeps its own.
TEST(Object, DefsymOverridesTheObjectsDefinition) {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(12), SHF_ALLOC, 4);
  // Added first because locals precede globals in a symbol table. It shares its name with the next
  // symbol but keeps its address in .text, 0x1000 + 8.
  const auto local = b.symbol({"here", STB_LOCAL, STT_NOTYPE, static_cast<std::uint16_t>(text), 8});
  const auto here = b.symbol({"here", STB_GLOBAL, STT_NOTYPE, static_cast<std::uint16_t>(text), 4});
  const auto common = b.symbol({"common", STB_GLOBAL, STT_OBJECT, SHN_COMMON, 4});
  const auto fixed = b.symbol({"fixed", STB_WEAK, STT_NOTYPE, SHN_ABS, 0x77});
  // With the values given below the fields hold 0x2000, 0x3000 + 1, 0x4000 and 0x1008, in 4, 2, 2
  // and 4 bytes. They fill the 12 bytes of .text without a gap.
  b.relocations(".rela.text", true, text,
                {{0, 4, here, 0}, {4, 2, common, 1}, {6, 2, fixed, 0}, {8, 4, local, 0}});
  LoadOptions options;
  options.base = 0x1000;
  options.symbol_values = {{"here", 0x2000}, {"common", 0x3000}, {"fixed", 0x4000}};
  const auto bytes = b.bytes();
  const auto object = LoadedObject::load(bytes, options);
  // common would be refused without its given value, since a common symbol has no address of its
  // own.
  ASSERT_TRUE(object) << where_and_what(object.error());
  EXPECT_TRUE(object->problems().empty()) << where_and_what(object->problems());
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  const std::vector<std::uint8_t> expected = {0x00, 0x20, 0,    0,    0x01, 0x30,
                                              0x00, 0x40, 0x08, 0x10, 0,    0};
  EXPECT_EQ(plain(*image), expected);
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& symbol : object->defined_symbols())
    seen.emplace_back(symbol.name, symbol.value);
  // here appears twice: the local one with its section address and the global one with the given
  // value.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"here", 0x1008}, {"here", 0x2000}, {"common", 0x3000}, {"fixed", 0x4000}}));
}

TEST(Object, ExtendedSectionIndexesComeFromSymtabShndx) {
  Builder b(false);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  b.progbits(".data", std::vector<std::uint8_t>(8), SHF_ALLOC, 8);
  // The last value is the real section index and SHN_UNDEF only a placeholder. A loader that
  // ignored the extended table would get a wrong section for the symbol.
  b.symbol({"far", STB_GLOBAL, STT_OBJECT, SHN_UNDEF, 4, 2}); // .data+4 through SHN_XINDEX
  b.relocations(".rela.text", true, text, {{0, 4, 1, 0}});
  const auto bytes = b.bytes();
  const std::string path = scratch_file("xindex");
  test_objects::write_file(path, bytes);
  const std::string symbols = test_objects::command_output("readelf -s -W '" + path + "'");
  ::unlink(path.c_str());
  // Confirms that readelf too sees far at value 4 in section 2, before the loader is judged on it.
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

// -ffunction-sections objects reach section 0xff00 and past: there a
// section's index lies in SHT_SYMTAB_SHNDX, where 0xfff1 and 0xfff2 are
// sections like any other, not SHN_ABS and SHN_COMMON.
TEST(Object, ReservedValuesInTheExtendedTableAreSectionIndexes) {
  // 0xfff1 = 65521 and 0xfff2 = 65522, used here as real section numbers.
  constexpr std::uint32_t abs_index = SHN_ABS;
  constexpr std::uint32_t common_index = SHN_COMMON;
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  // Section 0 is not in the builder's list, so size() + 1 is the index the next section will get.
  // The filler sections are empty and not allocated, so they take part in the numbering and not in
  // the layout.
  while (b.sections().size() + 1 < abs_index)
    b.progbits("", {}, 0);
  // Adding the section is part of the assertion; the index returned must be the reserved number or
  // the test would prove nothing.
  ASSERT_EQ(b.progbits(".data.abs", std::vector<std::uint8_t>(4), SHF_ALLOC, 4), abs_index);
  ASSERT_EQ(b.progbits(".data.common", std::vector<std::uint8_t>(4), SHF_ALLOC, 4), common_index);
  const auto in_abs = b.symbol({"in_abs", STB_GLOBAL, STT_OBJECT, SHN_UNDEF, 2, abs_index});
  const auto in_common =
      b.symbol({"in_common", STB_GLOBAL, STT_OBJECT, SHN_UNDEF, 0, common_index});
  b.relocations(".rela.text", true, text, {{0, 4, in_abs, 0}, {4, 4, in_common, 0}});
  const auto bytes = b.bytes();
  const std::string path = scratch_file("many-sections");
  test_objects::write_file(path, bytes);
  const std::string header = test_objects::command_output("readelf -h '" + path + "'");
  const std::string symbols = test_objects::command_output("readelf -s -W '" + path + "'");
  ::unlink(path.c_str());
  // A count of 0xff00 or more does not go into e_shnum, which is 0 with the real count kept in
  // section 0. 65528 is the null section, the 65522 added above, .rela.text and the tables for
  // symbols, extended indexes and names.
  EXPECT_NE(header.find("Number of section headers:         0 (65528)"), std::string::npos)
      << header;
  // readelf prints the number 65521 here; for a truly absolute symbol it would print ABS.
  EXPECT_NE(symbols.find("2     0 OBJECT  GLOBAL DEFAULT 65521 in_abs"), std::string::npos)
      << symbols;
  LoadOptions options;
  options.base = 0x1000;
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  // .text at 0x1000, .data.abs at 0x1008 and .data.common at 0x100c.
  const std::vector<std::uint8_t> start(image->begin(), image->begin() + 8);
  EXPECT_EQ(start, (std::vector<std::uint8_t>{0x0a, 0x10, 0, 0, 0x0c, 0x10, 0, 0}));
}

// The section count and the name table's index kept in section 0 read as
// the header's own fields do.
TEST(Object, CountsEscapedToSectionZeroReadAsTheHeaderFields) {
  const Fixture fixture = make_fixture(false, true);
  // A copy, so the fixture keeps the section bytes that expected_image() needs and the builder
  // without escapes is left unchanged.
  Builder escaped = fixture.builder;
  escaped.escape_counts();
  const auto bytes = escaped.bytes();
  // Starts at 1 so that the 0 asserted below must have come from the file. 0x30 is the offset of
  // e_shnum in an ELF32 header.
  std::uint16_t shnum = 1;
  std::memcpy(&shnum, bytes.data() + 0x30, 2);
  ASSERT_EQ(shnum, 0);
  const auto object = LoadedObject::load(bytes, fixture_options());
  ASSERT_TRUE(object) << where_and_what(object.error());
  ASSERT_EQ(object->placed_sections().size(), 3U);
  // Section names can be read only if the name table's index was taken from section 0 as well.
  EXPECT_EQ(object->placed_sections()[2].name, ".data");
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  EXPECT_EQ(plain(*image), expected_image(fixture));
}

TEST(Object, AShortExtendedIndexTableIsNamedWithWhatItLacks) {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  b.symbol({"far", STB_GLOBAL, STT_OBJECT, SHN_UNDEF, 0, text});
  // This symbol has an ordinary section index, but it still needs its slot in the extended table,
  // which runs parallel to the symbol table.
  b.symbol({"near", STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(text), 4});
  auto bytes = b.bytes();
  // .text, .symtab, .strtab, then .symtab_shndx: one index for three symbols.
  set_header(bytes, 4, sh_size, 4);
  const auto object = LoadedObject::load(bytes, {});
  // The table is cut to 4 bytes, one index, against the null symbol, far and near. The load must
  // refuse rather than read past its end.
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error(),
            all_of({{".symtab_shndx", "holds section indexes for 1 of the 3 symbols of .symtab"}}));
}

// Two .text sections, as -fno-unique-section-names gives, around a .data.
Builder repeated_text() {
  // The three sections are numbered 1, 2 and 3 in this order, which the tests below use to tell
  // the two .text sections apart.
  Builder b(true);
  const auto first = b.progbits(".text", {1, 2, 3, 4}, SHF_ALLOC | SHF_EXECINSTR, 4);
  const auto data = b.progbits(".data", std::vector<std::uint8_t>(8), SHF_ALLOC | SHF_WRITE, 8);
  const auto second =
      b.progbits(".text", std::vector<std::uint8_t>(8, 9), SHF_ALLOC | SHF_EXECINSTR, 8);
  // Defined in the second .text, so its value shows where that section was placed.
  const auto late = b.symbol({"late", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(second), 4});
  b.symbol({"early", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(first), 0});
  b.relocations(".rela.data", true, data, {{0, 4, late, 0}});
  return b;
}

// As lld lays out one output section: the first where given, each next one
// after the one before, aligned, and what follows the first after the last.
TEST(Object, EverySectionOfAGivenNameIsPlacedAfterTheOneBefore) {
  const auto bytes = repeated_text().bytes();
  LoadOptions options;
  options.base = 0x1000;
  // One address for two sections. The first takes 0x2000 to 0x2004, the second is aligned from
  // there to 0x2008, and .data goes after the second, at 0x2010, although it lies between them in
  // the file.
  options.section_addresses = {{".text", 0x2000}};
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  std::vector<std::pair<std::size_t, std::uint64_t>> placed;
  for (const auto& section : object->placed_sections())
    placed.emplace_back(section.index, section.address);
  // The sections are listed in layout order, so index 3 comes before 2.
  EXPECT_EQ(placed, (std::vector<std::pair<std::size_t, std::uint64_t>>{
                        {1, 0x2000}, {3, 0x2008}, {2, 0x2010}}));
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  // From the base 0x1000 to the end of .data at 0x2018. The first 0x1000 bytes of the image are
  // the gap before .text.
  ASSERT_EQ(image->size(), 0x1018U);
  EXPECT_EQ((*image)[0x1008], 9);
  EXPECT_EQ((*image)[0x1010] | ((*image)[0x1011] << 8), 0x200c); // late: the second .text + 4

  // Where names repeat, messages give the index too.
  options.section_addresses = {{".text", 0x2000}, {".data", 0x2004}};
  const auto overlapping = LoadedObject::load(bytes, options);
  // .data at 0x2004 clears the first .text but covers the start of the second. .data occurs once,
  // so its name is given without an index.
  ASSERT_FALSE(overlapping);
  EXPECT_EQ(overlapping.error(),
            all_of({{".text (section 3)", "0x2008 to 0x2010 overlaps .data at 0x2004 to 0x200c"}}));
}

// Debug information may keep NOBITS sections; like every section left out of
// the image, they and their relocations are left alone.
TEST(Object, RelocationsOfANobitsSectionOutsideTheImageAreLeftAlone) {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(4, 7), SHF_ALLOC, 4);
  // A size of 0x10 but no bytes in the file, so there is nothing to patch and no stored addend to
  // read.
  const auto empty = b.section({".debug_empty", SHT_NOBITS, 0, 1, {}, 0x10});
  const auto start =
      b.symbol({"start", STB_GLOBAL, STT_NOTYPE, static_cast<std::uint16_t>(text), 0});
  // The RELA section has one entry and the REL section after it none, so both forms are accepted
  // for such a target.
  b.relocations(".rela.debug_empty", true, empty, {{0, 4, start, 0}});
  b.relocations(".rel.debug_empty", false, empty, {});
  const auto bytes = b.bytes();
  const auto object = LoadedObject::load(bytes, {});
  ASSERT_TRUE(object) << where_and_what(object.error());
  EXPECT_TRUE(object->problems().empty()) << where_and_what(object->problems());
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  // The image is the four bytes of .text; the other section adds no zeros to it.
  EXPECT_EQ(plain(*image), std::vector<std::uint8_t>(4, 7));
  std::vector<std::string> refusals;
  const bool applied = object->list_relocations(
      [](const auto&) {},
      [&](const auto&, const auto& entry) { refusals.push_back(entry.refusal.value_or("ok")); });
  // An entry that is not checked does not count as refused, so the listing still reports success
  // even though the entry carries a text.
  EXPECT_TRUE(applied);
  EXPECT_EQ(refusals, std::vector<std::string>{
                          "not checked: the section it applies to has no contents (NOBITS)"});
}

// 25 undefined symbols, then 25 entries refused for a type that does not exist.
std::vector<std::uint8_t> object_with_fifty_problems() {
  // The faulty entries use symbol 0, not the undefined symbols, so the two groups are independent
  // and make 50 problems in all.
  Builder b(true);
  std::vector<Entry> entries;
  for (std::uint32_t i = 0; i < 25; ++i) {
    b.symbol({"missing" + std::to_string(i), STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    entries.push_back({std::uint64_t{4} * i, 12, 0, 0});
  }
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(100), SHF_ALLOC, 4);
  b.relocations(".rela.text", true, text, entries);
  return b.bytes();
}

// The limit, and how many problems must then be kept after the load, which finds the 25 symbols,
// and after build_image(), which adds the 25 entries.
struct LimitCase {
  std::size_t limit;
  std::size_t kept_by_load;
  std::size_t kept_by_image;
};

// Each problem costs its message: past the limit they are counted, never built.
TEST(Object, ProblemsPastTheLimitAreCountedNotKept) {
  const auto bytes = object_with_fifty_problems();
  // The limit covers the whole run, not each step: with 30 the load keeps its 25 and the image
  // adds just 5 entries. 0 means no limit, so all 50 are kept.
  for (const auto& [limit, kept_by_load, kept_by_image] :
       {LimitCase{20, 20, 20}, LimitCase{30, 25, 30}, LimitCase{1, 1, 1}, LimitCase{0, 25, 50}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    LoadOptions options;
    options.error_limit = limit;
    const auto object = LoadedObject::load(bytes, options);
    ASSERT_TRUE(object) << where_and_what(object.error());
    const auto& found = object->problems();
    ASSERT_EQ(found.kept.size(), kept_by_load);
    // Kept and unreported always add up to what was found: 25 here and 50 below, whatever the
    // limit.
    EXPECT_EQ(found.unreported, 25 - kept_by_load);
    EXPECT_EQ(found.kept.front().message,
              "undefined symbol missing0; --defsym missing0=VALUE gives it a value");
    const auto image = object->build_image();
    ASSERT_FALSE(image);
    ASSERT_EQ(image.error().kept.size(), kept_by_image);
    EXPECT_EQ(image.error().unreported, 50 - kept_by_image);
    // The first found are the ones kept, in the order found.
    EXPECT_TRUE(std::equal(found.kept.begin(), found.kept.end(), image.error().kept.begin()));
    // With room past the 25 symbols, position 25 holds the first refused entry; with smaller
    // limits that position does not exist.
    if (kept_by_image > 25) {
      EXPECT_EQ(image.error().kept[25].where,
                ".rela.text entry 0 (offset 0x0, type 12, symbol #0)");
    }
  }
  // Layout problems are kept the same way.
  const auto fixture = make_fixture(true, true).builder.bytes();
  auto options = fixture_options();
  options.error_limit = 2;
  // .text below the base takes .bss and .data with it, which makes three problems against a limit
  // of 2.
  options.section_addresses = {{".text", 0x1000}};
  const auto below = LoadedObject::load(fixture, options);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kept.size(), 2U);
  EXPECT_EQ(below.error().unreported, 1U);
}

// Names that share the table's bytes: suffixes of one another, one offset
// used twice, the empty name at a NUL; each reads to its own NUL.
TEST(Object, NamesThatShareTheStringTablesBytesReadToTheirOwnEnd) {
  Builder b(true);
  // The lengths are given because the strings contain NULs, at which a plain conversion would
  // stop. The table gets a leading NUL, so "start" is at offset 1.
  b.symbol_strings(std::string("start\0art\0", 10));
  b.section_strings(std::string(".text\0.rela.text\0\0", 18));
  b.section({".text", SHT_PROGBITS, SHF_ALLOC, 4, std::vector<std::uint8_t>(8), 0, 0, 0, 0, 1});
  // Offset 12 is five bytes into ".rela.text", which starts at 7, so the rest reads ".text". The
  // section above uses the separate ".text" at offset 1.
  const auto shared = b.section(
      {".text", SHT_PROGBITS, SHF_ALLOC, 4, std::vector<std::uint8_t>(4), 0, 0, 0, 0, 12});
  // Offsets 1, 3, 7 and 6 of "\0start\0art\0", then 3 again.
  const std::vector<std::pair<std::uint32_t, std::string>> named = {
      {1, "start"}, {3, "art"}, {7, "art"}, {6, ""}, {3, "art"}};
  for (std::size_t i = 0; i < named.size(); ++i) {
    // The values rise with i, so the list sorted by value has the symbols in the order given here.
    test_objects::Symbol symbol{"", STB_GLOBAL, STT_NOTYPE, SHN_ABS, 0x100 + i};
    symbol.name_offset = named[i].first;
    b.symbol(symbol);
  }
  const auto bytes = b.bytes();
  const auto object = LoadedObject::load(bytes, {});
  ASSERT_TRUE(object) << where_and_what(object.error());
  std::vector<std::string> sections;
  for (const auto& section : object->placed_sections())
    sections.emplace_back(section.name);
  // As assemblers share it: ".text" is the end of ".rela.text".
  EXPECT_EQ(sections, (std::vector<std::string>{".text", ".text"}));
  EXPECT_EQ(shared, 2U);
  std::vector<std::string> symbols;
  for (const auto& symbol : object->defined_symbols())
    symbols.emplace_back(symbol.name);
  // Five symbols were added; the one at offset 6, where a NUL stands, has the empty name.
  EXPECT_EQ(symbols, (std::vector<std::string>{"start", "art", "art", "art"})); // "" is not listed
}

// 5000 symbols and 2000 sections, each named at its own offset in one NUL-free
// run of 16 MiB that one NUL ends: a reader that measures each name from its
// start reads 100 GB, one that looks at each byte a few times at most reads
// about a hundred MiB.
TEST(Object, NamesSharingOneHugeStringTableAreEachReadOnce) {
  // Since no name ends before the final NUL, the names are nearly as long as the table and each is
  // a suffix of those that start earlier.
  constexpr std::size_t run = std::size_t{16} << 20;
  constexpr std::uint32_t symbol_count = 5000;
  constexpr std::uint32_t section_count = 2000;
  Builder b(true);
  b.symbol_strings(std::string(run, 'y') + '\0');
  b.section_strings(std::string(run, 's') + '\0');
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  // The sections start 997 bytes apart, the last at about 2 MB, well within the run. They are not
  // allocated, so .text is still the only section placed.
  for (std::uint32_t i = 0; i < section_count; ++i)
    b.section({"", SHT_PROGBITS, 0, 1, {}, 0, 0, 0, 0, 1 + 997 * i});
  for (std::uint32_t i = 0; i < symbol_count; ++i) {
    test_objects::Symbol symbol{"", STB_GLOBAL, STT_NOTYPE, SHN_ABS, i};
    symbol.name_offset = 1 + 3 * i;
    b.symbol(symbol);
  }
  // Has a short name of its own next to the huge ones, so looking up the value given for ext must
  // still find the right symbol.
  const auto ext = b.symbol({"ext", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  // The second entry uses symbol 7, which has the value 6 because the null symbol shifts indexes
  // by one.
  b.relocations(".rela.text", true, text, {{0, 4, ext, 0}, {4, 4, 7, 0}});
  const auto bytes = b.bytes();
  LoadOptions options;
  options.symbol_values = {{"ext", 0x12345}};
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  // Sorted by value: symbol N + 1 has value N; names are compared, not printed.
  const auto symbols = object->defined_symbols();
  ASSERT_EQ(symbols.size(), symbol_count + 1);
  // The symbol with value 7 starts at offset 1 + 21, so its name is 21 bytes shorter than the run.
  EXPECT_EQ(symbols[7].name.size(), run - std::size_t{3} * 7);
  EXPECT_TRUE(symbols[7].name.find_first_not_of('y') == std::string_view::npos);
  // 0x12345 is 74565, above the largest value in the loop, 4999, so ext sorts last.
  EXPECT_TRUE(symbols.back().name == "ext");
  EXPECT_EQ(object->placed_sections().front().name, ".text");
  const auto image = object->build_image();
  ASSERT_TRUE(image) << where_and_what(image.error());
  EXPECT_EQ((*image)[0] | ((*image)[1] << 8) | ((*image)[2] << 16), 0x12345);
  EXPECT_EQ((*image)[4], 6);
}

TEST(Object, EveryRefusedEntryIsReportedWithItsPlace) {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(0x40), SHF_ALLOC, 4);
  const auto data = b.progbits(".data", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  b.symbol({"table", STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(data), 0});
  // Entry 0 is valid and must be missing from the report. Then come a value below the base,
  // 0x4c040 - 0x100 = 0x4bf40; a field that ends at 0x42 in a section of 0x40 bytes; an unknown
  // type; and a symbol index outside the table.
  b.relocations(
      ".rela.text", true, text,
      {{0, 4, 1, 0}, {0x30, 9, 1, -0x100}, {0x3e, 4, 1, 0}, {4, 12, 1, -4}, {8, 4, 9, 0}});
  // A REL section beside the RELA one. The first field would end at 10 in a section of 8 bytes;
  // the second is one byte wide, too narrow for 0x4c040.
  b.relocations(".rel.data", false, data, {{6, 4, 1, 0}, {0, 1, 1, 0}});
  LoadOptions options;
  options.base = 0x4c000;
  const auto bytes = b.bytes();
  const auto object = LoadedObject::load(bytes, options);
  ASSERT_TRUE(object) << where_and_what(object.error());
  const auto image = object->build_image();
  ASSERT_FALSE(image);
  // The order is by relocation section and then by entry; a refusal does not stop the entries
  // after it from being checked.
  const std::vector<Problem> expected = {
      {".rela.text entry 1 (offset 0x30, type 9, symbol table-0x100)",
       "unrepresentable relocation type 9 value 0x4bf40; type 9 accepts 0x4c000 to 0x8bffc in "
       "steps of 4 with --base 0x4c000"},
      {".rela.text entry 2 (offset 0x3e, type 4, symbol table)",
       "relocation outside section; the 4-byte field at 0x3e does not fit in the 0x40 bytes of "
       ".text"},
      {".rela.text entry 3 (offset 0x4, type 12, symbol table-0x4)",
       "unknown Vortan relocation 12; 'skarn-elf types' lists the known codes"},
      {".rela.text entry 4 (offset 0x8, type 4, symbol #9)",
       "symbol index 9 is past the 2 symbols of the object"},
      {".rel.data entry 0 (offset 0x6, type 4, symbol table)",
       "relocation outside section; the 4-byte field at 0x6 does not fit in the 0x8 bytes of "
       ".data"},
      {".rel.data entry 1 (offset 0x0, type 1, symbol table)",
       "unrepresentable relocation type 1 value 0x4c040; type 1 accepts 0x0 to 0xff"}};
  EXPECT_EQ(image.error(), all_of(expected));
}

class Breakages : public testing::TestWithParam<Breakage> {};

TEST_P(Breakages, AreRefusedWithAClearMessage) {
  // A fresh object for each case, because apply() changes the bytes. That must happen before the
  // load, which keeps a view of them.
  auto file = small_object();
  GetParam().apply(file);
  LoadOptions options;
  options.machine = GetParam().machine;
  const auto object = LoadedObject::load(file, options);
  // Some breakages are refused by the load and others when the image is built, and the test takes
  // the problems from whichever step fails. If neither does, the list stays empty and the
  // comparison fails.
  Problems problems;
  if (!object)
    problems = object.error();
  else if (auto image = object->build_image(); !image)
    problems = image.error();
  EXPECT_EQ(problems, all_of({GetParam().problem})) << where_and_what(problems);
}

// The breakages are copied into the suite when the tests are registered, and their names become
// part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Object, Breakages, testing::ValuesIn(breakages()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

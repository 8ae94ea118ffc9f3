// SPDX-License-Identifier: MIT
// The one object reader, under the link and under image and relocs: what it
// reads of an object, and that a malformed object gets the same words from
// it, from the link (after the file's name) and from image.
#include "archive_builder.hpp"
#include "input_files.hpp"
#include "link.hpp"
#include "object_fixture.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf_link::FileProblem;
using skarn_elf_link::ObjectFile;
using skarn_elf_link::SymbolKind;
using test_objects::ArchiveBuilder;
using test_objects::Builder;
using test_objects::SymbolIndex;
using namespace test_objects::fixture;

// The optional's value, for a test that has asserted it holds one; throws otherwise.
template <typename T> const T& held(const std::optional<T>& value) {
  if (!value)
    throw std::logic_error("no value");
  return *value;
}

// The reader views the bytes it is given: a temporary that owns them cannot
// be given at all; views of bytes that live on can.
template <class Bytes>
constexpr bool parsable = requires(Bytes&& bytes) {
  ObjectFile::parse("a.o", std::forward<Bytes>(bytes));
  ObjectFile::open("a.o", std::forward<Bytes>(bytes));
};
static_assert(parsable<std::vector<std::uint8_t>&>);
static_assert(parsable<const std::vector<std::uint8_t>&>);
static_assert(parsable<std::span<const std::uint8_t>>);
static_assert(!parsable<std::vector<std::uint8_t>>);
static_assert(!parsable<std::array<std::uint8_t, 64>>);

struct Kind {
  bool elf64;
  bool rela;
};

void PrintTo(const Kind& kind, std::ostream* out) {
  *out << (kind.elf64 ? "ELF64 " : "ELF32 ") << (kind.rela ? "RELA" : "REL");
}

class Reads : public testing::TestWithParam<Kind> {};

// Values stay relative to their sections, undefined symbols only say so, and
// every relocation section is read, that of a section never copied too.
TEST_P(Reads, WhatTheObjectHoldsAndNothingDecided) {
  const auto [elf64, rela] = GetParam();
  const auto bytes = make_fixture(elf64, rela).builder.bytes();
  const auto file = ObjectFile::parse("a.o", bytes);
  ASSERT_TRUE(file) << problem_text(file.error());
  EXPECT_TRUE(file->findings.empty());
  EXPECT_EQ(file->elf64, elf64);
  EXPECT_EQ(file->machine, test_objects::vortan);
  ASSERT_EQ(file->sections.size(), 11U); // null, 4 of the fixture, 3 relocation sections, 3 tables
  EXPECT_EQ(file->sections[2].name, ".bss");
  EXPECT_EQ(file->sections[2].type, SHT_NOBITS);
  EXPECT_TRUE(file->sections[2].bytes.empty());
  EXPECT_EQ(file->sections[2].alignment, 16U);
  EXPECT_EQ(file->sections[3].bytes.size(), 0x18U);

  struct Expected {
    std::string_view name;
    SymbolKind kind;
    std::uint32_t section;
    std::uint64_t value;
    unsigned char binding;
  };
  const std::vector<Expected> expected = {
      {"", SymbolKind::defined, 3, 0, STB_LOCAL},       // .data's section symbol
      {"table", SymbolKind::defined, 3, 8, STB_LOCAL},  // .data + 8, not its address
      {"start", SymbolKind::defined, 1, 0, STB_GLOBAL}, // .text
      {"abs_value", SymbolKind::absolute, 0, 0x1234, STB_GLOBAL},
      {"ext", SymbolKind::undefined, 0, 0, STB_GLOBAL},  // --defsym is the loader's
      {"maybe", SymbolKind::undefined, 0, 0, STB_WEAK}}; // 0 is the loader's and the link's
  ASSERT_EQ(file->symbols.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& symbol = file->symbols[i + 1];
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(file->name_of(symbol), expected[i].name);
    EXPECT_EQ(symbol.kind, expected[i].kind);
    EXPECT_EQ(symbol.value, expected[i].value);
    EXPECT_EQ(symbol.binding, expected[i].binding);
    if (symbol.kind == SymbolKind::defined) {
      EXPECT_EQ(symbol.section, expected[i].section);
    }
  }

  std::vector<std::uint32_t> targets;
  for (const auto& relocations : file->relocation_sections)
    targets.push_back(relocations.target);
  EXPECT_EQ(targets, (std::vector<std::uint32_t>{1, 3, 4})); // .text, .data, .debug_info
  std::vector<test_objects::Entry> read;
  for (const std::uint32_t index : file->relocations_of(1)) {
    const auto& relocations = file->relocation_sections[index];
    EXPECT_EQ(relocations.rela, rela);
    for (std::size_t i = 0; i < relocations.count; ++i) {
      const auto entry = file->entry(relocations, i);
      read.push_back({entry.offset, entry.type, entry.symbol, entry.addend});
    }
  }
  std::size_t next = 0;
  for (const Field& field : fields) {
    if (!field.in_text)
      continue;
    ASSERT_LT(next, read.size());
    EXPECT_EQ(read[next].offset, field.entry.offset) << next;
    EXPECT_EQ(read[next].type, field.entry.type) << next;
    EXPECT_EQ(read[next].symbol, field.entry.symbol) << next;
    EXPECT_EQ(read[next].addend, rela ? field.entry.addend : 0) << next;
    ++next;
  }
  EXPECT_EQ(next, read.size());
}

INSTANTIATE_TEST_SUITE_P(ObjectFile, Reads,
                         testing::Values(Kind{true, true}, Kind{false, true}, Kind{true, false},
                                         Kind{false, false}),
                         [](const auto& info) {
                           return std::string(info.param.elf64 ? "Elf64" : "Elf32") +
                                  (info.param.rela ? "Rela" : "Rel");
                         });

// What stops the reading, else the one finding, in words.
std::optional<FileProblem> reader_problem(const std::vector<std::uint8_t>& bytes) {
  const auto file = ObjectFile::parse("a.o", bytes);
  if (!file)
    return file.error();
  if (file->findings.empty())
    return std::nullopt;
  EXPECT_EQ(file->findings.size(), 1U);
  return describe(*file, file->findings.front(), skarn_elf_link::SectionLabels(file->sections));
}

// The machine image is asked for and the entries it applies are image's own
// rules, over what the reader read.
bool loaders_own(const Breakage& breakage) {
  static const std::set<std::string> own = {"OtherMachine", "SymbolIndexOutOfRange"};
  return own.contains(breakage.name);
}

// A scratch folder for the files a link reads.
class Scratch : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "skarn-input-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::string path = (dir_ / name).string();
    test_objects::write_file(path, bytes);
    return path;
  }

  // The link's lines for `inputs`, with the scratch folder taken out of them.
  std::vector<std::string> link(std::vector<skarn_elf_link::InputArgument> inputs,
                                std::optional<std::uint16_t> machine = test_objects::vortan,
                                std::size_t error_limit = 0) const {
    skarn_elf_link::LinkOptions options;
    options.inputs = std::move(inputs);
    options.machine = machine;
    options.error_limit = error_limit;
    skarn_elf_link::Diagnostics diagnostics;
    EXPECT_FALSE(skarn_elf_link::link(options, diagnostics));
    const std::string prefix = dir_.string() + "/";
    std::vector<std::string> lines;
    for (std::string line : diagnostics.lines) {
      for (std::size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix))
        line.erase(at, prefix.size());
      lines.push_back(std::move(line));
    }
    return lines;
  }

  std::filesystem::path dir_;
};

class Breakages : public Scratch, public testing::WithParamInterface<Breakage> {};

// image's table of malformed objects, with image's words for each.
TEST_P(Breakages, GetImagesWordsFromTheReaderAndFromTheLink) {
  auto file = small_object();
  GetParam().apply(file);
  const auto found = reader_problem(file);
  if (loaders_own(GetParam())) {
    EXPECT_FALSE(found) << (found ? problem_text(*found) : "");
    return;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(held(found), (FileProblem{GetParam().problem.where, GetParam().problem.message}));

  // The link says it after the file's name, for the machine image was asked for.
  EXPECT_EQ(link({{write("a.o", file)}}, GetParam().machine),
            std::vector<std::string>{"error: a.o: " + problem_text(held(found))});
}

INSTANTIATE_TEST_SUITE_P(ObjectFile, Breakages, testing::ValuesIn(breakages()),
                         [](const auto& info) { return std::string(info.param.name); });

using Refusals = Scratch;

// A member of an archive is named as ld names it.
TEST_F(Refusals, ABrokenArchiveMemberIsNamedInItsArchive) {
  auto file = small_object();
  set_header(file, rela_index, sh_info, 99);
  const auto archive = ArchiveBuilder(SymbolIndex::gnu).member("bad.o", file).bytes();
  EXPECT_EQ(link({{write("lib.a", archive), true}}),
            std::vector<std::string>{
                "error: lib.a(bad.o): .rela.text: sh_info 99 names no section of the object's 6"});
}

// The reader reads on past a broken symbol: the link reports each one up to
// its error limit, building the words of those alone.
TEST_F(Refusals, EveryBrokenSymbolIsReportedUpToTheErrorLimit) {
  Builder object(true);
  object.progbits(".text", std::vector<std::uint8_t>(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  for (int i = 0; i < 25; ++i)
    object.symbol({"lost" + std::to_string(i), STB_LOCAL, STT_NOTYPE, SHN_UNDEF, 0});
  const std::string path = write("a.o", object.bytes());
  const auto all = link({{path}});
  ASSERT_EQ(all.size(), 25U);
  EXPECT_EQ(all[3], "error: a.o: symbol lost3 is local (STB_LOCAL) and undefined (SHN_UNDEF): "
                    "only symbol 0 may be both, so the object is malformed");
  const auto limited = link({{path}}, test_objects::vortan, 20);
  ASSERT_EQ(limited.size(), 21U);
  EXPECT_EQ(limited[19], all[19]);
  EXPECT_EQ(limited[20], "error: too many errors emitted, stopping now (use --error-limit=0 to "
                         "see all errors)");
}

// The reader reads every relocation section, as relocs lists them all: a
// broken one is refused even where it applies to a section the link never copies.
TEST_F(Refusals, ABrokenRelocationSectionOfDebugInformationIsRefused) {
  Builder object(true);
  object.progbits(".text", std::vector<std::uint8_t>(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  const auto debug = object.progbits(".debug_info", std::vector<std::uint8_t>(8), 0);
  const auto start = object.symbol({"_start", STB_GLOBAL, STT_FUNC, 1, 0});
  const auto rela = object.relocations(".rela.debug_info", true, debug, {{0, 4, start, 0}});
  auto bytes = object.bytes();
  set_header(bytes, rela, sh_entsize, 16);
  EXPECT_EQ(link({{write("a.o", bytes)}}),
            std::vector<std::string>{"error: a.o: .rela.debug_info: sh_entsize 16 is not the 24 "
                                     "bytes of an Elf64_Rela entry"});
}

// A common symbol is the reader's to read and each caller's to refuse: image
// has no place for one, and the link merges commons by name, which a local
// one cannot take part in.
TEST_F(Refusals, ALocalCommonSymbolIsTheLinksToRefuse) {
  Builder object(true);
  object.progbits(".text", std::vector<std::uint8_t>(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  object.symbol({"counter", STB_LOCAL, STT_OBJECT, SHN_COMMON, 8, 0, 4});
  const auto bytes = object.bytes();
  const auto file = ObjectFile::parse("a.o", bytes);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->findings.empty());
  EXPECT_EQ(file->symbols[1].kind, SymbolKind::common);
  EXPECT_EQ(file->symbols[1].value, 8U); // its alignment
  const auto lines = link({{write("a.o", bytes)}});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "error: a.o: symbol counter is local (STB_LOCAL) and common "
                           "(SHN_COMMON); only a global or weak symbol can be common");
}

// Resident bytes of the mapping that holds `at`, from the kernel's own
// accounting; nothing where there is none to read (an emulator, say).
std::optional<std::size_t> resident_bytes(const void* at) {
  std::ifstream maps("/proc/self/smaps");
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  bool in = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
      in = begin <= address && address < end;
      continue;
    }
    if (in && line.starts_with("Rss:"))
      return std::stoull(line.substr(4)) * 1024;
  }
  return std::nullopt;
}

// The pages a link reads no more go back to the system, many files' in one
// go; the bytes stay the files'.
TEST_F(Scratch, PagesOutsideWhatIsKeptGoBackToTheSystem) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A last page the file only begins: past its end, the mapping's is the file's too.
  std::vector<std::uint8_t> contents((64 * page) + 100);
  for (std::size_t i = 0; i < contents.size(); ++i)
    contents[i] = static_cast<std::uint8_t>(i * 7 + i / page);
  auto mapped = skarn_elf_link::MappedFile::open(write("pages", contents));
  auto other = skarn_elf_link::MappedFile::open(write("other", contents));
  ASSERT_TRUE(mapped) << mapped.error();
  ASSERT_TRUE(other) << other.error();
  const auto bytes = mapped->bytes();
  std::size_t sum = 0;
  for (const auto file : {bytes, other->bytes()})
    for (std::size_t at = 0; at < file.size(); at += page)
      sum += file[at];
  EXPECT_NE(sum, 0U);
  const auto before = resident_bytes(bytes.data());
  // Pages 10 and 11, and the page that holds the file's first 100 bytes, are
  // kept even though the kept bytes only touch them; views of other memory
  // and empty ones are no part of the file.
  const std::vector<std::uint8_t> elsewhere(page);
  const std::array<std::span<const std::uint8_t>, 4> keep{
      bytes.subspan((10 * page) + 100, (2 * page) - 200), bytes.first(100),
      std::span<const std::uint8_t>(elsewhere), bytes.subspan(5 * page, 0)};
  skarn_elf_link::PageRelease release;
  release.add(*mapped, bytes, keep);
  release.add(*other, other->bytes());
  release.add(*mapped, std::span<const std::uint8_t>(elsewhere)); // not the file's: nothing
  const auto gathered = resident_bytes(bytes.data());
  release.give_back();
  const auto after = resident_bytes(bytes.data());
  const auto other_after = resident_bytes(other->bytes().data());
  if (before && after && other_after && *before >= bytes.size()) {
    EXPECT_EQ(gathered, before); // nothing goes before give_back()
    EXPECT_EQ(*after, 3 * page);
    EXPECT_EQ(*other_after, 0U);
  }
  EXPECT_TRUE(std::ranges::equal(bytes, contents));
  EXPECT_TRUE(std::ranges::equal(other->bytes(), contents));
}

// Threads read inputs opened one after another at the same moment, and every
// page fault in a 2 MiB stretch takes the lock of the one page table that
// maps it: such inputs lie in different stretches, their bytes as written.
TEST_F(Scratch, InputsOpenedOneAfterAnotherAreMappedByDifferentPageTables) {
  if constexpr (sizeof(void*) < 8)
    GTEST_SKIP() << "no addresses to spare";
  std::vector<skarn_elf_link::MappedFile> files;
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t i = 0; i < 8; ++i) {
    contents.emplace_back(1000 + (i * 4096), static_cast<std::uint8_t>(i + 1));
    auto mapped = skarn_elf_link::MappedFile::open(write("in" + std::to_string(i), contents[i]));
    ASSERT_TRUE(mapped) << mapped.error();
    files.push_back(std::move(*mapped));
  }
  std::set<std::uintptr_t> stretches;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal(files[i].bytes(), contents[i])) << i;
    stretches.insert(reinterpret_cast<std::uintptr_t>(files[i].bytes().data()) >> 21);
  }
  EXPECT_EQ(stretches.size(), files.size());
}

} // namespace

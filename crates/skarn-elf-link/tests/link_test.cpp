// SPDX-License-Identifier: MIT
// The linker on objects and archives made by the tests' own builders, without
// the command line. Every expected address is laid out by hand here.
#include "archive_builder.hpp"
#include "link.hpp"
#include "object_builder.hpp"
#include "problem_printer.hpp"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf_link::Executable;
using skarn_elf_link::LinkOptions;
using skarn_elf_link::Note;
using skarn_elf_link::OutputSection;
using skarn_elf_link::Place;
using skarn_elf_link::Problem;
using test_objects::ArchiveBuilder;
using test_objects::Builder;
using test_objects::Entry;
using test_objects::SymbolIndex;

// Relocation types of the tests' machine, for the type place of an Entry. The field gets the
// symbol's value plus the addend: table at 0x1010 with addend 4 is stored as 0x1014.
constexpr std::uint32_t word_type = 4;   // 4 bytes: the value
constexpr std::uint32_t double_type = 5; // 8 bytes: the value
// Passed to each link by options(). The expected addresses below are written out as numbers that
// start from 0x1000, not derived from this constant, so a change here means recomputing them by
// hand.
constexpr std::uint32_t base = 0x1000;

// In a REL link these bytes also matter as addends, since the field's own contents are added: a
// zeroed field means addend 0, which is what lets one expected value serve RELA and REL.
std::vector<std::uint8_t> zeros(std::size_t count) {
  return std::vector<std::uint8_t>(count, 0);
}

// A test builds objects in memory, puts them in the scratch folder with write(), gets LinkOptions
// from options(), adjusts them and calls run(). The lookups (executable(), section(), symbol(),
// value_of(), read()) then look at the result of the last run(), so they come after it. A second
// run() replaces that result, and pointers or views taken from the earlier one must not be used
// any more.
class Link : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the unique ending over the six X's in place, so it needs a string it may
    // change, and dir_ is taken from that string after the call has succeeded. A failed ASSERT
    // here keeps the test's body from running.
    std::string pattern = (std::filesystem::temp_directory_path() / "skarn-link-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path, because that is what LinkOptions takes and what the linker's messages
  // and Place values name. Tests that loop over cases use the same names again, so each round
  // links what it wrote last.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    test_objects::write_file(path, bytes);
    return path;
  }
  // The object is turned into bytes at the moment of this call, so sections, symbols and
  // relocations have to be added to the builder before it is written.
  std::string write(const std::string& name, const Builder& object) {
    return write(name, object.bytes());
  }

  // Inputs keep the order of the paths, which decides the layout: the first file's sections come
  // first in each output section. Every input starts with whole_archive off, and an error limit of
  // 0 means no limit. Threads, entry, machine and the rest stay at the linker's defaults until a
  // test sets them.
  LinkOptions options(const std::vector<std::string>& paths) const {
    LinkOptions options;
    options.base = base;
    options.error_limit = 0;
    for (const std::string& path : paths)
      options.inputs.push_back({path, false});
    return options;
  }

  // Links and keeps what came back; messages name files by their path, so
  // the scratch folder is taken out of them.
  bool run(const LinkOptions& options) {
    // The same diagnostics_ object goes into each link of a test. Tests that run twice compare the
    // exact lines of the second run, so they count on link() starting its lines, problems and
    // error count afresh.
    result_ = skarn_elf_link::link(options, diagnostics_);
    lines_.clear();
    const std::string prefix = dir_.string() + "/";
    // The loop takes a copy of each line, so diagnostics_.lines keeps the full paths. Tests that
    // compare those lines with rendered problems need them unshortened.
    for (std::string line : diagnostics_.lines) {
      // One line can name two files, as "b.o: ELF32 object cannot be linked with the ELF64 a.o"
      // does, so the search starts again after each erase until no prefix is left.
      for (std::size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix))
        line.erase(at, prefix.size());
      lines_.push_back(std::move(line));
    }
    // Tells whether an executable came back, not whether the link was silent: a link that only
    // warns, say of a missing entry symbol, still gives true.
    return result_.has_value();
  }

  // Throws when the link failed: each test asserts first that it did not.
  [[nodiscard]] const Executable& executable() const {
    // Without this check a test that forgot to assert run() would read an empty optional. The
    // exception makes googletest report a failure in that test instead.
    if (!result_)
      throw std::logic_error("the link failed");
    return result_->executable();
  }

  // Gives nullptr when the output has no section of that name, and tests use that as the sign of
  // absence. The pointer leads into result_, so it lasts until the next run().
  [[nodiscard]] const OutputSection* section(std::string_view name) const {
    for (const OutputSection& section : executable().sections)
      if (section.name == name)
        return &section;
    return nullptr;
  }

  // Looks among the symbols of the output, so a name whose section was dropped, or whose archive
  // member was not pulled in, gives nullopt. That is different from a symbol whose value is 0.
  [[nodiscard]] std::optional<std::uint64_t> symbol(std::string_view name) const {
    for (const auto& symbol : executable().symbols)
      if (symbol.name == name)
        return symbol.value;
    return std::nullopt;
  }

  // The symbol's value; a failure, and 0, when the output has no such symbol.
  [[nodiscard]] std::uint64_t value_of(std::string_view name) const {
    const auto value = symbol(name);
    // ASSERT macros need a function that returns void, so a missing symbol is recorded with
    // ADD_FAILURE and the test goes on with 0.
    if (!value) {
      ADD_FAILURE() << "no symbol " << name;
      return 0;
    }
    return *value;
  }

  // Keeps the order of the output, so comparing the whole vector checks both which sections exist
  // and how they are ordered.
  [[nodiscard]] std::vector<std::string> section_names() const {
    std::vector<std::string> names;
    for (const OutputSection& section : executable().sections)
      names.push_back(section.name);
    return names;
  }

  // The little-endian value of `width` bytes at `address` of the output.
  [[nodiscard]] std::uint64_t read(std::uint64_t address, std::size_t width) const {
    // Finds the section whose bytes hold the whole range. With .text at 0x1000 and 12 bytes long,
    // a read of 4 at 0x1004 gives 4 + 4 = 8, which fits; a read of 4 at 0x100a gives 14 and does
    // not. A range that runs from one section into the next is not pieced together but ends in the
    // failure below.
    for (const OutputSection& section : executable().sections) {
      // The order of the two tests matters: the addresses are unsigned, so address -
      // section.address would wrap to a huge number for an address below the section.
      if (address < section.address || address - section.address + width > section.bytes.size())
        continue;
      std::uint64_t value = 0;
      // Byte i lands at bit 8 * i, so the bytes 08 10 00 00 give 0x1008. Each byte is widened to
      // 64 bits before the shift, since shifting an int by 32 or more is undefined.
      for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t{section.bytes[address - section.address + i]} << (8 * i);
      return value;
    }
    ADD_FAILURE() << "no bytes at " << std::hex << address;
    return 0;
  }

  std::filesystem::path dir_;
  // Empty before the first run() and after a link that failed; executable() turns both into an
  // exception.
  std::optional<skarn_elf_link::LinkResult> result_;
  // What the linker reported, with full paths: the lines, the same problems as values, and the
  // count of errors, which goes on past the error limit.
  skarn_elf_link::Diagnostics diagnostics_;
  // The last run's lines with the scratch folder's path cut out, so that tests can compare them
  // with fixed text.
  std::vector<std::string> lines_;
};

// a.o: .text (8 bytes, align 4) whose two words hold foo and table+4;
// b.o: .text (4 bytes) defining foo, .data (8 bytes, align 8) defining table.
struct TwoObjects {
  // Tests give a to the link before b, so a's .text lies at the base and b's follows it. The
  // expected addresses depend on that order.
  Builder a;
  Builder b;
  // elf64 sets the class of both objects; rela sets the kind of a's one relocation table, b having
  // none. The two kinds carry the same addend 4 for table in different places, so a link must give
  // the same bytes for both.
  TwoObjects(bool elf64, bool rela) : a(elf64), b(elf64) {
    std::vector<std::uint8_t> text = zeros(8);
    if (!rela)
      text[4] = 4; // REL: the addend is the field's own value
    // progbits returns the index of the new section. The same index serves as the home of a
    // symbol, where the field has 16 bits and needs the cast, and as the target of the relocation
    // table below.
    const auto a_text = a.progbits(".text", text, SHF_ALLOC | SHF_EXECINSTR, 4);
    a.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(a_text), 0});
    const auto foo = a.symbol({"foo", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    const auto table = a.symbol({"table", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    // An entry is offset, type, symbol and addend. For REL the addend given here is 0, because the
    // 4 already lies in the field's bytes.
    a.relocations(rela ? ".rela.text" : ".rel.text", rela, a_text,
                  {{0, word_type, foo, 0}, {4, word_type, table, rela ? 4 : 0}});
    const auto b_text = b.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
    // The alignment of 8 makes a gap: .text ends at 0x100c, so .data starts at the next multiple
    // of 8, 0x1010.
    const auto b_data = b.progbits(".data", zeros(8), SHF_ALLOC | SHF_WRITE, 8);
    b.symbol({"foo", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(b_text), 0});
    b.symbol({"table", STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(b_data), 0});
  }
};

// The four rounds share one set of expected addresses, since neither the class nor the entry kind
// changes the layout. a's .text takes 0x1000 to 0x1008 and b's takes 0x1008 to 0x100c, which puts
// foo at 0x1008; .data follows at 0x1010, where table is.
TEST_F(Link, ResolvesSymbolsAcrossObjectsInEveryClassAndEntryKind) {
  for (const bool elf64 : {false, true})
    for (const bool rela : {false, true}) {
      SCOPED_TRACE(std::string(elf64 ? "ELF64" : "ELF32") + (rela ? " RELA" : " REL"));
      const TwoObjects objects(elf64, rela);
      ASSERT_TRUE(run(options({write("a.o", objects.a), write("b.o", objects.b)})))
          << testing::PrintToString(lines_);
      EXPECT_TRUE(lines_.empty()) << testing::PrintToString(lines_);
      EXPECT_EQ(executable().elf64, elf64);
      EXPECT_EQ(section_names(), (std::vector<std::string>{".text", ".data"}));
      EXPECT_EQ(section(".text")->address, 0x1000U);
      EXPECT_EQ(section(".text")->size, 0xcU);
      EXPECT_EQ(section(".data")->address, 0x1010U);
      EXPECT_EQ(symbol("foo"), 0x1008U);
      EXPECT_EQ(symbol("table"), 0x1010U);
      // The first word is foo, 0x1008 + 0. The second is table + 4, 0x1010 + 4 = 0x1014, with the
      // 4 coming from the entry for RELA and from the field itself for REL.
      EXPECT_EQ(read(0x1000, 4), 0x1008U);
      EXPECT_EQ(read(0x1004, 4), 0x1014U);
      EXPECT_EQ(executable().entry, 0x1000U);
    }
}

// What a file holds decides what it is, whatever its name: an object named
// like an archive is linked as an object, on one thread and on several.
TEST_F(Link, TakesAFileForWhatItHoldsNotForItsName) {
  const TwoObjects objects(true, true);
  LinkOptions link = options({write("a.o", objects.a), write("b.a", objects.b)});
  for (const unsigned threads : {1U, 8U}) {
    SCOPED_TRACE(threads);
    link.threads = threads;
    ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
    // foo is defined in b.a alone. Its address right after a's 8 bytes of .text shows that the
    // file was linked in its place among the objects, with no archive lookup between.
    EXPECT_EQ(symbol("foo"), 0x1008U);
    EXPECT_EQ(read(0x1000, 4), 0x1008U);
  }
}

// Pull-in cases: which members of lib.a are linked.
struct PullCase {
  const char* name;
  // With none, the archive carries no symbol index, and the same members are still expected to
  // come in.
  SymbolIndex index;
  bool archive_first;    // the archive before the object on the command line
  bool weak_reference;   // main.o refers to `wanted` weakly
  bool common_in_object; // main.o holds `wanted` as a common symbol
  // Set for lib.a and not for main.o. It brings in every member, even where the reference is weak
  // and would pull in nothing by itself.
  bool whole_archive;
  std::vector<std::string> linked; // symbols whose definitions came in
};

// Each case links the same kind of main.o with the same three members and changes one condition at
// a time. The check is which of wanted, helper and unused have a symbol in the output: helper can
// come in only through wanted.o, so its presence shows that a pulled member's own references are
// followed too.
TEST_F(Link, PullsInArchiveMembersAsLldDoes) {
  const std::vector<PullCase> cases = {
      {"after the object", SymbolIndex::gnu, false, false, false, false, {"wanted", "helper"}},
      {"before the object", SymbolIndex::gnu, true, false, false, false, {"wanted", "helper"}},
      {"without an index", SymbolIndex::none, true, false, false, false, {"wanted", "helper"}},
      {"weak reference pulls nothing", SymbolIndex::gnu, false, true, false, false, {}},
      {"a common symbol pulls nothing", SymbolIndex::gnu, false, false, true, false, {}},
      {"whole archive", SymbolIndex::gnu, false, true, false, true, {"wanted", "helper", "unused"}},
  };
  for (const PullCase& c : cases) {
    SCOPED_TRACE(c.name);
    Builder main(true);
    const auto text = main.progbits(".text", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 8);
    main.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
    const auto bind = static_cast<std::uint8_t>(c.weak_reference ? STB_WEAK : STB_GLOBAL);
    const auto type = static_cast<std::uint8_t>(c.common_in_object ? STT_OBJECT : STT_NOTYPE);
    const auto shndx = static_cast<std::uint16_t>(c.common_in_object ? SHN_COMMON : SHN_UNDEF);
    // The value place means different things here: for a common symbol it holds the alignment, 8,
    // and for an undefined one it is 0. The last 8 is the size.
    const auto wanted =
        main.symbol({"wanted", bind, type, shndx, c.common_in_object ? 8U : 0U, 0, 8});
    // A common symbol is left without a relocation, so that case tests the symbol alone. In the
    // weak case the reference stays unresolved, and the link must still succeed.
    if (!c.common_in_object)
      main.relocations(".rela.text", true, text, {{0, double_type, wanted, 0}});
    // wanted.o defines `wanted` and needs `helper` from a later member;
    // unused.o is needed by nothing.
    Builder wanted_member(true);
    const auto w = wanted_member.progbits(".text.wanted", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 8);
    wanted_member.symbol({"wanted", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(w), 0});
    const auto helper_ref = wanted_member.symbol({"helper", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    wanted_member.relocations(".rela.text.wanted", true, w, {{0, double_type, helper_ref, 0}});
    Builder helper(true);
    const auto h = helper.progbits(".text.helper", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
    helper.symbol({"helper", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(h), 0});
    Builder unused(true);
    const auto u = unused.progbits(".text.unused", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
    unused.symbol({"unused", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(u), 0});
    // The order in the archive is unused.o, wanted.o, helper.o. The list after each member holds
    // the names that the index gives for it, and helper.o coming after wanted.o is what the
    // placement check at the end relies on.
    const auto archive = ArchiveBuilder(c.index)
                             .member("unused.o", unused.bytes(), {"unused"})
                             .member("wanted.o", wanted_member.bytes(), {"wanted"})
                             .member("helper.o", helper.bytes(), {"helper"})
                             .bytes();
    const std::string object_path = write("main.o", main);
    const std::string archive_path = write("lib.a", archive);
    LinkOptions link = options(c.archive_first ? std::vector{archive_path, object_path}
                                               : std::vector{object_path, archive_path});
    // Inputs are matched by path, because the archive is first in some cases and second in others.
    for (auto& input : link.inputs)
      input.whole_archive = c.whole_archive && input.path == archive_path;
    ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
    for (const char* name : {"wanted", "helper", "unused"}) {
      const bool expected = std::ranges::find(c.linked, name) != c.linked.end();
      const auto value = symbol(name);
      // A common `wanted` is defined by main.o itself, in .bss.
      if (c.common_in_object && std::string_view(name) == "wanted") {
        // No input section goes into .bss, so the merged common symbol lies at its very start.
        EXPECT_EQ(value, section(".bss")->address);
        continue;
      }
      EXPECT_EQ(value.has_value(), expected) << name;
    }
    // Members keep their place in the archive, whatever pulled them in first.
    if (c.linked.size() >= 2) {
      EXPECT_LT(value_of("wanted"), value_of("helper"));
    }
  }
}

// Members pulled in at one time take their symbols in turn, as lld takes
// them: first.o's reference to x pulls in x.o, the archive's first
// definition of x, before second.o's own definition of x is counted, so the
// two definitions are a duplicate on any number of threads.
TEST_F(Link, MembersPulledInTogetherTakeTheirSymbolsInTurn) {
  // main.o refers to a and then to b, which pulls in first.o and second.o in one go. The order of
  // the symbols and of the archive's members sets the outcome, so neither can be rearranged
  // without changing the expected lines.
  Builder main(true);
  const auto text = main.progbits(".text", zeros(16), SHF_ALLOC | SHF_EXECINSTR, 8);
  main.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  const auto a = main.symbol({"a", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  const auto b = main.symbol({"b", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  main.relocations(".rela.text", true, text, {{0, double_type, a, 0}, {8, double_type, b, 0}});
  // Makes one member whose names are all defined at offset 0 of one .text. With refers_to it also
  // gets an undefined symbol and an 8-byte field that uses it; with nullptr it refers to nothing.
  const auto defining = [](const std::vector<const char*>& names, const char* refers_to) {
    Builder member(true);
    const auto section = member.progbits(".text", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 8);
    for (const char* name : names)
      member.symbol({name, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(section), 0});
    if (refers_to != nullptr) {
      const auto wanted = member.symbol({refers_to, STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
      member.relocations(".rela.text", true, section, {{0, double_type, wanted, 0}});
    }
    return member.bytes();
  };
  // x.o is the first member whose index entry names x, so it answers first.o's reference, although
  // second.o, pulled in for b, also defines x.
  const auto archive = ArchiveBuilder(SymbolIndex::gnu)
                           .member("x.o", defining({"x"}, nullptr), {"x"})
                           .member("first.o", defining({"a"}, "x"), {"a"})
                           .member("second.o", defining({"b", "x"}, nullptr), {"b", "x"})
                           .bytes();
  LinkOptions link = options({write("main.o", main), write("lib.a", archive)});
  for (const unsigned threads : {1U, 8U}) {
    SCOPED_TRACE(threads);
    link.threads = threads;
    EXPECT_FALSE(run(link));
    // The definition taken first is named first: x.o, then second.o. Comparing the whole list on 1
    // and on 8 threads shows that the order of the two does not depend on timing.
    EXPECT_EQ(lines_, (std::vector<std::string>{"error: duplicate symbol: x",
                                                ">>> defined at lib.a(x.o):(.text+0x0)",
                                                ">>> defined at lib.a(second.o):(.text+0x0)"}));
  }
}

// The link has no object of its own, so members come in for two reasons only: crt0.o for the
// default entry _start, and reset.o for the name in link.undefined. Each brings 4 bytes of .text,
// giving 0x1000 and 0x1004. No name asks for other.o, so its symbol must be missing.
TEST_F(Link, PullsTheEntryAndUndefinedSymbolsOutOfAnArchive) {
  const auto member = [](const char* name) {
    Builder object(true);
    const auto text = object.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
    object.symbol({name, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
    return object.bytes();
  };
  const auto archive = ArchiveBuilder(SymbolIndex::gnu)
                           .member("crt0.o", member("_start"), {"_start"})
                           .member("reset.o", member("reset"), {"reset"})
                           .member("other.o", member("other"), {"other"})
                           .bytes();
  LinkOptions link = options({write("bsp.a", archive)});
  link.undefined = {"reset"};
  ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
  EXPECT_TRUE(lines_.empty()) << testing::PrintToString(lines_);
  EXPECT_EQ(symbol("_start"), 0x1000U);
  EXPECT_EQ(symbol("reset"), 0x1004U);
  EXPECT_FALSE(symbol("other").has_value());
  EXPECT_EQ(executable().entry, 0x1000U);
}

// Definitions of `x` in a.o then b.o: which one wins, by lld's rule.
struct ResolutionCase {
  // a.o comes first on the command line. A definition that is not common is weak or strong by its
  // binding; for a common one the flag chooses SHN_COMMON in place of a section.
  const char* name;
  std::uint8_t a_bind;
  bool a_common;
  std::uint8_t b_bind;
  bool b_common;
  char winner; // 'a', 'b', or 'c' for a merged common symbol
};

// Every place where x can end up has an address of its own, so its value alone tells the winner:
// 0x1008 for a's definition, 0x1018 for b's, and 0x1030 for a merged common symbol.
TEST_F(Link, PicksTheWinningDefinitionByStrength) {
  const std::vector<ResolutionCase> cases = {
      {"weak then strong", STB_WEAK, false, STB_GLOBAL, false, 'b'},
      {"strong then weak", STB_GLOBAL, false, STB_WEAK, false, 'a'},
      {"weak then weak", STB_WEAK, false, STB_WEAK, false, 'a'},
      {"common then strong", STB_GLOBAL, true, STB_GLOBAL, false, 'b'},
      {"weak then common", STB_WEAK, false, STB_GLOBAL, true, 'c'},
      {"common then common", STB_GLOBAL, true, STB_GLOBAL, true, 'c'},
  };
  for (const ResolutionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // For a real definition the symbol's value is the offset 8 in .data, and for a common one it
    // is the alignment. The .bss of 4 bytes is there in both, so that a common symbol is placed
    // after input sections and not at the start of .bss.
    const auto make = [](std::uint8_t bind, bool common, std::uint64_t size,
                         std::uint64_t alignment) {
      Builder object(true);
      const auto data = object.progbits(".data", zeros(16), SHF_ALLOC | SHF_WRITE, 16);
      object.nobits(".bss", 4, 4);
      object.symbol({"x", bind, STT_OBJECT,
                     common ? std::uint16_t{SHN_COMMON} : static_cast<std::uint16_t>(data),
                     common ? alignment : 8, 0, size});
      return object;
    };
    Builder a = make(c.a_bind, c.a_common, 4, 4);
    Builder b = make(c.b_bind, c.b_common, 16, 16);
    ASSERT_TRUE(run(options({write("a.o", a), write("b.o", b)}))) << testing::PrintToString(lines_);
    // .data: a's 16 bytes at 0x1000, b's at 0x1010; .bss: a's 4 and b's 4.
    const std::uint64_t bss = section(".bss")->address;
    // Two .data sections of 16 bytes end at 0x1020. The two input .bss sections end at 0x1028, so
    // a common symbol aligned to 16 goes to 0x1030, which is bss + 0x10.
    EXPECT_EQ(bss, 0x1020U);
    switch (c.winner) {
    case 'a': EXPECT_EQ(symbol("x"), 0x1008U); break;
    case 'b': EXPECT_EQ(symbol("x"), 0x1018U); break;
    // Both cases that come here give alignment 16: where a is weak, b's common symbol is the only
    // one, and where both are common the larger of 4 and 16 counts.
    default:
      // After both input .bss sections (8 bytes), aligned to the larger alignment.
      EXPECT_EQ(symbol("x"), bss + 0x10);
    }
  }
}

// Size and alignment are each the larger of the two files' values: second has alignment 4 and size
// 8, third has alignment 16 and size 32, though no one file asks for the former pair with a's
// size. Order comes from a.o, which names second before third.
TEST_F(Link, CommonSymbolsMergeToTheLargestSizeAndAlignmentInFirstAppearanceOrder) {
  Builder a(true);
  a.progbits(".data", zeros(8), SHF_ALLOC | SHF_WRITE, 8);
  a.nobits(".bss", 3, 1);
  a.symbol({"second", STB_GLOBAL, STT_OBJECT, SHN_COMMON, 4, 0, 4});
  a.symbol({"third", STB_GLOBAL, STT_OBJECT, SHN_COMMON, 2, 0, 2});
  Builder b(true);
  // b.o names the two the other way round, with larger sizes. The placement checks below would
  // fail if a later file could change the order.
  b.symbol({"third", STB_GLOBAL, STT_OBJECT, SHN_COMMON, 16, 0, 32});
  b.symbol({"second", STB_GLOBAL, STT_OBJECT, SHN_COMMON, 4, 0, 8});
  ASSERT_TRUE(run(options({write("a.o", a), write("b.o", b)}))) << testing::PrintToString(lines_);
  const auto* bss = section(".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(bss->type, static_cast<std::uint32_t>(SHT_NOBITS));
  // The 16 is third's alignment, as the one input .bss asks for just 1. It also moves the section:
  // .data ends at 0x1008, and the next multiple of 16 is 0x1010, 16 bytes after .data's start.
  EXPECT_EQ(bss->alignment, 16U);
  // After .data's 8 bytes, at the commons' alignment, not only its inputs'.
  EXPECT_EQ(bss->address, section(".data")->address + 16);
  // a's .bss (3 bytes) first, then `second` (8 bytes at 4), then `third`
  // (32 bytes, aligned to 16).
  EXPECT_EQ(symbol("second"), bss->address + 4);
  EXPECT_EQ(symbol("third"), bss->address + 16);
  // The last common symbol ends the section: 16 + 32 = 48, with 4 bytes of padding between
  // second's end at 12 and third's start at 16.
  EXPECT_EQ(bss->size, 48U);
}

// A place in the message is the input section and the offset in it, not an output address. Both
// definitions end up in the output's .text, yet b's is named .text.main+0x0, which is what lets a
// reader find it in the object.
TEST_F(Link, TwoStrongDefinitionsAreADuplicateSymbolNamingBoth) {
  Builder a(true);
  const auto text = a.progbits(".text", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 4);
  a.symbol({"main", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 4});
  Builder b(true);
  b.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  const auto main_text = b.progbits(".text.main", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  b.symbol({"main", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(main_text), 0});
  EXPECT_FALSE(run(options({write("a.o", a), write("b.o", b)})));
  EXPECT_EQ(lines_, (std::vector<std::string>{"error: duplicate symbol: main",
                                              ">>> defined at a.o:(.text+0x4)",
                                              ">>> defined at b.o:(.text.main+0x0)"}));
}

// Each object holds a COMDAT group "inline" with .text.inline (4 bytes);
// its .text holds the address of the group's function, or of its own copy
// of the section.
Builder with_group(bool refer_to_own_copy) {
  // The group's function can be reached in two ways. Through the weak symbol inline a reference
  // goes to whichever copy is kept; through the section symbol it is bound to this object's own
  // copy, which is gone when another object's group came first.
  Builder object(true);
  const auto text = object.progbits(".text", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 4);
  const auto inl =
      object.progbits(".text.inline", {1, 2, 3, 4}, SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP, 4);
  const auto section_symbol = object.section_symbol(inl);
  const auto signature =
      object.symbol({"inline", STB_WEAK, STT_FUNC, static_cast<std::uint16_t>(inl), 0});
  object.relocations(".rela.text", true, text,
                     {{0, double_type, refer_to_own_copy ? section_symbol : signature, 0}});
  // A group section is a row of 4-byte little-endian words: the GRP_COMDAT flag, then the index of
  // each member section. The index is written as one byte, so inl has to stay below 256.
  std::vector<std::uint8_t> words = {GRP_COMDAT, 0, 0, 0, static_cast<std::uint8_t>(inl), 0, 0, 0};
  test_objects::Section group{".group", SHT_GROUP, 0, 4, words};
  // symtab_index() is asked before the group itself is added, hence the + 1. A section added after
  // the group would move the symbol table again and make this link wrong.
  group.link = object.symtab_index() + 1; // the symbol table follows this last section
  // sh_info of a group names its signature symbol. The name of that symbol, inline, is what makes
  // the groups of two objects the same one.
  group.info = signature;
  group.entsize = 4;
  object.section(group);
  return object;
}

// a's .text is at 0x1000, its .text.inline at 0x1008 and b's .text at 0x100c, 0x14 bytes in total.
// Both address fields, at 0x1000 and 0x100c, hold 0x1008, so b's reference reaches a's copy.
TEST_F(Link, LinksTheFirstCopyOfEachComdatGroup) {
  ASSERT_TRUE(run(options({write("a.o", with_group(false)), write("b.o", with_group(false))})))
      << testing::PrintToString(lines_);
  // a's .text (8), a's .text.inline (4), b's .text (8); b's copy is dropped.
  EXPECT_EQ(section(".text")->size, 0x14U);
  EXPECT_EQ(read(0x1000, 8), 0x1008U);
  EXPECT_EQ(read(0x100c, 8), 0x1008U);

  // Here b.o refers to its own dropped copy through the section symbol, so there is no address to
  // store and the link fails. Neither object defines _start, which is why the warning comes first.
  EXPECT_FALSE(run(options({write("a.o", with_group(false)), write("b.o", with_group(true))})));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "warning: cannot find entry symbol _start; defaulting to 0x1000",
                        "error: relocation refers to a discarded section: .text.inline",
                        ">>> defined in b.o", ">>> referenced by b.o:(.text+0x0)"}));
}

// The input order is mixed on purpose of the layout: code, read-only, writable and no-bits
// sections alternate, so an output that merely kept the input's order would fail the first check.
TEST_F(Link, FormsAndOrdersOutputSectionsByName) {
  Builder object(true);
  const std::uint64_t code = SHF_ALLOC | SHF_EXECINSTR;
  const std::uint64_t writable = SHF_ALLOC | SHF_WRITE;
  object.progbits(".data", zeros(4), writable, 4);
  object.progbits(".text.b", zeros(2), code, 2);
  object.progbits(".rodata.x", zeros(3), SHF_ALLOC, 1);
  object.nobits(".bss.z", 8, 8);
  object.progbits(".text", zeros(4), code, 4);
  object.section({".init_array.5", SHT_INIT_ARRAY, writable, 8, zeros(8)});
  object.section({".init_array", SHT_INIT_ARRAY, writable, 8, zeros(8)});
  // The leading byte 2 marks this section's contents. Finding it at the start of the output
  // .init_array shows that the contents were sorted by number, not just the names.
  object.section({".init_array.2", SHT_INIT_ARRAY, writable, 8, {2, 0, 0, 0, 0, 0, 0, 0}});
  object.progbits(".custom", zeros(1), writable, 1);
  object.section({".fini_array", SHT_FINI_ARRAY, writable, 8, zeros(8)});
  object.progbits(".ro2", zeros(1), SHF_ALLOC, 1);
  object.progbits(".exec2", zeros(2), code, 2);
  object.nobits(".noinit", 4, 4);
  object.progbits(".empty", {}, SHF_ALLOC, 64); // counts toward alignment
  object.progbits(".comment", zeros(5), 0, 1);  // not copied
  ASSERT_TRUE(run(options({write("a.o", object)}))) << testing::PrintToString(lines_);
  // The groups follow one another: executable sections, read-only ones, the two arrays with the
  // other writable data, and last those without bytes in the file. Names such as .text.b,
  // .rodata.x and .bss.z are folded into their main section, while .exec2, .ro2, .custom and
  // .noinit keep one of their own.
  EXPECT_EQ(section_names(),
            (std::vector<std::string>{".text", ".exec2", ".rodata", ".ro2", ".empty", ".init_array",
                                      ".fini_array", ".data", ".custom", ".bss", ".noinit"}));
  // Every address follows from the row before it. .ro2 ends at 0x100e; the empty section's
  // alignment of 64 moves the address on to 0x1040, where .init_array then starts as well, since
  // .empty takes no bytes. .custom ends at 0x1065, and .bss with alignment 8 goes to 0x1068.
  struct Expected {
    const char* name;
    std::uint64_t address, size, alignment;
  };
  // .text: .text.b (2) then .text at 4; .rodata 3 bytes; .ro2 1; .empty at 64;
  // .init_array: .2, .5, then the unnumbered one.
  for (const Expected& e : std::vector<Expected>{{".text", 0x1000, 8, 4},
                                                 {".exec2", 0x1008, 2, 2},
                                                 {".rodata", 0x100a, 3, 1},
                                                 {".ro2", 0x100d, 1, 1},
                                                 {".empty", 0x1040, 0, 64},
                                                 {".init_array", 0x1040, 0x18, 8},
                                                 {".fini_array", 0x1058, 8, 8},
                                                 {".data", 0x1060, 4, 4},
                                                 {".custom", 0x1064, 1, 1},
                                                 {".bss", 0x1068, 8, 8},
                                                 {".noinit", 0x1070, 4, 4}}) {
    SCOPED_TRACE(e.name);
    const auto* found = section(e.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->address, e.address);
    EXPECT_EQ(found->size, e.size);
    EXPECT_EQ(found->alignment, e.alignment);
  }
  EXPECT_EQ(section(".init_array")->type, static_cast<std::uint32_t>(SHT_INIT_ARRAY));
  EXPECT_EQ(read(0x1040, 1), 2U); // .init_array.2 first
  EXPECT_EQ(section(".bss")->type, static_cast<std::uint32_t>(SHT_NOBITS));
}

// A case either links, and its three addresses are checked, or lists errors, and its addresses are
// not looked at. The zeros in the failing rows are fillers.
struct PlacementCase {
  const char* name;
  std::vector<skarn_elf_link::SectionStart> starts;
  std::uint64_t text, rodata, data; // expected addresses when it links
  std::vector<std::string> errors;  // otherwise
};

// The three sections are 0x10 bytes each. A start given for one moves it and those after it, which
// go on from its end: .rodata at 0x2000 puts .data at 0x2010, while .text stays at 0x1000.
TEST_F(Link, PlacesOutputSectionsWhereAskedAndRefusesOverlaps) {
  Builder object(true);
  object.progbits(".text", zeros(0x10), SHF_ALLOC | SHF_EXECINSTR, 4);
  object.progbits(".rodata", zeros(0x10), SHF_ALLOC, 4);
  object.progbits(".data", zeros(0x10), SHF_ALLOC | SHF_WRITE, 4);
  const std::string path = write("a.o", object);
  // The overlap case gives two errors for one moved section: .data at 0x1008 to 0x1018 cuts into
  // the end of .text and the start of .rodata. In the last case 0xfffffff8 + 0x10 = 0x100000008
  // passes the end of 32 bits, and is refused although the object is ELF64.
  const std::vector<PlacementCase> cases = {
      {"from the base", {}, 0x1000, 0x1010, 0x1020, {}},
      {"-Ttext moves what follows", {{".text", 0x8000}}, 0x8000, 0x8010, 0x8020, {}},
      {"-Tdata alone", {{".data", 0x4000}}, 0x1000, 0x1010, 0x4000, {}},
      {"--section-start of one in the middle", {{".rodata", 0x2000}}, 0x1000, 0x2000, 0x2010, {}},
      {"overlap",
       {{".data", 0x1008}},
       0,
       0,
       0,
       {"error: section .data 0x1008 to 0x1018 overlaps section .text 0x1000 to 0x1010",
        "error: section .rodata 0x1010 to 0x1020 overlaps section .data 0x1008 to 0x1018"}},
      {"below the base",
       {{".text", 0x800}},
       0,
       0,
       0,
       {"error: section .text at 0x800 lies below --base 0x1000",
        "error: section .rodata at 0x810 lies below --base 0x1000",
        "error: section .data at 0x820 lies below --base 0x1000"}},
      {"past 32 bits",
       {{".data", 0xfffffff8}},
       0,
       0,
       0,
       {"error: section .data (0xfffffff8 to 0x100000008) ends past the 32-bit address space"}},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are built anew for each case, so a start from one case cannot carry over into the
    // next.
    LinkOptions link = options({path});
    link.section_starts = c.starts;
    // The object defines no _start. A number as the entry keeps the warning about it out of
    // lines_, which is compared as a whole below.
    link.entry = "0";
    const bool linked = run(link);
    EXPECT_EQ(lines_, c.errors);
    if (!c.errors.empty()) {
      EXPECT_FALSE(linked);
      continue;
    }
    ASSERT_TRUE(linked);
    EXPECT_EQ(section(".text")->address, c.text);
    EXPECT_EQ(section(".rodata")->address, c.rodata);
    EXPECT_EQ(section(".data")->address, c.data);
  }
}

// The object defines none of these names and has one 8-byte field for each, so field i, at 0x1000
// + 8 * i, shows the address that the linker gave to names[i].
TEST_F(Link, DefinesTheLinkerSymbolsThatAreReferredTo) {
  const std::vector<std::string> names = {"__start_my_table",
                                          "__stop_my_table",
                                          "_etext",
                                          "etext",
                                          "_edata",
                                          "edata",
                                          "__bss_start",
                                          "_end",
                                          "end",
                                          "__init_array_start",
                                          "__init_array_end",
                                          "__fini_array_start",
                                          "__fini_array_end"};
  Builder object(true);
  // 13 names of 8 bytes make a .text of 0x68 bytes, which sets the later addresses. Adding a name
  // moves them, and the expected table has to follow.
  const auto text = object.progbits(".text", zeros(8 * names.size()), SHF_ALLOC | SHF_EXECINSTR, 8);
  // The section's name is a valid C identifier, which is what makes the __start_ and __stop_
  // symbols for it possible.
  object.progbits("my_table", zeros(0x10), SHF_ALLOC, 4);
  object.section({".init_array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, 8, zeros(8)});
  object.progbits(".data", zeros(4), SHF_ALLOC | SHF_WRITE, 4);
  object.nobits(".bss", 0x20, 16);
  object.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto index = object.symbol({names[i], STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    entries.push_back({8 * i, double_type, index, 0});
  }
  object.relocations(".rela.text", true, text, entries);
  ASSERT_TRUE(run(options({write("a.o", object)}))) << testing::PrintToString(lines_);
  // .text 0x1000-0x1068, my_table 0x1068-0x1078, .init_array 0x1078-0x1080,
  // .data 0x1080-0x1084, .bss 0x1090-0x10b0; .fini_array is missing.
  const std::vector<std::uint64_t> expected = {0x1068, 0x1078, 0x1068, 0x1068, 0x1084,
                                               0x1084, 0x1090, 0x10b0, 0x10b0, 0x1078,
                                               0x1080, 0x1080, 0x1080};
  // _edata is 0x1084, where .data ends, and __bss_start is 0x1090, after the padding to 16. With
  // no .fini_array in the output, its start and end symbols are both 0x1080, so a loop from one to
  // the other runs zero times.
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(read(0x1000 + 8 * i, 8), expected[i]) << names[i];
  EXPECT_EQ(symbol("_end"), 0x10b0U);
}

// main.o's _start calls live(); live() uses `needed`; dead() refers to
// `missing`, which nothing defines, and lies in a section of its own.
Builder gc_object() {
  // The chain that stays is _start, live, .rodata.needed. Each part has its own section because
  // sections are what is kept or dropped, and a function that shared one with dead could not be
  // told apart from it.
  Builder object(true);
  const auto start = object.progbits(".text._start", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 8);
  const auto live = object.progbits(".text.live", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 8);
  const auto dead = object.progbits(".text.dead", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 8);
  const auto needed = object.progbits(".rodata.needed", zeros(4), SHF_ALLOC, 4);
  object.progbits(".rodata.unused", zeros(4), SHF_ALLOC, 4);
  // No relocation points here. The test with --gc-sections expects it to stay all the same, since
  // startup code runs such an array without the objects referring to it.
  object.section({".init_array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, 8, zeros(8)});
  // live refers to .rodata.needed through its section symbol, so the mark has to follow local
  // symbols as well as global names.
  const auto needed_symbol = object.section_symbol(needed);
  object.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(start), 0});
  const auto live_symbol =
      object.symbol({"live", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(live), 0});
  object.symbol({"dead", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(dead), 0});
  const auto missing = object.symbol({"missing", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  object.relocations(".rela.text._start", true, start, {{0, double_type, live_symbol, 0}});
  object.relocations(".rela.text.live", true, live, {{0, double_type, needed_symbol, 0}});
  object.relocations(".rela.text.dead", true, dead, {{0, double_type, missing, 0}});
  return object;
}

// The same object is linked three times: with unused sections dropped, with dead kept by name, and
// without dropping. The undefined missing tells whether .text.dead was linked, because nothing
// else refers to it.
TEST_F(Link, GcSectionsDropsWhatNothingReachableRefersTo) {
  LinkOptions link = options({write("main.o", gc_object())});
  link.gc_sections = true;
  link.print_gc_sections = true;
  ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
  // The removal notes come as lines in the order of the sections in the object, and the link still
  // succeeds. There is no error for missing, as the section that refers to it is gone.
  EXPECT_EQ(lines_, (std::vector<std::string>{"removing unused section main.o:(.text.dead)",
                                              "removing unused section main.o:(.rodata.unused)"}));
  EXPECT_EQ(section(".text")->size, 0x10U);
  EXPECT_EQ(section(".rodata")->size, 4U);
  EXPECT_NE(section(".init_array"), nullptr);
  // live's section follows the 8 bytes of _start, so its field is at 0x1008. It holds the address
  // of the kept read-only data, which is now alone in .rodata.
  EXPECT_EQ(read(0x1008, 8), section(".rodata")->address);
  EXPECT_FALSE(symbol("dead").has_value());

  // -u keeps a section that nothing refers to, and its references with it.
  link.undefined = {"dead"};
  // Dropping is still on in this run, so .rodata.unused is reported as removed again, before the
  // error from the section that was kept.
  EXPECT_FALSE(run(link));
  EXPECT_EQ(lines_, (std::vector<std::string>{"removing unused section main.o:(.rodata.unused)",
                                              "error: undefined symbol: missing",
                                              ">>> referenced by main.o:(.text.dead+0x0)"}));

  // Without --gc-sections every section is linked and `missing` is an error.
  link = options({link.inputs[0].path});
  // The options were built anew, which clears gc_sections, print_gc_sections and undefined
  // together; hence there are no removal lines here.
  EXPECT_FALSE(run(link));
  EXPECT_EQ(lines_, (std::vector<std::string>{"error: undefined symbol: missing",
                                              ">>> referenced by main.o:(.text.dead+0x0)"}));
}

// Wide enough that the mark runs on many threads: _start refers to 1,000
// functions, each to one of its own, and every third function is never named.
TEST_F(Link, GcSectionsKeepsTheSameSectionsOnOneThreadAndOnEight) {
  // The object is a fan of two levels: _start's section refers to a functions, and each of those
  // to the b function of the same number. A b function can be reached only through its a, so
  // keeping it takes a second step of the mark.
  Builder object(true);
  constexpr std::uint32_t count = 1000;
  // One 8-byte field is set aside for each of the 1,000 functions, also for those that are not
  // named. The 8,000 bytes therefore do not change with the number of references.
  const auto start =
      object.progbits(".text._start", zeros(std::size_t{8} * count), SHF_ALLOC | SHF_EXECINSTR, 8);
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> second;
  first.reserve(count);
  second.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    first.push_back(
        object.progbits(".text.a" + std::to_string(i), zeros(8), SHF_ALLOC | SHF_EXECINSTR, 8));
    second.push_back(
        object.progbits(".text.b" + std::to_string(i), zeros(8), SHF_ALLOC | SHF_EXECINSTR, 8));
  }
  object.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(start), 0});
  std::vector<std::uint32_t> a_symbols;
  std::vector<std::uint32_t> b_symbols;
  a_symbols.reserve(count);
  b_symbols.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    a_symbols.push_back(object.symbol(
        {"a" + std::to_string(i), STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(first[i]), 0}));
    b_symbols.push_back(object.symbol(
        {"b" + std::to_string(i), STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(second[i]), 0}));
  }
  // The numbers 0, 3, 6 and so on to 999 are skipped, 334 of them, which leaves 666 entries.
  std::vector<Entry> from_start;
  for (std::uint32_t i = 0; i < count; ++i)
    if (i % 3 != 0)
      from_start.push_back({8 * std::uint64_t{i}, double_type, a_symbols[i], 0});
  object.relocations(".rela.text._start", true, start, from_start);
  // The skipped a functions get their reference to b as well. Their b functions must still go,
  // because a reference from a dropped section does not count.
  for (std::uint32_t i = 0; i < count; ++i)
    object.relocations(".rela.text.a" + std::to_string(i), true, first[i],
                       {{0, double_type, b_symbols[i], 0}});
  LinkOptions link = options({write("wide.o", object)});
  link.gc_sections = true;
  std::vector<std::uint64_t> sizes;
  for (const unsigned threads : {1U, 8U}) {
    link.threads = threads;
    ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
    sizes.push_back(section(".text")->size);
  }
  // _start's 8000 bytes, then 667 of the a and b functions, 8 bytes each.
  constexpr std::uint64_t named = 666; // of the a functions, and as many b ones
  // (1000 + 2 * 666) * 8 = 18656 bytes. Alignment adds nothing, since all the pieces are 8 bytes
  // long and aligned to 8.
  constexpr std::uint64_t kept = (count + 2 * named) * 8;
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{kept, kept}));
}

// Enough names that every shard of them grows: the output lists the globals
// in the order one thread meets them, file by file, whatever the threads:
// a -u name and the entry first, a name first met as a reference where it
// is referred to, an archive member's names after the objects'.
TEST_F(Link, ListsGlobalsInTheOrderTheFilesFirstNameThem) {
  // The test keeps its own list of names in the order that one reader of the files would meet
  // them, and builds the objects at the same time. 16 files with 2,500 definitions make 40,000
  // global names, besides _start, late and late_only.
  constexpr int files = 16;
  constexpr int defined = 2500;
  std::vector<std::string> paths;
  std::vector<std::string> expected = {"s15_3", "_start"};
  // Starts with the two names already in expected. When s15_3 and _start turn up later in their
  // files, they are not listed a second time.
  std::set<std::string> met(expected.begin(), expected.end());
  // Adds a name the first time it is met and ignores it afterwards, so a name keeps the place of
  // its first mention, whether that is a reference or a definition.
  const auto meet = [&](const std::string& name) {
    if (met.insert(name).second)
      expected.push_back(name);
  };
  for (int k = 0; k < files; ++k) {
    Builder object(true);
    const auto text = object.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
    // define and refer add the symbol and record the name in one step. The order of the calls is
    // thus both the order in the object's symbol table and the expected order.
    const auto define = [&](const std::string& name, std::uint8_t bind) {
      object.symbol({name, bind, STT_FUNC, static_cast<std::uint16_t>(text), 0});
      meet(name);
    };
    const auto refer = [&](const std::string& name, std::uint8_t bind) {
      object.symbol({name, bind, STT_NOTYPE, SHN_UNDEF, 0});
      meet(name);
    };
    // Local symbols are in the output's table too but have no place in the global order, so the
    // last loop leaves them out by their binding.
    object.symbol(
        {"local" + std::to_string(k), STB_LOCAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
    if (k == 0) {
      define("_start", STB_GLOBAL);
      // late is met here, in the first file, and defined much later in the archive. It is listed
      // at this early place, and the reference is also what pulls in the member.
      refer("late", STB_GLOBAL);
    }
    // Every seventh name is preceded by a reference to the same number in another file, five
    // further on. In file 0, s5_7 is met just before s0_7, long before file 5 defines it. From
    // file 11 on the sum wraps, and the references go back to names already met.
    for (int i = 0; i < defined; ++i) {
      if (i % 7 == 0)
        refer("s" + std::to_string((k + 5) % files) + "_" + std::to_string(i),
              i % 2 == 0 ? STB_GLOBAL : STB_WEAK);
      define("s" + std::to_string(k) + "_" + std::to_string(i), i % 5 == 0 ? STB_WEAK : STB_GLOBAL);
    }
    paths.push_back(write("o" + std::to_string(k) + ".o", object));
  }
  Builder member(true);
  const auto text = member.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  member.symbol({"late", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  member.symbol({"late_only", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  // Of the member's two names only this one is new; late got its place from the first object.
  expected.emplace_back("late_only");
  paths.push_back(write("lib.a", ArchiveBuilder(SymbolIndex::gnu)
                                     .member("late.o", member.bytes(), {"late", "late_only"})
                                     .bytes()));
  LinkOptions link = options(paths);
  link.undefined = {"s15_3"};
  for (const unsigned threads : {1U, 8U}) {
    link.threads = threads;
    ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
    std::vector<std::string> listed;
    for (const auto& symbol : executable().symbols)
      if (symbol.binding != STB_LOCAL)
        listed.emplace_back(symbol.name);
    EXPECT_EQ(listed, expected) << threads << " threads";
  }
}

// One object is linked three times with a different entry. When the name is not found the entry
// falls back to 0x1000, where .text starts, and the warning gives the name that was looked for,
// _start or main.
TEST_F(Link, WarnsOfAMissingEntryAndTakesANumber) {
  Builder object(true);
  object.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  const std::string path = write("a.o", object);
  LinkOptions link = options({path});
  ASSERT_TRUE(run(link));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "warning: cannot find entry symbol _start; defaulting to 0x1000"}));
  EXPECT_EQ(executable().entry, 0x1000U);
  // A number is taken as the address itself: no symbol is looked up, so this run has no warning at
  // all.
  link.entry = "0x1002";
  ASSERT_TRUE(run(link));
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(executable().entry, 0x1002U);
  link.entry = "main";
  ASSERT_TRUE(run(link));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "warning: cannot find entry symbol main; defaulting to 0x1000"}));
}

// b.o defines both foo and table, and the definitions given here replace them without a duplicate
// symbol error. table becomes 0x2000 and foo follows it as 0x2000 + 8, although foo's definition
// comes before table's.
TEST_F(Link, DefsymOverridesAnInputDefinitionAndFollowsASymbol) {
  const TwoObjects objects(true, true);
  LinkOptions link = options({write("a.o", objects.a), write("b.o", objects.b)});
  link.definitions = {{"foo", "table", 8}, {"table", "", 0x2000}};
  ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
  EXPECT_EQ(symbol("table"), 0x2000U);
  EXPECT_EQ(symbol("foo"), 0x2008U);
  EXPECT_EQ(read(0x1000, 4), 0x2008U);
  // The relocated fields use the replaced values as well: the second word is table + 4 = 0x2004,
  // not the 0x1014 of the plain link.
  EXPECT_EQ(read(0x1004, 4), 0x2004U);
}

// --defsym definitions that name one another, in any order: the last of a
// name holds, and a cycle or an undefined target is one error.
TEST_F(Link, DefsymsFollowOneAnotherInAnyOrder) {
  // foo is checked where errors is empty; otherwise the lines must match errors exactly and foo is
  // not looked at.
  struct Case {
    const char* name;
    std::vector<skarn_elf_link::SymbolDefinition> definitions;
    std::uint64_t foo;
    std::vector<std::string> errors;
  };
  // The chain adds up from its end: y is 0x3000, x is y + 2 = 0x3002 and foo is x + 1 = 0x3003. In
  // the next case y's first definition, with its unknown target, is replaced and so gives no
  // error. Where a chain fails, the one error names the definition that cannot be worked out: x,
  // not the foo that depends on it.
  const std::vector<Case> cases = {
      {"a chain given backwards", {{"foo", "x", 1}, {"x", "y", 2}, {"y", "", 0x3000}}, 0x3003, {}},
      {"the last of a name holds, even after a use",
       {{"y", "nosuch", 0}, {"foo", "y", 0}, {"y", "", 0x10}, {"y", "", 0x20}},
       0x20,
       {}},
      {"itself",
       {{"foo", "foo", 0}},
       0,
       {"error: --defsym foo: its definition refers to itself through foo"}},
      {"a cycle of two",
       {{"foo", "x", 0}, {"x", "foo", 4}},
       0,
       {"error: --defsym x: its definition refers to itself through foo"}},
      {"an undefined target",
       {{"foo", "nosuch", 0}},
       0,
       {"error: --defsym foo: undefined symbol: nosuch"}},
      {"a target whose own target is undefined",
       {{"foo", "x", 0}, {"x", "nosuch", 0}},
       0,
       {"error: --defsym x: undefined symbol: nosuch"}},
  };
  const TwoObjects objects(true, true);
  LinkOptions link = options({write("a.o", objects.a), write("b.o", objects.b)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All definitions are replaced for each case, while the two input files are written once and
    // linked again.
    link.definitions = c.definitions;
    const bool linked = run(link);
    EXPECT_EQ(linked, c.errors.empty());
    if (!linked) {
      EXPECT_EQ(lines_, c.errors);
      continue;
    }
    EXPECT_EQ(symbol("foo"), c.foo);
  }
}

// memcpy has four references, so three are listed and the fourth is counted as 1 more. The
// undefined symbols come in the order of their first reference, and the weak maybe is not reported
// at all.
TEST_F(Link, ReportsEveryUndefinedSymbolOnceWithThreePlacesAndACount) {
  Builder object(true);
  const auto text = object.progbits(".text", zeros(0x30), SHF_ALLOC | SHF_EXECINSTR, 8);
  object.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  const auto memcpy_symbol = object.symbol({"memcpy", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  const auto other = object.symbol({"other", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  const auto weak = object.symbol({"maybe", STB_WEAK, STT_NOTYPE, SHN_UNDEF, 0});
  object.relocations(".rela.text", true, text,
                     {{0x0, double_type, memcpy_symbol, 0},
                      {0x8, double_type, memcpy_symbol, 0},
                      {0x10, double_type, other, 0},
                      {0x18, double_type, memcpy_symbol, 0},
                      {0x20, double_type, memcpy_symbol, 0},
                      {0x28, double_type, weak, 0x10}});
  LinkOptions link = options({write("a.o", object)});
  EXPECT_FALSE(run(link));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "error: undefined symbol: memcpy", ">>> referenced by a.o:(.text+0x0)",
                        ">>> referenced by a.o:(.text+0x8)", ">>> referenced by a.o:(.text+0x18)",
                        ">>> referenced 1 more times", "error: undefined symbol: other",
                        ">>> referenced by a.o:(.text+0x10)"}));
  // The count is of undefined symbols, not of lines or references: seven lines, two errors.
  EXPECT_EQ(diagnostics_.errors, 2U);
  // With a limit of 1, memcpy's five lines are written whole, and the stopping line makes six. The
  // notes of an error do not count toward the limit, and the error count still reaches 2.
  link.error_limit = 1;
  EXPECT_FALSE(run(link));
  EXPECT_EQ(lines_.back(), "error: too many errors emitted, stopping now (use --error-limit=0 to "
                           "see all errors)");
  EXPECT_EQ(lines_.size(), 6U);
  EXPECT_EQ(diagnostics_.errors, 2U);
}

// The refused value is the sum 0x100000 + 0x100 = 0x100100, just over type 3's upper end of
// 0xfffff. The symbol's own value is already outside the range, and the message gives the sum, not
// the parts.
TEST_F(Link, RefusesAnUnrepresentableValueWithTheRangeAndTheSymbol) {
  Builder a(true);
  const auto text = a.progbits(".text", zeros(0x14), SHF_ALLOC | SHF_EXECINSTR, 4);
  a.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  const auto far = a.symbol({"far_table", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  a.relocations(".rela.text", true, text, {{0x10, 3, far, 0x100}});
  Builder b(true);
  b.symbol({"far_table", STB_GLOBAL, STT_OBJECT, SHN_ABS, 0x100000});
  EXPECT_FALSE(run(options({write("a.o", a), write("b.o", b)})));
  // Checked with ASSERT because the next lines index into lines_, which would be out of bounds if
  // the link had said less.
  ASSERT_EQ(lines_.size(), 2U) << testing::PrintToString(lines_);
  EXPECT_EQ(lines_[0], "error: a.o:(.text+0x10): unrepresentable relocation type 3 value "
                       "0x100100; type 3 accepts 0x0 to 0xfffff; references 'far_table'");
  EXPECT_EQ(lines_[1], ">>> defined in b.o");
}

// The refused entry is named by its own offset when entries before it in its
// table were left out (here one against an undefined symbol), in every class
// and entry kind.
TEST_F(Link, NamesARefusedEntryAfterEntriesLeftOut) {
  // The first entry is left out because missing is undefined, the second is applied, and the third
  // is refused. The link thus goes on to relocation after an undefined symbol and must give offset
  // 0x10, not that of an earlier entry.
  for (const bool elf64 : {false, true})
    for (const bool rela : {false, true}) {
      SCOPED_TRACE(std::string(elf64 ? "ELF64" : "ELF32") + (rela ? " RELA" : " REL"));
      Builder a(elf64);
      const auto text = a.progbits(".text", zeros(0x14), SHF_ALLOC | SHF_EXECINSTR, 4);
      a.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
      const auto missing = a.symbol({"missing", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
      const auto far = a.symbol({"far_table", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
      a.relocations(rela ? ".rela.text" : ".rel.text", rela, text,
                    {{0x0, word_type, missing, 0}, {0x4, word_type, far, 0}, {0x10, 3, far, 0}});
      Builder b(elf64);
      // The value is out of range by itself and the addends are 0. A REL field holds zero bytes as
      // well, so the message is the same in all four rounds.
      b.symbol({"far_table", STB_GLOBAL, STT_OBJECT, SHN_ABS, 0x100100});
      EXPECT_FALSE(run(options({write("a.o", a), write("b.o", b)})));
      EXPECT_EQ(lines_, (std::vector<std::string>{
                            "error: undefined symbol: missing", ">>> referenced by a.o:(.text+0x0)",
                            "error: a.o:(.text+0x10): unrepresentable relocation type 3 value "
                            "0x100100; type 3 accepts 0x0 to 0xfffff; references 'far_table'",
                            ">>> defined in b.o"}));
    }
}

// The problems as values: what a caller reads in place of the lines, which
// are those values rendered.
std::vector<std::string> rendered(const std::vector<Problem>& problems) {
  // One problem can add several lines, its error and one for each note, so the result is compared
  // with the whole of diagnostics_.lines and not counted against the number of problems.
  std::vector<std::string> lines;
  for (const Problem& problem : problems)
    skarn_elf_link::render(problem, lines);
  return lines;
}

// memcpy is needed from two files: twice in main.o, at 0x0 and 0x14, and twice in the member
// util.o, at 0x4 and 0x8. The first three become places and the last one a count. util.o is in the
// link only because main.o refers to helper.
TEST_F(Link, UndefinedSymbolsComeAsValuesNamingArchiveMembers) {
  Builder main(true);
  const auto text = main.progbits(".text", zeros(0x18), SHF_ALLOC | SHF_EXECINSTR, 8);
  main.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  const auto memcpy_symbol = main.symbol({"memcpy", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  const auto other = main.symbol({"other", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  const auto helper = main.symbol({"helper", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  main.relocations(".rela.text", true, text,
                   {{0x0, double_type, memcpy_symbol, 0},
                    {0x8, double_type, helper, 0},
                    {0x10, word_type, other, 0},
                    {0x14, word_type, memcpy_symbol, 0}});
  Builder util(true);
  const auto util_text = util.progbits(".text", zeros(0x10), SHF_ALLOC | SHF_EXECINSTR, 4);
  util.symbol({"helper", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(util_text), 0});
  const auto util_memcpy = util.symbol({"memcpy", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  util.relocations(".rela.text", true, util_text,
                   {{0x4, word_type, util_memcpy, 0}, {0x8, word_type, util_memcpy, 0}});
  const std::string main_path = write("main.o", main);
  const std::string lib_path = write(
      "lib.a", ArchiveBuilder(SymbolIndex::gnu).member("util.o", util.bytes(), {"helper"}).bytes());
  LinkOptions link = options({main_path, lib_path});
  EXPECT_FALSE(run(link));
  const Problem memcpy_problem{
      .kind = Problem::Kind::undefined_symbol,
      .symbol = "memcpy",
      .notes = {{Note::Kind::referenced_by, {main_path, {}, ".text", 0x0}},
                {Note::Kind::referenced_by, {main_path, {}, ".text", 0x14}},
                {Note::Kind::referenced_by, {lib_path, "util.o", ".text", 0x4}},
                {Note::Kind::referenced_more, {}, 1}}};
  const Problem other_problem{
      .kind = Problem::Kind::undefined_symbol,
      .symbol = "other",
      .notes = {{Note::Kind::referenced_by, {main_path, {}, ".text", 0x10}}}};
  // Places hold the full paths as given in the options, with the member's name in a field of its
  // own. That is why these values are built from main_path and lib_path, while lines_ below has
  // short names.
  EXPECT_EQ(diagnostics_.problems, (std::vector<Problem>{memcpy_problem, other_problem}));
  EXPECT_EQ(diagnostics_.lines, rendered(diagnostics_.problems));
  EXPECT_EQ(lines_[3], ">>> referenced by lib.a(util.o):(.text+0x4)");

  // The limit keeps the first error's value and counts the second.
  link.error_limit = 1;
  // The value that was left out by the limit is still in the error count, so a caller can tell
  // that problems does not hold everything.
  EXPECT_FALSE(run(link));
  EXPECT_EQ(diagnostics_.problems, std::vector<Problem>{memcpy_problem});
  EXPECT_EQ(diagnostics_.errors, 2U);
}

// Two links share a.o: with c.o the name main is defined twice, and with b.o far_table is out of
// range for a type 3 field. Each must give exactly one problem.
TEST_F(Link, DuplicateSymbolsAndRefusedRelocationsComeAsValues) {
  Builder a(true);
  const auto text = a.progbits(".text", zeros(0x14), SHF_ALLOC | SHF_EXECINSTR, 4);
  a.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  a.symbol({"main", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 4});
  const auto far = a.symbol({"far_table", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  a.relocations(".rela.text", true, text, {{0x10, 3, far, 0x100}});
  Builder b(true);
  b.symbol({"far_table", STB_GLOBAL, STT_OBJECT, SHN_ABS, 0x100000});
  Builder c(true);
  // An absolute symbol lies in no section, so the place of this definition is the file alone, with
  // no section and no offset.
  c.symbol({"main", STB_GLOBAL, STT_FUNC, SHN_ABS, 0x2000});
  c.symbol({"far_table", STB_GLOBAL, STT_OBJECT, SHN_ABS, 0x100});
  const std::string a_path = write("a.o", a);
  const std::string b_path = write("b.o", b);
  const std::string c_path = write("c.o", c);

  // A duplicate stops the link before relocation.
  EXPECT_FALSE(run(options({a_path, c_path})));
  const Problem duplicate{.kind = Problem::Kind::duplicate_symbol,
                          .symbol = "main",
                          .notes = {{Note::Kind::defined_at, {a_path, {}, ".text", 0x4}},
                                    {Note::Kind::defined_at, {c_path}}}};
  EXPECT_EQ(diagnostics_.problems, std::vector<Problem>{duplicate});
  EXPECT_EQ(diagnostics_.lines, rendered(diagnostics_.problems));

  // far_table is now 0x100000 and the addend 0x100, which gives the 0x100100 in the text. Place,
  // symbol and reason are separate fields here; render() joins them into the line.
  EXPECT_FALSE(run(options({a_path, b_path})));
  const Problem refusal{
      .kind = Problem::Kind::relocation,
      .place = {a_path, {}, ".text", 0x10},
      .symbol = "far_table",
      .what = "unrepresentable relocation type 3 value 0x100100; type 3 accepts 0x0 to 0xfffff",
      .notes = {{Note::Kind::defined_in, {b_path}}}};
  EXPECT_EQ(diagnostics_.problems, std::vector<Problem>{refusal});
  EXPECT_EQ(diagnostics_.lines, rendered(diagnostics_.problems));
}

// Files are relocated a file at a time, so that each one's bytes can go when
// it is done; their refusals still come in output order, whatever the threads.
TEST_F(Link, RefusedRelocationsComeInOutputOrder) {
  // a.o has refusals in two output sections, with b.o's falling between them in the output.
  // Reporting file by file would give a's .text, a's .data, b's .text; the expected order is a's
  // .text, b's .text, a's .data.
  Builder a(true);
  const auto a_text = a.progbits(".text", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 4);
  const auto a_data = a.progbits(".data", zeros(8), SHF_ALLOC | SHF_WRITE, 4);
  a.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(a_text), 0});
  const auto far = a.symbol({"far", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  a.relocations(".rela.text", true, a_text, {{0x4, 3, far, 0}});
  a.relocations(".rela.data", true, a_data, {{0x0, 3, far, 0}});
  Builder b(true);
  const auto b_text = b.progbits(".text", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 4);
  b.symbol({"far", STB_GLOBAL, STT_OBJECT, SHN_ABS, 0x100000});
  // A local symbol, so that b.o's refusal does not depend on far, the global that it defines for
  // a.o.
  const auto b_far = b.symbol({"far_too", STB_LOCAL, STT_OBJECT, SHN_ABS, 0x200000});
  b.relocations(".rela.text", true, b_text, {{0x0, 3, b_far, 0}});
  const std::string a_path = write("a.o", a);
  const std::string b_path = write("b.o", b);
  // Reads diagnostics_ at the time of the call, so the one lambda serves after every run().
  const auto places = [&] {
    std::vector<Place> found;
    found.reserve(diagnostics_.problems.size());
    for (const Problem& problem : diagnostics_.problems)
      found.push_back(problem.place);
    return found;
  };
  const std::vector<Place> in_output_order{
      {a_path, {}, ".text", 0x4}, {b_path, {}, ".text", 0x0}, {a_path, {}, ".data", 0x0}};
  for (const unsigned threads : {1U, 8U}) {
    LinkOptions link = options({a_path, b_path});
    link.threads = threads;
    EXPECT_FALSE(run(link));
    EXPECT_EQ(places(), in_output_order) << threads << " threads";
    // The limit keeps the first ones in that order and counts the rest.
    link.error_limit = 2;
    EXPECT_FALSE(run(link));
    EXPECT_EQ(places(), std::vector<Place>(in_output_order.begin(), in_output_order.begin() + 2))
        << threads << " threads";
    // Two problems are kept and the third is still counted.
    EXPECT_EQ(diagnostics_.errors, 3U);
  }
}

// Each part makes one input unfit next to a good a.o or by itself: another class, another machine,
// thread-local data, and a broken archive member.
TEST_F(Link, RefusesInputsThatCannotBeLinkedTogether) {
  Builder a(true);
  a.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  Builder b(false);
  b.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  Builder x86(true, EM_X86_64);
  x86.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  Builder tls(true);
  tls.progbits(".tdata", zeros(4), SHF_ALLOC | SHF_WRITE | SHF_TLS, 4);
  const std::string a_path = write("a.o", a);
  EXPECT_FALSE(run(options({a_path, write("b.o", b)})));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "error: b.o: ELF32 object cannot be linked with the ELF64 a.o"}));
  // No machine is set here, so the linker's default applies, and it refuses x.o before comparing
  // it with a.o.
  EXPECT_FALSE(run(options({a_path, write("x.o", x86)})));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "error: x.o: the object is for machine 62 (0x3e), not 33349 (0x8245); "
                        "--machine 62 or --machine any takes it"}));
  // With no machine asked for, the first object sets it. The second is then compared with that
  // one, and the message names a.o in place of the option.
  LinkOptions any = options({a_path, write("x.o", x86)});
  any.machine = std::nullopt;
  EXPECT_FALSE(run(any));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "error: x.o: machine 62 (0x3e) differs from a.o's 33349 (0x8245)"}));
  EXPECT_FALSE(run(options({write("t.o", tls)})));
  ASSERT_EQ(lines_.size(), 1U);
  EXPECT_TRUE(lines_[0].starts_with("error: t.o: .tdata: thread-local sections (SHF_TLS)"))
      << lines_[0];
  // The member ends after seven bytes, in the middle of the 16 that identify an ELF file: the
  // magic, then class, byte order and version.
  const auto archive = ArchiveBuilder(SymbolIndex::gnu)
                           .member("bad.o", {0x7f, 'E', 'L', 'F', 2, 1, 1}, {"x"})
                           .bytes();
  LinkOptions whole = options({write("lib.a", archive)});
  // Nothing refers to the member's x, so the whole archive is asked for to have the member read at
  // all.
  whole.inputs[0].whole_archive = true;
  EXPECT_FALSE(run(whole));
  ASSERT_EQ(lines_.size(), 1U);
  EXPECT_TRUE(lines_[0].starts_with("error: lib.a(bad.o): ")) << lines_[0];
}

// An input that is a file the caller will write over is refused by its
// identity, not its name: a hard link to it too, and an archive read on a
// thread of its own as the objects before it are parsed.
TEST_F(Link, RefusesInputsThatAreFilesItsCallerReplaces) {
  // a.o itself is not among the inputs. What is linked is linked.o, a second name for the same
  // file, next to b.o, a separate file with the same bytes. Together they show that neither names
  // nor contents decide.
  Builder a(true);
  const auto text = a.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
  a.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  const std::string a_path = write("a.o", a);
  const std::string linked = (dir_ / "linked.o").string();
  ASSERT_EQ(::link(a_path.c_str(), linked.c_str()), 0);
  const std::string b_path = write("b.o", a);
  const auto archive =
      ArchiveBuilder(SymbolIndex::gnu).member("m.o", a.bytes(), {"_start"}).bytes();
  const std::string lib = write("lib.a", archive);
  // Takes the device and inode numbers, which together identify a file whatever path leads to it;
  // role is the text that the error puts after "the same as". A failed stat is recorded with
  // EXPECT, because a lambda that returns a value cannot use ASSERT.
  const auto replaced = [](const std::string& path, std::string role) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return skarn_elf_link::ReplacedFile{static_cast<std::uint64_t>(status.st_dev),
                                        static_cast<std::uint64_t>(status.st_ino), std::move(role)};
  };
  for (const unsigned threads : {1U, 8U}) {
    SCOPED_TRACE(threads);
    LinkOptions refused = options({b_path, linked, lib});
    refused.threads = threads;
    refused.replaced = {replaced(lib, "output file"), replaced(a_path, "map file")};
    EXPECT_FALSE(run(refused));
    // The errors follow the order of the inputs, linked.o before lib.a, although the replaced
    // files are listed the other way round.
    EXPECT_EQ(lines_,
              (std::vector<std::string>{"error: input file 'linked.o' is the same as map file",
                                        "error: input file 'lib.a' is the same as output file"}));
    // The counterpart that must link: a.o is to be replaced, and b.o has equal bytes but an inode
    // of its own. The archive also defines _start, but b.o has it already, so the member is not
    // pulled in and there is no duplicate.
    LinkOptions apart = options({b_path, lib});
    apart.threads = threads;
    apart.replaced = {replaced(a_path, "output file")};
    EXPECT_TRUE(run(apart));
  }
}

// Many input sections smaller than the library's 8-byte reach, each with a
// field at its very end, relocated on many threads: under ThreadSanitizer
// this shows any call that was given more than its own section.
TEST_F(Link, GivesTheSameBytesOnOneThreadAndOnEight) {
  // Even sections have 2 bytes with a field at 0, odd ones 5 bytes with a 4-byte field at 1, so
  // each field ends where its section does. With alignment 1 the sections touch, and a write past
  // the end of one would land in its neighbour. The 700 bytes end at 0x12bc, so every address fits
  // a 2-byte field.
  Builder object(true);
  std::vector<std::uint32_t> symbols;
  std::vector<std::uint32_t> sections;
  symbols.reserve(200);
  sections.reserve(200);
  for (std::uint32_t i = 0; i < 200; ++i)
    sections.push_back(object.progbits(".text.f" + std::to_string(i), zeros(i % 2 == 0 ? 2 : 5),
                                       SHF_ALLOC | SHF_EXECINSTR, 1));
  for (std::uint32_t i = 0; i < 200; ++i)
    symbols.push_back(object.symbol({"f" + std::to_string(i), STB_GLOBAL, STT_FUNC,
                                     static_cast<std::uint16_t>(sections[i]), 0}));
  for (std::uint32_t i = 0; i < 200; ++i)
    object.relocations(
        ".rela.text.f" + std::to_string(i), true, sections[i],
        {{i % 2 == 0 ? 0U : 1U, i % 2 == 0 ? 2U : word_type, symbols[(i * 7) % 200], 0}});
  LinkOptions link = options({write("a.o", object)});
  link.entry = "f0";
  link.threads = 1;
  ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
  // The bytes are copied out because the next run() replaces the result that they belong to.
  const std::vector<std::uint8_t> one(section(".text")->bytes.begin(),
                                      section(".text")->bytes.end());
  link.threads = 8;
  ASSERT_TRUE(run(link));
  const std::vector<std::uint8_t> eight(section(".text")->bytes.begin(),
                                        section(".text")->bytes.end());
  EXPECT_EQ(one, eight);
  // f1 (5 bytes at 0x1002) holds f7's address in its last four bytes.
  EXPECT_EQ(read(0x1003, 4), value_of("f7"));
}

// An output of several huge pages, which one thread fills in a buffer of
// huge pages and several in one of small pages: every byte is where it
// belongs, up to the last, and a field near the end holds its value.
TEST_F(Link, FillsAnOutputOfSeveralHugePagesOnAnyNumberOfThreads) {
  // 5 MiB and 12 bytes. The 12 are split between the 8-byte field, which starts exactly at 5 MiB,
  // and 4 plain bytes after it that must come through unchanged.
  constexpr std::size_t size = (std::size_t{5} << 20) + 12; // past a huge page boundary
  std::vector<std::uint8_t> data(size);
  // The value goes up by 16 or 17 from one byte to the next, modulo 256, so contents shifted by a
  // byte do not pass the comparison.
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>((i * 131) >> 3);
  Builder object(true);
  const auto text = object.progbits(".text", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 8);
  const auto start =
      object.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  const auto bulk = object.progbits(".data", data, SHF_ALLOC | SHF_WRITE, 8);
  object.relocations(".rela.data", true, bulk, {{size - 12, double_type, start, 4}});
  LinkOptions link = options({write("a.o", object)});
  for (const unsigned threads : {1U, 8U}) {
    SCOPED_TRACE(threads);
    link.threads = threads;
    ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
    const OutputSection* output = section(".data");
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->bytes.size(), size);
    std::vector<std::uint8_t> expected = data;
    // The expected copy is patched with the address of _start plus 4, lowest byte first: 0x1004
    // gives 04 10 and six zeros.
    const std::uint64_t field = value_of("_start") + 4;
    for (std::size_t i = 0; i < 8; ++i)
      expected[size - 12 + i] = static_cast<std::uint8_t>(field >> (8 * i));
    EXPECT_TRUE(std::ranges::equal(output->bytes, expected));
  }
}

// Enough sections in one output section that several threads place them: a
// run of 8-byte functions, then sizes and alignments that leave most runs
// off their largest alignment. Each lands where placing them one after the
// other puts it, on one thread and on eight.
TEST_F(Link, PlacesALongRunOfSectionsOneAfterTheOther) {
  // Every section needs an index that fits a symbol's 16-bit field, below the reserved range that
  // starts at 0xff00. 30,000 sections and the few tables stay well under that.
  constexpr std::uint32_t count = 30000;
  constexpr std::uint32_t even_run = 12000;
  Builder object(true);
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> alignments;
  std::vector<std::uint32_t> sections;
  sizes.reserve(count);
  alignments.reserve(count);
  sections.reserve(count);
  // A fixed start and unsigned arithmetic, which wraps at 32 bits, give the same sizes and
  // alignments on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (std::uint32_t i = 0; i < count; ++i) {
    state = state * 1103515245U + 12345U;
    const bool even = i < even_run;
    // After the even run, sizes are 0 to 12 and alignments are powers of two from 1 to 32.
    // Sections of size 0 are included: they take no bytes, but their alignment still moves the
    // address on.
    sizes.push_back(even ? 8 : (state >> 16) % 13);
    alignments.push_back(even ? 8 : std::uint64_t{1} << ((state >> 8) % 6));
    sections.push_back(object.progbits(".text.f" + std::to_string(i), zeros(sizes.back()),
                                       SHF_ALLOC | SHF_EXECINSTR, alignments.back()));
  }
  for (std::uint32_t i = 0; i < count; ++i)
    object.symbol({"f" + std::to_string(i), STB_GLOBAL, STT_FUNC,
                   static_cast<std::uint16_t>(sections[i]), 0});
  LinkOptions link = options({write("long.o", object)});
  link.entry = "f0";
  std::vector<std::uint64_t> expected;
  expected.reserve(count);
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Rounds up to the section's alignment before placing it: from 13 with alignment 8, (13 + 7) /
    // 8 * 8 = 16. The padding goes before a section, so after the loop at is the total size with
    // nothing added at the end.
    at = (at + alignments[i] - 1) / alignments[i] * alignments[i];
    expected.push_back(at);
    at += sizes[i];
  }
  for (const unsigned threads : {1U, 8U}) {
    link.threads = threads;
    ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
    const OutputSection* text = section(".text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->size, at) << threads << " threads";
    EXPECT_EQ(text->alignment, 32U);
    // Filled with a value that is no offset here, so a symbol missing from the output shows up as
    // a difference and not as a 0, which is f0's right place.
    std::vector<std::uint64_t> placed(count, UINT64_MAX);
    // The number after the f is the section's position in the input, so the symbols may come in
    // any order. Offsets are taken from the start of .text, as expected counts from 0.
    for (const auto& symbol : executable().symbols)
      if (symbol.name.starts_with('f'))
        placed[std::stoul(std::string(symbol.name.substr(1)))] = symbol.value - text->address;
    EXPECT_EQ(placed, expected) << threads << " threads";
  }
}

// Links at the edges of what an ELF file holds: each succeeds and writes,
// and the word at _start holds x, a --defsym. y lies 0x14 bytes into the
// case's section, past the end of a small one.
TEST_F(Link, WritesALinkAtTheEdgesOfWhatElfHolds) {
  // Each case puts one section after a 4-byte .text and defines x from outside. value is x as the
  // output stores it, which for ELF32 is cut to 32 bits.
  struct Case {
    const char* name;
    bool elf64;
    test_objects::Section section;
    std::vector<skarn_elf_link::SectionStart> starts;
    skarn_elf_link::SymbolDefinition x;
    std::uint64_t value; // of x
  };
  constexpr std::uint64_t writable = SHF_ALLOC | SHF_WRITE;
  const test_objects::Section data{".data", SHT_PROGBITS, writable, 4, zeros(0x10)};
  // The values wrap at 32 bits. y is 0xfffffff0 + 0x14 = 0x100000004, stored as 0x4; -0x6e is
  // stored as 0xffffff92; and _start - 0x1001 is 0x1000 - 0x1001 = -1, stored as 0xffffffff. The
  // first two cases have 12 and 6 bytes, no multiple of 8 and 4.
  const std::vector<Case> cases = {
      {"an ELF64 .init_array that is not a whole number of pointers",
       true,
       {".init_array", SHT_INIT_ARRAY, writable, 4, zeros(12)},
       {},
       {"x", "", 0},
       0},
      {"an ELF32 .init_array that is not a whole number of pointers",
       false,
       {".init_array", SHT_INIT_ARRAY, writable, 1, zeros(6)},
       {},
       {"x", "", 0},
       0},
      {"a section that ends at the top of 32 bits",
       false,
       data,
       {{".data", 0xfffffff0}},
       {"x", "", 0},
       0},
      {"a symbol past the end of a section at the top of 32 bits",
       false,
       data,
       {{".data", 0xfffffff0}},
       {"x", "y", 0},
       0x4},
      {"an ELF32 --defsym below 0", false, data, {}, {"x", "", -0x6e}, 0xffffff92},
      {"an ELF32 --defsym that follows a symbol below 0",
       false,
       data,
       {},
       {"x", "_start", -0x1001},
       0xffffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder object(c.elf64);
    const auto text = object.progbits(".text", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
    const auto section = object.section(c.section);
    object.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
    object.symbol({"y", STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(section), 0x14});
    const auto x = object.symbol({"x", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    object.relocations(".rela.text", true, text, {{0, word_type, x, 0}});
    LinkOptions link = options({write("a.o", object)});
    link.section_starts = c.starts;
    link.definitions = {c.x};
    ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
    EXPECT_EQ(value_of("x"), c.value);
    // .text begins at the base in each case, so the word there is the field that holds x. This
    // checks the relocated bytes, while the line before checks the symbol table.
    EXPECT_EQ(read(base, 4), c.value);
    const std::string path = (dir_ / "a.out").string();
    // write_elf takes an open descriptor and the test closes it afterwards, before looking at the
    // outcome, so a failed write does not leave it open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const auto written = skarn_elf_link::write_elf(executable(), fd);
    ::close(fd);
    EXPECT_TRUE(written.has_value()) << written.error();
  }
  // A section may end at 2^32, but none starts there, not even an empty one.
  Builder object(false);
  object.progbits(".text", zeros(0x10), SHF_ALLOC | SHF_EXECINSTR, 4);
  // .text fills the last 0x10 bytes below 2^32, so this section, though empty, would have to start
  // at 0x100000000, an address that 32 bits cannot hold.
  object.progbits(".rodata", {}, SHF_ALLOC, 4);
  LinkOptions link = options({write("a.o", object)});
  link.section_starts = {{".text", 0xfffffff0}};
  link.entry = "0";
  EXPECT_FALSE(run(link));
  EXPECT_EQ(lines_, (std::vector<std::string>{"error: section .rodata (0x100000000 to "
                                              "0x100000000) ends past the 32-bit address space"}));
}

// All ones is a global's value like any other, in an 8-byte field and in
// the symbol table, next to a global that is 0.
TEST_F(Link, StoresAGlobalWhoseValueIsAllOnes) {
  // Both extremes are given to undefined names through definitions. A linker that used either 0 or
  // all ones to mark a symbol without a value would lose one of them, or report it as undefined.
  Builder object(true);
  const auto text = object.progbits(".text", zeros(16), SHF_ALLOC | SHF_EXECINSTR, 8);
  object.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  const auto ones = object.symbol({"ones", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  const auto zero = object.symbol({"zero", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  object.relocations(".rela.text", true, text,
                     {{0, double_type, ones, 0}, {8, double_type, zero, 0}});
  LinkOptions link = options({write("a.o", object)});
  // -1 becomes all ones in 64 bits, UINT64_MAX. It is checked twice, in the symbol table and in
  // the 8-byte field at the base, with the field for zero right after it.
  link.definitions = {{"ones", "", -1}, {"zero", "", 0}};
  ASSERT_TRUE(run(link)) << testing::PrintToString(lines_);
  EXPECT_EQ(value_of("ones"), UINT64_MAX);
  EXPECT_EQ(read(base, 8), UINT64_MAX);
  EXPECT_EQ(read(base + 8, 8), 0U);
}

} // namespace

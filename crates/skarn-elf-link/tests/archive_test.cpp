// SPDX-License-Identifier: MIT
#include "archive.hpp"
#include "archive_builder.hpp"
#include "object_builder.hpp"
#include "readelf_check.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using skarn_elf_link::Archive;
using skarn_elf_link::read_archive;
using test_objects::ArchiveBuilder;
using test_objects::SymbolIndex;

// Members view the archive, so reading from a temporary must not compile.
template <class File>
constexpr bool readable = requires(File&& file) { read_archive(std::forward<File>(file)); };
// std::forward keeps the value category that File encodes, so the first two checks ask about an
// lvalue and the last about an rvalue. The requires-expression turns a call that does not compile
// into false, which lets a refused overload be tested without breaking the build.
static_assert(readable<std::vector<std::uint8_t>&>);
static_assert(readable<const std::vector<std::uint8_t>&>);
static_assert(!readable<std::vector<std::uint8_t>>);

using Bytes = std::vector<std::uint8_t>;

// A literal becomes a string_view that stops at its first NUL and leaves out the terminator, so
// "odd" gives 3 bytes and makes the builder pad, while "even" gives 4.
Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// `symbols` must list what ar would find in `bytes`, in symbol table order: the builder copies
// this list, while ar reads the object itself, and the two archives are compared byte by byte.
struct Input {
  std::string name;
  Bytes bytes;
  std::vector<std::string> symbols; // what an index lists for it
};

// The symbols are passed on even for SymbolIndex::none, where the builder writes no index and
// leaves them unused.
ArchiveBuilder builder_of(const std::vector<Input>& inputs, SymbolIndex index) {
  ArchiveBuilder builder(index);
  for (const Input& input : inputs)
    builder.member(input.name, input.bytes, input.symbols);
  return builder;
}

// A Vortan object defining `globals` (and a weak symbol when `weak` is
// given); its local and undefined symbols are ones no index lists.
Bytes object(bool elf64, const std::vector<std::string>& globals, const std::string& weak = "") {
  test_objects::Builder builder(elf64);
  const auto text = static_cast<std::uint16_t>(
      builder.progbits(".text", {1, 2, 3, 4, 5, 6, 7, 8}, SHF_ALLOC | SHF_EXECINSTR));
  // ELF wants a symbol table's local symbols ahead of the global and weak ones, which is the order
  // they are added in here.
  builder.symbol({"a_local", STB_LOCAL, STT_FUNC, text, 0});
  for (const std::string& name : globals)
    builder.symbol({name, STB_GLOBAL, STT_FUNC, text, 4});
  if (!weak.empty())
    builder.symbol({weak, STB_WEAK, STT_OBJECT, text, 0});
  builder.symbol({"wanted_elsewhere", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  return builder.bytes();
}

// One more byte flips the parity of the size, so an object of even size becomes a member that
// needs a '\n' after it.
Bytes with_odd_tail(Bytes bytes) {
  bytes.push_back(0);
  return bytes;
}

// istreambuf_iterator takes the raw characters, whitespace included. A file that cannot be opened
// reads as empty, so a failed ar run shows up as a mismatch and not as an exception.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ScratchDir {
public:
  ScratchDir() {
    std::string name = testing::TempDir() + "skarn-elf-archive-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    // When it fails, path_ stays empty, and the test using the directory has to check for that.
    if (::mkdtemp(name.data()) != nullptr)
      path_ = name;
  }
  // A copy would remove the same directory a second time, perhaps while the other object still
  // uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    // The overload taking an error_code reports failures through it, so a file that cannot be
    // removed does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Every member is where the builder put it, inside `file`, with its bytes;
// the index lists each input's symbols, in order, against its member.
void expect_read_as_built(const Bytes& file, const std::vector<Input>& inputs, SymbolIndex index) {
  // This builder only supplies the offsets; its bytes are not compared with `file`. So `file` may
  // come from ar or lack its last padding byte, as long as its headers lie where the builder puts
  // them.
  const ArchiveBuilder builder = builder_of(inputs, index);
  const auto archive = read_archive(file);
  // An ASSERT leaves this function but not the test that called it. The streamed error() is
  // evaluated only on failure, when there is an error to read.
  ASSERT_TRUE(archive.has_value()) << archive.error();
  ASSERT_EQ(archive->members.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& member = archive->members[i];
    EXPECT_EQ(member.name, inputs[i].name);
    // Comparing addresses and not just contents shows that the member is a view into `file`: its
    // data starts 60 bytes after its header, also for an empty member.
    EXPECT_EQ(member.bytes.data(),
              file.data() + builder.header_offset(i) + ArchiveBuilder::header_size)
        << member.name;
    EXPECT_EQ(Bytes(member.bytes.begin(), member.bytes.end()), inputs[i].bytes) << member.name;
  }
  EXPECT_EQ(archive->has_index, index != SymbolIndex::none);
  std::vector<std::pair<std::string, std::size_t>> expected;
  // Without an index nothing is expected, even when the inputs name symbols, as the NoIndex case
  // does.
  for (std::size_t i = 0; i < inputs.size() && index != SymbolIndex::none; ++i)
    for (const std::string& symbol : inputs[i].symbols)
      expected.emplace_back(symbol, i);
  // Pairs in a vector keep order and duplicates, so a swapped, repeated or missing entry fails the
  // comparison.
  std::vector<std::pair<std::string, std::size_t>> got;
  for (const auto& entry : archive->index)
    got.emplace_back(entry.name, entry.member);
  EXPECT_EQ(got, expected);
}

struct ArCase {
  const char* name;
  bool index;
  std::vector<Input> inputs;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of a dump of its bytes.
void PrintTo(const ArCase& ar_case, std::ostream* out) {
  *out << ar_case.name;
}

std::vector<ArCase> ar_cases() {
  // This object goes under a 35-character name. In the long name table "sixteen_chars_.o/\n" takes
  // 18 bytes, so the headers say "/0" and "/18"; the table's 18 + 37 = 55 bytes are then padded to
  // 56.
  const Bytes odd_object = with_odd_tail(object(false, {"after_odd"}));
  return {
      {"ShortNamesOddAndEmptyMembers",
       true,
       {{"a.o", object(true, {"main", "helper"}, "weakling"), {"main", "helper", "weakling"}},
        {"notes.txt", bytes_of("odd"), {}},
        {"empty.o", {}, {}},
        {"b.o", object(false, {"table"}), {"table"}}}},
      // 15 characters still fit in the header; 16 go to the `//` table.
      {"LongNamesAroundTheLimit",
       true,
       {{"fifteen_chars.o", object(true, {"f15"}), {"f15"}},
        {"sixteen_chars_.o", object(true, {"f16"}), {"f16"}},
        {"odd_sized_member_with_a_long_name.o", odd_object, {"after_odd"}},
        {"a.o", object(false, {"last_one"}), {"last_one"}}}},
      // "abc" and "main": an odd length of names, padded with a NUL.
      {"IndexOfOddLengthAndAMemberWithoutSymbols",
       true,
       {{"c.o", object(true, {"abc"}), {"abc"}},
        {"locals_only.o", object(true, {}), {}},
        {"d.o", object(false, {"main"}), {"main"}}}},
      {"NoIndex",
       false,
       {{"a.o", object(true, {"main"}), {"main"}},
        {"a_member_with_a_long_name.o", bytes_of("odd"), {}},
        {"empty.o", {}, {}},
        {"another_long_member_name.txt", bytes_of("even"), {}}}},
  };
}

class MadeByAr : public testing::TestWithParam<ArCase> {};

// ar makes the same archive from the same files, and reads the builder's
// back with the same names; read_archive reads both as built.
TEST_P(MadeByAr, MatchesTheBuilderAndReadsAsBuilt) {
  const ArCase& ar_case = GetParam();
  // The 64-bit index has no case here, since ar does not write it for archives this small;
  // ReadsA64BitIndex covers it with the builder alone.
  const SymbolIndex index = ar_case.index ? SymbolIndex::gnu : SymbolIndex::none;
  const Bytes built = builder_of(ar_case.inputs, index).bytes();
  const ScratchDir dir;
  // An empty path would put the input files in the current directory, so the test stops before
  // writing them.
  ASSERT_FALSE(dir.path().empty());
  std::string names;
  std::string listing;
  for (const Input& input : ar_case.inputs) {
    test_objects::write_file(dir.path() / input.name, input.bytes);
    // ar copies each file's mode into its header.
    std::filesystem::permissions(dir.path() / input.name, std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write |
                                                              std::filesystem::perms::group_read |
                                                              std::filesystem::perms::others_read);
    // The order of the arguments becomes the order of the members, so it must follow the inputs.
    // The quotes keep the shell from splitting a name; a name holding a single quote would break
    // them.
    names += " '" + input.name + "'";
    listing += input.name + "\n";
  }
  // The cd lets ar see bare file names. D asks for dates and owners of 0, as the builder writes
  // them; s adds the index and S leaves it out. Error output is captured too, for the failure
  // message below.
  const std::string ar_output = test_objects::command_output(
      "cd '" + dir.path().string() + "' && ar " + (ar_case.index ? "rcsD" : "rcSD") +
      " made_by_ar.a" + names + " 2>&1");
  const Bytes made = read_file(dir.path() / "made_by_ar.a");
  // The ranges form stops at the end of the shorter archive, so it can be used before the sizes
  // are known to be equal. If one is a prefix of the other, the reported offset is the shorter
  // one's size.
  const auto differ = std::ranges::mismatch(made, built);
  EXPECT_TRUE(made == built) << "ar's archive and the builder's differ from offset "
                             << (differ.in1 - made.begin()) << ": " << made.size() << " and "
                             << built.size() << " bytes\n"
                             << ar_output;

  test_objects::write_file(dir.path() / "built.a", built);
  // ar prints the members' names alone, without the index or the `//` table, so a long name must
  // come back resolved from its "/N".
  EXPECT_EQ(test_objects::command_output("ar t '" + (dir.path() / "built.a").string() + "' 2>&1"),
            listing);
  if (ar_case.index) {
    // nm's listing of the index names each symbol's member.
    std::string armap = "\nArchive index:\n";
    // The index goes through the members in order and through the symbols of each in turn, so the
    // nested loops give nm's order.
    for (const Input& input : ar_case.inputs)
      for (const std::string& symbol : input.symbols)
        armap += symbol + " in " + input.name + "\n";
    // Some members, such as notes.txt, are no objects, and what nm says of them on stderr is
    // dropped to leave the listing at the start of the output.
    const std::string nm = test_objects::command_output(
        "nm --print-armap '" + (dir.path() / "built.a").string() + "' 2>/dev/null");
    // The blank line after the listing is part of what is compared, so an index with extra symbols
    // at its end fails too.
    EXPECT_TRUE(nm.starts_with(armap + "\n")) << nm;
  }

  // Both are read even when they differ, as the comparison above is an EXPECT: this tells a wrong
  // builder from a wrong reader.
  expect_read_as_built(made, ar_case.inputs, index);
  expect_read_as_built(built, ar_case.inputs, index);
}

INSTANTIATE_TEST_SUITE_P(Archive, MadeByAr, testing::ValuesIn(ar_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Archive, JustTheMagicIsAnEmptyArchive) {
  const Bytes file = bytes_of("!<arch>\n");
  const auto archive = read_archive(file);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  EXPECT_TRUE(archive->members.empty());
  EXPECT_FALSE(archive->has_index);
  EXPECT_TRUE(skarn_elf_link::is_archive(file));
  // The magic is 8 bytes with its newline; these 7 fall one short. The thin magic below has the
  // right length but other characters.
  EXPECT_FALSE(skarn_elf_link::is_archive(bytes_of("!<arch>")));
  EXPECT_FALSE(skarn_elf_link::is_archive(bytes_of("!<thin>\n")));
}

TEST(Archive, ReadsA64BitIndex) {
  // The members need not be objects, because the builder takes the symbols from this list. The
  // index holds 8 + 3 * 8 bytes of numbers and 14 of names, 46 in all.
  const std::vector<Input> inputs = {{"a.o", bytes_of("odd"), {"one", "two"}},
                                     {"a_long_member_name.o", bytes_of("even"), {"three"}}};
  expect_read_as_built(builder_of(inputs, SymbolIndex::gnu64).bytes(), inputs, SymbolIndex::gnu64);
}

TEST(Archive, AnIndexOfNoSymbolsIsAnIndex) {
  // The index is then just a count of 0, in 4 or 8 bytes. It must still set has_index, which tells
  // it from an archive that has none.
  const std::vector<Input> inputs = {{"a.o", bytes_of("ab"), {}}};
  for (const SymbolIndex index : {SymbolIndex::gnu, SymbolIndex::gnu64})
    expect_read_as_built(builder_of(inputs, index).bytes(), inputs, index);
}

// Some writers leave out the padding byte after an odd last member.
TEST(Archive, AcceptsAnOddLastMemberWithoutItsPadding) {
  const std::vector<Input> inputs = {{"a.o", bytes_of("ab"), {"x"}}, {"b.o", bytes_of("odd"), {}}};
  Bytes file = builder_of(inputs, SymbolIndex::gnu).bytes();
  // The contents end in 'd', so a final '\n' can only be the padding. Dropping it moves no header,
  // and the builder's offsets still hold.
  ASSERT_EQ(file.back(), '\n');
  file.pop_back();
  expect_read_as_built(file, inputs, SymbolIndex::gnu);
}

// Replaces the bytes of `file` at `at` with `text`.
Bytes patched(Bytes file, std::size_t at, std::string_view text) {
  // The copy overwrites and never grows the file, so `at` plus the length of `text` must not pass
  // the file's end.
  std::copy(text.begin(), text.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  return file;
}

// Only a first member is the index; special members elsewhere are skipped.
TEST(Archive, SpecialMembersAfterTheFirstAreNoMembers) {
  const ArchiveBuilder builder = ArchiveBuilder(SymbolIndex::none)
                                     .member("a.o", bytes_of("ab"))
                                     .member("x", bytes_of("\0\0\0\0"))
                                     .member("b.o", bytes_of("cd"));
  // The text fills all 16 bytes of the name field, so nothing of the old "x/" is left behind the
  // slash.
  const Bytes file = patched(builder.bytes(), builder.header_offset(1), "/               ");
  const auto archive = read_archive(file);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  // The skipped member takes no place in `members`, which makes b.o the second one and not the
  // third.
  ASSERT_EQ(archive->members.size(), 2U);
  EXPECT_EQ(archive->members[1].name, "b.o");
  EXPECT_FALSE(archive->has_index);
}

// One member named by many symbols, and the members' order kept in the index's.
TEST(Archive, IndexEntriesMapToTheirMembers) {
  std::vector<std::string> many;
  many.reserve(1000);
  for (int i = 0; i < 1000; ++i)
    many.push_back("symbol_" + std::to_string(i));
  // The second member's offset stands 1000 times in a row in the index, between one entry for the
  // first member and two for the last.
  const std::vector<Input> inputs = {{"first.o", bytes_of("1"), {"early"}},
                                     {"many_symbols_here.o", bytes_of("22"), many},
                                     {"last.o", bytes_of("333"), {"late", "later"}}};
  expect_read_as_built(builder_of(inputs, SymbolIndex::gnu).bytes(), inputs, SymbolIndex::gnu);
}

// A header field, space-padded to its width.
std::string padded(std::string_view text, std::size_t width) {
  std::string field(text);
  // resize also cuts, so a text longer than the width would lose its end. An empty text gives a
  // field of spaces only, as the NoSize case needs.
  field.resize(width, ' ');
  return field;
}

std::string big_endian32(std::size_t value) {
  // For 0x1234 this gives the bytes 00 00 12 34. They stay in a std::string because its conversion
  // to string_view keeps NULs, where a literal would end at the first one.
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<char>((value >> shift) & 0xff));
  return bytes;
}

struct Refusal {
  const char* name;
  Bytes file;
  const char* message;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

std::vector<Refusal> refusals() {
  using B = ArchiveBuilder;
  const ArchiveBuilder three = ArchiveBuilder()
                                   .member("a.o", bytes_of("ab"), {"main", "helper"})
                                   .member("b.o", bytes_of("odd"))
                                   .member("foo.o", bytes_of("abcd"), {"last"});
  // The index takes 4 + 3 * 4 + 17 = 33 bytes, 34 with its padding. So the headers of a.o, b.o and
  // foo.o start at 102, 164 and 228, and the archive ends at 292.
  const Bytes plain = three.bytes();
  const std::size_t first = three.header_offset(0);
  const ArchiveBuilder long_named = ArchiveBuilder(SymbolIndex::none)
                                        .member("a_rather_long_name.o", bytes_of("ab"))
                                        .member("b.o", bytes_of("cd"));
  // The table holds "a_rather_long_name.o/\n", 22 bytes with the slash at offset 20, so this
  // header is at 8 + 60 + 22 = 90, and "/22" is the first reference past the table.
  const std::size_t long_first = long_named.header_offset(0);
  const ArchiveBuilder unindexed = ArchiveBuilder(SymbolIndex::none).member("a.o", bytes_of("ab"));
  const auto name_of_first = [&](std::string_view name) {
    // With neither an index nor long names, the first header directly follows the 8 bytes of the
    // magic.
    return patched(unindexed.bytes(), B::name_field + 8, padded(name, 16));
  };
  const auto size_of_first = [&](std::string_view size) {
    return patched(plain, first + B::size_field, padded(size, 10));
  };
  // The index of `three`: the count, the offsets for main, helper and last at
  // 4, 8 and 12, then "main\0helper\0last\0" and a padding NUL.
  constexpr std::size_t index_at = 8 + B::header_size;
  // The literal is split because 'E' is a hex digit and would otherwise become part of the \x
  // escape.
  Bytes cut_elf = bytes_of("\x7f"
                           "ELF");
  // These 12 bytes complete the 16 of e_ident, a valid start for a 64-bit header that should have
  // 64 bytes.
  cut_elf.insert(cut_elf.end(), {ELFCLASS64, ELFDATA2LSB, EV_CURRENT, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes cut_short = plain;
  // 30 spaces are half of a header, too few for a fourth member.
  cut_short.insert(cut_short.end(), 30, ' ');

  // The numbers in the messages follow from the patches. A count of 3 with 01 in its third byte is
  // 0x103 = 259, and the 30 bytes after the count have room for 7 offsets. Overwriting the NULs
  // after helper and last leaves "main" and "helper!last!", ended by the padding NUL: 2 names for
  // 3 symbols. The contents of foo.o start at 228 + 60 = 0x120. With a size of 5 they would end at
  // 293, one byte past the end.
  return {
      {"NotAnArchive", object(true, {}), "not an archive (it does not begin with \"!<arch>\")"},
      {"ThinArchive", bytes_of("!<thin>\n"), "thin archives are not supported"},
      {"HeaderCutShort", cut_short, "member 4: its header is cut short by the end of the archive"},
      {"HeaderWithoutItsEndMarker", patched(plain, first + B::end_field, "`x"),
       R"(member 1 (a.o): its header does not end in "`\n")"},
      {"SizeWithALetter", size_of_first("2x"),
       "member 1 (a.o): its size \"2x\" is not a decimal number"},
      {"NegativeSize", size_of_first("-2"),
       "member 1 (a.o): its size \"-2\" is not a decimal number"},
      {"SizeAfterASpace", size_of_first(" 2"),
       "member 1 (a.o): its size \" 2\" is not a decimal number"},
      {"NoSize", size_of_first(""), "member 1 (a.o): its size \"\" is not a decimal number"},
      {"SizePastTheEnd", patched(plain, three.header_offset(2) + B::size_field, padded("5", 10)),
       "member 3 (foo.o): its size runs past the end of the archive"},
      {"HugeSize", size_of_first("9999999999"),
       "member 1 (a.o): its size runs past the end of the archive"},
      {"LongNamedSizePastTheEnd",
       patched(long_named.bytes(), long_named.header_offset(1) + B::size_field, padded("99", 10)),
       "member 2 (b.o): its size runs past the end of the archive"},
      {"LongNamedSizeOfTheArchive",
       patched(long_named.bytes(), long_first + B::size_field, padded("1000", 10)),
       "member 1 (a_rather_long_name.o): its size runs past the end of the archive"},
      {"IndexSizePastTheEnd", patched(plain, 8 + B::size_field, padded("1000", 10)),
       "the symbol index: its size runs past the end of the archive"},
      {"LongNamePastTheTable",
       patched(long_named.bytes(), long_first + B::name_field, padded("/22", 16)),
       "member 1 (/22): its long name at offset 22 lies past the end of the `//` table"},
      {"LongNameWithoutATable", name_of_first("/0"),
       "member 1 (/0): its long name is in a `//` table that does not come before it"},
      {"LongNameNotEndedBySlash", patched(long_named.bytes(), 8 + B::header_size + 20, "_"),
       "member 1 (/0): its long name is empty or not ended by '/'"},
      {"LongNameReferenceWithALetter", name_of_first("/0x"),
       "member 1 (/0x): its name begins with '/' but is no long name reference (/N)"},
      {"UnknownSpecialName", name_of_first("/ECOFF"),
       "member 1 (/ECOFF): its name begins with '/' but is no long name reference (/N)"},
      {"BsdLongName", name_of_first("#1/2"),
       "member 1 (#1/2): BSD-style long names are not supported"},
      {"EmptyName", name_of_first(""), "member 1: its name is empty"},
      {"NameWithANewline", patched(name_of_first("a\nb.o/"), 8 + B::size_field, padded("99", 10)),
       "member 1 (a\\x0ab.o): its size runs past the end of the archive"},
      {"IndexTooShortForItsCount", name_of_first("/"),
       "the symbol index is too short to hold its count"},
      {"IndexCountingTooMany", patched(plain, index_at + 2, "\x01"),
       "the symbol index counts 259 symbols but has room for 7 offsets"},
      {"IndexWithTooFewNames", patched(patched(plain, index_at + 16 + 11, "!"), index_at + 32, "!"),
       "the symbol index holds fewer names than its 3 symbols"},
      {"IndexOffsetWhereNoMemberStarts", patched(plain, index_at + 8, big_endian32(0x1234)),
       "the symbol index names an offset 0x1234 where no member starts (symbol helper)"},
      {"IndexOffsetOfTheIndexItself", patched(plain, index_at + 4, big_endian32(8)),
       "the symbol index names an offset 0x8 where no member starts (symbol main)"},
      {"IndexOffsetOfAMembersContents",
       patched(plain, index_at + 12, big_endian32(three.header_offset(2) + B::header_size)),
       "the symbol index names an offset 0x120 where no member starts (symbol last)"},
      // libelf opens every member it passes, and cannot open a cut ELF header.
      {"MemberWithACutElfHeader",
       ArchiveBuilder(SymbolIndex::none).member("a.o", cut_elf).member("b.o", {}).bytes(),
       "member 1 (a.o): libelf cannot open it (invalid ELF file data)"},
  };
}

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, NameTheMemberAndWhatIsWrong) {
  const auto archive = read_archive(GetParam().file);
  // error() may only be read when there is no value, so this has to end the test. The comparison
  // after it takes the whole text: rewording a message in the reader means changing it here too.
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error(), GetParam().message);
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Archive, Refusals, testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

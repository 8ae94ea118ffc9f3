// SPDX-License-Identifier: MIT
#include "elf_section.hpp"

#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <string>
#include <vector>

namespace {

using skarn_elf::ElfError;
using skarn_elf_cli::find_section;
using skarn_elf_cli::SectionRange;

// Checks find_section against ELF files built in memory. One template lays out a small well-formed
// file for either class, and helpers return edited copies of it, so that a refusal follows from
// one or two known changes. The table of refusals compares both the kind of error and its exact
// message; the other tests cover unusual but valid files, an error left over in libelf, and a huge
// name table. Headers are copied as they lie in host memory, so the little-endian marking is true
// only on a little-endian host.
constexpr char names[] = "\0.data\0.bss\0.shstrtab";
// Offsets into names, to be recounted when it changes: the first NUL is byte 0, ".data" and its
// NUL take 1 to 6, ".bss" and its NUL 7 to 11, and ".shstrtab" starts at 12.
constexpr std::size_t data_name = 1;
constexpr std::size_t bss_name = 7;
constexpr std::size_t shstrtab_name = 12;
constexpr std::size_t data_size = 16;

// Copies bytes because the vector promises no alignment for T at this offset. Nothing checks the
// range: the caller must have sized the file to hold `at` plus the size of the value.
template <class T> void put(std::vector<std::uint8_t>& file, std::size_t at, const T& value) {
  std::memcpy(file.data() + at, &value, sizeof value);
}

// A relocatable file laid out as header, section headers, names, then .data,
// so that cutting the tail leaves the headers readable.
template <class Ehdr, class Shdr> std::vector<std::uint8_t> object_file(unsigned char elf_class) {
  constexpr std::size_t headers = sizeof(Ehdr);
  constexpr std::size_t count = 4;
  // With 64-byte ELF64 headers the names start at 64 + 4 * 64 = 320 and, being 22 bytes with the
  // literal's own NUL, put .data at 342. For ELF32 the same sums give 52 + 4 * 40 = 212 and 234.
  constexpr std::size_t names_at = headers + count * sizeof(Shdr);
  constexpr std::size_t data_at = names_at + sizeof names;
  // The vector starts zeroed, and section header 0 is left that way: it is the null section ELF
  // reserves.
  std::vector<std::uint8_t> file(data_at + data_size);
  Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = elf_class;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_machine = EM_NONE;
  header.e_version = EV_CURRENT;
  header.e_shoff = headers;
  header.e_ehsize = sizeof(Ehdr);
  header.e_shentsize = sizeof(Shdr);
  header.e_shnum = count;
  // The position of .shstrtab among the headers written below, the same number as names_index.
  header.e_shstrndx = 3;
  put(file, 0, header);
  Shdr data{};
  data.sh_name = data_name;
  data.sh_type = SHT_PROGBITS;
  data.sh_offset = data_at;
  data.sh_size = data_size;
  put(file, headers + sizeof(Shdr), data);
  Shdr bss{};
  bss.sh_name = bss_name;
  bss.sh_type = SHT_NOBITS;
  bss.sh_offset = data_at;
  // A NOBITS section takes no bytes in the file, so a size that would run past the end from
  // data_at is still well-formed.
  bss.sh_size = 64;
  put(file, headers + 2 * sizeof(Shdr), bss);
  Shdr strings{};
  strings.sh_name = shstrtab_name;
  strings.sh_type = SHT_STRTAB;
  strings.sh_offset = names_at;
  strings.sh_size = sizeof names;
  put(file, headers + 3 * sizeof(Shdr), strings);
  std::memcpy(file.data() + names_at, names, sizeof names);
  return file;
}

std::vector<std::uint8_t> elf64() {
  return object_file<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64);
}
std::vector<std::uint8_t> elf32() {
  return object_file<Elf32_Ehdr, Elf32_Shdr>(ELFCLASS32);
}

// Lets a test compare messages whichever of the two kinds the error is. Another kind gives
// "<other>", which matches no expected message and so fails the comparison.
std::string message_of(const ElfError& error) {
  if (const auto* object = error.get_if<ElfError::Object>())
    return std::string(object->message);
  if (const auto* tool = error.get_if<ElfError::Tool>())
    return tool->message;
  return "<other>";
}

TEST(FindSection, GivesTheFileRangeOfASectionInBothClasses) {
  for (const auto& file : {elf64(), elf32()}) {
    // .data is the last thing in the file, so its place follows from the end in both classes: 358
    // - 16 = 342 and 250 - 16 = 234.
    const std::size_t data_at = file.size() - data_size;
    EXPECT_EQ(find_section(file, ".data"), (SectionRange{data_at, data_size}));
    // The names stand right before .data, and their size counts the final NUL.
    EXPECT_EQ(find_section(file, ".shstrtab"),
              (SectionRange{data_at - sizeof names, sizeof names}));
  }
}

struct Refusal {
  const char* name;
  std::vector<std::uint8_t> file;
  const char* section;
  std::size_t index; // ElfError alternative: 1 Object, 3 Tool
  const char* message;
};

// Only the marking changes. The other fields keep their byte order, so a reader that swapped and
// used them before refusing the marking would see nonsense offsets and give another message.
std::vector<std::uint8_t> big_endian() {
  auto file = elf64();
  file[EI_DATA] = ELFDATA2MSB;
  return file;
}

// One field of the ELF64 file header, replaced.
template <class T>
std::vector<std::uint8_t> with_header(std::vector<std::uint8_t> file, T Elf64_Ehdr::* field,
                                      T value) {
  // The file comes in by value, so the caller's copy stays as it was and calls can be nested.
  // Callers spell out T because a plain integer argument would otherwise be deduced as int and
  // clash with the field's type.
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  header.*field = value;
  put(file, 0, header);
  return file;
}

// One field of section `index`'s header in the ELF64 file, replaced.
template <class T>
std::vector<std::uint8_t> with_field(std::vector<std::uint8_t> file, std::size_t index,
                                     T Elf64_Shdr::* field, T value) {
  Elf64_Shdr header;
  // The section headers follow the file header directly, so that of section 2 starts at 64 + 2 *
  // 64 = 192. This holds for the ELF64 layout only.
  const std::size_t at = sizeof(Elf64_Ehdr) + index * sizeof header;
  std::memcpy(&header, file.data() + at, sizeof header);
  header.*field = value;
  put(file, at, header);
  return file;
}

// These follow the order in which object_file writes the headers; .bss is section 2.
constexpr std::size_t data_index = 1;
constexpr std::size_t names_index = 3;

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> file, std::size_t keep) {
  // Drops the tail when `keep` is below the size; a larger value would pad with zeros instead.
  // Keeping 64 + 10 bytes ends the file inside the first section header.
  file.resize(keep);
  return file;
}

// Test names, not a dump of the bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, NameTheReason) {
  const auto& refusal = GetParam();
  const auto found = find_section(refusal.file, refusal.section);
  // Stops the test here, since there is no error to read once a section was found.
  ASSERT_FALSE(found.has_value());
  // Checked apart from the text, because message_of gives the message of either kind without
  // telling which it was.
  EXPECT_EQ(found.error().index(), refusal.index);
  EXPECT_EQ(message_of(found.error()), refusal.message);
}

// Kind 1 refuses the file as malformed or unsupported, kind 3 the section asked for in a file that
// otherwise reads well. Several rows sit right at a limit: name table index 4 is one past the last
// section, a header size of 63 is one short of 64, and a count of 5 needs 64 + 5 * 64 = 384 bytes
// where the file has 358.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    testing::Values(
        Refusal{"missing", elf64(), ".text", 3, "no section named .text"},
        Refusal{"nobits", elf32(), ".bss", 3, "section .bss has no contents in the file (NOBITS)"},
        Refusal{"big_endian", big_endian(), ".data", 1, "big-endian ELF files are not supported"},
        Refusal{"not_elf", std::vector<std::uint8_t>(100, 'x'), ".data", 1, "not an ELF file"},
        Refusal{"empty", {}, ".data", 1, "not an ELF file"},
        Refusal{"data_cut_short", cut(elf64(), elf64().size() - 1), ".data", 1,
                "section extends past the end of the file"},
        Refusal{"headers_cut_short", cut(elf64(), sizeof(Elf64_Ehdr) + 10), ".data", 1,
                "section headers extend past the end of the file"},
        Refusal{
            "compressed_names",
            with_field<Elf64_Xword>(elf64(), names_index, &Elf64_Shdr::sh_flags, SHF_COMPRESSED),
            ".data", 1, "compressed section names are not supported"},
        Refusal{"compressed_section",
                with_field<Elf64_Xword>(elf64(), data_index, &Elf64_Shdr::sh_flags, SHF_COMPRESSED),
                ".data", 3, "section .data is compressed (SHF_COMPRESSED)"},
        Refusal{"names_past_the_end",
                with_field<Elf64_Xword>(elf64(), names_index, &Elf64_Shdr::sh_size, 1 << 20),
                ".data", 1, "section names extend past the end of the file"},
        // The last name loses its terminator when the table is one byte short.
        Refusal{
            "name_unterminated",
            with_field<Elf64_Xword>(elf64(), names_index, &Elf64_Shdr::sh_size, sizeof names - 1),
            ".data", 1, "the section-name table does not end with a NUL byte"},
        // Any section's, not only the one asked for: the rules of every reader.
        Refusal{"name_offset_past_the_table",
                with_field<Elf64_Word>(elf64(), 2, &Elf64_Shdr::sh_name, 0xffffffff), ".data", 1,
                "a section's name lies past the end of the section-name table"},
        Refusal{"names_not_a_string_table",
                with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shstrndx, data_index), ".data", 1,
                "the section-name table (e_shstrndx) is not a string table"},
        Refusal{"names_index_past_the_sections",
                with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shstrndx, 4), ".data", 1,
                "the section-name table index (e_shstrndx) names no section"},
        Refusal{"names_index_reserved",
                with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shstrndx, SHN_LORESERVE), ".data",
                1, "the section-name table index (e_shstrndx) names no section"},
        Refusal{"names_escape_past_the_sections",
                with_field<Elf64_Word>(with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shstrndx,
                                                               SHN_XINDEX),
                                       0, &Elf64_Shdr::sh_link, 4),
                ".data", 1, "the section-name table index (e_shstrndx) names no section"},
        // Without a section-name table every section is unnamed, so a name
        // offset other than 0 lies past it.
        Refusal{"no_names", with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shstrndx, SHN_UNDEF),
                ".data", 1, "a section's name lies past the end of the section-name table"},
        Refusal{"header_size_short", with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shentsize, 63),
                ".data", 1, "e_shentsize is not the size of a section header of the file's class"},
        Refusal{"header_size_long", with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shentsize, 100),
                ".data", 1, "e_shentsize is not the size of a section header of the file's class"},
        Refusal{"count_escape_empty", with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shnum, 0),
                ".data", 1,
                "e_shnum is 0 and section 0 holds no count, but section headers stand at e_shoff"},
        Refusal{"count_escape_past_the_end",
                with_field<Elf64_Xword>(with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shnum, 0),
                                        0, &Elf64_Shdr::sh_size, 5),
                ".data", 1, "section headers extend past the end of the file"},
        Refusal{"prefix_is_not_the_name", elf64(), ".dat", 3, "no section named .dat"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The count and the name table's index in section 0, as files with
// SHN_LORESERVE sections or more keep them, read as the header's own fields.
TEST(FindSection, CountsEscapedToSectionZeroReadAsTheHeaderFields) {
  // A zero e_shnum sends the reader to sh_size of section 0 for the count, and SHN_XINDEX to its
  // sh_link for the name table. Both fields are filled in below, so the file describes the same
  // four sections as before.
  auto file = with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shnum, 0);
  file = with_header<Elf64_Half>(file, &Elf64_Ehdr::e_shstrndx, SHN_XINDEX);
  file = with_field<Elf64_Xword>(file, 0, &Elf64_Shdr::sh_size, 4);
  file = with_field<Elf64_Word>(file, 0, &Elf64_Shdr::sh_link, names_index);
  const std::size_t data_at = file.size() - data_size;
  EXPECT_EQ(find_section(file, ".data"), (SectionRange{data_at, data_size}));
}

// A file may have no section-name table: then every section is unnamed.
TEST(FindSection, WithoutASectionNameTableEverySectionIsUnnamed) {
  auto file = with_header<Elf64_Half>(elf64(), &Elf64_Ehdr::e_shstrndx, SHN_UNDEF);
  // Section 0 already has name offset 0. The others must be cleared too, as any other offset would
  // get the whole file refused, which the no_names row checks.
  for (std::size_t index = 1; index < 4; ++index)
    file = with_field<Elf64_Word>(file, index, &Elf64_Shdr::sh_name, 0);
  const auto missing = find_section(file, ".data");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(message_of(missing.error()), "no section named .data");
  // The range expected is that of section 1, the first after the null section, although .bss and
  // .shstrtab now carry the same name offset.
  EXPECT_EQ(find_section(file, ""), (SectionRange{file.size() - data_size, data_size}));
}

// Found by the fuzzer: an error libelf kept from an earlier call became the
// answer for the next file.
TEST(FindSection, AnEarlierLibelfErrorIsNotThisFilesError) {
  // libelf wants its version agreed before elf_begin; without this the next call would fail for
  // that reason and not for the bad descriptor.
  ASSERT_NE(elf_version(EV_CURRENT), EV_NONE);
  ASSERT_EQ(elf_begin(-1, ELF_C_READ, nullptr), nullptr); // leaves an error unread
  const auto missing = find_section(elf64(), ".missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(message_of(missing.error()), "no section named .missing");
}

// Tens of thousands of sections, each named at its own offset in one run of
// 16 MiB without a NUL that the table's last byte ends: a reader that looks
// for the end of each name scans the run again per section, 800 GB in all.
TEST(FindSection, ManySectionsNamedInsideOneHugeNameTableAreOneStep) {
  // Below SHN_LORESERVE (0xff00, or 65280), so the count still fits in e_shnum without the escape
  // through section 0.
  constexpr std::size_t count = 50000;
  constexpr std::size_t table_size = std::size_t{16} << 20;
  constexpr std::size_t headers_at = sizeof(Elf64_Ehdr);
  constexpr std::size_t table_at = headers_at + count * sizeof(Elf64_Shdr);
  constexpr std::size_t data_at = table_at + table_size;
  // The fill makes the name table one long run of 'y'. It also covers the headers, so each of them
  // has to be written over below.
  std::vector<std::uint8_t> file(data_at + 8, 'y');
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_version = EV_CURRENT;
  header.e_shoff = headers_at;
  header.e_ehsize = sizeof header;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = count;
  header.e_shstrndx = 1;
  put(file, 0, header);
  // Section 0 is outside the loop and would otherwise keep the fill in its fields.
  std::memset(file.data() + headers_at, 0, sizeof(Elf64_Shdr));
  for (std::size_t index = 1; index < count; ++index) {
    Elf64_Shdr section{};
    // "target" and its NUL take bytes 0 to 6 of the table, so the first name starts at 8 and the
    // last at most at 50005.
    section.sh_name = static_cast<Elf64_Word>(7 + index); // inside the run of 'y'
    section.sh_type = index == 1 ? SHT_STRTAB : SHT_PROGBITS;
    section.sh_offset = index == 1 ? table_at : data_at;
    section.sh_size = index == 1 ? table_size : 0;
    put(file, headers_at + index * sizeof section, section);
  }
  // Replaces the last header the loop wrote, so a search in order passes the other sections before
  // it finds this one.
  Elf64_Shdr target{};
  target.sh_name = 0;
  target.sh_type = SHT_PROGBITS;
  target.sh_offset = data_at;
  target.sh_size = 8;
  put(file, headers_at + (count - 1) * sizeof target, target);
  // Seven bytes, so that the NUL is copied too and the name ends before the run begins.
  std::memcpy(file.data() + table_at, "target", 7);
  // A table that does not end with a NUL is refused, as the name_unterminated row shows, and the
  // search would never be reached.
  file[table_at + table_size - 1] = '\0';
  EXPECT_EQ(find_section(file, "target"), (SectionRange{data_at, 8}));
  // A name that is not there makes the search go through the whole list again. Nothing here
  // measures time: a reader that rescans the run would show as a test that takes far too long.
  const auto missing = find_section(file, ".data");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(message_of(missing.error()), "no section named .data");
}

} // namespace

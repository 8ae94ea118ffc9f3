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
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_objects::fixture {

using test_objects::Builder;
using test_objects::Entry;

// Serves twice: as the --base value in fixture_options() and as the origin that expected_image()
// subtracts to turn an address into an image offset, so .data starts at 0x4c040 - 0x4c000 = 0x40
// in the image.
constexpr std::uint32_t base = 0x4c000;

// The fixture's layout from --base 0x4c000: .text (0x20 bytes, align 4),
// .bss (0x20, align 16) in the middle, .data (0x18, align 8); .debug_info is
// not allocated.
constexpr std::uint64_t text_at = 0x4c000;
// .text ends at 0x4c000 + 0x20 = 0x4c020, already a multiple of 16, so no padding precedes .bss.
constexpr std::uint64_t bss_at = 0x4c020;
constexpr std::uint64_t data_at = 0x4c040;
// 0x4c040 + 0x18; the image therefore spans 0x58 bytes. A change to a section's size or alignment
// in make_fixture() has to be carried through these constants by hand.
constexpr std::uint64_t image_end = 0x4c058;

// The values are symbol table indexes, so their order must be the order in which make_fixture()
// adds the symbols, after the null symbol at 0. The two local ones come first, as ELF requires
// locals to precede globals. Inserting a symbol in one place and not the other would make the
// entries refer to the wrong symbols.
enum Symbol : std::uint8_t { none, data_section, table, start, abs_value, ext, maybe };
constexpr std::uint64_t ext_value = 0x4c100; // given with --defsym

// S for each symbol, as the layout above gives it.
constexpr std::uint64_t value_of(std::uint32_t symbol) {
  switch (symbol) {
  case data_section: return data_at;
  // The 8 is the offset that make_fixture() gives table inside .data, so S is 0x4c048.
  case table: return data_at + 8;
  case start: return text_at;
  case abs_value: return 0x1234;
  case ext: return ext_value;
  default: return 0; // none, and the weak undefined one
  }
}

// One relocation to make and to check. The entry's offset counts from the start of its own
// section, so .text and .data can both have a field at 0.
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
  // The base matters because the range of some types moves with it: type 9 with base 0x4c000 takes
  // values from 0x4c000 up, so the same value can fit at one base and not at another.
  const auto outcome = reference::expect(bytes.size(), entry.offset, entry.type, value, image_base);
  // A refusal here means that the table above is inconsistent with the model, not that the loader
  // failed, so it is thrown rather than reported as a test expectation.
  if (outcome.kind != reference::Kind::ok)
    throw std::logic_error("the fixture's field of type " + std::to_string(entry.type) +
                           " cannot hold " + std::to_string(value));
  // Byte i takes bits 8i to 8i + 7 of the mask and of the field. A type 4 value of 0x4c048 is thus
  // stored as 0x48, 0xc0, 0x04, 0x00.
  for (std::size_t i = 0; i < outcome.width; ++i) {
    const auto mask = static_cast<std::uint8_t>(outcome.mask >> (8 * i));
    const auto bits = static_cast<std::uint8_t>(outcome.bits >> (8 * i));
    auto& byte = bytes[entry.offset + i];
    // Bits outside the mask keep what the section held, so a field that shares its bytes with
    // other bits leaves those as they were.
    byte = static_cast<std::uint8_t>((byte & ~mask) | (bits & mask));
  }
}

// Keeps the section bytes beside the builder because expected_image() starts from what the object
// stores and patches its own copy.
struct Fixture {
  Builder builder;
  std::vector<std::uint8_t> text;
  std::vector<std::uint8_t> data;
};

// The object, its sections' bytes as stored (REL fields hold their addends).
inline Fixture make_fixture(bool elf64, bool rela) {
  // The filler is not zero, so a stray write outside a field shows up when images are compared: a
  // cleared bit in .text, and a bit changed either way where .data has the opposite value.
  Fixture made{Builder(elf64), std::vector<std::uint8_t>(0x20, 0xff),
               std::vector<std::uint8_t>(0x18, 0xa5)};
  std::vector<Entry> text_entries;
  std::vector<Entry> data_entries;
  for (const Field& field : fields) {
    Entry entry = field.entry;
    // A RELA entry carries its addend itself and its section keeps the plain filler. A REL entry
    // has no room for one, so the addend goes into the field.
    if (!rela) {
      // The addend alone is encoded, with base 0, because no symbol or base has been added yet.
      // For the type 9 field that is 0x10, where the finished value will be 0x4c050.
      encode(field.in_text ? made.text : made.data, entry, static_cast<std::uint64_t>(entry.addend),
             0);
      entry.addend = 0;
    }
    (field.in_text ? text_entries : data_entries).push_back(entry);
  }
  // Sections are numbered from 1 in the order added: .text 1, .bss 2, .data 3, .debug_info 4. The
  // loader lays the allocated ones out in this order too, which the address constants above rely
  // on.
  Builder& b = made.builder;
  const auto text = b.progbits(".text", made.text, SHF_ALLOC | SHF_EXECINSTR, 4);
  b.nobits(".bss", 0x20, 16);
  const auto data = b.progbits(".data", made.data, SHF_ALLOC | SHF_WRITE, 8);
  // Without SHF_ALLOC it gets no address and no place in the image, yet it has a relocation below,
  // so the fixture also covers entries that can be listed but must not touch the image.
  const auto debug = b.progbits(".debug_info", std::vector<std::uint8_t>(8), 0);
  // From here on the order of the calls must follow the Symbol enum.
  b.section_symbol(data);
  b.symbol({"table", STB_LOCAL, STT_OBJECT, static_cast<std::uint16_t>(data), 8});
  b.symbol({"start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  b.symbol({"abs_value", STB_GLOBAL, STT_NOTYPE, SHN_ABS, 0x1234});
  b.symbol({"ext", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  // Weak and undefined, and fixture_options() gives it no value, so it resolves to 0 without an
  // error. A global binding would make it an undefined symbol problem.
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
  // ext is a global undefined symbol; without this value the load would record a problem and no
  // image could be built.
  options.symbol_values = {{"ext", ext_value}};
  return options;
}

// The image from the base to the end of .data, every field applied.
inline std::vector<std::uint8_t> expected_image(const Fixture& fixture) {
  // Starting from zeros settles the 0x20 bytes of .bss at image offset 0x20, which nothing below
  // writes.
  std::vector<std::uint8_t> expected(image_end - base, 0);
  std::vector<std::uint8_t> text = fixture.text;
  std::vector<std::uint8_t> data = fixture.data;
  for (const Field& field : fields) {
    // S + A with the addend from the table, not from the stored bytes. REL and RELA objects must
    // therefore give the same image: in the REL case the encoding replaces the addend held in the
    // field.
    const std::uint64_t value =
        value_of(field.entry.symbol) + static_cast<std::uint64_t>(field.entry.addend);
    // Type 0 changes nothing, so its bytes keep the filler.
    if (field.entry.type != 0)
      encode(field.in_text ? text : data, field.entry, value, base);
  }
  std::ranges::copy(text, expected.begin());
  std::ranges::copy(data, expected.begin() + (data_at - base));
  return expected;
}

// Each way a hostile object can break the rules, and its exact message.
struct Breakage {
  const char* name;
  // A plain function pointer, so the lambdas in breakages() must not capture anything. It edits
  // the file in place and may shorten it.
  void (*apply)(std::vector<std::uint8_t>& file);
  skarn_elf_cli::Problem problem;
  // The machine the loader is told to accept. An empty value accepts any machine, as the last case
  // needs.
  std::optional<std::uint16_t> machine = test_objects::vortan;
};

// Section indexes in the small object below.
constexpr std::size_t text_index = 1, rela_index = 2, symtab_index = 3, strtab_index = 4;

// Six section headers counting the null one, and two symbols, the null one and start; the expected
// messages quote both numbers. The single entry is valid, so the object loads until a breakage is
// applied.
inline std::vector<std::uint8_t> small_object() {
  Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  b.symbol({"start", STB_GLOBAL, STT_NOTYPE, static_cast<std::uint16_t>(text), 0});
  b.relocations(".rela.text", true, text, {{0, 4, 1, 0}});
  return b.bytes();
}

// The width written is the size of T, so callers name the type for narrow header fields: a bare
// int would write four bytes and run over the next field. The caller must keep at + sizeof(T)
// within the file.
template <class T> void poke(std::vector<std::uint8_t>& file, std::size_t at, T value) {
  std::memcpy(file.data() + at, &value, sizeof value);
}

// Offsets inside an Elf64_Shdr.
constexpr std::size_t sh_type = 4, sh_flags = 8, sh_offset = 24, sh_size = 32, sh_link = 40,
                      sh_info = 44, sh_addralign = 48, sh_entsize = 56;
// Offsets inside an Elf64_Ehdr.
constexpr std::size_t e_shentsize = 58, e_shnum = 60, e_shstrndx = 62;

inline void set_header(std::vector<std::uint8_t>& file, std::size_t section, std::size_t field,
                       std::uint64_t value) {
  const std::size_t at = Builder::header_field(file, true, section, field);
  // These three are 32-bit fields in an Elf64_Shdr. Writing eight bytes at sh_link (40) would also
  // overwrite sh_info (44).
  if (field == sh_link || field == sh_info || field == sh_type)
    poke(file, at, static_cast<std::uint32_t>(value));
  else
    poke(file, at, value);
}

// A 64-bit field of an Elf64_Shdr: sh_offset, sh_size.
inline std::uint64_t get_header(const std::vector<std::uint8_t>& file, std::size_t section,
                                std::size_t field) {
  std::uint64_t value = 0;
  // Reads eight bytes whatever the field, so a 32-bit one such as sh_link would come back mixed
  // with its neighbour.
  std::memcpy(&value, file.data() + Builder::header_field(file, true, section, field), 8);
  return value;
}

// Test names, not a dump of the bytes.
inline void PrintTo(const Breakage& breakage, std::ostream* out) {
  *out << breakage.name;
}

// Every breakage, each with the object it is made on (small_object()).
inline std::vector<Breakage> breakages() {
  // Each case is applied to a fresh object and expects one problem, so a change must not break a
  // second rule that is reported along with the first.
  return {

      Breakage{"NotElf", [](auto& file) { file[1] = 'X'; }, {"", "not an ELF file"}},
      Breakage{"CutShort",
               [](auto& file) { file.resize(40); },
               {"", "the file is cut short, inside its ELF header"}},
      Breakage{"BigEndian",
               [](auto& file) { file[EI_DATA] = ELFDATA2MSB; },
               {"", "big-endian ELF files are not supported"}},
      Breakage{"Executable",
               [](auto& file) { poke<std::uint16_t>(file, 16, ET_EXEC); },
               {"", "not a relocatable object: its type is ET_EXEC (2), not ET_REL"}},
      Breakage{"OtherMachine",
               [](auto& file) { poke<std::uint16_t>(file, 18, EM_X86_64); },
               {"", "the object is for machine 62 (0x3e), not 33349 (0x8245); --machine 62 or "
                    "--machine any takes it"}},
      Breakage{"SectionHeadersCut",
               [](auto& file) { file.resize(file.size() - 10); },
               {"", "section headers extend past the end of the file"}},
      // The header's section fields, and the escapes to section 0 they may hold.
      Breakage{"SectionHeaderSizeZero",
               [](auto& file) { poke<std::uint16_t>(file, e_shentsize, 0); },
               {"", "e_shentsize is not the size of a section header of the file's class"}},
      Breakage{"SectionHeaderSizeOne",
               [](auto& file) { poke<std::uint16_t>(file, e_shentsize, 1); },
               {"", "e_shentsize is not the size of a section header of the file's class"}},
      Breakage{"SectionHeaderSizeOneShort",
               [](auto& file) { poke<std::uint16_t>(file, e_shentsize, 63); },
               {"", "e_shentsize is not the size of a section header of the file's class"}},
      Breakage{"SectionHeaderSizeLarger",
               [](auto& file) { poke<std::uint16_t>(file, e_shentsize, 100); },
               {"", "e_shentsize is not the size of a section header of the file's class"}},
      Breakage{"SectionCountEscapeHoldsNoCount",
               [](auto& file) { poke<std::uint16_t>(file, e_shnum, 0); },
               {"", "e_shnum is 0 and section 0 holds no count, but section headers stand at "
                    "e_shoff"}},
      Breakage{"SectionCountEscapePastTheEnd",
               [](auto& file) {
                 // An e_shnum of 0 sends the reader to sh_size of section 0 for the count. 1000
                 // headers of 64 bytes need 64000 bytes, far more than this object has.
                 poke<std::uint16_t>(file, e_shnum, 0);
                 set_header(file, 0, sh_size, 1000);
               },
               {"", "section headers extend past the end of the file"}},
      Breakage{"NameTableEscapeNamesNoSection",
               [](auto& file) {
                 // SHN_XINDEX sends the reader to sh_link of section 0. With six sections the last
                 // index is 5, so 6 is the first that names nothing.
                 poke<std::uint16_t>(file, e_shstrndx, SHN_XINDEX);
                 set_header(file, 0, sh_link, 6);
               },
               {"", "the section-name table index (e_shstrndx) names no section"}},
      Breakage{"NameTableEscapeNamesNoStringTable",
               [](auto& file) {
                 // The escaped index is in range this time but leads to .text, so the section's
                 // type has to be checked after its index.
                 poke<std::uint16_t>(file, e_shstrndx, SHN_XINDEX);
                 set_header(file, 0, sh_link, text_index);
               },
               {"", "the section-name table (e_shstrndx) is not a string table"}},
      Breakage{"NameTableIndexReserved",
               [](auto& file) { poke<std::uint16_t>(file, e_shstrndx, SHN_LORESERVE); },
               {"", "the section-name table index (e_shstrndx) names no section"}},
      Breakage{"SectionPastTheEnd",
               [](auto& file) { set_header(file, text_index, sh_size, file.size()); },
               {"section 1", "runs past the end of the file"}},
      Breakage{"SymbolTablePastTheEnd",
               [](auto& file) { set_header(file, symtab_index, sh_offset, file.size() - 8); },
               {"section 3", "runs past the end of the file"}},
      Breakage{"StringTableWithoutNul",
               [](auto& file) {
                 // One past the table's last byte in the file. Replacing that byte removes the NUL
                 // that ends the last name.
                 const std::uint64_t end = get_header(file, strtab_index, sh_offset) +
                                           get_header(file, strtab_index, sh_size);
                 file[end - 1] = 'x';
               },
               {".symtab", "its string table .strtab does not end with a NUL byte"}},
      Breakage{"InfoOutOfRange",
               [](auto& file) { set_header(file, rela_index, sh_info, 99); },
               {".rela.text", "sh_info 99 names no section of the object's 6"}},
      Breakage{"LinkNotTheSymbolTable",
               [](auto& file) { set_header(file, rela_index, sh_link, strtab_index); },
               {".rela.text", "sh_link 4 is not the symbol table (section 3)"}},
      Breakage{"EntrySizeWrong",
               [](auto& file) { set_header(file, rela_index, sh_entsize, 16); },
               {".rela.text", "sh_entsize 16 is not the 24 bytes of an Elf64_Rela entry"}},
      Breakage{"SizeNotWholeEntries",
               [](auto& file) { set_header(file, rela_index, sh_size, 23); },
               {".rela.text", "its size 0x17 is not a whole number of entries"}},
      Breakage{"CompressedRelocations",
               [](auto& file) { set_header(file, rela_index, sh_flags, SHF_COMPRESSED); },
               {".rela.text", "is compressed (SHF_COMPRESSED); relocation entries are read as "
                              "they lie, never inflated"}},
      // An Elf64_Chdr and 7 bytes of deflated data: no whole number of entries.
      Breakage{"CompressedRelocationsOfAnyLength",
               [](auto& file) {
                 // The size becomes 24 + 7 = 31, which is no multiple of 24 either. The expected
                 // message holds only if compression is checked before the entry size rule.
                 set_header(file, rela_index, sh_flags, SHF_COMPRESSED);
                 set_header(file, rela_index, sh_size, sizeof(Elf64_Chdr) + 7);
               },
               {".rela.text", "is compressed (SHF_COMPRESSED); relocation entries are read as "
                              "they lie, never inflated"}},
      Breakage{"AlignmentNotAPowerOfTwo",
               [](auto& file) { set_header(file, text_index, sh_addralign, UINT64_MAX); },
               {".text", "its alignment (sh_addralign) 0xffffffffffffffff is not a power of two"}},
      Breakage{"SymbolIndexOutOfRange",
               [](auto& file) {
                 // r_info lies 8 bytes into an Elf64_Rela, with the symbol index in the upper 32
                 // bits and the type in the lower. The object's valid indexes are 0 and 1.
                 poke<std::uint64_t>(file, get_header(file, rela_index, sh_offset) + 8,
                                     (std::uint64_t{7} << 32) | 4);
               },
               {".rela.text entry 0 (offset 0x0, type 4, symbol #7)",
                "symbol index 7 is past the 2 symbols of the object"}},
      Breakage{"AnyMachine",
               [](auto& file) {
                 // The machine is foreign but allowed here, so the load must get past that check
                 // and find the bad sh_info; index 0 is the null section, which cannot be
                 // relocated.
                 poke<std::uint16_t>(file, 18, EM_X86_64);
                 set_header(file, rela_index, sh_info, 0);
               },
               {".rela.text", "sh_info 0 names no section of the object's 6"},
               std::nullopt}};
}

} // namespace test_objects::fixture

// SPDX-License-Identifier: MIT
// The ELF and binary writers on executables laid out by hand, read back with
// binutils: readelf must find the sections, segments and symbols meant and
// warn of nothing, and objcopy -O binary must cut the image write_binary makes.
#include "output.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf_link::Executable;
using skarn_elf_link::OutputSection;
using skarn_elf_link::OutputSymbol;

// One scratch folder for the whole run, removed at exit.
const std::string& scratch_dir() {
  // The initialiser runs once, on the first call; later calls return the same path. mkdtemp
  // replaces the six X characters in place, which is why it gets the string's own writable buffer.
  static const std::string dir = [] {
    std::string pattern = testing::TempDir() + "skarn-elf-writer-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::string();
    // A function passed to atexit cannot capture, so the path sits in a static the handler can
    // name. It is built before the handler is registered, so the handler runs before the string is
    // destroyed.
    static const std::string removed = pattern;
    std::atexit([] { static_cast<void>(std::system(("rm -rf '" + removed + "'").c_str())); });
    return pattern;
  }();
  return dir;
}

// Reads in binary, so bytes come back unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` through the shell, its output and errors kept apart.
Outcome run(const std::string& command) {
  // Each call overwrites the same two files, so their contents are read back into the Outcome
  // before another command can run.
  const std::string out = scratch_dir() + "/stdout.txt";
  const std::string err = scratch_dir() + "/stderr.txt";
  Outcome outcome;
  // The status is the raw value from std::system: 0 means the command exited with 0, but other
  // values are not plain exit codes.
  outcome.status = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  return outcome;
}

// An executable and the bytes its sections view, which move with it.
class Image {
public:
  explicit Image(bool elf64) {
    executable.elf64 = elf64;
    executable.machine = 0x8245;
    // The end of the parameterised test looks for this entry point in readelf's header listing, so
    // the two must change together.
    executable.entry = 0x1000;
  }
  // Declaring the moves removes the implicit copies. A copied Image would have sections that still
  // view the bytes of the one it was copied from.
  Image(Image&&) = default;
  Image& operator=(Image&&) = default;

  // A section of `size` bytes of a pattern of its own (none for NOBITS),
  // loaded at `load` if given, else at its address.
  Image& section(std::string name, std::uint32_t type, std::uint64_t flags, std::uint64_t address,
                 std::uint64_t size, std::uint64_t alignment,
                 std::optional<std::uint64_t> load = std::nullopt) {
    OutputSection section{std::move(name),        type, flags,     address,
                          load.value_or(address), size, alignment, {}};
    // A NOBITS section keeps its size but views no bytes, so size and bytes.size() differ for it.
    if (type != SHT_NOBITS) {
      auto& bytes = contents_.emplace_back(size);
      // Each section starts at its own multiple of 0x11 and steps by 3: the first holds 0x11,
      // 0x14, 0x17, the second 0x22, 0x25, 0x28. Swapped or shifted contents therefore show up in
      // a byte comparison. The count is taken before the push, hence the + 1.
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0x11 * (executable.sections.size() + 1) + 3 * i);
      // The section only views the vector, which contents_ owns.
      section.bytes = bytes;
    }
    executable.sections.push_back(std::move(section));
    return *this;
  }
  // The symbol refers to its name without owning it, so the caller must keep the string alive and
  // in place for as long as the image is used. Literals do this by themselves.
  Image& symbol(OutputSymbol symbol) {
    executable.symbols.push_back(symbol);
    return *this;
  }

  Executable executable;

private:
  // A list, because its nodes stay where they are when more are added or the list is moved, so the
  // views in the sections remain valid.
  std::list<std::vector<std::uint8_t>> contents_;
};

constexpr std::uint64_t ax = SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint64_t wa = SHF_ALLOC | SHF_WRITE;

// readelf's rows, as much of them as the tests compare.
struct SectionRow {
  std::string name, type, flags;
  std::uint64_t address = 0, offset = 0, size = 0, entsize = 0, link = 0, info = 0, align = 0;
};
struct LoadRow {
  std::uint64_t offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0;
  std::string flags;
  std::uint64_t align = 0;
  // Compares the offset too, so a test that only cares about the layout in memory has to zero the
  // offsets first.
  bool operator==(const LoadRow&) const = default;
};
struct SymbolRow {
  std::uint64_t value = 0, size = 0;
  std::string type, bind, visibility, section, name;
};
struct Listing {
  std::vector<SectionRow> sections; // the null one included
  std::vector<LoadRow> loads;
  std::vector<SymbolRow> symbols; // the null one included
};

// gtest finds this overload by the argument's type and uses it when a comparison of segments
// fails, so addresses appear in hex as in readelf's output.
void PrintTo(const LoadRow& row, std::ostream* out) {
  *out << std::hex << "{off 0x" << row.offset << " vaddr 0x" << row.vaddr << " paddr 0x"
       << row.paddr << " filesz 0x" << row.filesz << " memsz 0x" << row.memsz << " " << row.flags
       << " align 0x" << row.align << "}";
}

// Base 16 takes digits with or without the 0x prefix, as readelf prints both: "0x1000" and
// "001000" each give 4096. Text that does not start with a number throws.
std::uint64_t number(const std::string& text) {
  return std::stoull(text, nullptr, 16);
}

// Splits at runs of white space, so the width of readelf's columns does not matter.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), {}};
}

// Walks readelf's output line by line, with `in` holding the first three letters of the table
// being read ("Sec", "Pro" or "Sym") and empty between tables. Rows are kept in file order, and
// both null entries are kept, so that entry i of an Executable is row i + 1 here.
Listing list(const std::string& path) {
  // -W keeps each entry on one line; without it readelf splits 64-bit rows in two and the word
  // positions below no longer hold.
  const Outcome shown = run("readelf -S -l -s -W '" + path + "'");
  Listing listing;
  std::istringstream lines(shown.out);
  std::string line;
  std::string in;
  while (std::getline(lines, line)) {
    if (line.starts_with("Section Headers:") || line.starts_with("Program Headers:") ||
        line.starts_with("Symbol table '.symtab'")) {
      in = line.substr(0, 3);
      // Consumed here, since the column names would otherwise be parsed as the first row.
      std::getline(lines, line); // the column names
      continue;
    }
    // The legend follows the last section row without a blank line, so it has to end the table as
    // well, or it would be read as one more section.
    if (line.empty() || line.starts_with("Key to Flags")) {
      in.clear();
      continue;
    }
    // This row has no name, so its words would not line up with the positions used for the others.
    // An empty row takes its place to keep the indexes right.
    if (in == "Sec" && line.starts_with("  [ 0]")) {
      listing.sections.emplace_back(); // the null one, nameless
    } else if (in == "Sec") {
      // "[ 1] .text PROGBITS 0000000000001000 000040 000013 00 AX 0 0 4"; Flg may be blank.
      const auto fields = words(line.substr(line.find(']') + 1));
      // The words are taken after the bracket because "[ 1]" splits into two words and "[10]" is
      // one.
      SectionRow row;
      // A section with flags has ten words and one without has nine, which moves all after the
      // flags one place forward: for .comment, link, info and alignment are words 6, 7 and 8
      // instead of 7, 8 and 9.
      const bool flagged = fields.size() == 10;
      row.name = fields.at(0);
      row.type = fields.at(1);
      row.address = number(fields.at(2));
      row.offset = number(fields.at(3));
      row.size = number(fields.at(4));
      row.entsize = number(fields.at(5));
      row.flags = flagged ? fields.at(6) : "";
      // Link, info and alignment are printed in decimal, unlike the hex columns before them.
      row.link = std::stoull(fields.at(flagged ? 7 : 6));
      row.info = std::stoull(fields.at(flagged ? 8 : 7));
      row.align = std::stoull(fields.at(flagged ? 9 : 8));
      listing.sections.push_back(row);
    } else if (in == "Pro" && line.starts_with("  LOAD")) {
      // "LOAD 0x001000 0x...1000 0x...1000 0x000010 0x000010 R E 0x4"
      const auto fields = words(line);
      // Words 1 to 5 are fixed, but the flags may take one word or more, so the alignment is read
      // from the end of the row.
      LoadRow row{number(fields.at(1)), number(fields.at(2)), number(fields.at(3)),
                  number(fields.at(4)), number(fields.at(5)), "",
                  number(fields.back())};
      // Joins the words between memsz and the alignment, so "R E" becomes "RE" while "RW" is
      // already one word.
      for (std::size_t i = 6; i + 1 < fields.size(); ++i)
        row.flags += fields[i];
      listing.loads.push_back(row);
    } else if (in == "Sym") {
      // Word 0 is the entry's number. The value is in hex and the size in decimal. The null symbol
      // has no name, which leaves seven words, so word 7 is read only if there.
      const auto fields = words(line);
      listing.symbols.push_back({number(fields.at(1)), std::stoull(fields.at(2)), fields.at(3),
                                 fields.at(4), fields.at(5), fields.at(6),
                                 fields.size() > 7 ? fields[7] : ""});
    }
  }
  return listing;
}

// Gives the spelling readelf uses. A type not listed here becomes "?", so a test that uses a new
// one fails until its name is added.
std::string type_name(std::uint32_t type) {
  switch (type) {
  case SHT_PROGBITS: return "PROGBITS";
  case SHT_NOBITS: return "NOBITS";
  case SHT_INIT_ARRAY: return "INIT_ARRAY";
  case SHT_FINI_ARRAY: return "FINI_ARRAY";
  case SHT_NOTE: return "NOTE";
  default: return "?";
  }
}

// The letters are added in the order readelf prints them, write before alloc before execute, so
// that the strings can be compared directly: .data gives "WA" and .text gives "AX".
std::string flag_letters(std::uint64_t flags) {
  std::string letters;
  if ((flags & SHF_WRITE) != 0)
    letters += 'W';
  if ((flags & SHF_ALLOC) != 0)
    letters += 'A';
  if ((flags & SHF_EXECINSTR) != 0)
    letters += 'X';
  return letters;
}

std::string binding_name(unsigned char binding) {
  return binding == STB_LOCAL ? "LOCAL" : binding == STB_WEAK ? "WEAK" : "GLOBAL";
}

std::string symbol_type_name(unsigned char type) {
  switch (type) {
  case STT_NOTYPE: return "NOTYPE";
  case STT_OBJECT: return "OBJECT";
  case STT_FUNC: return "FUNC";
  case STT_SECTION: return "SECTION";
  default: return "?";
  }
}

std::string visibility_name(unsigned char visibility) {
  return visibility == STV_HIDDEN      ? "HIDDEN"
         : visibility == STV_PROTECTED ? "PROTECTED"
                                       : "DEFAULT";
}

// Writes `executable` to a new file in the scratch folder and gives its path.
std::string write_file(const Executable& executable, const std::string& name) {
  const std::string path = scratch_dir() + "/" + name;
  // O_TRUNC empties a file left under the same name, so no old bytes can trail a shorter new file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The ASSERT macros return without a value and cannot be used in a function that returns the
  // path, so both checks here are EXPECT.
  EXPECT_GE(fd, 0) << path;
  const auto written = skarn_elf_link::write_elf(executable, fd);
  ::close(fd);
  // The streamed part is evaluated only if the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(written.has_value()) << written.error();
  return path;
}

// Every byte of the file that no header, contents or table holds is zero.
void expect_only_zeros_between(const Listing& listing, const std::string& file, bool elf64) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held; // [begin, end)
  // Both header types use the same field names, so one generic lambda serves both classes; the
  // empty header passed in only selects the layout.
  const auto header = [&]<class Header>(Header ehdr) {
    // Copies no more than the file holds; in a shorter file the remaining fields stay zero.
    std::memcpy(&ehdr, file.data(), std::min(file.size(), sizeof ehdr));
    held.emplace_back(0, ehdr.e_ehsize);
    // Widened to 64 bits before the product. With no program headers the count is 0 and the range
    // is empty.
    held.emplace_back(ehdr.e_phoff, ehdr.e_phoff + std::uint64_t{ehdr.e_phnum} * ehdr.e_phentsize);
    held.emplace_back(ehdr.e_shoff, ehdr.e_shoff + std::uint64_t{ehdr.e_shnum} * ehdr.e_shentsize);
  };
  if (elf64)
    header(Elf64_Ehdr{});
  else
    header(Elf32_Ehdr{});
  // A NOBITS section has an offset and a size but no bytes in the file, so counting it would hide
  // stray bytes at that place. The symbol and string tables are rows here too, and so count as
  // held.
  for (const SectionRow& section : listing.sections)
    if (section.type != "NOBITS")
      held.emplace_back(section.offset, section.offset + section.size);
  // One flag for each byte of the file. Ranges are clipped to the file's size while marking, so a
  // table said to reach past the end cannot write outside the vector.
  std::vector<bool> covered(file.size(), false);
  for (const auto& [begin, end] : held)
    for (std::uint64_t at = begin; at < std::min<std::uint64_t>(end, file.size()); ++at)
      covered[at] = true;
  for (std::size_t at = 0; at < file.size(); ++at)
    if (!covered[at] && file[at] != '\0') {
      // The cast through unsigned char keeps a byte such as 0xff from being sign-extended and
      // printed as 0xffffffff.
      ADD_FAILURE() << "byte 0x" << std::hex << at << " is 0x"
                    << static_cast<unsigned>(static_cast<unsigned char>(file[at]));
      // One stray byte is enough to fail; going on could report thousands from one misplaced
      // block.
      return;
    }
}

// Every output section as given, at an offset that holds its bytes, then the tables.
void expect_sections(const Executable& executable, const Listing& listing,
                     const std::string& file) {
  const auto& given = executable.sections;
  // A stripped file adds .shstrtab alone, others .symtab, .strtab and .shstrtab. With the null
  // section, the six sections of code_and_data make ten rows, or eight when stripped.
  const std::size_t tables = executable.strip ? 1 : 3;
  ASSERT_EQ(listing.sections.size(), given.size() + 1 + tables);
  for (std::size_t i = 0; i < given.size(); ++i) {
    const SectionRow& row = listing.sections[i + 1];
    const OutputSection& section = given[i];
    SCOPED_TRACE(section.name);
    EXPECT_EQ(row.name, section.name);
    EXPECT_EQ(row.type, type_name(section.type));
    EXPECT_EQ(row.flags, flag_letters(section.flags));
    EXPECT_EQ(row.address, section.address);
    EXPECT_EQ(row.size, section.size);
    EXPECT_EQ(row.align, section.alignment);
    // Arrays of function pointers state the size of a pointer as their entry size. The 8 bytes of
    // .init_array give 8 in ELF64 and 4 in ELF32; a size that is no multiple of the pointer gives
    // 0, as do other section types.
    const std::uint64_t pointer = executable.elf64 ? 8U : 4U;
    const bool pointers = (section.type == SHT_INIT_ARRAY || section.type == SHT_FINI_ARRAY) &&
                          section.size % pointer == 0;
    EXPECT_EQ(row.entsize, pointers ? pointer : 0U);
    if (section.type != SHT_NOBITS) {
      // Must stop the check here: substr throws for an offset past the end and shortens a range
      // that runs over it.
      ASSERT_LE(row.offset + row.size, file.size());
      EXPECT_EQ(file.substr(row.offset, row.size),
                std::string(section.bytes.begin(), section.bytes.end()));
    }
  }
  std::vector<std::string> names;
  for (std::size_t i = given.size() + 1; i < listing.sections.size(); ++i)
    names.push_back(listing.sections[i].name);
  if (executable.strip) {
    EXPECT_EQ(names, std::vector<std::string>{".shstrtab"});
    return;
  }
  EXPECT_EQ(names, (std::vector<std::string>{".symtab", ".strtab", ".shstrtab"}));
  const SectionRow& symtab = listing.sections[given.size() + 1];
  // The symbol table links to its string table, which comes right after it. Six given sections put
  // .symtab at index 7 and .strtab at 8.
  EXPECT_EQ(symtab.link, given.size() + 2);
  const auto locals = std::count_if(executable.symbols.begin(), executable.symbols.end(),
                                    [](const OutputSymbol& s) { return s.binding == STB_LOCAL; });
  // sh_info holds the index of the first symbol that is not local. The null symbol counts as
  // local, so two locals give 3.
  EXPECT_EQ(symtab.info, static_cast<std::uint64_t>(locals) + 1);
  // The sizes of Elf64_Sym and Elf32_Sym.
  EXPECT_EQ(symtab.entsize, executable.elf64 ? 24U : 16U);
}

// Each loaded section lies in one PT_LOAD, at the offset its address gives
// there, and is loaded where it says; each PT_LOAD's offset is congruent.
void expect_segments_hold_sections(const Executable& executable, const Listing& listing) {
  for (const LoadRow& load : listing.loads) {
    // For example, a segment at 0x2003 aligned to 8 leaves 3, so its file offset must leave 3 as
    // well.
    EXPECT_EQ(load.offset % load.align, load.vaddr % load.align) << testing::PrintToString(load);
    EXPECT_LE(load.filesz, load.memsz) << testing::PrintToString(load);
  }
  for (std::size_t i = 0; i < executable.sections.size(); ++i) {
    const OutputSection& section = executable.sections[i];
    // Sections that are not allocated have no place in memory, and an empty one can sit on the
    // border of two segments, so neither is looked for.
    if ((section.flags & SHF_ALLOC) == 0 || section.size == 0)
      continue;
    SCOPED_TRACE(section.name);
    // Measured against memsz, so that NOBITS sections at the end of a segment count as held by it.
    const auto holds = [&](const LoadRow& load) {
      return load.vaddr <= section.address &&
             section.address + section.size <= load.vaddr + load.memsz;
    };
    // Exactly one: 0 means the section is not loaded, 2 that segments overlap. Stopping here also
    // ensures that the search below finds an element to dereference.
    ASSERT_EQ(std::count_if(listing.loads.begin(), listing.loads.end(), holds), 1);
    const LoadRow& load = *std::find_if(listing.loads.begin(), listing.loads.end(), holds);
    // Both differences are unsigned and may wrap, which does no harm as they wrap alike: data at
    // 0x20000000 loaded from 0x1010 gives the same value on both sides.
    EXPECT_EQ(load.paddr - load.vaddr, section.load_address - section.address);
    if (section.type != SHT_NOBITS) {
      // Contents must lie in the part of the segment backed by the file, not just in its memory
      // size.
      EXPECT_LE(section.address + section.size, load.vaddr + load.filesz);
      EXPECT_EQ(listing.sections[i + 1].offset - load.offset, section.address - load.vaddr);
    }
  }
}

void expect_symbols(const Executable& executable, const Listing& listing) {
  if (executable.strip) {
    EXPECT_TRUE(listing.symbols.empty());
    return;
  }
  // The writer has to keep the symbols in the order given, after the null one, since rows are
  // compared by position.
  ASSERT_EQ(listing.symbols.size(), executable.symbols.size() + 1);
  for (std::size_t i = 0; i < executable.symbols.size(); ++i) {
    const OutputSymbol& symbol = executable.symbols[i];
    const SymbolRow& row = listing.symbols[i + 1];
    SCOPED_TRACE(std::string(symbol.name));
    EXPECT_EQ(row.value, symbol.value);
    EXPECT_EQ(row.size, symbol.size);
    EXPECT_EQ(row.type, symbol_type_name(symbol.type));
    EXPECT_EQ(row.bind, binding_name(symbol.binding));
    EXPECT_EQ(row.visibility, visibility_name(symbol.visibility));
    // File indexes are one higher than ours because of the null section: a symbol in section 0 is
    // shown with "1". A symbol without a section is absolute.
    EXPECT_EQ(row.section, symbol.section ? std::to_string(*symbol.section + 1) : "ABS");
    // readelf names a section symbol after its section.
    const std::optional<std::size_t> in = symbol.section;
    EXPECT_EQ(row.name, symbol.type == STT_SECTION && in ? executable.sections.at(*in).name
                                                         : std::string(symbol.name));
  }
}

// readelf -a reads the whole file, notes and histograms included, and warns
// of anything malformed on either stream.
void expect_readelf_content(const std::string& path) {
  const Outcome all = run("readelf -a -W '" + path + "'");
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.out.find("Warning"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("warning"), std::string::npos) << all.out;
}

void expect_objcopy_agrees(const Executable& executable, const std::string& path) {
  const std::string flat = path + ".bin";
  // objcopy needs the generic target named for a machine it does not know.
  const std::string target = executable.elf64 ? "elf64-little" : "elf32-little";
  const Outcome copied = run("objcopy -I " + target + " -O binary '" + path + "' '" + flat + "'");
  // Without this stop, a failed copy would go on to compare whatever is found under the output's
  // name.
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.err, "");
  const auto image = skarn_elf_link::write_binary(executable);
  const std::string expected(image.begin(), image.end());
  // An absent output file and an empty one both read as an empty string, which is what a layout
  // with nothing to load must match.
  const std::string got = read_file(flat);
  ASSERT_EQ(got.size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps raw image bytes out of the failure message; the size was
  // compared before, on its own.
  EXPECT_TRUE(got == expected);
}

struct Case {
  const char* name;
  // Called once for each ELF class, so a single layout and its expected segments must hold for
  // both.
  std::function<Image(bool elf64)> make;
  std::vector<LoadRow> loads; // without their offsets, which only need to be congruent
};

// The layout most tests start from. RefusesWhatItCannotWrite picks its sections and symbols by
// index (.rodata is 1, .data 2, .bss 4, .comment 5, _start symbol 2, helper 3), so a change of
// order here has to be carried over there. The two locals come first because a local after a
// global is refused.
Image code_and_data(bool elf64) {
  Image image(elf64);
  // The change of permissions at 0x1014 and 0x1020 makes three segments. The last has file bytes
  // from 0x1020 to 0x1040 and memory up to the end of .bss at 0x1080, so 0x20 and 0x60, and takes
  // the 16 of .bss as its alignment.
  image.section(".text", SHT_PROGBITS, ax, 0x1000, 0x13, 4)
      .section(".rodata", SHT_PROGBITS, SHF_ALLOC, 0x1014, 8, 4)
      .section(".data", SHT_PROGBITS, wa, 0x1020, 0x18, 8)
      .section(".init_array", SHT_INIT_ARRAY, wa, 0x1038, 8, 8)
      .section(".bss", SHT_NOBITS, wa, 0x1040, 0x40, 16)
      .section(".comment", SHT_PROGBITS, 0, 0, 5, 1)
      .symbol({"counter", 0x1020, 8, STT_OBJECT, STB_LOCAL, STV_DEFAULT, 2})
      .symbol({"", 0x1000, 0, STT_SECTION, STB_LOCAL, STV_DEFAULT, 0})
      .symbol({"_start", 0x1000, 0x10, STT_FUNC, STB_GLOBAL, STV_DEFAULT, 0})
      .symbol({"helper", 0x1010, 3, STT_FUNC, STB_GLOBAL, STV_HIDDEN, 0})
      .symbol({"maybe", 0x1014, 0, STT_NOTYPE, STB_WEAK, STV_DEFAULT, 1})
      .symbol({"limit", 0x1234, 0, STT_NOTYPE, STB_GLOBAL, STV_DEFAULT, std::nullopt})
      .symbol({"buffer", 0x1040, 0x40, STT_OBJECT, STB_GLOBAL, STV_DEFAULT, 4});
  return image;
}

// Its segments, whatever its symbols.
const std::vector<LoadRow> code_and_data_loads = {{0, 0x1000, 0x1000, 0x13, 0x13, "RE", 4},
                                                  {0, 0x1014, 0x1014, 8, 8, "R", 4},
                                                  {0, 0x1020, 0x1020, 0x20, 0x60, "RW", 16}};

// Copies code_and_data_loads while it is initialised, so that vector has to be defined earlier in
// the file.
const std::vector<Case> cases = {
    {"CodeAndData", code_and_data, code_and_data_loads},
    // More symbols than the table's room for section headers: the contents
    // are written before the tables are.
    {"ManySymbols",
     [](bool elf64) {
       // Static, because the symbols only refer to these strings and the image outlives the call
       // that makes it.
       static const std::vector<std::string> names = [] {
         std::vector<std::string> made;
         made.reserve(40);
         for (int i = 0; i < 40; ++i)
           made.push_back("f" + std::to_string(i));
         return made;
       }();
       Image image = code_and_data(elf64);
       for (std::size_t i = 0; i < names.size(); ++i)
         image.symbol({names[i], 0x1000 + i % 16, 0, STT_FUNC, STB_GLOBAL, STV_DEFAULT, 0});
       return image;
     },
     code_and_data_loads},
    {"Stripped",
     [](bool elf64) {
       Image image = code_and_data(elf64);
       image.executable.symbols.clear();
       image.executable.strip = true;
       return image;
     },
     code_and_data_loads},
    // Empty sections of other permissions neither break a segment nor start one.
    {"EmptySections",
     [](bool elf64) {
       // .text and .text.more meet at 0x1010, where the empty .data lies. They share one segment
       // of 0x14 bytes, and .data still gets a section header for data_start to name.
       Image image(elf64);
       image.section(".text", SHT_PROGBITS, ax, 0x1000, 0x10, 4)
           .section(".data", SHT_PROGBITS, wa, 0x1010, 0, 4)
           .section(".text.more", SHT_PROGBITS, ax, 0x1010, 4, 4)
           .section(".bss", SHT_NOBITS, wa, 0x1014, 0, 4)
           .symbol({"_start", 0x1000, 0, STT_FUNC, STB_GLOBAL, STV_DEFAULT, 0})
           .symbol({"data_start", 0x1010, 0, STT_NOTYPE, STB_GLOBAL, STV_DEFAULT, 1});
       return image;
     },
     {{0, 0x1000, 0x1000, 0x14, 0x14, "RE", 4}}},
    // A gap wider than the next section's alignment starts a new segment.
    {"Gaps",
     [](bool elf64) {
       // .text.far starts 0xf0 bytes after .text ends, far more than its alignment of 4, and gets
       // its own segment. .data ends at 0x2006 and .data.aligned starts at 0x2008, a gap of 2
       // under an alignment of 8, so they share one of 0x200c - 0x2003 = 9 bytes.
       Image image(elf64);
       image.section(".text", SHT_PROGBITS, ax, 0x1000, 0x10, 4)
           .section(".text.far", SHT_PROGBITS, ax, 0x1100, 8, 4)
           .section(".data", SHT_PROGBITS, wa, 0x2003, 3, 1)
           .section(".data.aligned", SHT_PROGBITS, wa, 0x2008, 4, 8);
       return image;
     },
     {{0, 0x1000, 0x1000, 0x10, 0x10, "RE", 4},
      {0, 0x1100, 0x1100, 8, 8, "RE", 4},
      {0, 0x2003, 0x2003, 9, 9, "RW", 8}}},
    // Alignments 1 to 4096 in one segment, and 4096 behind a smaller one.
    {"Alignments",
     [](bool elf64) {
       Image image(elf64);
       std::uint64_t address = 0x10000;
       for (std::uint64_t alignment = 1; alignment <= 4096; alignment *= 2) {
         // Rounds up to the next multiple, which works because the alignments are powers of two:
         // after three bytes at 0x10000, alignment 2 gives 0x10004. The last section lands at
         // 0x12000, so the segment spans 0x2003 bytes.
         address = (address + alignment - 1) & ~(alignment - 1);
         image.section(".data." + std::to_string(alignment), SHT_PROGBITS, wa, address, 3,
                       alignment);
         address += 3;
       }
       // The gap from 0x20020 to 0x21000 is smaller than the 4096 of the second section, so both
       // stay in one segment of 0x1000 bytes, whose offset must end in 0x010 as its address does.
       image.section(".text", SHT_PROGBITS, ax, 0x20010, 0x10, 16)
           .section(".text.page", SHT_PROGBITS, ax, 0x21000, 0x10, 4096);
       return image;
     },
     {{0, 0x10000, 0x10000, 0x2003, 0x2003, "RW", 4096},
      {0, 0x20010, 0x20010, 0x1000, 0x1000, "RE", 4096}}},
    // Data kept in ROM after the code and copied to RAM: p_paddr is the LMA,
    // and a change of LMA - VMA starts a new segment.
    {"LoadAddresses",
     [](bool elf64) {
       Image image(elf64);
       // .data.far follows .data directly in memory but not in ROM, where it moves from 0x1018 to
       // 0x1100, so it needs a new segment. .bss keeps the same distance between its two addresses
       // and joins it: 8 bytes in the file, 8 + 0x20 = 0x28 in memory.
       image.section(".text", SHT_PROGBITS, ax, 0x1000, 0x10, 4)
           .section(".data", SHT_PROGBITS, wa, 0x20000000, 8, 4, 0x1010)
           .section(".data.far", SHT_PROGBITS, wa, 0x20000008, 8, 4, 0x1100)
           .section(".bss", SHT_NOBITS, wa, 0x20000010, 0x20, 4, 0x1108)
           .symbol({"ram_data", 0x20000000, 8, STT_OBJECT, STB_GLOBAL, STV_DEFAULT, 1});
       return image;
     },
     {{0, 0x1000, 0x1000, 0x10, 0x10, "RE", 4},
      {0, 0x20000000, 0x1010, 8, 8, "RW", 4},
      {0, 0x20000008, 0x1100, 8, 0x28, "RW", 4}}},
    // Contents after NOBITS start a new segment, so that p_filesz stays a
    // prefix; a page-aligned NOBITS segment at the end takes no file bytes.
    {"NobitsThenProgbits",
     [](bool elf64) {
       Image image(elf64);
       // .bss and .data touch at 0x2010 and have the same permissions, so only the order of NOBITS
       // and contents separates them.
       image.section(".bss", SHT_NOBITS, wa, 0x2000, 0x10, 8)
           .section(".data", SHT_PROGBITS, wa, 0x2010, 8, 8)
           .section(".bss.page", SHT_NOBITS, wa, 0x4000, 0x100, 4096);
       image.executable.strip = true;
       return image;
     },
     {{0, 0x2000, 0x2000, 0, 0x10, "RW", 8},
      {0, 0x2010, 0x2010, 8, 8, "RW", 8},
      {0, 0x4000, 0x4000, 0, 0x100, "RW", 4096}}},
    // Nothing to load: no program headers, and an empty image.
    {"NothingLoaded",
     [](bool elf64) {
       Image image(elf64);
       image.section(".text", SHT_PROGBITS, ax, 0x1000, 0, 4)
           .section(".comment", SHT_PROGBITS, 0, 0, 12, 1)
           .symbol({"version", 3, 0, STT_NOTYPE, STB_GLOBAL, STV_DEFAULT, std::nullopt});
       return image;
     },
     {}},
};

// Makes gtest show a parameter by its name instead of dumping the bytes of the struct.
void PrintTo(const Case& test_case, std::ostream* out) {
  *out << test_case.name;
}

class Written : public testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(Written, ReadElfAndObjcopyFindWhatWasLaidOut) {
  const auto& [test_case, elf64] = GetParam();
  const Image image = test_case.make(elf64);
  const Executable& executable = image.executable;
  const std::string path =
      write_file(executable, std::string(test_case.name) + (elf64 ? "-64" : "-32"));
  // The raw bytes are kept beside readelf's listing: the listing says where things should be, the
  // bytes show what is there.
  const std::string file = read_file(path);
  ASSERT_GE(file.size(), 5U);
  EXPECT_EQ(file[EI_CLASS], elf64 ? ELFCLASS64 : ELFCLASS32);
  EXPECT_EQ(file[EI_DATA], ELFDATA2LSB);

  expect_readelf_content(path);
  const Listing listing = list(path);
  expect_sections(executable, listing, file);
  // A copy, because the offsets are zeroed for the comparison with the expected rows while
  // expect_segments_hold_sections still needs the real ones.
  std::vector<LoadRow> loads = listing.loads;
  for (LoadRow& load : loads)
    load.offset = 0;
  EXPECT_EQ(loads, test_case.loads);
  expect_segments_hold_sections(executable, listing);
  expect_symbols(executable, listing);
  expect_objcopy_agrees(executable, path);
  expect_only_zeros_between(listing, file, elf64);

  const Outcome header = run("readelf -h '" + path + "'");
  EXPECT_NE(header.out.find("EXEC (Executable file)"), std::string::npos) << header.out;
  EXPECT_NE(header.out.find("Entry point address:               0x1000"), std::string::npos)
      << header.out;
}

INSTANTIATE_TEST_SUITE_P(Executables, Written,
                         testing::Combine(testing::ValuesIn(cases), testing::Bool()),
                         [](const testing::TestParamInfo<Written::ParamType>& info) {
                           // gtest allows only letters, digits and underscores in these names and
                           // wants them unique, so a case's name must be too. An example is
                           // "CodeAndDataElf64".
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Elf64" : "Elf32");
                         });

// Small alignments need no page padding: the whole file stays under a page.
TEST(WriteElf, PadsOnlyToTheSegmentsAlignment) {
  // The first segment is at 0x1000. If offsets were matched to addresses modulo a page, its
  // contents could not begin before offset 0x1000, since offset 0 is taken by the ELF header, and
  // the file would be over the limit.
  for (const bool elf64 : {true, false}) {
    const Image image = code_and_data(elf64);
    const std::string path = write_file(image.executable, elf64 ? "compact-64" : "compact-32");
    EXPECT_LT(read_file(path).size(), 0x1000U) << path;
  }
}

// Enough names that the table of them grows: each is stored once, a name
// that ends another ("b" in "ab") or begins it ("a") stored apart from it.
TEST(WriteElf, StoresEachSymbolNameOnce) {
  std::vector<std::string> names = {"ab", "a", "b", ""};
  // Gives each of 1000 names three times, spread over the table, so repeats are met long after the
  // first use.
  for (int i = 0; i < 3000; ++i)
    names.push_back("name" + std::to_string(i % 1000));
  names.emplace_back("ab");
  Image image(true);
  image.section(".text", SHT_PROGBITS, ax, 0x1000, 0x10, 4);
  // Starts only once `names` is complete: the symbols refer to its strings, and a later push_back
  // could move them.
  for (const std::string& name : names)
    image.symbol({name, 0x1000, 0, STT_FUNC, STB_GLOBAL, STV_DEFAULT, 0});
  const std::string path = write_file(image.executable, "repeated-names");
  const Listing listing = list(path);
  expect_symbols(image.executable, listing);
  // Each name costs its length and a terminating zero. That is 1 for the empty name, 3 + 2 + 2 for
  // "ab", "a" and "b", and 60 + 630 + 7200 for the numbered ones: 7898 bytes.
  std::size_t unique = 1; // the empty name
  for (const std::string& name : std::set<std::string>(names.begin(), names.end()))
    unique += name.empty() ? 0 : name.size() + 1;
  const auto strtab = std::ranges::find(listing.sections, ".strtab", &SectionRow::name);
  ASSERT_NE(strtab, listing.sections.end());
  EXPECT_EQ(strtab->size, unique);
}

TEST(WriteElf, RefusesWhatItCannotWrite) {
  struct Breakage {
    const char* what;
    bool elf64;
    std::function<void(Executable&)> apply;
    const char* message;
  };
  // Each entry breaks one thing in code_and_data. .text holds 0x13 = 19 bytes; .rodata would end
  // at 0x1'0000'0004; index 6 is one past the last of six sections. The limit of 65276 sections
  // leaves room for the null one and three tables below SHN_LORESERVE, 65280. The copies are of
  // .comment, which is not loaded, so their equal addresses do not matter.
  const std::vector<Breakage> breakages = {
      {"alignment not a power of two", true, [](Executable& e) { e.sections[2].alignment = 12; },
       "output section .data: alignment 12 is not a power of two"},
      {"contents shorter than the size", true, [](Executable& e) { e.sections[0].size = 0x20; },
       "output section .text: holds 19 bytes for a size of 0x20"},
      {"an address past ELF32's reach", false,
       [](Executable& e) { e.sections[1].address = 0xffff'fffc; },
       "output section .rodata: does not fit in the 32-bit address space"},
      {"an end past 2^64", true,
       [](Executable& e) { e.sections[4].address = ~std::uint64_t{0} - 0x10; },
       "output section .bss: does not fit in the 64-bit address space"},
      {"an entry past ELF32's reach", false, [](Executable& e) { e.entry = 0x1'0000'0000; },
       "entry point 0x100000000 does not fit in ELF32"},
      {"a symbol value past ELF32's reach", false,
       [](Executable& e) { e.symbols[2].value = 0x1'0000'0000; },
       "symbol _start: value or size does not fit in ELF32"},
      {"a symbol in no section", true, [](Executable& e) { e.symbols[3].section = 6; },
       "symbol helper: section index 6 names no output section"},
      {"a local after a global", true,
       [](Executable& e) { e.symbols.push_back({"late\n", 0, 0, STT_NOTYPE, STB_LOCAL, 0, {}}); },
       "symbol late\\n: a local symbol follows a global one"},
      {"too many sections", true,
       [](Executable& e) { e.sections.resize(SHN_LORESERVE - 3, e.sections[5]); },
       "too many output sections (65277): at most 65276 are supported"},
  };
  for (const Breakage& breakage : breakages) {
    SCOPED_TRACE(breakage.what);
    // A fresh image each time, so that a fault is tested alone and not on top of the earlier ones.
    Image image = code_and_data(breakage.elf64);
    breakage.apply(image.executable);
    const std::string path = scratch_dir() + "/refused";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const auto written = skarn_elf_link::write_elf(image.executable, fd);
    ::close(fd);
    // Has to stop the test on success, since there is no error to read then.
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), breakage.message);
  }
}

// Symbols enough for several blocks, locals first, named "s<i>", whose names
// `names` keeps.
Image with_many_symbols(std::deque<std::string>& names, std::size_t locals, std::size_t globals) {
  // Keeps the sections and replaces only the symbols. All of them are placed in .text, at values
  // that cycle through its 0x13 bytes.
  Image image = code_and_data(true);
  auto& symbols = image.executable.symbols;
  symbols.clear();
  // A deque does not move its elements when it grows at the end, so symbols made earlier, also by
  // former calls with the same `names`, still refer to valid strings.
  for (std::size_t i = 0; i < locals + globals; ++i)
    symbols.push_back({names.emplace_back("s" + std::to_string(i)), 0x1000 + i % 0x13, 0, STT_FUNC,
                       static_cast<unsigned char>(i < locals ? STB_LOCAL : STB_GLOBAL), STV_DEFAULT,
                       0});
  return image;
}

// What is refused among symbols checked a block at a time is the first
// symbol a check of one after another finds, for its first failing check.
TEST(WriteElf, RefusesTheFirstOfManySymbols) {
  struct Breakage {
    const char* what;
    std::function<void(std::vector<OutputSymbol>&)> apply;
    const char* message;
  };
  const auto local = [](OutputSymbol& symbol) { symbol.binding = STB_LOCAL; };
  // code_and_data has six sections, so 9 names none of them.
  const auto astray = [](OutputSymbol& symbol) { symbol.section = 9; };
  // With 30'000 locals in front, the indexes from 35'000 on are globals, and making one of them
  // local breaks the order. In the last entry symbol 5 is itself valid as a global; the first to
  // break the rule is the local after it, s6.
  const std::vector<Breakage> breakages = {
      {"the earlier of two in different blocks",
       [&](auto& symbols) {
         astray(symbols[40'000]);
         local(symbols[45'000]);
       },
       "symbol s40000: section index 9 names no output section"},
      {"a local among the globals before a later stray section",
       [&](auto& symbols) {
         astray(symbols[45'000]);
         local(symbols[35'000]);
       },
       "symbol s35000: a local symbol follows a global one"},
      {"both faults in one symbol",
       [&](auto& symbols) {
         // The section is checked before the order, so the message must name the section whichever
         // fault was put in first.
         astray(symbols[47'000]);
         local(symbols[47'000]);
       },
       "symbol s47000: section index 9 names no output section"},
      {"a global in the first block before every local",
       [](auto& symbols) { symbols[5].binding = STB_GLOBAL; },
       "symbol s6: a local symbol follows a global one"},
  };
  std::deque<std::string> names;
  for (const Breakage& breakage : breakages) {
    // 1 checks on a single thread and 0 on every core; the message must not depend on which block
    // is finished first.
    for (const unsigned threads : {1U, 0U}) {
      SCOPED_TRACE(std::string(breakage.what) + ", threads " + std::to_string(threads));
      Image image = with_many_symbols(names, 30'000, 20'000);
      image.executable.threads = threads;
      breakage.apply(image.executable.symbols);
      const std::string path = scratch_dir() + "/refused-many";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      const auto written = skarn_elf_link::write_elf(image.executable, fd);
      ::close(fd);
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), breakage.message);
    }
  }
}

// Symbols over several blocks with names repeated within and across them:
// the same file on one thread as on every core, every symbol where readelf
// looks, and each name once in .strtab.
TEST(WriteElf, WritesManySymbolsAlikeOnAnyThreads) {
  std::deque<std::string> names;
  Image image = with_many_symbols(names, 22'000, 14'000);
  std::set<std::string_view> distinct;
  for (std::size_t i = 0; i < image.executable.symbols.size(); ++i) {
    OutputSymbol& symbol = image.executable.symbols[i];
    // Every third symbol gets one of 4'001 names. As 3 and 4'001 share no factor, a name returns
    // after 12'003 symbols: s0, s12003 and s24006 all become "again0".
    if (i % 3 == 0)
      symbol.name = names.emplace_back("again" + std::to_string(i % 4'001));
    // Collected after the renaming, so that replaced names are not expected in the table.
    distinct.insert(symbol.name);
  }
  image.executable.threads = 1;
  const std::string one = read_file(write_file(image.executable, "many-one-thread"));
  image.executable.threads = 0;
  const std::string path = write_file(image.executable, "many");
  // Compares whole files, so the order of names in .strtab must not depend on the threads either.
  EXPECT_EQ(read_file(path), one);
  expect_readelf_content(path);
  const Listing listing = list(path);
  expect_symbols(image.executable, listing);
  std::size_t strtab = 1;
  for (const std::string_view name : distinct)
    strtab += name.size() + 1;
  ASSERT_EQ(listing.sections.size(), image.executable.sections.size() + 4);
  // .strtab is the second table after the given sections, and the null section moves it by one
  // more. The check above makes sure that the row exists.
  EXPECT_EQ(listing.sections[image.executable.sections.size() + 2].size, strtab);
}

// A full disk, a descriptor open for reading only and a closed one come back
// as libelf's messages after what failed.
TEST(WriteElf, ReportsWriteFailures) {
  const Image image = code_and_data(true);
  // Turns both results into text. An unexpected success becomes "written", which fails the prefix
  // checks below and shows in their message.
  const auto written_to = [&](int fd) {
    const auto written = skarn_elf_link::write_elf(image.executable, fd);
    return written ? std::string("written") : written.error();
  };
  // This device opens normally but fails each write as a full disk would, so the error comes while
  // writing.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const std::string on_full = written_to(full);
  ::close(full);
  EXPECT_TRUE(on_full.starts_with("cannot write the ELF file: ")) << on_full;

  const std::string path = scratch_dir() + "/read-only";
  const int read_only = ::open(path.c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(read_only, 0);
  const std::string on_read_only = written_to(read_only);
  ::close(read_only);
  EXPECT_TRUE(on_read_only.starts_with("cannot write the ELF file: ")) << on_read_only;

  // Opening and closing gives a number that belongs to no open file. Nothing may be opened before
  // the call that uses it, or the number could be handed out again.
  const int closed = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(closed, 0);
  ::close(closed);
  const std::string on_closed = written_to(closed);
  EXPECT_TRUE(on_closed.starts_with("cannot start the ELF file: ")) << on_closed;
}

// By load address from the lowest one with contents, gaps zero; NOBITS, empty
// and unallocated sections add nothing, even past the end or before the start.
TEST(WriteBinary, PlacesContentsAtTheirLoadAddresses) {
  // The load addresses are deliberately not in section order. .empty at 0x10 lies before the
  // lowest contents and .bss at 0x10e after the last, and neither may stretch the image.
  Image image(false);
  image.section(".text", SHT_PROGBITS, ax, 0x1000, 4, 4, 0x104)
      .section(".data", SHT_PROGBITS, wa, 0x2000, 2, 2, 0x100)
      .section(".empty", SHT_PROGBITS, wa, 0x2002, 0, 1, 0x10)
      .section(".data.late", SHT_PROGBITS, wa, 0x2008, 3, 1, 0x10a)
      .section(".bss", SHT_NOBITS, wa, 0x200c, 0x100, 4, 0x10e)
      .section(".comment", SHT_PROGBITS, 0, 0, 4, 1);
  const auto& sections = image.executable.sections;
  // The image starts at 0x100, where .data is loaded, and ends with .data.late at 0x10a + 3, so it
  // has 0x0d bytes. .text goes to 4 and .data.late to 0x0a; bytes 2, 3, 8 and 9 belong to no
  // section and stay zero.
  std::vector<std::uint8_t> expected(0x0d);
  std::copy(sections[1].bytes.begin(), sections[1].bytes.end(), expected.begin());
  std::copy(sections[0].bytes.begin(), sections[0].bytes.end(), expected.begin() + 4);
  std::copy(sections[3].bytes.begin(), sections[3].bytes.end(), expected.begin() + 0x0a);
  EXPECT_EQ(skarn_elf_link::write_binary(image.executable), expected);

  // Runs the same layout through the ELF writer and objcopy, so the image computed by hand is
  // confirmed by a second route.
  const std::string path = write_file(image.executable, "binary");
  expect_readelf_content(path);
  expect_objcopy_agrees(image.executable, path);
}

TEST(WriteBinary, IsEmptyWithoutContents) {
  Image image(true);
  image.section(".bss", SHT_NOBITS, wa, 0x2000, 0x10, 8)
      .section(".text", SHT_PROGBITS, ax, 0x3000, 0, 4)
      .section(".comment", SHT_PROGBITS, 0, 0, 4, 1);
  // A size in memory alone, an empty section and an unallocated one each leave no lowest load
  // address to start from, and neither does an executable without sections.
  EXPECT_TRUE(skarn_elf_link::write_binary(image.executable).empty());
  EXPECT_TRUE(skarn_elf_link::write_binary(Executable{}).empty());
}

} // namespace

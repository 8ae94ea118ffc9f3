// SPDX-License-Identifier: MIT
// libFuzzer target for a whole link of hostile objects. The input is a
// recipe for one to four objects (sections from a small table of names, a
// COMDAT group with any member list, symbols of every binding, type and kind
// of section, relocation entries of any type, symbol, offset and addend),
// some of them perhaps in an archive, and the options of the link (gc,
// --defsym, -u, a section start, the base, the entry). A link that fails
// must say why, with an error; one that succeeds must give sections that
// start and end within 32 bits and do not overlap, and an executable that
// writes. When the
// recipe asks, the same link on four threads must give the same file.
#include "archive_builder.hpp"
#include "fuzz_input.hpp"
#include "link.hpp"
#include "object_builder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <elf.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

namespace link = skarn_elf_link;
using test_objects::ArchiveBuilder;
using test_objects::Builder;
using test_objects::Entry;
using test_objects::Symbol;

constexpr std::uint64_t address_limit = std::uint64_t{1} << 32;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// Names shared by every object, so that definitions meet: the entry, linker
// symbols that keep foo, and a few that clash or are left undefined.
constexpr std::array<std::string_view, 10> names = {
    "_start", "main", "foo", "bar", "sig", "__start_foo", "__stop_foo", "table", "_end", "x"};

struct SectionKind {
  std::string_view name;
  std::uint32_t type;
  std::uint64_t flags;
};
constexpr std::uint64_t code = SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint64_t data = SHF_ALLOC | SHF_WRITE;
// "foo" is what __start_foo and __stop_foo name; ".foo" is not a C identifier.
constexpr std::array<SectionKind, 11> section_kinds = {{
    {".text", SHT_PROGBITS, code},
    {".text.f", SHT_PROGBITS, code},
    {".rodata", SHT_PROGBITS, SHF_ALLOC},
    {".data", SHT_PROGBITS, data},
    {".bss", SHT_NOBITS, data},
    {".init_array.100", SHT_INIT_ARRAY, data},
    {".init_array", SHT_INIT_ARRAY, data},
    {".foo", SHT_PROGBITS, SHF_ALLOC},
    {"foo", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".text.g", SHT_PROGBITS, code | SHF_GROUP},
    {".comment", SHT_PROGBITS, 0},
}};

// Output sections a --section-start may name.
constexpr std::array<std::string_view, 5> output_names = {".text", ".rodata", ".data", ".bss",
                                                          "foo"};

constexpr std::size_t most_sections = 5;
constexpr std::size_t most_symbols = 6;
constexpr std::size_t most_relocation_sections = 2;
constexpr std::size_t most_entries = 4;
constexpr std::size_t most_group_members = 3;
constexpr std::uint32_t most_type = 24; // past the last code the library knows

std::filesystem::path directory;

// In memory where the system offers it: ext4 flushes a file truncated to be
// written again, which costs more than the link.
void make_directory() {
  std::error_code error;
  const std::filesystem::path memory = "/dev/shm";
  const std::filesystem::path parent = std::filesystem::is_directory(memory, error)
                                           ? memory
                                           : std::filesystem::temp_directory_path();
  std::string pattern = (parent / "skarn-whole-link-fuzz-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "a scratch folder is made");
  directory = pattern;
}

void remove_directory() {
  std::filesystem::remove_all(directory);
}

// Symbols refer to sections by a byte: undefined, absolute, common, an
// index past the last section, or one of the object's sections.
std::uint16_t symbol_section(std::uint8_t byte, std::size_t sections) {
  switch (byte % (sections + 4)) {
  case 0: return SHN_UNDEF;
  case 1: return SHN_ABS;
  case 2: return SHN_COMMON;
  case 3: return static_cast<std::uint16_t>(sections + 3);
  default: return static_cast<std::uint16_t>(byte % (sections + 4) - 3);
  }
}

struct Object {
  Builder builder;
  std::vector<std::string> defined; // its global definitions, for an archive's index
};

Object make_object(FuzzInput& in, bool elf64) {
  Object object{Builder(elf64), {}};
  Builder& builder = object.builder;
  const auto shape = in.take<std::uint8_t>();
  const std::size_t section_count = shape % (most_sections + 1);
  const bool group = (shape & 0x08) != 0;
  const std::size_t relocation_count = (shape >> 4) % (most_relocation_sections + 1);
  const bool rela = (shape & 0x80) != 0;

  for (std::size_t s = 0; s < section_count; ++s) {
    const SectionKind& kind = section_kinds[in.take<std::uint8_t>() % section_kinds.size()];
    const std::size_t size = in.take<std::uint8_t>() % 65;
    const auto align_and_fill = in.take<std::uint8_t>();
    const std::uint64_t align = std::uint64_t{1} << (align_and_fill % 5);
    test_objects::Section section{std::string(kind.name), kind.type, kind.flags, align, {}};
    if (kind.type == SHT_NOBITS)
      section.nobits_size = size;
    else
      for (std::size_t i = 0; i < size; ++i)
        section.bytes.push_back(static_cast<std::uint8_t>((align_and_fill >> 3) * i));
    builder.section(std::move(section));
  }

  std::vector<Symbol> symbols;
  const std::size_t symbol_count = in.take<std::uint8_t>() % (most_symbols + 1);
  for (std::size_t i = 0; i < symbol_count; ++i) {
    const auto kind = in.take<std::uint8_t>();
    const auto where = in.take<std::uint8_t>();
    const auto value = in.take<std::uint8_t>();
    Symbol symbol{std::string(names[kind % names.size()])};
    symbol.bind = std::array<std::uint8_t, 3>{STB_LOCAL, STB_GLOBAL, STB_WEAK}[(kind >> 4) % 3];
    symbol.type =
        std::array<std::uint8_t, 4>{STT_NOTYPE, STT_OBJECT, STT_FUNC, STT_SECTION}[(kind >> 6) % 4];
    symbol.section = symbol_section(where, section_count);
    symbol.value = value % 72;
    symbol.size = (value >> 4) + 1;
    if (symbol.type == STT_SECTION) {
      symbol.name.clear();
      symbol.bind = STB_LOCAL;
    }
    if (symbol.bind != STB_LOCAL && symbol.section != SHN_UNDEF)
      object.defined.push_back(symbol.name);
    symbols.push_back(std::move(symbol));
  }
  // Locals come first in a symbol table.
  for (const bool local : {true, false})
    for (const Symbol& symbol : symbols)
      if ((symbol.bind == STB_LOCAL) == local)
        builder.symbol(symbol);
  const std::size_t symbol_range = symbol_count + 2; // the null symbol, and one past the end

  // Sections so far, the group, the relocation sections; then .symtab.
  const auto symtab =
      static_cast<std::uint32_t>(section_count + (group ? 1 : 0) + relocation_count + 1);
  if (group) {
    const auto members = in.take<std::uint8_t>();
    std::vector<std::uint8_t> words;
    const auto word = [&](std::uint32_t value) {
      for (int b = 0; b < 4; ++b)
        words.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
    };
    word((members & 0x80) != 0 ? 0U : std::uint32_t{GRP_COMDAT});
    for (std::size_t m = 0; m < (members & 0x7f) % (most_group_members + 1); ++m)
      word(in.take<std::uint8_t>() % static_cast<std::uint32_t>(section_count + 3));
    const auto signature = static_cast<std::uint32_t>(in.take<std::uint8_t>() % symbol_range);
    builder.section({".group", SHT_GROUP, 0, 4, std::move(words), 0, symtab, signature, 4});
  }
  for (std::size_t r = 0; r < relocation_count; ++r) {
    const auto shape_of = in.take<std::uint8_t>();
    const auto target = static_cast<std::uint32_t>(shape_of % (section_count + 1));
    std::vector<Entry> entries;
    for (std::size_t e = 0; e < (shape_of >> 4) % (most_entries + 1); ++e) {
      const auto type = in.take<std::uint8_t>() % (most_type + 1);
      const auto symbol = static_cast<std::uint32_t>(in.take<std::uint8_t>() % symbol_range);
      const std::uint64_t offset = in.take<std::uint8_t>() % 72;
      const auto addend = in.take<std::int8_t>();
      entries.push_back({offset, type, symbol, addend});
    }
    builder.relocations((rela ? ".rela" : ".rel") + std::to_string(target), rela, target, entries);
  }
  return object;
}

std::string pick_name(FuzzInput& in) {
  return std::string(names[in.take<std::uint8_t>() % names.size()]);
}

link::LinkOptions make_options(FuzzInput& in, std::uint8_t flags) {
  link::LinkOptions options;
  options.error_limit = 0;
  options.threads = 1;
  options.gc_sections = (flags & 0x01) != 0;
  const auto choices = in.take<std::uint8_t>();
  for (std::size_t d = 0; d < choices % 3; ++d) {
    link::SymbolDefinition definition{pick_name(in), {}, in.take<std::int8_t>()};
    if ((in.take<std::uint8_t>() & 1) != 0)
      definition.symbol = pick_name(in);
    options.definitions.push_back(std::move(definition));
  }
  if ((choices & 0x04) != 0)
    options.undefined.push_back(pick_name(in));
  if ((choices & 0x08) != 0) {
    const auto at = in.take<std::uint16_t>();
    // Near the top of the 32 bits as often as near the bottom.
    const std::uint64_t address =
        (at & 1) != 0 ? address_limit - (at >> 1) : std::uint64_t{at} << 4;
    options.section_starts.push_back(
        {std::string(output_names[in.take<std::uint8_t>() % output_names.size()]), address});
  }
  const auto base = in.take<std::uint8_t>();
  options.base = (base & 0x80) != 0 ? 0xffffffffU - (base & 0x7fU) * 0x100U
                                    : static_cast<std::uint32_t>(base) << 12;
  switch ((choices >> 4) % 3) {
  case 0: break;
  case 1: options.entry = pick_name(in); break;
  default: options.entry = std::to_string(in.take<std::uint16_t>()); break;
  }
  return options;
}

// The written file, read back from a memory file.
std::optional<std::vector<std::uint8_t>> written(const link::Executable& executable) {
  const int fd = ::memfd_create("link-fuzz", 0);
  check(fd >= 0, "a memory file opens");
  const auto wrote = link::write_elf(executable, fd);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (!wrote) {
    std::fprintf(stderr, "write_elf: %s\n", wrote.error().c_str());
    for (const link::OutputSection& section : executable.sections)
      std::fprintf(stderr, "  %s type %u flags %#llx at %#llx size %#llx align %llu\n",
                   section.name.c_str(), section.type,
                   static_cast<unsigned long long>(section.flags),
                   static_cast<unsigned long long>(section.address),
                   static_cast<unsigned long long>(section.size),
                   static_cast<unsigned long long>(section.alignment));
    std::fprintf(stderr, "  %zu symbols, entry %#llx\n", executable.symbols.size(),
                 static_cast<unsigned long long>(executable.entry));
  } else {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    check(size >= 0, "the memory file has a size");
    bytes.emplace(static_cast<std::size_t>(size));
    check(::pread(fd, bytes->data(), bytes->size(), 0) == size, "the memory file reads back");
  }
  ::close(fd);
  return bytes;
}

void check_failure(const link::Diagnostics& diagnostics) {
  check(diagnostics.errors != 0, "a failed link counts an error");
  check(std::ranges::any_of(diagnostics.problems,
                            [](const link::Problem& problem) {
                              return problem.severity == link::Problem::Severity::error;
                            }),
        "a failed link reports an error");
}

void check_executable(const link::Executable& executable) {
  const auto& sections = executable.sections;
  for (const link::OutputSection& section : sections) {
    check(section.address < address_limit && address_limit - section.address >= section.size,
          "a section starts and ends within 32 bits");
    check(section.type == SHT_NOBITS || section.bytes.size() == section.size,
          "a section holds its size in bytes");
  }
  for (std::size_t a = 0; a < sections.size(); ++a)
    for (std::size_t b = a + 1; b < sections.size(); ++b) {
      const link::OutputSection& x = sections[a];
      const link::OutputSection& y = sections[b];
      if (x.size == 0 || y.size == 0 || (x.flags & SHF_ALLOC) == 0 || (y.flags & SHF_ALLOC) == 0)
        continue;
      check(x.address + x.size <= y.address || y.address + y.size <= x.address,
            "sections do not overlap");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_directory();
  std::atexit(remove_directory);
  return 0;
}

// The recipe: a byte of flags (gc, ELF64, an archive, four threads, the
// object count, where the archive starts), each object in turn (a shape byte,
// its sections, symbols, group and relocation sections), then the options.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzInput in(bytes, size);
  const auto flags = in.take<std::uint8_t>();
  const bool elf64 = (flags & 0x02) != 0;
  const bool archive = (flags & 0x04) != 0;
  const std::size_t object_count = 1 + (flags >> 4) % 4;
  // Objects from this one on go into the archive.
  const std::size_t first_member = archive ? (flags >> 6) % object_count : object_count;

  std::vector<Object> objects;
  for (std::size_t i = 0; i < object_count; ++i)
    objects.push_back(make_object(in, elf64));
  link::LinkOptions options = make_options(in, flags);
  // Four threads cost as much as the rest of the run: one recipe in eight asks.
  const bool twice = (flags & 0x08) != 0 && in.take<std::uint8_t>() % 4 == 3;

  ArchiveBuilder members;
  for (std::size_t i = 0; i < object_count; ++i) {
    const std::string name = "o" + std::to_string(i) + ".o";
    if (i >= first_member) {
      members.member(name, objects[i].builder.bytes(), objects[i].defined);
      continue;
    }
    const std::string path = (directory / name).string();
    test_objects::write_file(path, objects[i].builder.bytes());
    options.inputs.push_back({path, false});
  }
  if (first_member < object_count) {
    const std::string path = (directory / "lib.a").string();
    test_objects::write_file(path, members.bytes());
    // --whole-archive with gc, when the top bit of where the archive starts is set.
    options.inputs.push_back({path, (flags & 0x01) != 0 && (flags & 0x80) != 0});
  }

  link::Diagnostics diagnostics;
  const auto result = link::link(options, diagnostics);
  // For a look at what a seed or a found input does.
  if (std::getenv("LINK_FUZZER_VERBOSE") != nullptr) {
    std::fprintf(stderr, "%s\n", result ? "linked" : "failed");
    for (const std::string& line : diagnostics.lines)
      std::fprintf(stderr, "  %s\n", line.c_str());
    if (result)
      for (const link::OutputSection& section : result->executable().sections)
        std::fprintf(stderr, "  %s at %#llx size %#llx\n", section.name.c_str(),
                     static_cast<unsigned long long>(section.address),
                     static_cast<unsigned long long>(section.size));
  }
  if (!result) {
    check_failure(diagnostics);
    return 0;
  }
  check(diagnostics.errors == 0, "a successful link has no errors");
  check_executable(result->executable());
  const auto file = written(result->executable());
  check(file.has_value(), "the executable writes");
  if (twice) {
    options.threads = 4;
    link::Diagnostics again;
    const auto other = link::link(options, again);
    check(other.has_value(), "the link succeeds on four threads too");
    check(written(other->executable()) == file, "four threads give the same file");
  }
  return 0;
}

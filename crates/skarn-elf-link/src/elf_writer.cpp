// SPDX-License-Identifier: MIT
// The ELF executable, laid out here and written by libelf (ELF_F_LAYOUT):
// the ELF header, the program headers, the output sections' contents in
// section order, .symtab, .strtab, .shstrtab, then the section headers. A
// file whose symbol table outsizes its section headers is written in two
// updates: the contents first, then the tables.
#include "diagnostics.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "symbol_names.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <limits>
#include <memory>
#include <unordered_map>

namespace skarn_elf_link {

namespace {

struct ElfCloser {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

using Failure = std::unexpected<std::string>;

using skarn_elf_cli::hex;

// What libelf says of its last failure, after what we were doing.
Failure libelf_failure(std::string_view doing) {
  const char* message = elf_errmsg(elf_errno());
  return Failure(std::string(doing) + ": " + (message != nullptr ? message : "unknown error"));
}

Failure section_failure(const OutputSection& section, std::string_view what) {
  return Failure("output section " + printable(section.name) + ": " + std::string(what));
}

constexpr bool is_power_of_two(std::uint64_t value) noexcept {
  return value != 0 && (value & (value - 1)) == 0;
}

// ELF reads an alignment of 0 as no alignment, as it does 1.
std::uint64_t alignment_of(const OutputSection& section) noexcept {
  return std::max<std::uint64_t>(section.alignment, 1);
}

bool is_nobits(const OutputSection& section) noexcept {
  return section.type == SHT_NOBITS;
}

// An empty section neither joins a segment nor breaks one.
bool is_loaded(const OutputSection& section) noexcept {
  return (section.flags & SHF_ALLOC) != 0 && section.size > 0;
}

std::uint32_t segment_flags(const OutputSection& section) noexcept {
  std::uint32_t flags = PF_R;
  if ((section.flags & SHF_WRITE) != 0)
    flags |= PF_W;
  if ((section.flags & SHF_EXECINSTR) != 0)
    flags |= PF_X;
  return flags;
}

// Whether `next` can share the PT_LOAD that ends with `last`: the same
// permissions and LMA - VMA, at most alignment padding between them, and no
// contents after NOBITS (p_filesz covers a prefix of the segment).
bool continues_segment(const OutputSection& last, const OutputSection& next) noexcept {
  if (segment_flags(last) != segment_flags(next) ||
      last.load_address - last.address != next.load_address - next.address)
    return false;
  if (is_nobits(last) && !is_nobits(next))
    return false;
  const std::uint64_t end = last.address + last.size;
  return next.address >= end && next.address - end < alignment_of(next);
}

struct Segment {
  std::size_t first = 0; // the output section that starts it
  std::uint64_t vaddr = 0;
  std::uint64_t paddr = 0;
  std::uint64_t offset = 0;
  std::uint64_t filesz = 0;
  std::uint64_t memsz = 0;
  std::uint64_t align = 1;
  std::uint32_t flags = 0;
};

// A file offset that only moves on; a move past 2^64 is noted, never wrapped.
class Cursor {
public:
  explicit Cursor(std::uint64_t at) noexcept : at_(at) {}
  [[nodiscard]] std::uint64_t at() const noexcept { return at_; }
  [[nodiscard]] bool overflowed() const noexcept { return overflowed_; }

  // The last offset up to here congruent to `address` modulo `alignment`, or
  // when there is none, the first one after, moved to.
  std::uint64_t congruent_behind(std::uint64_t address, std::uint64_t alignment) noexcept {
    const std::uint64_t back = (at_ - address) & (alignment - 1);
    return back <= at_ ? at_ - back : congruent(address, alignment);
  }
  // Moves to the first offset from here on congruent to `address` modulo `alignment`.
  std::uint64_t congruent(std::uint64_t address, std::uint64_t alignment) noexcept {
    advance((address - at_) & (alignment - 1));
    return at_;
  }
  std::uint64_t align(std::uint64_t alignment) noexcept { return congruent(0, alignment); }
  void advance(std::uint64_t bytes) noexcept {
    if (bytes > std::numeric_limits<std::uint64_t>::max() - at_)
      overflowed_ = true;
    else
      at_ += bytes;
  }
  void move_to(std::uint64_t at) noexcept { at_ = std::max(at_, at); }

private:
  std::uint64_t at_ = 0;
  bool overflowed_ = false;
};

// The section names in one NUL-separated table, each stored once; offset 0 is
// the empty name.
class StringTable {
public:
  std::size_t add(std::string_view name) {
    if (name.empty())
      return 0;
    const auto [where, added] = offsets_.try_emplace(name, bytes_.size());
    if (added) {
      bytes_.append(name);
      bytes_.push_back('\0');
    }
    return where->second;
  }
  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }

private:
  std::string bytes_ = std::string(1, '\0');
  std::unordered_map<std::string_view, std::size_t> offsets_;
};

constexpr std::uint64_t elf32_limit = std::numeric_limits<std::uint32_t>::max();

// Why `symbol` cannot be written, if it cannot, the first check that fails
// named; the caller knows whether a global symbol comes before it.
std::optional<std::string> symbol_refusal(const Executable& executable, const OutputSymbol& symbol,
                                          bool after_global) {
  const std::uint64_t limit =
      executable.elf64 ? std::numeric_limits<std::uint64_t>::max() : elf32_limit;
  if (symbol.name.find('\0') != std::string_view::npos)
    return "the name holds a NUL byte";
  if (symbol.section && *symbol.section >= executable.sections.size())
    return "section index " + std::to_string(*symbol.section) + " names no output section";
  if (symbol.value > limit || symbol.size > limit)
    return "value or size does not fit in ELF32";
  if (symbol.binding == STB_LOCAL && after_global)
    return "a local symbol follows a global one";
  return std::nullopt;
}

// The locals come first: the index of the first other symbol.
std::size_t first_global(std::span<const OutputSymbol> symbols, unsigned threads) {
  const Blocks blocks(symbols.size(), threads);
  std::vector<std::size_t> firsts(blocks.count(), symbols.size());
  parallel_for(firsts.size(), threads, [&](std::size_t b) {
    const auto [begin, end] = blocks.at(b);
    for (std::size_t i = begin; i < end; ++i)
      if (symbols[i].binding != STB_LOCAL) {
        firsts[b] = i;
        return;
      }
  });
  return firsts.empty() ? symbols.size() : std::ranges::min(firsts);
}

// The message for the first symbol that cannot be written, as a check of one
// symbol after another would find it; the blocks of symbols are checked on
// several threads. `global` is the first global's index.
std::optional<std::string> first_refused_symbol(const Executable& executable, std::size_t global,
                                                unsigned threads) {
  const auto& symbols = executable.symbols;
  const Blocks blocks(symbols.size(), threads);
  std::vector<std::size_t> refused(blocks.count(), symbols.size());
  parallel_for(refused.size(), threads, [&](std::size_t b) {
    const auto [begin, end] = blocks.at(b);
    for (std::size_t i = begin; i < end; ++i)
      if (symbol_refusal(executable, symbols[i], i > global)) {
        refused[b] = i;
        return;
      }
  });
  const std::size_t first = refused.empty() ? symbols.size() : std::ranges::min(refused);
  if (first == symbols.size())
    return std::nullopt;
  const OutputSymbol& symbol = symbols[first];
  const std::optional<std::string> why = symbol_refusal(executable, symbol, first > global);
  return "symbol " + printable(symbol.name) + ": " + (why ? *why : std::string());
}

// A section starts at an address the header holds; it may end one past the
// highest, as a section that fills the top of ELF32's space does.
bool fits(std::uint64_t address, std::uint64_t size, std::uint64_t limit,
          std::uint64_t end_limit) noexcept {
  return address <= limit && size <= end_limit - address;
}

// Everything libelf would refuse or the layout could not hold, refused first
// with a message that names the section or symbol.
std::expected<void, std::string> check_executable(const Executable& executable, std::size_t global,
                                                  unsigned threads) {
  // Section headers past SHN_LORESERVE need the extended numbering, which
  // nothing here writes: the null header, the outputs and three tables.
  if (executable.sections.size() > SHN_LORESERVE - 4)
    return Failure("too many output sections (" + std::to_string(executable.sections.size()) +
                   "): at most " + std::to_string(SHN_LORESERVE - 4) + " are supported");
  const std::uint64_t limit =
      executable.elf64 ? std::numeric_limits<std::uint64_t>::max() : elf32_limit;
  const std::uint64_t end_limit = executable.elf64 ? limit : limit + 1;
  for (const OutputSection& section : executable.sections) {
    if (section.name.find('\0') != std::string::npos)
      return section_failure(section, "the name holds a NUL byte");
    if (section.alignment != 0 && !is_power_of_two(section.alignment))
      return section_failure(section, "alignment " + std::to_string(section.alignment) +
                                          " is not a power of two");
    if (section.alignment > limit || !fits(section.address, section.size, limit, end_limit) ||
        !fits(section.load_address, section.size, limit, end_limit))
      return section_failure(section, "does not fit in the " +
                                          std::string(executable.elf64 ? "64" : "32") +
                                          "-bit address space");
    if (!is_nobits(section) && section.bytes.size() != section.size)
      return section_failure(section, "holds " + std::to_string(section.bytes.size()) +
                                          " bytes for a size of " + hex(section.size));
  }
  if (executable.entry > limit)
    return Failure("entry point " + hex(executable.entry) + " does not fit in ELF32");
  if (const std::optional<std::string> refused = first_refused_symbol(executable, global, threads))
    return Failure(*refused);
  return {};
}

// One PT_LOAD for each run of loaded sections that continue one another; a
// section with contents that is not allocated ends the run.
std::vector<Segment> plan_segments(const Executable& executable,
                                   std::vector<std::optional<std::size_t>>& segment_of) {
  std::vector<Segment> segments;
  std::optional<std::size_t> last; // the open segment's last section
  const auto& sections = executable.sections;
  segment_of.assign(sections.size(), std::nullopt);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const OutputSection& section = sections[i];
    if (section.size == 0)
      continue;
    if (!is_loaded(section)) {
      last.reset();
      continue;
    }
    if (!last || !continues_segment(sections[*last], section)) {
      segments.push_back({.first = i,
                          .vaddr = section.address,
                          .paddr = section.load_address,
                          .flags = segment_flags(section)});
    }
    Segment& segment = segments.back();
    segment.align = std::max(segment.align, alignment_of(section));
    segment.memsz = section.address + section.size - segment.vaddr;
    if (!is_nobits(section))
      segment.filesz = segment.memsz;
    segment_of[i] = segments.size() - 1;
    last = i;
  }
  return segments;
}

struct Layout {
  std::vector<Segment> segments;
  std::vector<std::uint64_t> offsets; // of each output section
  std::uint64_t symtab = 0;
  std::uint64_t strtab = 0;
  std::uint64_t shstrtab = 0;
  std::uint64_t section_headers = 0;
};

struct Sizes {
  std::uint64_t header;
  std::uint64_t program_header;
  std::uint64_t symbol;
  std::uint64_t word; // the alignment of the symbol and section header tables
};

std::expected<Layout, std::string> lay_out(const Executable& executable, const Sizes& sizes,
                                           std::uint64_t strtab_size, std::uint64_t shstrtab_size) {
  Layout layout;
  std::vector<std::optional<std::size_t>> segment_of;
  layout.segments = plan_segments(executable, segment_of);
  Cursor cursor(sizes.header + sizes.program_header * layout.segments.size());
  const auto& sections = executable.sections;
  layout.offsets.resize(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const OutputSection& section = sections[i];
    if (const std::optional<std::size_t> in = segment_of[i]) {
      Segment& segment = layout.segments[*in];
      // A segment of NOBITS alone has no file bytes to pad to, but its offset
      // stays inside the file, where readers look for it.
      if (segment.first == i)
        segment.offset = segment.filesz == 0 ? cursor.congruent_behind(segment.vaddr, segment.align)
                                             : cursor.congruent(segment.vaddr, segment.align);
      // NOBITS takes no file bytes: it is put where the segment's file image ends.
      const std::uint64_t in_segment =
          is_nobits(section) ? segment.filesz : section.address - segment.vaddr;
      layout.offsets[i] = segment.offset + in_segment;
      if (!is_nobits(section)) {
        cursor.move_to(layout.offsets[i]);
        cursor.advance(section.size);
      }
    } else if (is_nobits(section) || section.size == 0) {
      layout.offsets[i] = cursor.at();
    } else {
      layout.offsets[i] = cursor.align(alignment_of(section));
      cursor.advance(section.size);
    }
  }
  if (!executable.strip) {
    layout.symtab = cursor.align(sizes.word);
    cursor.advance(sizes.symbol * (executable.symbols.size() + 1));
    layout.strtab = cursor.at();
    cursor.advance(strtab_size);
  }
  layout.shstrtab = cursor.at();
  cursor.advance(shstrtab_size);
  layout.section_headers = cursor.align(sizes.word);
  if (cursor.overflowed())
    return Failure("the output sections' alignments make the file too large to lay out");
  return layout;
}

// A checked symbol as the symbol table holds it, its name at `name` in .strtab.
template <class Record> Record record_of(const OutputSymbol& symbol, std::uint64_t name) noexcept {
  Record record{};
  // A name past 4 GiB of table is refused before anything is written.
  record.st_name = static_cast<decltype(record.st_name)>(name);
  record.st_value = static_cast<decltype(record.st_value)>(symbol.value);
  record.st_size = static_cast<decltype(record.st_size)>(symbol.size);
  record.st_info = static_cast<unsigned char>(GELF_ST_INFO(symbol.binding, symbol.type));
  record.st_other = static_cast<unsigned char>(GELF_ST_VISIBILITY(symbol.visibility));
  // Output section i is section header i + 1, after the null one.
  record.st_shndx =
      symbol.section ? static_cast<Elf64_Section>(*symbol.section + 1) : Elf64_Section{SHN_ABS};
  return record;
}

// Sections whose entries are pointers say so in sh_entsize; libelf refuses
// to write one whose size is not a whole number of them.
bool holds_pointers(const OutputSection& section, std::uint64_t pointer) noexcept {
  const bool array = section.type == SHT_INIT_ARRAY || section.type == SHT_FINI_ARRAY ||
                     section.type == SHT_PREINIT_ARRAY;
  return array && section.size % pointer == 0;
}

class Writer {
public:
  Writer(const Executable& executable, Elf* elf, int fd, std::size_t global, unsigned threads)
      : executable_(executable), elf_(elf), fd_(fd), threads_(threads), locals_(global + 1) {}

  std::expected<void, std::string> write() {
    const bool elf64 = executable_.elf64;
    const Sizes sizes{
        .header = elf64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr),
        .program_header = elf64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr),
        .symbol = elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym),
        .word = elf64 ? 8U : 4U,
    };
    for (const OutputSection& section : executable_.sections)
      section_names_.push_back(shstrtab_.add(section.name));
    if (!executable_.strip) {
      symtab_name_ = shstrtab_.add(".symtab");
      strtab_name_ = shstrtab_.add(".strtab");
    }
    shstrtab_name_ = shstrtab_.add(".shstrtab");
    if (shstrtab_.bytes().size() > elf32_limit)
      return names_too_large();
    // The contents' places do not depend on the size of .strtab, which follows them.
    auto layout = lay_out(executable_, sizes, 0, shstrtab_.bytes().size());
    if (!layout)
      return Failure(layout.error());
    layout_ = std::move(*layout);

    if (gelf_newehdr(elf_, elf64 ? ELFCLASS64 : ELFCLASS32) == nullptr)
      return libelf_failure("cannot create the ELF header");
    elf_flagelf(elf_, ELF_C_SET, ELF_F_LAYOUT);
    if (auto written = write_program_headers(); !written)
      return written;
    for (std::size_t i = 0; i < executable_.sections.size(); ++i) {
      if (auto written = write_output_section(i); !written)
        return written;
    }
    if (!executable_.strip) {
      if (symbols_cover_section_headers(sizes))
        if (auto written = write_contents_first(sizes); !written)
          return written;
      strtab_ = symbol_names(executable_.symbols, threads_);
      // sh_name and st_name are 32-bit offsets.
      if (strtab_.bytes.size() > elf32_limit)
        return names_too_large();
      auto tables = lay_out(executable_, sizes, strtab_.bytes.size(), shstrtab_.bytes().size());
      if (!tables)
        return Failure(tables.error());
      layout_ = std::move(*tables);
      if (elf64)
        fill_symbols(symbols64_);
      else
        fill_symbols(symbols32_);
      if (auto written = write_symbols(sizes); !written)
        return written;
    }
    Elf_Scn* shstrtab = add_table(shstrtab_name_, SHT_STRTAB, layout_.shstrtab, shstrtab_.bytes());
    if (shstrtab == nullptr)
      return libelf_failure("cannot add .shstrtab");
    if (auto written = write_elf_header(sizes, elf_ndxscn(shstrtab), layout_.section_headers);
        !written)
      return written;
    if (elf_update(elf_, ELF_C_WRITE) < 0)
      return libelf_failure("cannot write the ELF file");
    return {};
  }

private:
  std::expected<void, std::string> write_program_headers() {
    const auto& segments = layout_.segments;
    if (segments.empty())
      return {};
    if (gelf_newphdr(elf_, segments.size()) == nullptr)
      return libelf_failure("cannot create the program headers");
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& segment = segments[i];
      GElf_Phdr header{};
      header.p_type = PT_LOAD;
      header.p_flags = segment.flags;
      header.p_offset = segment.offset;
      header.p_vaddr = segment.vaddr;
      header.p_paddr = segment.paddr;
      header.p_filesz = segment.filesz;
      header.p_memsz = segment.memsz;
      header.p_align = segment.align;
      if (gelf_update_phdr(elf_, static_cast<int>(i), &header) == 0)
        return libelf_failure("cannot write program header " + std::to_string(i));
    }
    return {};
  }

  // The section's contents are handed to libelf where the link keeps them.
  std::expected<void, std::string> write_output_section(std::size_t index) {
    const OutputSection& section = executable_.sections[index];
    Elf_Scn* scn = elf_newscn(elf_);
    if (scn == nullptr)
      return libelf_failure("cannot add output section " + printable(section.name));
    Elf_Data* data = nullptr;
    if (!is_nobits(section) && section.size > 0) {
      data = elf_newdata(scn);
      if (data == nullptr)
        return libelf_failure("cannot add the contents of " + printable(section.name));
      // libelf only reads bytes of type ELF_T_BYTE when it writes the file.
      data->d_buf = const_cast<std::uint8_t*>(section.bytes.data());
      data->d_type = ELF_T_BYTE;
      data->d_size = section.bytes.size();
      data->d_off = 0;
      data->d_align = 1;
      data->d_version = EV_CURRENT;
    }
    GElf_Shdr header{};
    header.sh_name = static_cast<Elf64_Word>(section_names_[index]);
    header.sh_type = section.type;
    header.sh_flags = section.flags;
    header.sh_addr = section.address;
    header.sh_offset = layout_.offsets[index];
    header.sh_size = section.size;
    header.sh_addralign = section.alignment;
    const std::uint64_t pointer = executable_.elf64 ? 8 : 4;
    if (holds_pointers(section, pointer))
      header.sh_entsize = pointer;
    if (gelf_update_shdr(scn, &header) == 0)
      return libelf_failure("cannot write the header of " + printable(section.name));
    written_.emplace_back(scn, data);
    return {};
  }

  Elf_Scn* add_table(std::size_t name, std::uint32_t type, std::uint64_t offset,
                     const std::string& bytes) {
    Elf_Scn* scn = elf_newscn(elf_);
    if (scn == nullptr)
      return nullptr;
    Elf_Data* data = elf_newdata(scn);
    if (data == nullptr)
      return nullptr;
    // As above, ELF_T_BYTE is only read.
    data->d_buf = const_cast<char*>(bytes.data());
    data->d_type = ELF_T_BYTE;
    data->d_size = bytes.size();
    data->d_align = 1;
    data->d_version = EV_CURRENT;
    GElf_Shdr header{};
    header.sh_name = static_cast<Elf64_Word>(name);
    header.sh_type = type;
    header.sh_offset = offset;
    header.sh_size = bytes.size();
    header.sh_addralign = 1;
    return gelf_update_shdr(scn, &header) != 0 ? scn : nullptr;
  }

  // The symbol table's records, checked already: record i + 1 is symbol i,
  // after the null one. Filled a block of symbols at a time on several threads.
  template <class Record> void fill_symbols(std::unique_ptr<Record[]>& records) {
    const auto& symbols = executable_.symbols;
    // Its pages brought in on every thread, a page table each, before they are filled.
    records = std::make_unique_for_overwrite<Record[]>(symbols.size() + 1);
    map_in(records.get(), (symbols.size() + 1) * sizeof(Record), threads_);
    records[0] = Record{};
    const Blocks blocks(symbols.size(), threads_);
    parallel_for(blocks.count(), threads_, [&](std::size_t b) {
      const auto [begin, end] = blocks.at(b);
      for (std::size_t i = begin; i < end; ++i)
        records[i + 1] = record_of<Record>(symbols[i], strtab_.offsets[i]);
    });
  }

  std::expected<void, std::string> write_symbols(const Sizes& sizes) {
    const auto& symbols = executable_.symbols;
    Elf_Scn* symtab = elf_newscn(elf_);
    if (symtab == nullptr)
      return libelf_failure("cannot add .symtab");
    Elf_Data* data = elf_newdata(symtab);
    if (data == nullptr)
      return libelf_failure("cannot add the symbols");
    // The in-memory records libelf turns into little-endian ones.
    if (executable_.elf64)
      data->d_buf = symbols64_.get();
    else
      data->d_buf = symbols32_.get();
    data->d_type = ELF_T_SYM;
    data->d_size = (symbols.size() + 1) * sizes.symbol;
    data->d_align = sizes.word;
    data->d_version = EV_CURRENT;
    Elf_Scn* strtab = add_table(strtab_name_, SHT_STRTAB, layout_.strtab, strtab_.bytes);
    if (strtab == nullptr)
      return libelf_failure("cannot add .strtab");
    GElf_Shdr header{};
    header.sh_name = static_cast<Elf64_Word>(symtab_name_);
    header.sh_type = SHT_SYMTAB;
    header.sh_offset = layout_.symtab;
    header.sh_size = data->d_size;
    header.sh_link = static_cast<Elf64_Word>(elf_ndxscn(strtab));
    header.sh_info = static_cast<Elf64_Word>(locals_);
    header.sh_addralign = sizes.word;
    header.sh_entsize = sizes.symbol;
    if (gelf_update_shdr(symtab, &header) == 0)
      return libelf_failure("cannot write the header of .symtab");
    return {};
  }

  static Failure names_too_large() {
    return Failure("the names take more than 4 GiB of string table");
  }

  // Whether .symtab takes at least the room of the section headers that an
  // early update puts where it will go, so that its records leave nothing
  // of them behind.
  [[nodiscard]] bool symbols_cover_section_headers(const Sizes& sizes) const {
    const std::uint64_t header = executable_.elf64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    return (executable_.symbols.size() + 1) * sizes.symbol >=
           (executable_.sections.size() + 1) * header;
  }

  // The headers and the output sections' contents, which are final, written
  // before the symbol table is built: the contents' writeback to the disk
  // then runs while it is, and a sync of the file waits for less. The
  // section headers go where .symtab will, which the second update writes
  // over them; the contents are not written again.
  std::expected<void, std::string> write_contents_first(const Sizes& sizes) {
    if (auto written = write_elf_header(sizes, SHN_UNDEF, layout_.symtab); !written)
      return written;
    if (elf_update(elf_, ELF_C_WRITE) < 0)
      return libelf_failure("cannot write the ELF file");
    // elf_getdata() would read a section without contents from the file.
    for (const auto& [scn, data] : written_) {
      if (data != nullptr)
        elf_flagdata(data, ELF_C_CLR, ELF_F_DIRTY);
      elf_flagscn(scn, ELF_C_CLR, ELF_F_DIRTY);
      elf_flagshdr(scn, ELF_C_CLR, ELF_F_DIRTY);
    }
#if defined(SYNC_FILE_RANGE_WRITE)
    // Only a start: whether and when the pages reach the disk is the sync's to say.
    static_cast<void>(
        ::sync_file_range(fd_, 0, static_cast<off_t>(layout_.symtab), SYNC_FILE_RANGE_WRITE));
#endif
    return {};
  }

  std::expected<void, std::string> write_elf_header(const Sizes& sizes, std::size_t shstrndx,
                                                    std::uint64_t section_headers) {
    GElf_Ehdr header;
    if (gelf_getehdr(elf_, &header) == nullptr)
      return libelf_failure("cannot read back the ELF header");
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_EXEC;
    header.e_machine = executable_.machine;
    header.e_version = EV_CURRENT;
    header.e_entry = executable_.entry;
    header.e_phoff = layout_.segments.empty() ? 0 : sizes.header;
    header.e_shoff = section_headers;
    header.e_ehsize = static_cast<std::uint16_t>(sizes.header);
    header.e_phentsize = static_cast<std::uint16_t>(sizes.program_header);
    header.e_shentsize =
        static_cast<std::uint16_t>(executable_.elf64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr));
    header.e_shstrndx = static_cast<std::uint16_t>(shstrndx);
    if (gelf_update_ehdr(elf_, &header) == 0)
      return libelf_failure("cannot write the ELF header");
    return {};
  }

  const Executable& executable_;
  Elf* elf_;
  int fd_;
  unsigned threads_;
  StringTable shstrtab_;
  SymbolNames strtab_;
  std::vector<std::size_t> section_names_;
  std::size_t symtab_name_ = 0;
  std::size_t strtab_name_ = 0;
  std::size_t shstrtab_name_ = 0;
  Layout layout_;
  std::vector<std::pair<Elf_Scn*, Elf_Data*>> written_; // each output section's, in order
  std::unique_ptr<Elf64_Sym[]> symbols64_;
  std::unique_ptr<Elf32_Sym[]> symbols32_;
  std::size_t locals_; // sh_info: one past the last local symbol, which come first
};

} // namespace

std::expected<void, std::string> write_elf(const Executable& executable, int fd) {
  static const bool libelf_ready = elf_version(EV_CURRENT) != EV_NONE;
  if (!libelf_ready)
    return libelf_failure("cannot start libelf");
  // The symbols' loops run on the process's threads, if they have blocks to share.
  const unsigned threads = executable.symbols.size() > items_per_block ? executable.threads : 1;
  const std::size_t global = first_global(executable.symbols, threads);
  if (auto checked = check_executable(executable, global, threads); !checked)
    return checked;
  // An error libelf kept from an earlier call must not become this one's.
  static_cast<void>(elf_errno());
  ElfHandle elf(elf_begin(fd, ELF_C_WRITE, nullptr));
  if (!elf)
    return libelf_failure("cannot start the ELF file");
  return Writer(executable, elf.get(), fd, global, threads).write();
}

} // namespace skarn_elf_link

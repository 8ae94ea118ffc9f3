// SPDX-License-Identifier: MIT
#include "object.hpp"

#include "diagnostics.hpp"
#include "elf_file.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <gelf.h>
#include <libelf.h>
#include <unordered_map>
#include <utility>

namespace skarn_elf_cli {

using skarn_elf::Relocation;

namespace {

std::string libelf_message() {
  return describe(libelf_error());
}

std::unexpected<Problems> fatal(std::string message, std::string where = {}) {
  return std::unexpected(Problems{{{std::move(where), std::move(message)}}, 0});
}

// Whether one more problem is kept; past the limit it is only counted, and
// its message is never built.
bool keep_another(Problems& problems, std::size_t limit) {
  if (limit == 0 || problems.kept.size() < limit)
    return true;
  ++problems.unreported;
  return false;
}

// Both ways the option takes a machine.
std::string machine_text(std::uint16_t machine) {
  return std::to_string(machine) + " (" + hex(machine) + ")";
}

std::string_view file_type_name(unsigned type) {
  switch (type) {
  case ET_NONE: return "ET_NONE";
  case ET_EXEC: return "ET_EXEC";
  case ET_DYN: return "ET_DYN";
  case ET_CORE: return "ET_CORE";
  default: return "unknown";
  }
}

std::string span_text(std::uint64_t address, std::uint64_t size) {
  return hex(address) + " to " + hex(address + size);
}

// sh_addralign is 0 or 1 for none, else a power of two.
bool valid_alignment(std::uint64_t alignment) noexcept {
  return (alignment & (alignment - 1)) == 0;
}

// `value` rounded up to a multiple of `alignment`; nothing past 2^64.
std::optional<std::uint64_t> align_up(std::uint64_t value, std::uint64_t alignment) {
  if (alignment <= 1 || value % alignment == 0)
    return value;
  const std::uint64_t step = alignment - value % alignment;
  if (value > UINT64_MAX - step)
    return std::nullopt;
  return value + step;
}

} // namespace

struct LoadedObject::State {
  struct Section {
    GElf_Shdr header{};
    std::string_view name;
    std::optional<std::uint64_t> address;
    Elf_Scn* scn = nullptr;
    bool name_repeated = false; // another section has the same name
  };
  struct Symbol {
    std::string_view name;
    std::size_t section = 0; // defining section, 0 for none
    unsigned char type = STT_NOTYPE;
    std::optional<std::uint64_t> value;
    bool has_address = false; // its value is an address of the image's address space
  };
  struct RelocationSection {
    std::size_t index = 0;
    std::size_t target = 0;
    Elf_Data* data = nullptr;
    bool rela = false;
    std::size_t count = 0;
  };
  struct RawEntry {
    std::uint64_t offset;
    std::uint32_t type;
    std::uint32_t symbol;
    std::int64_t addend; // RELA only
  };

  std::span<const std::uint8_t> file;
  ElfFile elf;
  LoadOptions options;
  std::vector<Section> sections;
  std::vector<PlacedSection> placed;
  std::size_t symbol_table = 0;
  std::vector<Symbol> symbols;
  std::vector<RelocationSection> relocation_sections;
  Problems problems;
  std::uint64_t image_end = 0;

  std::expected<void, Problems> read_header();
  std::expected<void, Problems> read_sections();
  std::expected<void, Problems> lay_out();
  std::expected<void, Problems> read_and_resolve_symbols();
  void read_relocation_sections();

  // Places an allocated section at `at`, or at the first multiple of its
  // alignment from `at`; gives its end, or nothing when it cannot be placed.
  std::optional<std::uint64_t> place(std::size_t index, std::uint64_t at, bool aligned,
                                     Problems& found);

  bool keep(Problems& found) const { return keep_another(found, options.error_limit); }
  // A section as messages name it: by name, with its index where names repeat.
  std::string label(std::size_t index) const;
  std::span<const std::uint8_t> contents(std::size_t section) const;
  // Each entry from the translated section; the count was checked against its size.
  RawEntry entry(const RelocationSection& relocations, std::size_t index) const;
  std::string symbol_label(std::uint32_t symbol) const;
  std::string entry_place(const RelocationSection& relocations, std::size_t index,
                          const RawEntry& raw, std::uint64_t addend) const;
  RelocationSectionView view(const RelocationSection& relocations) const;

  // What an entry resolves to, in the order image checks it: a symbol index
  // inside the table, a symbol with a value (one without is reported with the
  // symbol), a REL field inside its section; then S + A.
  struct Resolution {
    std::uint64_t addend = 0;           // r_addend, or what a REL field holds
    std::optional<std::uint64_t> held;  // REL only: the field, read at base 0
    std::optional<std::uint64_t> value; // S + A
    bool symbol_unresolved = false;
    std::string refusal; // why there is no value, unless the symbol is unresolved
  };
  Resolution resolve(const RelocationSection& relocations, const RawEntry& raw,
                     std::span<const std::uint8_t> original) const;
};

std::string LoadedObject::State::label(std::size_t index) const {
  const Section& section = sections[index];
  if (section.name.empty())
    return "section " + std::to_string(index);
  if (section.name_repeated)
    return std::string(section.name) + " (section " + std::to_string(index) + ")";
  return std::string(section.name);
}

std::expected<void, Problems> LoadedObject::State::read_header() {
  GElf_Ehdr header;
  if (gelf_getehdr(elf.elf.get(), &header) == nullptr)
    return fatal(libelf_message());
  if (header.e_type != ET_REL)
    return fatal("not a relocatable object: its type is " +
                 std::string(file_type_name(header.e_type)) + " (" + std::to_string(header.e_type) +
                 "), not ET_REL");
  if (options.machine && header.e_machine != *options.machine)
    return fatal("the object is for machine " + machine_text(header.e_machine) + ", not " +
                 machine_text(*options.machine) + "; --machine " +
                 std::to_string(header.e_machine) + " or --machine any takes it");
  return {};
}

std::expected<void, Problems> LoadedObject::State::read_sections() {
  const std::size_t count = elf.section_count;
  sections.resize(count);
  for (std::size_t index = 0; index < count; ++index) {
    Section& section = sections[index];
    section.scn = elf_getscn(elf.elf.get(), index);
    if (section.scn == nullptr || gelf_getshdr(section.scn, &section.header) == nullptr)
      return fatal(libelf_message(), "section " + std::to_string(index));
    if (!contents_fit(section.header, file.size()))
      return fatal("runs past the end of the file", "section " + std::to_string(index));
  }
  if (count == 0)
    return {};
  const auto name_table = section_name_table(elf, file);
  if (!name_table)
    return fatal(describe(name_table.error()));
  std::vector<std::uint32_t> offsets(count);
  for (std::size_t index = 1; index < count; ++index) {
    const auto offset = sections[index].header.sh_name;
    if (!name_fits(*name_table, offset))
      return fatal("its name offset " + hex(offset) + " lies past the section-name table",
                   "section " + std::to_string(index));
    offsets[index] = offset;
  }
  const auto names = names_at(*name_table, offsets);
  // Names may overlap in the table: comparing them whole could cost far more
  // than the file holds, so a name too long to compare counts as repeated.
  constexpr std::size_t longest_compared = 1024;
  std::unordered_map<std::string_view, std::size_t> uses;
  for (std::size_t index = 1; index < count; ++index) {
    sections[index].name = names[index];
    if (!names[index].empty() && names[index].size() <= longest_compared)
      ++uses[names[index]];
  }
  for (std::size_t index = 1; index < count; ++index) {
    const std::string_view name = sections[index].name;
    sections[index].name_repeated =
        !name.empty() && (name.size() > longest_compared || uses[name] > 1);
  }
  return {};
}

std::optional<std::uint64_t> LoadedObject::State::place(std::size_t index, std::uint64_t at,
                                                        bool aligned, Problems& found) {
  Section& section = sections[index];
  const GElf_Shdr& header = section.header;
  if ((header.sh_flags & SHF_COMPRESSED) != 0) {
    if (keep(found))
      found.kept.push_back({label(index), "an allocated section cannot be compressed"});
    return std::nullopt;
  }
  if (!valid_alignment(header.sh_addralign)) {
    if (keep(found))
      found.kept.push_back({label(index), "its alignment (sh_addralign) " +
                                              hex(header.sh_addralign) + " is not a power of two"});
    return std::nullopt;
  }
  const auto address = aligned ? align_up(at, header.sh_addralign) : std::optional(at);
  if (!address) {
    if (keep(found))
      found.kept.push_back({label(index), "aligned to " + hex(header.sh_addralign) + " from " +
                                              hex(at) + ", it would lie past 2^64"});
    return std::nullopt;
  }
  if (*address > UINT64_MAX - header.sh_size) {
    if (keep(found))
      found.kept.push_back(
          {label(index), "does not fit below 2^64 with size " + hex(header.sh_size)});
    return std::nullopt;
  }
  if (*address < options.base && keep(found))
    found.kept.push_back(
        {label(index), "placed at " + hex(*address) + ", below --base " + hex(options.base)});
  section.address = address;
  placed.push_back({index, section.name, *address, header.sh_size, header.sh_type == SHT_NOBITS});
  return *address + header.sh_size;
}

std::expected<void, Problems> LoadedObject::State::lay_out() {
  Problems found;
  const auto allocated = [](const Section& section) {
    return (section.header.sh_flags & SHF_ALLOC) != 0;
  };
  for (const auto& [name, address] : options.section_addresses) {
    const bool known = std::ranges::any_of(sections, [&](const Section& section) {
      return allocated(section) && section.name == name;
    });
    if (!known && keep(found))
      found.kept.push_back({{},
                            "--section-address " + name + ": the object has no allocated " +
                                "section of that name"});
  }
  std::vector<bool> handled(sections.size());
  std::uint64_t cursor = options.base;
  for (std::size_t index = 1; index < sections.size(); ++index) {
    if (!allocated(sections[index]) || handled[index])
      continue;
    const auto given =
        std::ranges::find(options.section_addresses, sections[index].name, &NamedValue::name);
    if (given == options.section_addresses.end()) {
      if (const auto end = place(index, cursor, true, found))
        cursor = *end;
      continue;
    }
    // Every section of the name, as one output section: the first where
    // given, each next one after the one before; the sections after the
    // first follow the last.
    std::optional<std::uint64_t> end;
    for (std::size_t next = index; next < sections.size(); ++next) {
      if (!allocated(sections[next]) || sections[next].name != sections[index].name)
        continue;
      handled[next] = true;
      if (auto placed_end =
              end ? place(next, *end, true, found) : place(next, given->value, false, found))
        end = placed_end;
    }
    if (end)
      cursor = *end;
  }
  // Equal addresses keep section-header order.
  std::ranges::sort(placed, {}, [](const PlacedSection& section) {
    return std::pair(section.address, section.index);
  });
  // Each section against the one reaching furthest before it: any overlap shows there.
  const PlacedSection* furthest = nullptr;
  image_end = options.base;
  for (const PlacedSection& section : placed) {
    if (section.size == 0)
      continue;
    if (furthest != nullptr && section.address < furthest->address + furthest->size && keep(found))
      found.kept.push_back(
          {label(section.index), span_text(section.address, section.size) + " overlaps " +
                                     label(furthest->index) + " at " +
                                     span_text(furthest->address, furthest->size)});
    if (furthest == nullptr || section.address + section.size > furthest->address + furthest->size)
      furthest = &section;
    image_end = std::max(image_end, section.address + section.size);
  }
  if (found.empty() && image_end - options.base > max_image_size)
    found.kept.push_back({{},
                          "the image would span " + hex(image_end - options.base) +
                              " bytes from --base " + hex(options.base) + ", more than the " +
                              hex(max_image_size) + " this program builds"});
  if (!found.empty())
    return std::unexpected(std::move(found));
  return {};
}

std::expected<void, Problems> LoadedObject::State::read_and_resolve_symbols() {
  std::size_t table = 0;
  std::size_t extended = 0;
  for (std::size_t index = 1; index < sections.size(); ++index) {
    const auto type = sections[index].header.sh_type;
    if (type == SHT_SYMTAB && table != 0)
      return fatal("more than one symbol table (" + label(table) + " and " + label(index) + ")");
    if (type == SHT_SYMTAB)
      table = index;
  }
  symbol_table = table;
  if (table == 0)
    return {};
  for (std::size_t index = 1; index < sections.size(); ++index)
    if (sections[index].header.sh_type == SHT_SYMTAB_SHNDX &&
        sections[index].header.sh_link == table)
      extended = index;

  const Section& symtab = sections[table];
  const std::string where = label(table);
  const std::uint64_t entry_size = elf.elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  if (symtab.header.sh_entsize != entry_size)
    return fatal("sh_entsize " + std::to_string(symtab.header.sh_entsize) + " is not the " +
                     std::to_string(entry_size) + " bytes of a symbol",
                 where);
  if (symtab.header.sh_size % entry_size != 0 || symtab.header.sh_size / entry_size > INT_MAX)
    return fatal("its size " + hex(symtab.header.sh_size) + " is not a whole number of symbols",
                 where);
  const std::size_t strings = symtab.header.sh_link;
  if (strings == 0 || strings >= sections.size() || sections[strings].header.sh_type != SHT_STRTAB)
    return fatal("sh_link " + std::to_string(strings) + " names no string table", where);
  // Tables are read as they lie in the file, never inflated.
  for (const std::size_t read : {table, strings, extended})
    if (read != 0 && (sections[read].header.sh_flags & SHF_COMPRESSED) != 0)
      return fatal("is compressed (SHF_COMPRESSED); symbol and string tables are read as they lie",
                   label(read));
  const auto string_table = contents(strings);
  if (string_table.empty() || string_table.back() != 0)
    return fatal("its string table " + label(strings) + " does not end with a NUL byte", where);
  const auto count = static_cast<std::size_t>(symtab.header.sh_size / entry_size);
  Elf_Data* data = elf_getdata(symtab.scn, nullptr);
  if (count != 0 && data == nullptr)
    return fatal(libelf_message(), where);
  Elf_Data* indexes = nullptr;
  if (extended != 0) {
    indexes = elf_getdata(sections[extended].scn, nullptr);
    if (indexes == nullptr && sections[extended].header.sh_size != 0)
      return fatal(libelf_message(), label(extended));
    const std::size_t held = indexes == nullptr ? 0 : indexes->d_size / sizeof(Elf32_Word);
    if (held < count)
      return fatal("holds section indexes for " + std::to_string(held) + " of the " +
                       std::to_string(count) + " symbols of " + where,
                   label(extended));
  }

  struct Raw {
    GElf_Sym symbol;
    Elf32_Word extended_index;
  };
  std::vector<Raw> raws(count);
  std::vector<std::uint32_t> name_offsets(count);
  for (std::size_t index = 0; index < count; ++index) {
    Raw& raw = raws[index];
    if (gelf_getsymshndx(data, indexes, static_cast<int>(index), &raw.symbol,
                         &raw.extended_index) == nullptr)
      return fatal(libelf_message(), where + " symbol " + std::to_string(index));
    if (!name_fits(string_table, raw.symbol.st_name))
      return fatal("its name offset " + hex(raw.symbol.st_name) + " lies past " + label(strings),
                   where + " symbol " + std::to_string(index));
    name_offsets[index] = raw.symbol.st_name;
  }
  const auto names = names_at(string_table, name_offsets);

  std::unordered_map<std::string_view, std::uint64_t> given;
  std::size_t longest_given = 0;
  for (const auto& [name, value] : options.symbol_values) {
    given.insert_or_assign(name, value);
    longest_given = std::max(longest_given, name.size());
  }
  symbols.resize(count);
  for (std::size_t index = 0; index < count; ++index) {
    const GElf_Sym& raw = raws[index].symbol;
    Symbol& symbol = symbols[index];
    symbol.name = names[index];
    symbol.type = GELF_ST_TYPE(raw.st_info);
    if (index == 0) {
      symbol.value = 0;
      continue;
    }
    const auto report = [&](const std::string& what) {
      if (keep(problems))
        problems.kept.push_back(
            {{},
             "symbol " +
                 (symbol.name.empty() ? "#" + std::to_string(index) : std::string(symbol.name)) +
                 what});
    };
    const auto bind = GELF_ST_BIND(raw.st_info);
    // A defined section's index, reserved values included, lies in the
    // extended table; st_shndx alone holds SHN_UNDEF, SHN_ABS and SHN_COMMON.
    const bool escaped = raw.st_shndx == SHN_XINDEX;
    if (escaped && indexes == nullptr) {
      report(" has SHN_XINDEX but the object has no SHT_SYMTAB_SHNDX");
      continue;
    }
    if (!escaped && raw.st_shndx >= SHN_LORESERVE && raw.st_shndx != SHN_ABS &&
        raw.st_shndx != SHN_COMMON) {
      report(" has the reserved section index " + hex(raw.st_shndx));
      continue;
    }
    // --defsym gives a value to a symbol that is not local, defined or not.
    // Only a name no longer than the longest given is looked up (hashed whole).
    const auto defsym =
        bind == STB_LOCAL || symbol.name.empty() || symbol.name.size() > longest_given
            ? given.end()
            : given.find(symbol.name);
    if (defsym != given.end()) {
      symbol.value = defsym->second;
      symbol.has_address = true;
      continue;
    }
    if (!escaped && raw.st_shndx == SHN_UNDEF) {
      if (bind == STB_LOCAL)
        report(" is local (STB_LOCAL) and undefined (SHN_UNDEF): only symbol 0 may be both, so "
               "the object is malformed");
      else if (bind == STB_WEAK)
        symbol.value = 0;
      else if (keep(problems))
        problems.kept.push_back({{},
                                 "undefined symbol " + std::string(symbol.name) + "; --defsym " +
                                     std::string(symbol.name) + "=VALUE gives it a value"});
      continue;
    }
    if (!escaped && raw.st_shndx == SHN_COMMON) {
      report(" is a common symbol (SHN_COMMON), which has no place in an image; define it in a "
             "section");
      continue;
    }
    if (!escaped && raw.st_shndx == SHN_ABS) {
      symbol.value = raw.st_value;
      symbol.has_address = true;
      continue;
    }
    const std::size_t section = escaped ? raws[index].extended_index : raw.st_shndx;
    if (section == SHN_UNDEF || section >= sections.size()) {
      report(" is defined in section " + std::to_string(section) + ", " +
             (section == SHN_UNDEF
                  ? std::string("which SHN_XINDEX cannot name")
                  : "past the object's " + std::to_string(sections.size()) + " sections"));
      continue;
    }
    symbol.section = section;
    const auto& base = sections[section].address;
    symbol.value = base.value_or(0) + raw.st_value;
    symbol.has_address = base.has_value();
  }
  return {};
}

void LoadedObject::State::read_relocation_sections() {
  for (std::size_t index = 1; index < sections.size(); ++index) {
    const Section& section = sections[index];
    const GElf_Shdr& header = section.header;
    if (header.sh_type != SHT_REL && header.sh_type != SHT_RELA)
      continue;
    const bool rela = header.sh_type == SHT_RELA;
    const std::uint64_t entry_size = rela ? (elf.elf64 ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela))
                                          : (elf.elf64 ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel));
    const auto refuse = [&](const std::string& message) {
      if (keep(problems))
        problems.kept.push_back({label(index), message});
    };
    // Its sizes and entries would be those of the compressed bytes.
    if ((header.sh_flags & SHF_COMPRESSED) != 0) {
      refuse("is compressed (SHF_COMPRESSED); relocation entries are read as they lie, never "
             "inflated");
      continue;
    }
    if (symbol_table == 0 || header.sh_link != symbol_table) {
      refuse("sh_link " + std::to_string(header.sh_link) + " is not the symbol table" +
             (symbol_table == 0 ? " (the object has none)"
                                : " (section " + std::to_string(symbol_table) + ")"));
      continue;
    }
    if (header.sh_info == 0 || header.sh_info >= sections.size()) {
      refuse("sh_info " + std::to_string(header.sh_info) + " names no section of the object's " +
             std::to_string(sections.size()));
      continue;
    }
    if (header.sh_entsize != entry_size) {
      refuse("sh_entsize " + std::to_string(header.sh_entsize) + " is not the " +
             std::to_string(entry_size) + " bytes of an Elf" + (elf.elf64 ? "64" : "32") +
             (rela ? "_Rela" : "_Rel") + " entry");
      continue;
    }
    if (header.sh_size % entry_size != 0 || header.sh_size / entry_size > INT_MAX) {
      refuse("its size " + hex(header.sh_size) + " is not a whole number of entries");
      continue;
    }
    const auto count = static_cast<std::size_t>(header.sh_size / entry_size);
    // Entries for an allocated section without bytes cannot be applied; one
    // that is not allocated is left alone, as every such target is.
    const Section& target = sections[header.sh_info];
    if (target.header.sh_type == SHT_NOBITS && target.address && count != 0) {
      refuse("applies to " + label(header.sh_info) + ", which has no contents (NOBITS)");
      continue;
    }
    Elf_Data* data = count != 0 ? elf_getdata(section.scn, nullptr) : nullptr;
    if (count != 0 &&
        (data == nullptr || data->d_buf == nullptr || data->d_size / entry_size < count)) {
      refuse(libelf_message());
      continue;
    }
    relocation_sections.push_back({index, header.sh_info, data, rela, count});
  }
}

std::span<const std::uint8_t> LoadedObject::State::contents(std::size_t section) const {
  const GElf_Shdr& header = sections[section].header;
  if (header.sh_type == SHT_NOBITS)
    return {};
  // Every section was checked to lie inside the file.
  return file.subspan(static_cast<std::size_t>(header.sh_offset),
                      static_cast<std::size_t>(header.sh_size));
}

namespace {

// libelf has translated the section to an array of the class's entries.
template <class Entry> Entry entry_at(const Elf_Data* data, std::size_t index) {
  Entry entry;
  std::memcpy(&entry, static_cast<const char*>(data->d_buf) + index * sizeof(Entry), sizeof entry);
  return entry;
}

} // namespace

LoadedObject::State::RawEntry LoadedObject::State::entry(const RelocationSection& relocations,
                                                         std::size_t index) const {
  const Elf_Data* data = relocations.data;
  if (elf.elf64) {
    if (relocations.rela) {
      const auto rela = entry_at<Elf64_Rela>(data, index);
      return {rela.r_offset, static_cast<std::uint32_t>(ELF64_R_TYPE(rela.r_info)),
              static_cast<std::uint32_t>(ELF64_R_SYM(rela.r_info)), rela.r_addend};
    }
    const auto rel = entry_at<Elf64_Rel>(data, index);
    return {rel.r_offset, static_cast<std::uint32_t>(ELF64_R_TYPE(rel.r_info)),
            static_cast<std::uint32_t>(ELF64_R_SYM(rel.r_info)), 0};
  }
  if (relocations.rela) {
    const auto rela = entry_at<Elf32_Rela>(data, index);
    return {rela.r_offset, ELF32_R_TYPE(rela.r_info), ELF32_R_SYM(rela.r_info), rela.r_addend};
  }
  const auto rel = entry_at<Elf32_Rel>(data, index);
  return {rel.r_offset, ELF32_R_TYPE(rel.r_info), ELF32_R_SYM(rel.r_info), 0};
}

std::string LoadedObject::State::symbol_label(std::uint32_t symbol) const {
  if (symbol < symbols.size()) {
    const Symbol& found = symbols[symbol];
    if (!found.name.empty())
      return std::string(found.name);
    if (found.type == STT_SECTION && found.section != 0)
      return label(found.section);
  }
  return "#" + std::to_string(symbol);
}

std::string LoadedObject::State::entry_place(const RelocationSection& relocations,
                                             std::size_t index, const RawEntry& raw,
                                             std::uint64_t addend) const {
  return label(relocations.index) + " entry " + std::to_string(index) + " (offset " +
         hex(raw.offset) + ", type " + std::to_string(raw.type) + ", symbol " +
         symbol_label(raw.symbol) + addend_text(addend) + ")";
}

RelocationSectionView LoadedObject::State::view(const RelocationSection& relocations) const {
  const Section& target = sections[relocations.target];
  return {sections[relocations.index].name,
          static_cast<std::size_t>(sections[relocations.index].header.sh_offset),
          target.name,
          target.address,
          relocations.rela,
          relocations.count};
}

LoadedObject::State::Resolution
LoadedObject::State::resolve(const RelocationSection& relocations, const RawEntry& raw,
                             std::span<const std::uint8_t> original) const {
  Resolution resolution;
  std::optional<skarn_elf::ElfError> unreadable;
  if (relocations.rela) {
    resolution.addend = static_cast<std::uint64_t>(raw.addend);
  } else if (auto held = skarn_elf::read_relocation(original, raw.offset, raw.type, 0)) {
    resolution.addend = *held;
    resolution.held = *held;
  } else [[unlikely]] {
    unreadable = std::move(held.error());
  }
  if (raw.symbol >= symbols.size()) [[unlikely]] {
    resolution.refusal = "symbol index " + std::to_string(raw.symbol) + " is past the " +
                         std::to_string(symbols.size()) + " symbols of the object";
    return resolution;
  }
  const auto& symbol = symbols[raw.symbol].value;
  if (!symbol) [[unlikely]] {
    resolution.symbol_unresolved = true;
    return resolution;
  }
  if (unreadable) [[unlikely]] {
    resolution.refusal = describe_refusal(*unreadable, {raw.offset, raw.type, 0}, options.base,
                                          original.size(), label(relocations.target));
    return resolution;
  }
  resolution.value = *symbol + resolution.addend;
  return resolution;
}

std::expected<LoadedObject, Problems> LoadedObject::load(std::span<const std::uint8_t> file,
                                                         const LoadOptions& options) {
  auto elf = open_little_endian_elf(file);
  if (!elf)
    return fatal(describe(elf.error()));
  auto state = std::make_unique<State>();
  state->file = file;
  state->options = options;
  state->elf = std::move(*elf);
  for (auto step : {&State::read_header, &State::read_sections, &State::lay_out,
                    &State::read_and_resolve_symbols})
    if (auto done = (state.get()->*step)(); !done)
      return std::unexpected(std::move(done.error()));
  state->read_relocation_sections();
  return LoadedObject(std::move(state));
}

LoadedObject::LoadedObject(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
LoadedObject::LoadedObject(LoadedObject&&) noexcept = default;
LoadedObject& LoadedObject::operator=(LoadedObject&&) noexcept = default;
LoadedObject::~LoadedObject() = default;

const std::vector<PlacedSection>& LoadedObject::placed_sections() const noexcept {
  return state_->placed;
}

const Problems& LoadedObject::problems() const noexcept {
  return state_->problems;
}

std::vector<DefinedSymbol> LoadedObject::defined_symbols() const {
  // Equal values keep symbol-table order.
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  const auto& symbols = state_->symbols;
  for (std::size_t index = 0; index < symbols.size(); ++index) {
    const auto& symbol = symbols[index];
    if (symbol.has_address && symbol.value && !symbol.name.empty() && symbol.type != STT_SECTION &&
        symbol.type != STT_FILE)
      order.emplace_back(*symbol.value, index);
  }
  std::ranges::sort(order);
  std::vector<DefinedSymbol> defined;
  defined.reserve(order.size());
  for (const auto& [value, index] : order)
    defined.push_back({symbols[index].name, value});
  return defined;
}

std::expected<std::vector<std::uint8_t>, Problems> LoadedObject::build_image() const {
  const State& state = *state_;
  const std::uint32_t base = state.options.base;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(state.image_end - base));
  for (const PlacedSection& section : state.placed)
    if (!section.nobits && section.size != 0)
      std::memcpy(image.data() + (section.address - base), state.contents(section.index).data(),
                  static_cast<std::size_t>(section.size));

  Problems problems = state.problems;
  // Entries go to the library in batches: each batch is checked whole, and a
  // refused one costs only the message, so every refusal is still counted.
  constexpr std::size_t batch_size = 4096;
  std::vector<Relocation> batch;
  std::vector<std::size_t> origin;
  batch.reserve(batch_size);
  origin.reserve(batch_size);
  for (const auto& relocations : state.relocation_sections) {
    const auto& target = state.sections[relocations.target];
    if (!target.address)
      continue;
    const auto original = state.contents(relocations.target);
    // An empty section may lie past the image's end; its entries all fall outside it.
    const auto patched =
        original.empty() ? std::span<std::uint8_t>()
                         : std::span(image).subspan(
                               static_cast<std::size_t>(*target.address - base), original.size());
    const auto flush = [&] {
      if (auto applied = skarn_elf::apply_relocations(patched, batch, base); !applied)
        for (const auto& failure : applied.error()) {
          if (!state.keep(problems))
            continue;
          const std::size_t index = origin[failure.index];
          const auto raw = state.entry(relocations, index);
          const Relocation& relocation = batch[failure.index];
          const std::uint64_t addend =
              relocations.rela ? static_cast<std::uint64_t>(raw.addend)
                               : relocation.value - state.symbols[raw.symbol].value.value_or(0);
          problems.kept.push_back({state.entry_place(relocations, index, raw, addend),
                                   describe_refusal(failure.error, relocation, base, patched.size(),
                                                    state.label(relocations.target))});
        }
      batch.clear();
      origin.clear();
    };
    for (std::size_t index = 0; index < relocations.count; ++index) {
      const auto raw = state.entry(relocations, index);
      auto resolution = state.resolve(relocations, raw, original);
      if (!resolution.value) [[unlikely]] {
        if (resolution.symbol_unresolved)
          continue; // reported with the symbol
        flush();    // keeps the problems in entry order
        if (state.keep(problems))
          problems.kept.push_back({state.entry_place(relocations, index, raw, resolution.addend),
                                   std::move(resolution.refusal)});
        continue;
      }
      batch.push_back({static_cast<std::size_t>(raw.offset), raw.type, *resolution.value});
      origin.push_back(index);
      if (batch.size() == batch_size)
        flush();
    }
    flush();
  }
  if (!problems.empty())
    return std::unexpected(std::move(problems));
  return image;
}

bool LoadedObject::list_relocations(const SectionVisitor& on_section,
                                    const EntryVisitor& on_entry) const {
  const State& state = *state_;
  const std::uint32_t base = state.options.base;
  bool all_applied = true;
  std::unordered_map<std::size_t, std::vector<std::uint8_t>> scratches;
  for (const auto& relocations : state.relocation_sections) {
    const auto view = state.view(relocations);
    on_section(view);
    const auto original = state.contents(relocations.target);
    // Checked on a copy of the section, what image would do with nothing kept;
    // one copy per section, however many relocation sections apply to it.
    auto& scratch = scratches[relocations.target];
    if (scratch.size() != original.size())
      scratch.assign(original.begin(), original.end());
    const GElf_Shdr& target = state.sections[relocations.target].header;
    const char* const unchecked =
        (target.sh_flags & SHF_COMPRESSED) != 0
            ? "not checked: the section it applies to is compressed"
        : target.sh_type == SHT_NOBITS
            ? "not checked: the section it applies to has no contents (NOBITS)"
            : nullptr;
    const std::string extent = state.label(relocations.target);
    for (std::size_t index = 0; index < relocations.count; ++index) {
      const auto raw = state.entry(relocations, index);
      EntryView entry{index,
                      raw.offset,
                      raw.type,
                      raw.symbol,
                      state.symbol_label(raw.symbol),
                      static_cast<std::uint64_t>(raw.addend),
                      {},
                      {},
                      {},
                      {}};
      entry.symbol_value =
          raw.symbol < state.symbols.size() ? state.symbols[raw.symbol].value : std::nullopt;
      if (unchecked != nullptr) {
        entry.refusal = unchecked;
      } else {
        auto resolution = state.resolve(relocations, raw, original);
        entry.addend = resolution.addend;
        entry.held = resolution.held;
        if (relocations.rela)
          if (const auto held = skarn_elf::read_relocation(original, raw.offset, raw.type, 0))
            entry.held = *held;
        entry.value = resolution.value;
        if (resolution.symbol_unresolved) {
          entry.refusal = "symbol " + entry.symbol_name + " has no value";
        } else if (!resolution.value) {
          entry.refusal = std::move(resolution.refusal);
        } else {
          const Relocation relocation{static_cast<std::size_t>(raw.offset), raw.type, *entry.value};
          if (auto applied = skarn_elf::apply_relocation(scratch, relocation.offset,
                                                         relocation.type, relocation.value, base);
              !applied)
            entry.refusal =
                describe_refusal(applied.error(), relocation, base, scratch.size(), extent);
        }
      }
      if (entry.refusal && view.target_address)
        all_applied = false;
      on_entry(view, entry);
    }
  }
  return all_applied;
}

} // namespace skarn_elf_cli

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

std::unexpected<std::vector<Problem>> fatal(std::string message, std::string where = {}) {
  return std::unexpected(std::vector<Problem>{{std::move(where), std::move(message)}});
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

std::string section_label(std::size_t index, std::string_view name) {
  return name.empty() ? "section " + std::to_string(index) : std::string(name);
}

std::string span_text(std::uint64_t address, std::uint64_t size) {
  return hex(address) + " to " + hex(address + size);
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
  };
  struct Symbol {
    std::string_view name;
    std::size_t section = 0; // defining section, 0 for none
    unsigned char type = STT_NOTYPE;
    std::optional<std::uint64_t> value;
    bool listed = false; // defined in the image's address space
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
  ElfHandle elf;
  LoadOptions options;
  bool elf64 = false;
  std::vector<Section> sections;
  std::vector<PlacedSection> placed;
  std::size_t symbol_table = 0;
  std::vector<Symbol> symbols;
  std::vector<RelocationSection> relocation_sections;
  std::vector<Problem> problems;
  std::uint64_t image_end = 0;

  std::expected<void, std::vector<Problem>> read_header();
  std::expected<void, std::vector<Problem>> read_sections();
  std::expected<void, std::vector<Problem>> lay_out();
  std::expected<void, std::vector<Problem>> read_symbols();
  void read_relocation_sections();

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

std::expected<void, std::vector<Problem>> LoadedObject::State::read_header() {
  // The file was opened as little-endian ELF of a known class.
  std::size_t ident_size = 0;
  elf64 = elf_getident(elf.get(), &ident_size)[EI_CLASS] == ELFCLASS64;
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr)
    return fatal(libelf_message());
  if (header.e_type != ET_REL)
    return fatal("not a relocatable object: its type is " +
                 std::string(file_type_name(header.e_type)) + " (" + std::to_string(header.e_type) +
                 "), not ET_REL");
  if (options.machine && header.e_machine != *options.machine)
    return fatal("the object is for machine " + std::to_string(header.e_machine) + ", not " +
                 std::to_string(*options.machine) + "; --machine " +
                 std::to_string(header.e_machine) + " or --machine any takes it");
  return {};
}

std::expected<void, std::vector<Problem>> LoadedObject::State::read_sections() {
  std::size_t count = 0;
  std::size_t names = 0;
  if (elf_getshdrnum(elf.get(), &count) != 0 || elf_getshdrstrndx(elf.get(), &names) != 0)
    return fatal(libelf_message());
  sections.resize(count);
  for (std::size_t index = 0; index < count; ++index) {
    Section& section = sections[index];
    section.scn = elf_getscn(elf.get(), index);
    if (section.scn == nullptr || gelf_getshdr(section.scn, &section.header) == nullptr)
      return fatal(libelf_message(), "section " + std::to_string(index));
    if (!contents_fit(section.header, file.size()))
      return fatal("runs past the end of the file", "section " + std::to_string(index));
  }
  if (count == 0)
    return {};
  if (names >= count || sections[names].header.sh_type != SHT_STRTAB)
    return fatal("the section name table index " + std::to_string(names) +
                 " names no string table");
  if ((sections[names].header.sh_flags & SHF_COMPRESSED) != 0)
    return fatal("compressed section names are not supported");
  const auto name_table = contents(names);
  if (name_table.empty() || name_table.back() != 0)
    return fatal("the section name table does not end with a NUL byte");
  for (std::size_t index = 1; index < count; ++index) {
    Section& section = sections[index];
    if (section.header.sh_name >= name_table.size())
      return fatal("its name offset " + hex(section.header.sh_name) +
                       " lies past the section name table",
                   "section " + std::to_string(index));
    section.name = reinterpret_cast<const char*>(name_table.data() + section.header.sh_name);
  }
  return {};
}

std::expected<void, std::vector<Problem>> LoadedObject::State::lay_out() {
  std::vector<Problem> found;
  for (const auto& [name, address] : options.section_addresses) {
    const bool known = std::ranges::any_of(sections, [&](const Section& section) {
      return (section.header.sh_flags & SHF_ALLOC) != 0 && section.name == name;
    });
    if (!known)
      found.push_back({{},
                       "--section-address " + name + ": the object has no allocated section " +
                           "of that name"});
  }
  std::uint64_t cursor = options.base;
  for (std::size_t index = 1; index < sections.size(); ++index) {
    Section& section = sections[index];
    const GElf_Shdr& header = section.header;
    if ((header.sh_flags & SHF_ALLOC) == 0)
      continue;
    const std::string label = section_label(index, section.name);
    if ((header.sh_flags & SHF_COMPRESSED) != 0) {
      found.push_back({label, "an allocated section cannot be compressed"});
      continue;
    }
    const auto given =
        std::ranges::find(options.section_addresses, section.name, &NamedValue::name);
    const auto address = given != options.section_addresses.end()
                             ? std::optional(given->value)
                             : align_up(cursor, header.sh_addralign);
    if (!address || *address > UINT64_MAX - header.sh_size) {
      found.push_back({label, "does not fit below 2^64 with size " + hex(header.sh_size)});
      continue;
    }
    if (*address < options.base)
      found.push_back(
          {label, "placed at " + hex(*address) + ", below --base " + hex(options.base)});
    section.address = address;
    cursor = *address + header.sh_size;
    placed.push_back({index, section.name, *address, header.sh_size, header.sh_type == SHT_NOBITS});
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
    if (furthest != nullptr && section.address < furthest->address + furthest->size)
      found.push_back({section_label(section.index, section.name),
                       span_text(section.address, section.size) + " overlaps " +
                           section_label(furthest->index, furthest->name) + " at " +
                           span_text(furthest->address, furthest->size)});
    if (furthest == nullptr || section.address + section.size > furthest->address + furthest->size)
      furthest = &section;
    image_end = std::max(image_end, section.address + section.size);
  }
  if (found.empty() && image_end - options.base > max_image_size)
    found.push_back({{},
                     "the image would span " + hex(image_end - options.base) +
                         " bytes from --base " + hex(options.base) + ", more than the " +
                         hex(max_image_size) + " this program builds"});
  if (!found.empty())
    return std::unexpected(std::move(found));
  return {};
}

std::expected<void, std::vector<Problem>> LoadedObject::State::read_symbols() {
  std::size_t table = 0;
  std::size_t extended = 0;
  for (std::size_t index = 1; index < sections.size(); ++index) {
    const auto type = sections[index].header.sh_type;
    if (type == SHT_SYMTAB && table != 0)
      return fatal("more than one symbol table (" + section_label(table, sections[table].name) +
                   " and " + section_label(index, sections[index].name) + ")");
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
  const std::string label = section_label(table, symtab.name);
  const std::uint64_t entry_size = elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  if (symtab.header.sh_entsize != entry_size)
    return fatal("sh_entsize " + std::to_string(symtab.header.sh_entsize) + " is not the " +
                     std::to_string(entry_size) + " bytes of a symbol",
                 label);
  if (symtab.header.sh_size % entry_size != 0 || symtab.header.sh_size / entry_size > INT_MAX)
    return fatal("its size " + hex(symtab.header.sh_size) + " is not a whole number of symbols",
                 label);
  const std::size_t strings = symtab.header.sh_link;
  if (strings == 0 || strings >= sections.size() || sections[strings].header.sh_type != SHT_STRTAB)
    return fatal("sh_link " + std::to_string(strings) + " names no string table", label);
  const auto string_table = contents(strings);
  if (string_table.empty() || string_table.back() != 0)
    return fatal("its string table " + section_label(strings, sections[strings].name) +
                     " does not end with a NUL byte",
                 label);
  Elf_Data* data = elf_getdata(symtab.scn, nullptr);
  Elf_Data* indexes = extended != 0 ? elf_getdata(sections[extended].scn, nullptr) : nullptr;
  const auto count = static_cast<std::size_t>(symtab.header.sh_size / entry_size);
  if (count != 0 && data == nullptr)
    return fatal(libelf_message(), label);

  std::unordered_map<std::string_view, std::uint64_t> given;
  for (const auto& [name, value] : options.symbol_values)
    given.insert_or_assign(name, value);
  symbols.resize(count);
  for (std::size_t index = 0; index < count; ++index) {
    GElf_Sym raw;
    Elf32_Word extended_index = 0;
    if (gelf_getsymshndx(data, indexes, static_cast<int>(index), &raw, &extended_index) == nullptr)
      return fatal(libelf_message(), label + " symbol " + std::to_string(index));
    if (raw.st_name >= string_table.size())
      return fatal("its name offset " + hex(raw.st_name) + " lies past " +
                       section_label(strings, sections[strings].name),
                   label + " symbol " + std::to_string(index));
    Symbol& symbol = symbols[index];
    symbol.name = reinterpret_cast<const char*>(string_table.data() + raw.st_name);
    symbol.type = GELF_ST_TYPE(raw.st_info);
    if (index == 0) {
      symbol.value = 0;
      continue;
    }
    const bool local = GELF_ST_BIND(raw.st_info) == STB_LOCAL;
    const std::string named =
        "symbol " + (symbol.name.empty() ? "#" + std::to_string(index) : std::string(symbol.name));
    std::size_t section = raw.st_shndx;
    if (section == SHN_XINDEX) {
      if (indexes == nullptr) {
        problems.push_back({{}, named + " has SHN_XINDEX but the object has no SHT_SYMTAB_SHNDX"});
        continue;
      }
      section = extended_index;
    } else if (section >= SHN_LORESERVE && section != SHN_ABS && section != SHN_COMMON) {
      problems.push_back({{}, named + " has the reserved section index " + hex(section)});
      continue;
    }
    const auto defsym = local ? given.end() : given.find(symbol.name);
    if (section == SHN_UNDEF) {
      if (defsym != given.end())
        symbol.value = defsym->second;
      else if (GELF_ST_BIND(raw.st_info) == STB_WEAK)
        symbol.value = 0;
      else
        problems.push_back({{},
                            "undefined " + named + "; --defsym " + std::string(symbol.name) +
                                "=VALUE gives it a value"});
      symbol.listed = defsym != given.end();
      continue;
    }
    if (defsym != given.end()) {
      problems.push_back({{}, named + " is defined in the object and by --defsym"});
      continue;
    }
    if (section == SHN_COMMON) {
      problems.push_back({{},
                          named + " is a common symbol (SHN_COMMON), which has no place in "
                                  "an image; define it in a section"});
      continue;
    }
    if (section == SHN_ABS) {
      symbol.value = raw.st_value;
      symbol.listed = true;
      continue;
    }
    if (section >= sections.size()) {
      problems.push_back({{},
                          named + " is defined in section " + std::to_string(section) +
                              ", past the object's " + std::to_string(sections.size()) +
                              " sections"});
      continue;
    }
    symbol.section = section;
    const auto& base = sections[section].address;
    symbol.value = base.value_or(0) + raw.st_value;
    symbol.listed = base.has_value();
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
    const std::string label = section_label(index, section.name);
    const std::uint64_t entry_size = rela ? (elf64 ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela))
                                          : (elf64 ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel));
    if (symbol_table == 0 || header.sh_link != symbol_table) {
      problems.push_back(
          {label, "sh_link " + std::to_string(header.sh_link) + " is not the symbol table" +
                      (symbol_table == 0 ? " (the object has none)"
                                         : " (section " + std::to_string(symbol_table) + ")")});
      continue;
    }
    if (header.sh_info == 0 || header.sh_info >= sections.size()) {
      problems.push_back({label, "sh_info " + std::to_string(header.sh_info) +
                                     " names no section of the object's " +
                                     std::to_string(sections.size())});
      continue;
    }
    const Section& target = sections[header.sh_info];
    if (target.header.sh_type == SHT_NOBITS) {
      problems.push_back({label, "applies to " + section_label(header.sh_info, target.name) +
                                     ", which has no contents (NOBITS)"});
      continue;
    }
    if (header.sh_entsize != entry_size) {
      problems.push_back({label, "sh_entsize " + std::to_string(header.sh_entsize) +
                                     " is not the " + std::to_string(entry_size) +
                                     " bytes of an Elf" + (elf64 ? "64" : "32") +
                                     (rela ? "_Rela" : "_Rel") + " entry"});
      continue;
    }
    if (header.sh_size % entry_size != 0 || header.sh_size / entry_size > INT_MAX) {
      problems.push_back(
          {label, "its size " + hex(header.sh_size) + " is not a whole number of entries"});
      continue;
    }
    const auto count = static_cast<std::size_t>(header.sh_size / entry_size);
    Elf_Data* data = count != 0 ? elf_getdata(section.scn, nullptr) : nullptr;
    if (count != 0 &&
        (data == nullptr || data->d_buf == nullptr || data->d_size / entry_size < count)) {
      problems.push_back({label, libelf_message()});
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
  if (elf64) {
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
      return section_label(found.section, sections[found.section].name);
  }
  return "#" + std::to_string(symbol);
}

std::string LoadedObject::State::entry_place(const RelocationSection& relocations,
                                             std::size_t index, const RawEntry& raw,
                                             std::uint64_t addend) const {
  return section_label(relocations.index, sections[relocations.index].name) + " entry " +
         std::to_string(index) + " (offset " + hex(raw.offset) + ", type " +
         std::to_string(raw.type) + ", symbol " + symbol_label(raw.symbol) + addend_text(addend) +
         ")";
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
    resolution.refusal =
        describe_refusal(*unreadable, {raw.offset, raw.type, 0}, options.base, original.size());
    return resolution;
  }
  resolution.value = *symbol + resolution.addend;
  return resolution;
}

std::expected<LoadedObject, std::vector<Problem>>
LoadedObject::load(std::span<const std::uint8_t> file, const LoadOptions& options) {
  auto elf = open_little_endian_elf(file);
  if (!elf)
    return fatal(describe(elf.error()));
  auto state = std::make_unique<State>();
  state->file = file;
  state->options = options;
  state->elf = std::move(*elf);
  for (auto step :
       {&State::read_header, &State::read_sections, &State::lay_out, &State::read_symbols})
    if (auto done = (state.get()->*step)(); !done)
      return std::unexpected(std::move(done.error()));
  state->read_relocation_sections();
  return LoadedObject(std::move(state));
}

LoadedObject::LoadedObject(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
LoadedObject::LoadedObject(LoadedObject&&) noexcept = default;
LoadedObject& LoadedObject::operator=(LoadedObject&&) noexcept = default;
LoadedObject::~LoadedObject() = default;

const std::vector<PlacedSection>& LoadedObject::sections() const noexcept {
  return state_->placed;
}

const std::vector<Problem>& LoadedObject::problems() const noexcept {
  return state_->problems;
}

std::vector<DefinedSymbol> LoadedObject::defined_symbols() const {
  // Equal values keep symbol-table order.
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  const auto& symbols = state_->symbols;
  for (std::size_t index = 0; index < symbols.size(); ++index) {
    const auto& symbol = symbols[index];
    if (symbol.listed && symbol.value && !symbol.name.empty() && symbol.type != STT_SECTION &&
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

std::expected<std::vector<std::uint8_t>, std::vector<Problem>> LoadedObject::build_image() const {
  const State& state = *state_;
  const std::uint32_t base = state.options.base;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(state.image_end - base));
  for (const PlacedSection& section : state.placed)
    if (!section.nobits && section.size != 0)
      std::memcpy(image.data() + (section.address - base), state.contents(section.index).data(),
                  static_cast<std::size_t>(section.size));

  std::vector<Problem> problems = state.problems;
  // Entries go to the library in batches: each batch is checked whole, and a
  // refused one costs only the message, so every refusal is still reported.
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
          const std::size_t index = origin[failure.index];
          const auto raw = state.entry(relocations, index);
          const Relocation& relocation = batch[failure.index];
          const std::uint64_t addend =
              relocations.rela ? static_cast<std::uint64_t>(raw.addend)
                               : relocation.value - state.symbols[raw.symbol].value.value_or(0);
          problems.push_back({state.entry_place(relocations, index, raw, addend),
                              describe_refusal(failure.error, relocation, base, patched.size())});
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
        problems.push_back({state.entry_place(relocations, index, raw, resolution.addend),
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
    const bool compressed =
        (state.sections[relocations.target].header.sh_flags & SHF_COMPRESSED) != 0;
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
      if (compressed) {
        entry.refusal = "not checked: the section it applies to is compressed";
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
            entry.refusal = describe_refusal(applied.error(), relocation, base, scratch.size());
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

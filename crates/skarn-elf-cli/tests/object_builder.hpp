// SPDX-License-Identifier: MIT
// Builds little-endian ELF32 and ELF64 relocatable objects for the tests and
// the fuzzers, with the standard library only (no assembler knows Vortan).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace test_objects {

inline constexpr std::uint16_t vortan = 0x8245;

struct Section {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint64_t flags = SHF_ALLOC;
  std::uint64_t align = 1;
  std::vector<std::uint8_t> bytes; // the contents, or for NOBITS only their count
  std::uint64_t nobits_size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t entsize = 0;
  // sh_name as given, in place of the name's own string (see section_strings).
  std::optional<std::uint32_t> name_offset{};
};

struct Symbol {
  std::string name;
  std::uint8_t bind = STB_GLOBAL;
  std::uint8_t type = STT_NOTYPE;
  std::uint16_t section = SHN_UNDEF; // a section index, SHN_ABS, SHN_COMMON or SHN_UNDEF
  std::uint64_t value = 0;
  // Written as SHN_XINDEX, with this index in .symtab_shndx, when not 0.
  std::uint32_t extended_section = 0;
  std::uint64_t size = 0; // st_size: a common symbol's size
  // st_name as given, in place of the name's own string (see symbol_strings).
  std::optional<std::uint32_t> name_offset{};
};

struct Entry {
  std::uint64_t offset;
  std::uint32_t type;
  std::uint32_t symbol;
  std::int64_t addend = 0; // RELA only
};

// An object: sections in the order added (index 1 on), then .symtab, .strtab,
// .symtab_shndx if a symbol needs it, and .shstrtab. Local symbols must be added before the others.
// With SHN_LORESERVE sections or more, or when asked, the section count and
// the index of .shstrtab are kept in section 0 (e_shnum 0, e_shstrndx
// SHN_XINDEX), as assemblers write them.
class Builder {
public:
  explicit Builder(bool elf64, std::uint16_t machine = vortan) : elf64_(elf64), machine_(machine) {}

  std::uint32_t section(Section section) {
    sections_.push_back(std::move(section));
    return static_cast<std::uint32_t>(sections_.size());
  }
  std::uint32_t progbits(std::string name, std::vector<std::uint8_t> bytes,
                         std::uint64_t flags = SHF_ALLOC, std::uint64_t align = 1) {
    return section({std::move(name), SHT_PROGBITS, flags, align, std::move(bytes)});
  }
  std::uint32_t nobits(std::string name, std::uint64_t size, std::uint64_t align = 1) {
    return section({std::move(name), SHT_NOBITS, SHF_ALLOC | SHF_WRITE, align, {}, size});
  }
  std::uint32_t symbol(Symbol symbol) {
    symbols_.push_back(std::move(symbol));
    return static_cast<std::uint32_t>(symbols_.size()); // index 0 is the null symbol
  }
  // A section symbol for `section`, as assemblers emit them.
  std::uint32_t section_symbol(std::uint32_t section) {
    if (section >= SHN_LORESERVE)
      return symbol({"", STB_LOCAL, STT_SECTION, SHN_UNDEF, 0, section});
    return symbol({"", STB_LOCAL, STT_SECTION, static_cast<std::uint16_t>(section), 0});
  }
  // Bytes placed right after the leading NUL of .shstrtab or .strtab, at
  // offset 1, for names given by offset.
  void section_strings(std::string bytes) { section_strings_ = std::move(bytes); }
  void symbol_strings(std::string bytes) { symbol_strings_ = std::move(bytes); }
  // Keeps the counts in section 0 even for a few sections.
  void escape_counts() { escape_counts_ = true; }
  std::uint32_t relocations(std::string name, bool rela, std::uint32_t target,
                            const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> bytes;
    for (const Entry& entry : entries) {
      if (elf64_) {
        put<std::uint64_t>(bytes, entry.offset);
        put<std::uint64_t>(bytes, (std::uint64_t{entry.symbol} << 32) | entry.type);
        if (rela)
          put<std::int64_t>(bytes, entry.addend);
      } else {
        put<std::uint32_t>(bytes, static_cast<std::uint32_t>(entry.offset));
        put<std::uint32_t>(bytes, (entry.symbol << 8) | (entry.type & 0xff));
        if (rela)
          put<std::int32_t>(bytes, static_cast<std::int32_t>(entry.addend));
      }
    }
    relocation_sections_.push_back(static_cast<std::uint32_t>(sections_.size() + 1));
    return section({std::move(name), rela ? std::uint32_t{SHT_RELA} : std::uint32_t{SHT_REL},
                    SHF_INFO_LINK, elf64_ ? 8U : 4U, std::move(bytes), 0, 0, target,
                    entry_size(rela)});
  }

  [[nodiscard]] std::uint32_t symtab_index() const {
    return static_cast<std::uint32_t>(sections_.size() + 1);
  }
  [[nodiscard]] std::uint64_t entry_size(bool rela) const {
    return elf64_ ? (rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel))
                  : (rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel));
  }
  [[nodiscard]] bool elf64() const { return elf64_; }
  [[nodiscard]] const std::vector<Section>& sections() const { return sections_; }
  [[nodiscard]] const std::vector<Symbol>& symbols() const { return symbols_; }

  // The file, and where each section header lies in it for tests that break one.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const {
    std::vector<Section> all = sections_;
    std::string strings = '\0' + symbol_strings_;
    std::vector<std::uint8_t> table;
    std::vector<std::uint8_t> extended;
    const bool any_extended = std::ranges::any_of(
        symbols_, [](const Symbol& symbol) { return symbol.extended_section != 0; });
    const auto add_symbol = [&](const Symbol& symbol) {
      const auto name = symbol.name_offset.value_or(
          static_cast<std::uint32_t>(symbol.name.empty() ? 0 : strings.size()));
      if (!symbol.name.empty() && !symbol.name_offset)
        strings.append(symbol.name).push_back('\0');
      const auto info = static_cast<std::uint8_t>((symbol.bind << 4) | symbol.type);
      const auto section =
          symbol.extended_section != 0 ? std::uint16_t{SHN_XINDEX} : symbol.section;
      put<std::uint32_t>(extended, symbol.extended_section);
      if (elf64_) {
        put<std::uint32_t>(table, name);
        table.push_back(info);
        table.push_back(0);
        put<std::uint16_t>(table, section);
        put<std::uint64_t>(table, symbol.value);
        put<std::uint64_t>(table, symbol.size);
      } else {
        put<std::uint32_t>(table, name);
        put<std::uint32_t>(table, static_cast<std::uint32_t>(symbol.value));
        put<std::uint32_t>(table, static_cast<std::uint32_t>(symbol.size));
        table.push_back(info);
        table.push_back(0);
        put<std::uint16_t>(table, section);
      }
    };
    add_symbol({"", STB_LOCAL, STT_NOTYPE, SHN_UNDEF, 0});
    std::uint32_t first_global = 1;
    for (const Symbol& symbol : symbols_) {
      add_symbol(symbol);
      if (symbol.bind == STB_LOCAL)
        ++first_global;
    }
    const std::uint32_t symtab = symtab_index();
    for (const std::uint32_t index : relocation_sections_)
      all[index - 1].link = symtab;
    all.push_back({".symtab", SHT_SYMTAB, 0, elf64_ ? 8U : 4U, table, 0, symtab + 1, first_global,
                   elf64_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym)});
    all.push_back({".strtab", SHT_STRTAB, 0, 1, {strings.begin(), strings.end()}});
    if (any_extended)
      all.push_back({".symtab_shndx", SHT_SYMTAB_SHNDX, 0, 4, extended, 0, symtab, 0, 4});
    all.push_back({".shstrtab", SHT_STRTAB, 0, 1, {}});
    std::string names = '\0' + section_strings_;
    std::vector<std::uint32_t> name_offsets;
    for (const Section& section : all) {
      name_offsets.push_back(
          section.name_offset.value_or(static_cast<std::uint32_t>(names.size())));
      if (!section.name_offset)
        names.append(section.name).push_back('\0');
    }
    all.back().bytes.assign(names.begin(), names.end());

    std::vector<std::uint8_t> file(elf64_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr));
    std::vector<std::uint64_t> offsets;
    for (const Section& section : all) {
      while (file.size() % 8 != 0)
        file.push_back(0);
      offsets.push_back(file.size());
      if (section.type != SHT_NOBITS)
        file.insert(file.end(), section.bytes.begin(), section.bytes.end());
    }
    while (file.size() % 8 != 0)
      file.push_back(0);
    const std::uint64_t shoff = file.size();
    const std::size_t count = all.size() + 1;
    const std::size_t names_index = count - 1;
    const bool escaped_count = escape_counts_ || count >= SHN_LORESERVE;
    const bool escaped_names = escape_counts_ || names_index >= SHN_LORESERVE;
    std::vector<std::uint8_t> header;
    const std::array<std::uint8_t, EI_NIDENT> ident = {
        0x7f,
        'E',
        'L',
        'F',
        static_cast<std::uint8_t>(elf64_ ? ELFCLASS64 : ELFCLASS32),
        ELFDATA2LSB,
        EV_CURRENT};
    header.insert(header.end(), ident.begin(), ident.end());
    put<std::uint16_t>(header, ET_REL);
    put<std::uint16_t>(header, machine_);
    put<std::uint32_t>(header, EV_CURRENT);
    word(header, 0); // entry
    word(header, 0); // phoff
    word(header, shoff);
    put<std::uint32_t>(header, 0); // flags
    put<std::uint16_t>(
        header, static_cast<std::uint16_t>(elf64_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)));
    put<std::uint16_t>(header, 0); // phentsize
    put<std::uint16_t>(header, 0); // phnum
    put<std::uint16_t>(
        header, static_cast<std::uint16_t>(elf64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr)));
    put<std::uint16_t>(header,
                       escaped_count ? std::uint16_t{0} : static_cast<std::uint16_t>(count));
    put<std::uint16_t>(header, escaped_names ? std::uint16_t{SHN_XINDEX}
                                             : static_cast<std::uint16_t>(names_index));
    std::memcpy(file.data(), header.data(), header.size());

    // Section 0, which holds what the header's fields cannot.
    put<std::uint32_t>(file, 0);
    put<std::uint32_t>(file, SHT_NULL);
    word(file, 0);
    word(file, 0);
    word(file, 0);
    word(file, escaped_count ? count : 0);
    put<std::uint32_t>(file, escaped_names ? static_cast<std::uint32_t>(names_index) : 0U);
    put<std::uint32_t>(file, 0);
    word(file, 0);
    word(file, 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Section& section = all[i];
      const std::uint64_t size =
          section.type == SHT_NOBITS ? section.nobits_size : section.bytes.size();
      put<std::uint32_t>(file, name_offsets[i]);
      put<std::uint32_t>(file, section.type);
      word(file, section.flags);
      word(file, 0); // address
      word(file, offsets[i]);
      word(file, size);
      put<std::uint32_t>(file, section.link);
      put<std::uint32_t>(file, section.info);
      word(file, section.align);
      word(file, section.entsize);
    }
    return file;
  }

  // Where field `field_at` (an offset inside one section header) of section `index` lies.
  [[nodiscard]] static std::size_t header_field(const std::vector<std::uint8_t>& file, bool elf64,
                                                std::size_t index, std::size_t field_at) {
    std::uint64_t shoff = 0;
    if (elf64)
      std::memcpy(&shoff, file.data() + 0x28, 8);
    else {
      std::uint32_t short_offset = 0;
      std::memcpy(&short_offset, file.data() + 0x20, 4);
      shoff = short_offset;
    }
    return static_cast<std::size_t>(shoff) +
           index * (elf64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr)) + field_at;
  }

private:
  template <class T> static void put(std::vector<std::uint8_t>& out, T value) {
    std::array<std::uint8_t, sizeof(T)> raw{};
    std::memcpy(raw.data(), &value, sizeof(T));
    out.insert(out.end(), raw.begin(), raw.end());
  }
  void word(std::vector<std::uint8_t>& out, std::uint64_t value) const {
    if (elf64_)
      put<std::uint64_t>(out, value);
    else
      put<std::uint32_t>(out, static_cast<std::uint32_t>(value));
  }

  bool elf64_;
  std::uint16_t machine_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<std::uint32_t> relocation_sections_;
  std::string section_strings_;
  std::string symbol_strings_;
  bool escape_counts_ = false;
};

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

} // namespace test_objects

// SPDX-License-Identifier: MIT
// The inputs of a link as lld's InputFile/InputSection/Symbol split has them:
// the files' bytes, owned by the link for its whole run, and each object's
// sections, symbols and relocation entries as it holds them. Parsing takes
// no options and decides nothing about other files: a symbol's value is
// relative to its section, and "undefined here" means "look elsewhere".
// It is the one reader of objects: image and relocs load through it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <expected>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <type_traits>
#include <vector>

namespace skarn_elf_link {

// A range that holds its bytes itself, where a view of them would not outlive it.
template <class Bytes>
concept owning_bytes = !std::ranges::borrowed_range<Bytes> &&
                       std::is_convertible_v<Bytes, std::span<const std::uint8_t>>;

// A whole file mapped read-only (or read, where it cannot be mapped), for as
// long as the link runs; archive members and every name are views of it.
class MappedFile {
public:
  [[nodiscard]] static std::expected<MappedFile, std::string> open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] bool mapped() const noexcept { return mapped_; }
  // The file's device and inode, as it was opened.
  [[nodiscard]] std::uint64_t device() const noexcept { return device_; }
  [[nodiscard]] std::uint64_t inode() const noexcept { return inode_; }

private:
  MappedFile(const std::uint8_t* data, std::size_t size, bool mapped) noexcept
      : data_(data), size_(size), mapped_(mapped) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Pages of mapped files to give back to the system, gathered so that they go
// in few calls: each call interrupts every processor that runs one of the
// process's threads, to forget them.
class PageRelease {
public:
  PageRelease() = default;
  PageRelease(const PageRelease&) = delete;
  PageRelease& operator=(const PageRelease&) = delete;
  ~PageRelease() { give_back(); }

  // The pages of `part`, a view of `file`, that hold none of `keep`: what the
  // link reads no more. They stay the file's, read again from the page cache
  // should anything touch them.
  void add(const MappedFile& file, std::span<const std::uint8_t> part,
           std::span<const std::span<const std::uint8_t>> keep = {});
  // Those `other` holds join these, and leave it.
  void take(PageRelease& other);
  void give_back() noexcept;
  // Drops the ranges, their pages kept.
  void forget() noexcept { ranges_.clear(); }

private:
  std::vector<iovec> ranges_;
};

enum class SymbolKind : std::uint8_t { undefined, defined, absolute, common };

// A link holds millions: its name is where the file's string table holds it
// (ObjectFile::name_of), not a view of its own.
struct FileSymbol {
  std::uint32_t name_offset = 0; // in ObjectFile::symbol_strings
  std::uint32_t name_size = 0;
  std::uint64_t value = 0; // relative to its section; for a common symbol, its alignment
  std::uint64_t size = 0;
  std::uint32_t section = 0; // the defining section (SHN_XINDEX read), for `defined`
  SymbolKind kind = SymbolKind::undefined;
  unsigned char type = 0;       // STT_*
  unsigned char binding = 0;    // STB_*
  unsigned char visibility = 0; // STV_*
};

struct RelocationEntry {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0; // RELA only
};

struct RelocationSection {
  std::uint32_t index = 0;  // its own section index
  std::uint32_t target = 0; // the section it applies to
  bool rela = false;
  std::size_t count = 0;
  const void* entries = nullptr; // libelf's translation, `count` entries of the file's class
  std::uint64_t offset = 0;      // of its entries in the file
};

struct InputSection {
  std::string_view name;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
  std::span<const std::uint8_t> bytes; // empty for NOBITS
  std::uint32_t type = 0;
  std::uint32_t group = 0; // 1 + index into ObjectFile::groups, 0 for none
  // Its relocation sections: ObjectFile::relocation_order from `first_relocation` on.
  std::uint32_t first_relocation = 0;
  std::uint32_t relocation_count = 0;
};

// A COMDAT group (SHT_GROUP with GRP_COMDAT): its signature and its members.
struct Group {
  std::string_view signature;
  std::uint32_t index = 0; // the SHT_GROUP section
  std::vector<std::uint32_t> members;
};

// A problem in words for the user: where in the file it is ("" for the file
// as a whole, "section 3", ".rela.text", ".symtab symbol 5") and what it is.
// The link puts the file's name before both.
struct FileProblem {
  std::string where;
  std::string what;
  friend bool operator==(const FileProblem&, const FileProblem&) = default;
};

// "where: what", or "what" for the file as a whole.
[[nodiscard]] std::string problem_text(const FileProblem& problem);

// Something wrong with one section, symbol, relocation section or group, as
// a value. The reading goes on past it, so that a caller learns of every
// one, shows those it cares for and builds words (describe) only for those
// it shows: a crafted table can hold millions.
struct Finding {
  enum class Kind : std::uint8_t {
    // An allocated section, `section`.
    compressed_allocation,
    alignment, // `value`: an sh_addralign that is no power of two
    // A symbol, `symbol`, left undefined.
    escape_without_table, // SHN_XINDEX, but no SHT_SYMTAB_SHNDX
    reserved_index,       // `value`: the st_shndx
    local_undefined,
    no_such_section, // `value`: the section index
    // A relocation section, `section`, left out of relocation_sections.
    compressed_relocations,
    link_not_symbol_table, // `value`: sh_link
    info_no_section,       // `value`: sh_info
    entry_size,            // `value`: sh_entsize
    partial_entry,         // `value`: sh_size
    nobits_target,         // `value`: the target
    unreadable_entries,    // `text`: libelf's message
    // A COMDAT group, `section`.
    group_words,
    group_signature, // `value`: sh_info
    group_member,    // `value`: the member's index
  };
  enum class Subject : std::uint8_t { section, symbol, relocations, group };

  Kind kind;
  std::uint32_t section = 0;
  std::uint32_t symbol = 0;
  std::uint64_t value = 0;
  std::string_view text; // a static string

  [[nodiscard]] Subject subject() const noexcept;
};

class ObjectFile {
public:
  // `name` is how messages name the file: "a.o", "libc.a(memcpy.o)". The
  // bytes must outlive the object; a temporary that owns them cannot be
  // passed. open() reads the header alone, as lld knows a file before it
  // parses it: a little-endian ELF file under the program's header rules
  // (elf_file.hpp), ET_REL, its class and machine.
  [[nodiscard]] static std::expected<ObjectFile, FileProblem>
  open(std::string name, std::span<const std::uint8_t> bytes);
  template <owning_bytes Owner>
  static std::expected<ObjectFile, FileProblem> open(std::string, Owner&&) = delete;
  // The rest, once: sections and their names, the symbol table, relocation
  // sections and COMDAT groups. What stops the reading is returned; what
  // does not is in `findings`.
  [[nodiscard]] std::expected<void, FileProblem> read();
  // Both.
  [[nodiscard]] static std::expected<ObjectFile, FileProblem>
  parse(std::string name, std::span<const std::uint8_t> bytes);
  template <owning_bytes Owner>
  static std::expected<ObjectFile, FileProblem> parse(std::string, Owner&&) = delete;

  ObjectFile(ObjectFile&&) noexcept;
  ObjectFile& operator=(ObjectFile&&) noexcept;
  ~ObjectFile();

  std::string name;
  bool elf64 = false;
  std::uint16_t machine = 0;
  std::vector<InputSection> sections;                 // by section index; [0] is the null section
  std::vector<FileSymbol> symbols;                    // [0] is the null symbol
  std::uint32_t symbol_table = 0;                     // its section index; 0 for none
  std::vector<RelocationSection> relocation_sections; // in section-header order
  // Indexes into relocation_sections, those of each section together.
  std::vector<std::uint32_t> relocation_order;
  std::vector<Group> groups;
  std::vector<Finding> findings; // in the order found
  // Where the names lie: the symbol table's strings and the section names.
  std::span<const std::uint8_t> symbol_strings;
  std::span<const std::uint8_t> section_strings;

  // Here, that gc and relocation, which read millions, inline it.
  [[nodiscard]] RelocationEntry entry(const RelocationSection& section, std::size_t index) const {
    if (elf64)
      return section.rela ? entry_as<Elf64_Rela>(section, index)
                          : entry_as<Elf64_Rel>(section, index);
    return section.rela ? entry_as<Elf32_Rela>(section, index)
                        : entry_as<Elf32_Rel>(section, index);
  }
  // The index-th entry of a table of `Raw`, in the host's layout: for loops
  // that choose the layout once per table.
  template <class Raw>
  [[nodiscard]] static RelocationEntry entry_as(const RelocationSection& section,
                                                std::size_t index) {
    Raw raw;
    std::memcpy(&raw, static_cast<const char*>(section.entries) + (index * sizeof(Raw)),
                sizeof raw);
    std::int64_t addend = 0;
    if constexpr (requires { raw.r_addend; })
      addend = raw.r_addend;
    return {raw.r_offset, type_of(raw.r_info), symbol_of(raw.r_info), addend};
  }
  [[nodiscard]] std::string_view name_of(const FileSymbol& symbol) const noexcept {
    return {reinterpret_cast<const char*>(symbol_strings.data()) + symbol.name_offset,
            symbol.name_size};
  }
  [[nodiscard]] std::string_view symbol_name(std::size_t index) const noexcept {
    return name_of(symbols[index]);
  }
  // The indexes into relocation_sections of those that apply to `section`.
  [[nodiscard]] std::span<const std::uint32_t> relocations_of(std::uint32_t section) const {
    const InputSection& input = sections[section];
    return std::span(relocation_order).subspan(input.first_relocation, input.relocation_count);
  }
  // Where a relocation section's entries lie in the file.
  [[nodiscard]] std::span<const std::uint8_t> entry_bytes(const RelocationSection& section) const;
  // The file's bytes, as open() was given them.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const;
  // What a link reads of the file once it is parsed, as it lies in the file:
  // the names, and the relocation entries too where --gc-sections follows them.
  [[nodiscard]] std::vector<std::span<const std::uint8_t>> still_read(bool relocations) const;

private:
  ObjectFile();
  [[nodiscard]] bool entries_in_file() const;
  static std::uint32_t type_of(Elf64_Xword info) {
    return static_cast<std::uint32_t>(ELF64_R_TYPE(info));
  }
  static std::uint32_t symbol_of(Elf64_Xword info) {
    return static_cast<std::uint32_t>(ELF64_R_SYM(info));
  }
  static std::uint32_t type_of(Elf32_Word info) { return ELF32_R_TYPE(info); }
  static std::uint32_t symbol_of(Elf32_Word info) { return ELF32_R_SYM(info); }
  struct Handle;
  std::unique_ptr<Handle> handle_; // libelf's, which owns the translated tables
};

// Sections as messages name them: by name, with the index too where another
// section has the same name, and by index where they have none. Built once
// for many labels: it looks at every name. The sections must outlive it.
class SectionLabels {
public:
  explicit SectionLabels(const std::vector<InputSection>& sections);
  [[nodiscard]] std::string operator()(std::size_t index) const;

private:
  const std::vector<InputSection>* sections_;
  std::vector<bool> repeated_;
};

// A finding in words, as image and relocs give it and the link after the file's name.
[[nodiscard]] FileProblem describe(const ObjectFile& file, const Finding& finding,
                                   const SectionLabels& labels);

// ".text", or "section 3" for one without a name, as lld names it in a place.
[[nodiscard]] std::string section_name(const ObjectFile& file, std::uint32_t section);
// "a.o:(.text)".
[[nodiscard]] std::string section_label(const ObjectFile& file, std::uint32_t section);

} // namespace skarn_elf_link

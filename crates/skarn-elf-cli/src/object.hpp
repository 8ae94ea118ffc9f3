// SPDX-License-Identifier: MIT
// Loads a Vortan relocatable object (ET_REL) as a flat memory image: lays out
// its allocated sections and resolves its symbols, as image does, over what
// the linker's object reader (input_files.hpp) reads of it.
#pragma once

#include "file_io.hpp"
#include "input_files.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <skarn_elf/skarn_elf.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skarn_elf_cli {

// The e_machine of Vortan objects. The processor has no assigned number, so
// this is a large random one that no assigned machine will reach soon.
inline constexpr std::uint16_t vortan_machine = 0x8245;

// The most bytes an image may span from its base, so that no object (a huge
// NOBITS section, a far-away section address) makes the program allocate
// out of proportion to its input.
inline constexpr std::uint64_t max_image_size = std::uint64_t{1} << 30;

struct NamedValue {
  std::string name;
  std::uint64_t value;
};

struct LoadOptions {
  std::uint32_t base = 0;
  // Allocated sections placed where given, as ld's --section-start: every
  // section of the name, the first at the address and each next one after
  // the one before, as lld lays out one output section.
  std::vector<NamedValue> section_addresses;
  // Symbol values, as --defsym: an undefined symbol takes its value, and it
  // overrides the object's own definition of a symbol that is not local, as
  // GNU ld and lld do.
  std::vector<NamedValue> symbol_values;
  std::optional<std::uint16_t> machine = vortan_machine; // nothing: any machine
  // The most problems kept, 0 for every one; the rest are only counted.
  std::size_t error_limit = 20;
};

// One failure, with the place it is at ("" for the object as a whole):
// ".rela.text entry 12 (offset 0x30, type 9, symbol table+0x8)".
struct Problem {
  std::string where;
  std::string message;
  friend bool operator==(const Problem&, const Problem&) = default;
};

// The problems found, in the order found: the first LoadOptions::error_limit
// of them in `kept` (every one with a limit of 0), and how many more there
// were in `unreported`, whose messages are never built. Something was found
// when either is non-zero; with a limit, `kept` is then never empty.
struct Problems {
  std::vector<Problem> kept;
  std::size_t unreported = 0;
  [[nodiscard]] bool empty() const noexcept { return kept.empty() && unreported == 0; }
  friend bool operator==(const Problems&, const Problems&) = default;
};

struct PlacedSection {
  std::size_t index;
  std::string_view name;
  std::uint64_t address;
  std::uint64_t size;
  bool nobits;
};

struct DefinedSymbol {
  std::string_view name;
  std::uint64_t value;
};

struct RelocationSectionView {
  std::string_view name;
  std::size_t offset;                          // of its entries in the file
  std::string_view target;                     // the section it applies to
  std::optional<std::uint64_t> target_address; // nothing when not allocated
  bool rela;
  std::size_t count;
};

// One entry as `image` sees it. Numbers that could not be worked out are nothing.
struct EntryView {
  std::size_t index;
  std::uint64_t offset; // in the target section
  std::uint32_t type;
  std::uint32_t symbol;
  std::string symbol_name;                   // the symbol's name, a section symbol's section, or #N
  std::uint64_t addend;                      // r_addend, or what a REL field holds
  std::optional<std::uint64_t> symbol_value; // S
  std::optional<std::uint64_t> value;        // S + A modulo 2^64
  std::optional<std::uint64_t> held;         // the field now, read at base 0
  std::optional<std::string> refusal;        // why image would refuse it
};

// A flat image: its bytes are not zeroed before the sections are copied in
// (only the gaps between them are), and a large one takes huge pages.
using ImageBytes = std::vector<std::uint8_t, ReadBufferAllocator<std::uint8_t>>;

// A range that holds its bytes itself, where a view of them would not outlive it.
using skarn_elf_link::owning_bytes;

class LoadedObject {
public:
  // Everything about the object that stops it from being laid out is a problem
  // here: not a little-endian ET_REL ELF file for the machine, malformed
  // headers, tables or string tables, sections that overlap or lie below the base.
  // The object reads `file` where it lies: the bytes must outlive it.
  [[nodiscard]] static std::expected<LoadedObject, Problems>
  load(std::span<const std::uint8_t> file, const LoadOptions& options);
  // A temporary that owns its bytes (a vector, FileBytes) would be gone
  // before the object that views them; spans and other borrowed ranges pass.
  template <owning_bytes Owner>
  static std::expected<LoadedObject, Problems> load(Owner&&, const LoadOptions&) = delete;

  LoadedObject(LoadedObject&&) noexcept;
  LoadedObject& operator=(LoadedObject&&) noexcept;
  ~LoadedObject();

  // The allocated sections, each with its address, in address order.
  [[nodiscard]] const std::vector<PlacedSection>& placed_sections() const noexcept;
  // Every symbol with a value in the image's address space, sorted by value.
  [[nodiscard]] std::vector<DefinedSymbol> defined_symbols() const;
  // Symbols that cannot be resolved and relocation sections that cannot be
  // read; image refuses the object for any of them.
  [[nodiscard]] const Problems& problems() const noexcept;

  // The image from the base to the end of the last allocated section, every
  // relocation applied; or the problems above and every refused entry, kept
  // up to the one error limit, and no image.
  [[nodiscard]] std::expected<ImageBytes, Problems> build_image() const;

  // Every readable relocation section and each of its entries, in file order,
  // each handed over and dropped before the next: nothing accumulates, so no
  // limit applies. Returns whether image would apply every entry of the
  // allocated sections.
  using SectionVisitor = std::function<void(const RelocationSectionView&)>;
  using EntryVisitor = std::function<void(const RelocationSectionView&, const EntryView&)>;
  bool list_relocations(const SectionVisitor& on_section, const EntryVisitor& on_entry) const;

private:
  struct State;
  explicit LoadedObject(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

} // namespace skarn_elf_cli

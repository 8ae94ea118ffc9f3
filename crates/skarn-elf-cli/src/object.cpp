// SPDX-License-Identifier: MIT
#include "object.hpp"

#include "diagnostics.hpp"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace skarn_elf_cli {

using skarn_elf::Relocation;
using skarn_elf_link::Finding;
using skarn_elf_link::ObjectFile;
using skarn_elf_link::RelocationEntry;
using skarn_elf_link::RelocationSection;

namespace {

std::unexpected<Problems> fatal(std::string message, std::string where = {}) {
  return std::unexpected(Problems{{{std::move(where), std::move(message)}}, 0});
}

std::unexpected<Problems> fatal(skarn_elf_link::FileProblem problem) {
  return fatal(std::move(problem.what), std::move(problem.where));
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

template <class Entry> constexpr bool has_addend = requires(Entry entry) { entry.r_addend; };

// Entry `index` as ObjectFile::entry reads it, with the file's class and the
// section's kind fixed, so that a loop over the entries is plain loads.
template <class Entry> RelocationEntry entry_at(const void* entries, std::size_t index) {
  Entry entry;
  std::memcpy(&entry, static_cast<const char*>(entries) + index * sizeof(Entry), sizeof entry);
  RelocationEntry read;
  read.offset = entry.r_offset;
  if constexpr (sizeof entry.r_info == 8) {
    read.type = static_cast<std::uint32_t>(ELF64_R_TYPE(entry.r_info));
    read.symbol = static_cast<std::uint32_t>(ELF64_R_SYM(entry.r_info));
  } else {
    read.type = ELF32_R_TYPE(entry.r_info);
    read.symbol = ELF32_R_SYM(entry.r_info);
  }
  if constexpr (has_addend<Entry>)
    read.addend = entry.r_addend;
  return read;
}

// Calls `body` with the ELF type of the section's entries, as a std::type_identity.
template <class Body>
void with_entry_layout(const ObjectFile& file, const RelocationSection& section, Body&& body) {
  if (file.elf64 && section.rela)
    body(std::type_identity<Elf64_Rela>{});
  else if (file.elf64)
    body(std::type_identity<Elf64_Rel>{});
  else if (section.rela)
    body(std::type_identity<Elf32_Rela>{});
  else
    body(std::type_identity<Elf32_Rel>{});
}

} // namespace

// What image makes of the object the reader read: its layout and its symbols' values.
struct LoadedObject::State {
  struct Symbol {
    std::optional<std::uint64_t> value;
    bool has_address = false; // its value is an address of the image's address space
  };

  State(ObjectFile read, LoadOptions load_options)
      : object(std::move(read)), labels(object.sections), options(std::move(load_options)),
        addresses(object.sections.size()) {}

  ObjectFile object;
  skarn_elf_link::SectionLabels labels; // of object.sections, which never change
  LoadOptions options;
  std::vector<std::optional<std::uint64_t>> addresses; // per section; nothing when not placed
  std::vector<PlacedSection> placed;
  std::vector<Symbol> symbols;
  Problems problems;
  std::uint64_t image_end = 0;

  std::expected<void, Problems> lay_out();
  void resolve_symbols();
  void report_relocation_sections();

  // Places an allocated section at `at`, or at the first multiple of its
  // alignment from `at`; gives its end, or nothing when it cannot be placed.
  std::optional<std::uint64_t> place(std::size_t index, std::uint64_t at, bool aligned,
                                     const Finding* fault, Problems& found);

  bool keep(Problems& found) const { return keep_another(found, options.error_limit); }
  Problem problem(const Finding& finding) const {
    auto described = skarn_elf_link::describe(object, finding, labels);
    return {std::move(described.where), std::move(described.what)};
  }
  // A section as messages name it: by name, with its index where names repeat.
  std::string label(std::size_t index) const { return labels(index); }
  std::span<const std::uint8_t> contents(std::size_t section) const {
    return object.sections[section].bytes;
  }
  std::string symbol_label(std::uint32_t symbol) const;
  std::string entry_place(const RelocationSection& relocations, std::size_t index,
                          const RelocationEntry& raw, std::uint64_t addend) const;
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
  Resolution resolve(const RelocationSection& relocations, const RelocationEntry& raw,
                     std::span<const std::uint8_t> original) const;

  // Resolves entries [from, to) into `out` for as long as each is the usual
  // one, whose symbol has a value (and, for REL, whose field can be read from
  // the section's bytes, `original`), in a loop that holds nothing else;
  // returns how many it took.
  template <class Entry>
  std::size_t resolve_plain(const void* entries, std::size_t from, std::size_t to,
                            std::span<const std::uint8_t> original, Relocation* out) const {
    const std::span<const Symbol> table(symbols);
    std::size_t index = from;
    for (; index < to; ++index) {
      const auto raw = entry_at<Entry>(entries, index);
      if (raw.symbol >= table.size()) [[unlikely]]
        break;
      const auto& value = table[raw.symbol].value;
      if (!value) [[unlikely]]
        break;
      std::uint64_t addend = 0;
      if constexpr (has_addend<Entry>) {
        addend = static_cast<std::uint64_t>(raw.addend);
      } else {
        const auto held = skarn_elf::read_relocation(original, raw.offset, raw.type, 0);
        if (!held) [[unlikely]]
          break;
        addend = *held;
      }
      *out++ = {static_cast<std::size_t>(raw.offset), raw.type, *value + addend};
    }
    return index - from;
  }
};

std::optional<std::uint64_t> LoadedObject::State::place(std::size_t index, std::uint64_t at,
                                                        bool aligned, const Finding* fault,
                                                        Problems& found) {
  // The reader's refusal of the section itself: compressed, or no power of two.
  if (fault != nullptr) {
    if (keep(found))
      found.kept.push_back(problem(*fault));
    return std::nullopt;
  }
  const skarn_elf_link::InputSection& section = object.sections[index];
  const auto address = aligned ? align_up(at, section.alignment) : std::optional(at);
  if (!address) {
    if (keep(found))
      found.kept.push_back({label(index), "aligned to " + hex(section.alignment) + " from " +
                                              hex(at) + ", it would lie past 2^64"});
    return std::nullopt;
  }
  if (*address > UINT64_MAX - section.size) {
    if (keep(found))
      found.kept.push_back(
          {label(index), "does not fit below 2^64 with size " + hex(section.size)});
    return std::nullopt;
  }
  if (*address < options.base && keep(found))
    found.kept.push_back(
        {label(index), "placed at " + hex(*address) + ", below --base " + hex(options.base)});
  addresses[index] = address;
  placed.push_back({index, section.name, *address, section.size, section.type == SHT_NOBITS});
  return *address + section.size;
}

std::expected<void, Problems> LoadedObject::State::lay_out() {
  Problems found;
  const auto& sections = object.sections;
  std::vector<const Finding*> faults(sections.size());
  for (const Finding& finding : object.findings)
    if (finding.subject() == Finding::Subject::section)
      faults[finding.section] = &finding;
  const auto allocated = [&](std::size_t index) {
    return (sections[index].flags & SHF_ALLOC) != 0;
  };
  for (const auto& [name, address] : options.section_addresses) {
    bool known = false;
    for (std::size_t index = 1; index < sections.size() && !known; ++index)
      known = allocated(index) && sections[index].name == name;
    if (!known && keep(found))
      found.kept.push_back({{},
                            "--section-address " + name + ": the object has no allocated " +
                                "section of that name"});
  }
  std::vector<bool> handled(sections.size());
  std::uint64_t cursor = options.base;
  for (std::size_t index = 1; index < sections.size(); ++index) {
    if (!allocated(index) || handled[index])
      continue;
    const auto given =
        std::ranges::find(options.section_addresses, sections[index].name, &NamedValue::name);
    if (given == options.section_addresses.end()) {
      if (const auto end = place(index, cursor, true, faults[index], found))
        cursor = *end;
      continue;
    }
    // Every section of the name, as one output section: the first where
    // given, each next one after the one before; the sections after the
    // first follow the last.
    std::optional<std::uint64_t> end;
    for (std::size_t next = index; next < sections.size(); ++next) {
      if (!allocated(next) || sections[next].name != sections[index].name)
        continue;
      handled[next] = true;
      if (auto placed_end = end ? place(next, *end, true, faults[next], found)
                                : place(next, given->value, false, faults[next], found))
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

void LoadedObject::State::resolve_symbols() {
  std::unordered_map<std::string_view, std::uint64_t> given;
  std::size_t longest_given = 0;
  for (const auto& [name, value] : options.symbol_values) {
    given.insert_or_assign(name, value);
    longest_given = std::max(longest_given, name.size());
  }
  // The reader's findings about symbols, in symbol order as it found them.
  std::vector<const Finding*> faults;
  for (const Finding& finding : object.findings)
    if (finding.subject() == Finding::Subject::symbol)
      faults.push_back(&finding);
  auto next_fault = faults.begin();
  const auto& read = object.symbols;
  symbols.resize(read.size());
  if (!read.empty())
    symbols[0].value = 0;
  for (std::size_t index = 1; index < read.size(); ++index) {
    const skarn_elf_link::FileSymbol& raw = read[index];
    const std::string_view raw_name = object.name_of(raw);
    Symbol& symbol = symbols[index];
    const Finding* fault = nullptr;
    if (next_fault != faults.end() && (*next_fault)->symbol == index)
      fault = *next_fault++;
    const auto report = [&](const std::string& what) {
      if (keep(problems))
        problems.kept.push_back(
            {{},
             "symbol " + (raw_name.empty() ? "#" + std::to_string(index) : std::string(raw_name)) +
                 what});
    };
    // A section index that means nothing stands before --defsym.
    if (fault != nullptr && (fault->kind == Finding::Kind::escape_without_table ||
                             fault->kind == Finding::Kind::reserved_index)) {
      if (keep(problems))
        problems.kept.push_back(problem(*fault));
      continue;
    }
    // --defsym gives a value to a symbol that is not local, defined or not.
    // Only a name no longer than the longest given is looked up (hashed whole).
    const auto defsym =
        raw.binding == STB_LOCAL || raw_name.empty() || raw_name.size() > longest_given
            ? given.end()
            : given.find(raw_name);
    if (defsym != given.end()) {
      symbol.value = defsym->second;
      symbol.has_address = true;
      continue;
    }
    if (fault != nullptr) {
      if (keep(problems))
        problems.kept.push_back(problem(*fault));
      continue;
    }
    switch (raw.kind) {
    case skarn_elf_link::SymbolKind::undefined:
      if (raw.binding == STB_WEAK)
        symbol.value = 0;
      else if (keep(problems))
        problems.kept.push_back({{},
                                 "undefined symbol " + std::string(raw_name) + "; --defsym " +
                                     std::string(raw_name) + "=VALUE gives it a value"});
      break;
    case skarn_elf_link::SymbolKind::common:
      report(" is a common symbol (SHN_COMMON), which has no place in an image; define it in a "
             "section");
      break;
    case skarn_elf_link::SymbolKind::absolute:
      symbol.value = raw.value;
      symbol.has_address = true;
      break;
    case skarn_elf_link::SymbolKind::defined: {
      const auto& base = addresses[raw.section];
      symbol.value = base.value_or(0) + raw.value;
      symbol.has_address = base.has_value();
      break;
    }
    }
  }
}

void LoadedObject::State::report_relocation_sections() {
  for (const Finding& finding : object.findings)
    if (finding.subject() == Finding::Subject::relocations && keep(problems))
      problems.kept.push_back(problem(finding));
}

std::string LoadedObject::State::symbol_label(std::uint32_t symbol) const {
  if (symbol < object.symbols.size()) {
    const skarn_elf_link::FileSymbol& found = object.symbols[symbol];
    if (const std::string_view name = object.name_of(found); !name.empty())
      return std::string(name);
    if (found.type == STT_SECTION && found.kind == skarn_elf_link::SymbolKind::defined)
      return label(found.section);
  }
  return "#" + std::to_string(symbol);
}

std::string LoadedObject::State::entry_place(const RelocationSection& relocations,
                                             std::size_t index, const RelocationEntry& raw,
                                             std::uint64_t addend) const {
  return label(relocations.index) + " entry " + std::to_string(index) + " (offset " +
         hex(raw.offset) + ", type " + std::to_string(raw.type) + ", symbol " +
         symbol_label(raw.symbol) + addend_text(addend) + ")";
}

RelocationSectionView LoadedObject::State::view(const RelocationSection& relocations) const {
  return {object.sections[relocations.index].name,
          static_cast<std::size_t>(relocations.offset),
          object.sections[relocations.target].name,
          addresses[relocations.target],
          relocations.rela,
          relocations.count};
}

LoadedObject::State::Resolution
LoadedObject::State::resolve(const RelocationSection& relocations, const RelocationEntry& raw,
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
  auto object = ObjectFile::open({}, file);
  if (!object)
    return fatal(std::move(object.error()));
  if (options.machine && object->machine != *options.machine)
    return fatal("the object is for machine " + machine_text(object->machine) + ", not " +
                 machine_text(*options.machine) + "; --machine " + std::to_string(object->machine) +
                 " or --machine any takes it");
  if (auto read = object->read(); !read)
    return fatal(std::move(read.error()));
  auto state = std::make_unique<State>(std::move(*object), options);
  if (auto laid_out = state->lay_out(); !laid_out)
    return std::unexpected(std::move(laid_out.error()));
  state->resolve_symbols();
  state->report_relocation_sections();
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
  const auto& read = state_->object.symbols;
  for (std::size_t index = 0; index < symbols.size(); ++index) {
    const auto& symbol = symbols[index];
    if (symbol.has_address && symbol.value && !state_->object.symbol_name(index).empty() &&
        read[index].type != STT_SECTION && read[index].type != STT_FILE)
      order.emplace_back(*symbol.value, index);
  }
  std::ranges::sort(order);
  std::vector<DefinedSymbol> defined;
  defined.reserve(order.size());
  for (const auto& [value, index] : order)
    defined.push_back({state_->object.symbol_name(index), value});
  return defined;
}

std::expected<ImageBytes, Problems> LoadedObject::build_image() const {
  const State& state = *state_;
  const std::uint32_t base = state.options.base;
  ImageBytes image(static_cast<std::size_t>(state.image_end - base));
  // Each byte written once: the sections, which lie apart in address order,
  // and the zeros between them and of NOBITS sections.
  std::uint64_t written = base; // the address the image is written up to
  for (const PlacedSection& section : state.placed) {
    if (section.size == 0)
      continue;
    std::uint8_t* const at = image.data() + (section.address - base);
    std::memset(image.data() + (written - base), 0,
                static_cast<std::size_t>(section.address - written));
    if (section.nobits)
      std::memset(at, 0, static_cast<std::size_t>(section.size));
    else
      std::memcpy(at, state.contents(section.index).data(), static_cast<std::size_t>(section.size));
    written = section.address + section.size;
  }

  Problems problems = state.problems;
  // Entries go to the library in batches, each a run of consecutive entries:
  // each batch is checked whole, and a refused one costs only the message, so
  // every refusal is still counted.
  constexpr std::size_t batch_size = 4096;
  std::vector<Relocation> batch(batch_size);
  for (const auto& relocations : state.object.relocation_sections) {
    const auto& address = state.addresses[relocations.target];
    if (!address)
      continue;
    const auto original = state.contents(relocations.target);
    // An empty section may lie past the image's end; its entries all fall outside it.
    const auto patched =
        original.empty()
            ? std::span<std::uint8_t>()
            : std::span(image).subspan(static_cast<std::size_t>(*address - base), original.size());
    std::size_t first = 0;  // the index of batch[0]
    std::size_t filled = 0; // of the batch
    // Applies the batch; the next one starts at entry `next`.
    const auto flush = [&](std::size_t next) {
      const std::span<const Relocation> entries(batch.data(), filled);
      if (auto applied = skarn_elf::apply_relocations(patched, entries, base); !applied)
        for (const auto& failure : applied.error()) {
          if (!state.keep(problems))
            continue;
          const std::size_t index = first + failure.index;
          const auto raw = state.object.entry(relocations, index);
          const Relocation& relocation = entries[failure.index];
          const std::uint64_t addend =
              relocations.rela ? static_cast<std::uint64_t>(raw.addend)
                               : relocation.value - state.symbols[raw.symbol].value.value_or(0);
          problems.kept.push_back({state.entry_place(relocations, index, raw, addend),
                                   describe_refusal(failure.error, relocation, base, patched.size(),
                                                    state.label(relocations.target))});
        }
      filled = 0;
      first = next;
    };
    with_entry_layout(state.object, relocations, [&]<class Entry>(std::type_identity<Entry>) {
      std::size_t index = 0;
      while (index < relocations.count) {
        const std::size_t end = std::min(relocations.count, index + (batch_size - filled));
        const std::size_t taken = state.resolve_plain<Entry>(relocations.entries, index, end,
                                                             original, batch.data() + filled);
        filled += taken;
        index += taken;
        if (filled == batch_size) {
          flush(index);
          continue;
        }
        if (index == end)
          continue;
        // An entry the plain loop does not take, which may be refused.
        const auto raw = entry_at<Entry>(relocations.entries, index);
        auto resolution = state.resolve(relocations, raw, original);
        if (!resolution.value) {
          flush(index + 1); // keeps the problems in entry order
          // An unresolved symbol was reported with the symbol, once.
          if (!resolution.symbol_unresolved && state.keep(problems))
            problems.kept.push_back({state.entry_place(relocations, index, raw, resolution.addend),
                                     std::move(resolution.refusal)});
        } else {
          batch[filled++] = {static_cast<std::size_t>(raw.offset), raw.type, *resolution.value};
          if (filled == batch_size)
            flush(index + 1);
        }
        ++index;
      }
    });
    flush(0);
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
  for (const auto& relocations : state.object.relocation_sections) {
    const auto view = state.view(relocations);
    on_section(view);
    const auto original = state.contents(relocations.target);
    // Checked on a copy of the section, what image would do with nothing kept;
    // one copy per section, however many relocation sections apply to it.
    auto& scratch = scratches[relocations.target];
    if (scratch.size() != original.size())
      scratch.assign(original.begin(), original.end());
    const skarn_elf_link::InputSection& target = state.object.sections[relocations.target];
    const char* const unchecked =
        (target.flags & SHF_COMPRESSED) != 0
            ? "not checked: the section it applies to is compressed"
        : target.type == SHT_NOBITS
            ? "not checked: the section it applies to has no contents (NOBITS)"
            : nullptr;
    const std::string extent = state.label(relocations.target);
    for (std::size_t index = 0; index < relocations.count; ++index) {
      const auto raw = state.object.entry(relocations, index);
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

// SPDX-License-Identifier: MIT
// What the passes of a link hand on to each other: the linked files in output
// order, the global symbols and their winners, which sections live, and the
// output sections with their addresses. Each pass fills its own part.
#pragma once

#include "archive.hpp"
#include "input_files.hpp"
#include "link.hpp"
#include "parallel.hpp"
#include "problems.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <elf.h>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace skarn_elf_link {

inline constexpr std::uint32_t no_symbol = UINT32_MAX;
inline constexpr std::uint32_t no_output = UINT32_MAX;

enum class SectionState : std::uint8_t {
  ignored,   // not allocated, or the file's own bookkeeping: never copied
  discarded, // in a COMDAT group that another file's copy of it won
  dead,      // dropped by --gc-sections
  live,
};

inline constexpr std::uint32_t no_rule = UINT32_MAX;

// Files read or relocated at a time before their pages are given back: few
// calls that give pages back, and few pages held at once.
inline constexpr std::size_t files_per_lot = 256;

// Pages given back on a thread of their own while the link goes on with the
// next lot or pass, one handover after the other. On one thread they are
// kept: giving them back would be the link's own time, and they are clean
// pages of the page cache, which the kernel takes back when it needs them.
class LaterRelease {
public:
  explicit LaterRelease(unsigned threads) : apart_(worker_count(threads) > 1) {}
  LaterRelease(const LaterRelease&) = delete;
  LaterRelease& operator=(const LaterRelease&) = delete;
  ~LaterRelease() { finish(); }

  // Whether pages are given back at all: where not, there is no need to find them.
  [[nodiscard]] bool active() const noexcept { return apart_; }
  // Takes the ranges `release` holds.
  void give_back(PageRelease& release) {
    if (!apart_) {
      release.forget();
      return;
    }
    finish();
    pending_.take(release);
    thread_ = std::jthread([this] { pending_.give_back(); });
  }
  // Returns once every lot handed over is given back.
  void finish() {
    if (thread_.joinable())
      thread_.join();
  }

private:
  bool apart_;
  PageRelease pending_;
  std::jthread thread_;
};

// Zeroed memory for the output, fresh from the kernel: nothing is cleared up
// front, and the copy's page faults spread over the threads. calloc would
// clear it on one thread wherever malloc's heap has the room.
class OutputBuffer {
public:
  OutputBuffer() = default;
  // `huge`: in huge pages where the system has them.
  OutputBuffer(std::size_t size, bool huge);
  OutputBuffer(OutputBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, 0)) {}
  OutputBuffer& operator=(OutputBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
    return *this;
  }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer();
  [[nodiscard]] std::span<std::uint8_t> bytes() const { return {data_, size_}; }

private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

struct LinkedFile {
  explicit LinkedFile(ObjectFile parsed) : object(std::move(parsed)) {}
  ObjectFile object;
  std::size_t argument = 0;           // place on the command line
  std::size_t member = 0;             // place in its archive; 0 for an object
  std::string_view path;              // the object's or its archive's, as given
  std::string_view member_name;       // in its archive; empty for an object
  const MappedFile* source = nullptr; // the file its bytes lie in
  std::vector<std::uint32_t> rule;    // per section: the script's rule that takes it
  std::vector<std::uint32_t> globals; // per symbol: its global, no_symbol for a local
  std::vector<SectionState> state;    // per section
  std::vector<std::uint32_t> output;  // per section: its output section
  std::vector<std::uint64_t> offset;  // per section: its offset in the output section
};

// A place in a linked file as problems carry it: the file, or one of its
// sections, or an offset there.
inline Place place_in(const LinkedFile& file) {
  return {std::string(file.path), std::string(file.member_name), {}, {}};
}
inline Place place_in(const LinkedFile& file, std::uint32_t section,
                      std::optional<std::uint64_t> offset = std::nullopt) {
  Place place = place_in(file);
  place.section = section_name(file.object, section);
  place.offset = offset;
  return place;
}

enum class Definition : std::uint8_t {
  none,    // undefined everywhere so far
  section, // in a section of `file`
  absolute,
  common,
  defsym, // --defsym
  linker, // __start_, _end and the like
};

// Its fields by size, that a link's million of them pack tight.
struct GlobalSymbol {
  std::string_view name;
  std::uint64_t common_size = 0;
  std::uint64_t common_alignment = 1;
  std::uint64_t value = 0;   // after layout
  std::uint32_t file = 0;    // the defining file (section, absolute, common)
  std::uint32_t symbol = 0;  // its index there
  std::uint32_t section = 0; // and its section, for `section`
  // While archive members are pulled in: the member that would define it.
  std::uint32_t lazy_input = UINT32_MAX;
  std::uint32_t lazy_member = 0;
  std::uint32_t output = no_output; // after layout: its output section, for the symbol table
  Definition definition = Definition::none;
  bool weak = false;   // the winning definition is weak
  bool hidden = false; // STV_HIDDEN: a script's HIDDEN or PROVIDE_HIDDEN
  // While archive members are pulled in: whether a file pulled in defines it
  // or refers to it (not weakly).
  bool pulled_definition = false;
  bool pulled_reference = false;
  bool referenced = false;          // some linked file refers to it
  bool strongly_referenced = false; // ... with a non-weak undefined reference
};

// One piece of an output section: an input section or a common symbol.
struct Piece {
  std::uint32_t file = 0;
  std::uint32_t section = 0; // 0: the common symbol `symbol`
  std::uint32_t symbol = 0;  // a global, for a common piece
  std::uint64_t offset = 0;  // in the output section
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
};

struct OutputSectionPlan {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint64_t flags = 0;
  std::uint64_t alignment = 1;
  std::uint64_t size = 0;
  std::uint64_t address = 0;
  std::uint64_t load_address = 0;
  std::vector<Piece> pieces;
  std::vector<std::uint8_t> fill; // repeated over each gap from its start; empty: zeros
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps; // offset, size
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>
      data;                         // BYTE(), LONG()...: offset, bytes
  std::size_t offset_in_buffer = 0; // of its bytes in the output buffer
};

// An input section description of a script (FILE(SECTIONS...)), and the
// output section statement it stands in.
struct ScriptRule {
  const void* description = nullptr; // the script::InputSection
  std::uint32_t statement = 0;       // index into the script's statements
  bool keep = false;                 // KEEP(...): a root for --gc-sections
  bool discard = false;              // in /DISCARD/
};

// A script's assignment or data statement as the map shows it: inside
// output section `output` after its first `position` pieces, or before it
// (`before`) at the top of SECTIONS; no_output for after the last.
struct ScriptMapRow {
  std::uint32_t output = no_output;
  bool before = false;
  std::size_t position = 0;
  MapInput row;
};

// Global names to indexes into `symbols`: open addressing over a hash of the
// name that whoever holds the name can compute beforehand, on another thread,
// so that filling the table is a probe per name. The names are the symbols'.
class SymbolIndex {
public:
  struct Entry {
    std::string_view first;
    std::uint32_t second = 0;
  };
  // What find() gives: the name and its index, or end().
  class iterator {
  public:
    const Entry* operator->() const noexcept { return &entry_; }
    const Entry& operator*() const noexcept { return entry_; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.entry_.second == b.entry_.second;
    }

  private:
    friend class SymbolIndex;
    explicit iterator(Entry entry) noexcept : entry_(entry) {}
    Entry entry_;
  };

  explicit SymbolIndex(const std::vector<GlobalSymbol>& symbols) : symbols_(symbols) {}

  [[nodiscard]] static std::uint32_t hash(std::string_view name) noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ name.size();
    std::size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, name.data() + at, 8);
      h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
      h ^= h >> 31;
    }
    if (at < name.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, name.data() + at, name.size() - at);
      h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
    }
    h ^= h >> 29;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 32;
    // UINT32_MAX is left for "no name" in arrays of hashes.
    const auto hash = static_cast<std::uint32_t>(h);
    return hash == UINT32_MAX ? 0 : hash;
  }

  [[nodiscard]] iterator end() const noexcept { return iterator({{}, empty}); }
  [[nodiscard]] iterator find(std::string_view name) const noexcept {
    return find(name, hash(name));
  }
  [[nodiscard]] iterator find(std::string_view name, std::uint32_t hash) const noexcept {
    if (slot_count_ == 0)
      return end();
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.held == 0)
        return end();
      if (slot.hash == hash && symbols_[slot.held - 1].name == name)
        return iterator({name, slot.held - 1});
    }
  }
  [[nodiscard]] std::uint32_t at(std::string_view name) const {
    const auto found = find(name);
    if (found == end())
      throw std::out_of_range("no global symbol " + std::string(name));
    return found->second;
  }
  // `index` for `name` unless it has one; the caller adds the symbol with
  // that name at `index` before the next call.
  std::pair<std::uint32_t, bool> try_emplace(std::string_view name, std::uint32_t hash,
                                             std::uint32_t index) {
    if (2 * (count_ + 1) > slot_count_)
      grow(std::max<std::size_t>(64, 2 * slot_count_));
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      Slot& slot = slots_[at];
      if (slot.held == 0) {
        slot = {hash, index + 1};
        ++count_;
        return {index, true};
      }
      if (slot.hash == hash && symbols_[slot.held - 1].name == name)
        return {slot.held - 1, false};
    }
  }
  // Names known to be absent and distinct, of these hashes, at `first`,
  // first + 1, ...: on every thread, each slot claimed by one
  // compare-and-swap. Where in its probe a name lands depends on the
  // threads; what find() gives does not.
  void insert_new_all(std::span<const std::uint32_t> hashes, std::uint32_t first,
                      unsigned threads) {
    reserve(count_ + hashes.size());
    const Blocks blocks(hashes.size(), threads);
    parallel_for(blocks.count(), threads, [&](std::size_t b) {
      const auto [begin, end] = blocks.at(b);
      constexpr std::size_t ahead = 16;
      for (std::size_t i = begin; i < end; ++i) {
        if (i + ahead < end)
          prefetch(hashes[i + ahead]);
        claim(hashes[i], first + static_cast<std::uint32_t>(i));
      }
    });
    count_ += hashes.size();
  }
  // Room for `count` names without growing.
  void reserve(std::size_t count) {
    std::size_t size = 64;
    while (size < 2 * count)
      size *= 2;
    if (size > slot_count_)
      grow(size);
  }
  // Brings in the slot a name of this hash starts its probe at.
  void prefetch(std::uint32_t hash) const noexcept {
    if (slot_count_ != 0)
      __builtin_prefetch(&slots_[hash & mask()]);
  }
  // The symbol whose name a lookup of this hash compares first, if any: a
  // lookup waits on it, then on its name, each a cache miss of its own.
  [[nodiscard]] const GlobalSymbol* first_compared(std::uint32_t hash) const noexcept {
    if (slot_count_ == 0)
      return nullptr;
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.held == 0)
        return nullptr;
      if (slot.hash == hash)
        return &symbols_[slot.held - 1];
    }
  }

private:
  static constexpr std::uint32_t empty = UINT32_MAX; // the index end() holds
  // Eight bytes, claimed whole by insert_new_all; all zeros when empty, so
  // that a table comes from calloc untouched and its pages are first
  // touched by the threads that fill it.
  struct alignas(8) Slot {
    std::uint32_t hash;
    std::uint32_t held; // 1 + the symbol's index, 0 for an empty slot
  };
  [[nodiscard]] std::size_t mask() const noexcept { return slot_count_ - 1; }
  void claim(std::uint32_t hash, std::uint32_t index) noexcept {
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      std::atomic_ref<Slot> slot(slots_[at]);
      Slot seen = slot.load(std::memory_order_relaxed);
      if (seen.held == 0 && slot.compare_exchange_strong(seen, {hash, index + 1}))
        return;
    }
  }
  void grow(std::size_t size) {
    std::unique_ptr<Slot[], void (*)(void*)> old(
        static_cast<Slot*>(std::calloc(size, sizeof(Slot))), std::free);
    if (!old)
      throw std::bad_alloc();
    old.swap(slots_);
    const std::size_t old_count = std::exchange(slot_count_, size);
    for (std::size_t i = 0; i < old_count; ++i)
      if (const Slot& slot = old[i]; slot.held != 0)
        for (std::size_t at = slot.hash & mask();; at = (at + 1) & mask())
          if (slots_[at].held == 0) {
            slots_[at] = slot;
            break;
          }
  }

  const std::vector<GlobalSymbol>& symbols_;
  std::unique_ptr<Slot[], void (*)(void*)> slots_{nullptr, std::free};
  std::size_t slot_count_ = 0;
  std::size_t count_ = 0;
};

struct Context {
  explicit Context(const LinkOptions& link_options)
      : options(link_options), problems(link_options.error_limit) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  LinkOptions options;
  ProblemSink problems;
  std::deque<MappedFile> mapped; // every input's bytes, for the whole link
  std::deque<Archive> archives;  // every archive read, its members views of `mapped`
  std::vector<LinkedFile> files; // in output order
  std::vector<GlobalSymbol> symbols;
  SymbolIndex symbol_index{symbols};
  std::deque<std::string> owned_names; // names that no input holds (-u, --defsym)
  bool elf64 = true;
  std::uint16_t machine = 0;
  std::vector<std::uint32_t> common_order; // common globals, by first appearance
  std::vector<OutputSectionPlan> outputs;  // in address order
  // The bytes of every output section with contents.
  OutputBuffer buffer;
  [[nodiscard]] std::span<std::uint8_t> output_bytes() const { return buffer.bytes(); }
  std::uint64_t entry = 0;
  // The script laid out: -T's, or the built-in one, which also keeps lld's
  // rules for a link without a script (empty sections, --base, _etext...).
  const script::Script* script = nullptr;
  bool builtin_layout = false;
  std::vector<ScriptRule> rules;         // the script's input section descriptions, in script order
  std::vector<std::string> report;       // for standard output
  std::vector<ScriptMapRow> script_rows; // with --map
  std::vector<MapRegion> regions;        // with --map

  std::uint32_t intern(std::string_view name) { return intern(name, SymbolIndex::hash(name)); }
  // With the name's SymbolIndex::hash, computed beforehand.
  std::uint32_t intern(std::string_view name, std::uint32_t hash) {
    const auto [index, added] =
        symbol_index.try_emplace(name, hash, static_cast<std::uint32_t>(symbols.size()));
    if (added)
      symbols.push_back({name});
    return index;
  }
  // A symbol's value as the output holds it: an ELF32 file keeps the low 32
  // bits of one below 0 or past the top (a --defsym, or a value past the end
  // of a section up there), as lld and GNU ld write it.
  [[nodiscard]] std::uint64_t symbol_value(std::uint64_t value) const noexcept {
    return elf64 ? value : value & 0xffffffffU;
  }
  [[nodiscard]] const GlobalSymbol* find(std::string_view name) const {
    const auto found = symbol_index.find(name);
    return found == symbol_index.end() ? nullptr : &symbols[found->second];
  }
  // A name kept alive by the link, for names given on the command line.
  std::string_view own(std::string name) {
    owned_names.push_back(std::move(name));
    return owned_names.back();
  }
  // Pages a pass is done with, given back while the passes after it go on.
  // Last: it is done with `mapped` before that goes.
  LaterRelease later{options.threads};
};

// Sorts `items` by `key`, equal keys keeping their order: std::stable_sort
// without its temporary buffer, which the libstdc++ clang 19 builds with has
// deprecated.
template <class T, class Key> void stable_sort_by(std::vector<T>& items, Key key) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const auto first = key(items[a]);
    const auto second = key(items[b]);
    return first < second || (!(second < first) && a < b);
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order)
    sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// -e's symbol, else the script's ENTRY, else _start.
std::string entry_name(const Context& context);

// The passes, in the order the driver runs them.
// Reads every input, pulls archive members in and orders the linked files.
void load_inputs(Context& context);
// Picks COMDAT groups and the winner of every global symbol.
void resolve_symbols(Context& context);
// The layout of a link without -T: lld's, written as a script.
const script::Script& builtin_script();
// Which rule of the script takes each input section, before --gc-sections
// needs the KEEPs and /DISCARD/ drops sections.
void match_script(Context& context);
// The output sections as the script lays them out.
void lay_out_script(Context& context);
// Marks what is live: everything allocated, or with --gc-sections what the roots reach.
void mark_live(Context& context);
// Output sections, their order and addresses, and the linker-defined symbols.
void lay_out(Context& context);
// Reports undefined symbols that something live refers to.
void report_undefined(Context& context);
// Copies every live section into the output buffer and applies its relocations.
void relocate(Context& context);

// Whether a section of this name gets __start_ and __stop_ symbols.
bool is_c_identifier(std::string_view name);

} // namespace skarn_elf_link

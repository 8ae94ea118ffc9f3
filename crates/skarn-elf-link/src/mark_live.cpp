// SPDX-License-Identifier: MIT
// --gc-sections: a worklist from the roots through relocations, with no
// recursion, so that a deep call chain cannot overflow the stack, and each
// wide round of it on every thread.
#include "context.hpp"

#include <algorithm>
#include <atomic>
#include <elf.h>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace skarn_elf_link {

namespace {

constexpr std::uint64_t retain_flag = 0x200000; // SHF_GNU_RETAIN

bool named_with_prefix(std::string_view name, std::string_view prefix) {
  return name == prefix || (name.starts_with(prefix) && name[prefix.size()] == '.');
}

// Sections kept whatever refers to them: constructors, destructors, notes
// and what the compiler asked to retain.
bool always_kept(const InputSection& section) {
  if (section.type == SHT_INIT_ARRAY || section.type == SHT_FINI_ARRAY ||
      section.type == SHT_PREINIT_ARRAY || section.type == SHT_NOTE ||
      (section.flags & retain_flag) != 0)
    return true;
  return std::ranges::any_of(
      std::initializer_list<std::string_view>{".init_array", ".fini_array", ".preinit_array",
                                              ".ctors", ".dtors", ".init", ".fini"},
      [&](std::string_view prefix) { return named_with_prefix(section.name, prefix); });
}

bool c_identifier(std::string_view name) {
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  return !name.empty() && letter(name.front()) &&
         std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The output section that a __start_/__stop_ symbol bounds, if it is one.
std::string_view bounded_section(std::string_view symbol) {
  for (const std::string_view prefix : {std::string_view("__start_"), std::string_view("__stop_")})
    if (symbol.starts_with(prefix) && c_identifier(symbol.substr(prefix.size())))
      return symbol.substr(prefix.size());
  return {};
}

// What following some sections found: the sections they make live and the
// __start_/__stop_ bounds they name, for the next round.
struct Found {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sections;
  std::vector<std::string_view> bounded;
};

class Marker {
public:
  explicit Marker(Context& context) : context_(context) {}

  void run() {
    global_done_ = std::make_unique<std::atomic<bool>[]>(context_.symbols.size());
    // A million sections' names are read for the roots: each file's on any thread.
    std::vector<Found> kept(context_.files.size());
    parallel_for(context_.files.size(), context_.options.threads,
                 [&](std::size_t f) { find_roots(static_cast<std::uint32_t>(f), kept[f]); });
    Found roots;
    for (const Found& file : kept)
      roots.sections.insert(roots.sections.end(), file.sections.begin(), file.sections.end());
    mark_symbol(entry_name(context_), roots);
    for (const std::string& name : context_.options.undefined)
      mark_symbol(name, roots);
    for (const SymbolDefinition& definition : context_.options.definitions)
      if (!definition.symbol.empty())
        mark_symbol(definition.symbol, roots);
    work_ = std::move(roots.sections);
    bound(roots.bounded);
    // A wide round is followed on every thread, a narrow one here: a deep
    // call chain is thousands of rounds of one section each.
    constexpr std::size_t wide = 512;
    while (!work_.empty()) {
      auto round = std::move(work_);
      work_.clear();
      if (round.size() < wide) {
        Found found;
        follow_some(round, 0, round.size(), found);
        take(found);
        continue;
      }
      // What a few sections found, together: one Found a section would cost
      // more than the round itself.
      constexpr std::size_t per_task = 64;
      std::vector<Found> found((round.size() + per_task - 1) / per_task);
      parallel_for(found.size(), context_.options.threads, [&](std::size_t t) {
        follow_some(round, t * per_task, std::min(round.size(), (t + 1) * per_task), found[t]);
      });
      for (Found& each : found)
        take(each);
    }
  }

private:
  // The file's sections start dead, but for those kept whatever refers to them.
  void find_roots(std::uint32_t f, Found& found) {
    LinkedFile& file = context_.files[f];
    for (SectionState& state : file.state)
      if (state == SectionState::live)
        state = SectionState::dead;
    const auto& sections = file.object.sections;
    for (std::uint32_t s = 1; s < sections.size(); ++s)
      if (always_kept(sections[s]) ||
          (file.rule[s] != no_rule && context_.rules[file.rule[s]].keep))
        mark(f, s, found);
  }

  void take(Found& found) {
    work_.insert(work_.end(), found.sections.begin(), found.sections.end());
    bound(found.bounded);
  }

  // Any thread may mark a section; the one that turns it live follows it.
  void mark(std::uint32_t file, std::uint32_t section, Found& found) {
    std::atomic_ref<SectionState> state(context_.files[file].state[section]);
    SectionState expected = SectionState::dead;
    if (state.load(std::memory_order_relaxed) == SectionState::dead &&
        state.compare_exchange_strong(expected, SectionState::live))
      found.sections.emplace_back(file, section);
  }

  void mark_global(std::uint32_t global, Found& found) {
    // Each symbol leads anywhere once, however many entries refer to it; a
    // plain read first keeps the many that come back from taking the line.
    std::atomic<bool>& done = global_done_[global];
    if (done.load(std::memory_order_relaxed) || done.exchange(true))
      return;
    const GlobalSymbol& symbol = context_.symbols[global];
    if (symbol.definition == Definition::section) {
      mark(symbol.file, symbol.section, found);
      return;
    }
    if (symbol.definition == Definition::none || symbol.definition == Definition::linker)
      if (const std::string_view name = bounded_section(symbol.name); !name.empty())
        found.bounded.push_back(name);
  }

  void mark_symbol(std::string_view name, Found& found) {
    if (const auto at = context_.symbol_index.find(name); at != context_.symbol_index.end())
      mark_global(at->second, found);
  }

  // Every input section that will form the output sections `names` bound.
  void bound(const std::vector<std::string_view>& names) {
    for (const std::string_view name : names) {
      if (!bounded_done_.insert(name).second)
        continue;
      Found found;
      for (const auto& [f, s] : sections_named(name))
        mark(f, s, found);
      work_.insert(work_.end(), found.sections.begin(), found.sections.end());
    }
  }

  // The sections of every file by name, indexed on the first ask: one pass
  // however many __start_ and __stop_ symbols there are.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>&
  sections_named(std::string_view name) {
    if (!by_name_) {
      by_name_.emplace();
      for (std::uint32_t f = 0; f < context_.files.size(); ++f) {
        const auto& sections = context_.files[f].object.sections;
        for (std::uint32_t s = 1; s < sections.size(); ++s)
          if (is_c_identifier(sections[s].name))
            (*by_name_)[sections[s].name].emplace_back(f, s);
      }
    }
    static const std::vector<std::pair<std::uint32_t, std::uint32_t>> none;
    const auto found = by_name_->find(name);
    return found == by_name_->end() ? none : found->second;
  }

  // The sections of round[begin, end), each one's header brought in a few ahead.
  void follow_some(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& round,
                   std::size_t begin, std::size_t end, Found& found) {
    constexpr std::size_t ahead = 4;
    for (std::size_t i = begin; i < end; ++i) {
      if (i + ahead < end) {
        const auto& [file, section] = round[i + ahead];
        __builtin_prefetch(&context_.files[file].object.sections[section]);
      }
      follow(round[i].first, round[i].second, found);
    }
  }

  void follow(std::uint32_t file_index, std::uint32_t section, Found& found) {
    const LinkedFile& file = context_.files[file_index];
    // What an entry's symbol leads to is brought in some entries ahead, that
    // the misses overlap.
    constexpr std::size_t ahead = 4;
    const auto bring = [&](const RelocationSection& table, std::size_t i) {
      const std::uint32_t symbol = file.object.entry(table, i).symbol;
      if (symbol < file.globals.size()) {
        __builtin_prefetch(&file.globals[symbol]);
        __builtin_prefetch(&file.object.symbols[symbol]);
      }
    };
    for (const std::uint32_t relocations : file.object.relocations_of(section)) {
      const RelocationSection& table = file.object.relocation_sections[relocations];
      for (std::size_t i = 0; i < std::min(ahead, table.count); ++i)
        bring(table, i);
      for (std::size_t i = 0; i < table.count; ++i) {
        if (i + ahead < table.count)
          bring(table, i + ahead);
        const std::uint32_t symbol = file.object.entry(table, i).symbol;
        if (symbol == 0 || symbol >= file.object.symbols.size())
          continue;
        if (file.globals[symbol] != no_symbol) {
          mark_global(file.globals[symbol], found);
          continue;
        }
        const FileSymbol& local = file.object.symbols[symbol];
        if (local.kind == SymbolKind::defined)
          mark(file_index, local.section, found);
      }
    }
  }

  Context& context_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> work_;
  std::unordered_set<std::string_view> bounded_done_;
  std::optional<
      std::unordered_map<std::string_view, std::vector<std::pair<std::uint32_t, std::uint32_t>>>>
      by_name_;
  std::unique_ptr<std::atomic<bool>[]> global_done_;
};

// What was dropped is read no more: its bytes and its relocations can go.
// Each file's pages are found on every thread, and given back in one go
// while layout goes on.
void give_back_dropped(Context& context) {
  if (!context.later.active())
    return;
  std::vector<PageRelease> found(context.files.size());
  parallel_for(context.files.size(), context.options.threads, [&](std::size_t f) {
    const LinkedFile& file = context.files[f];
    if (file.source == nullptr)
      return;
    auto kept = file.object.still_read(false);
    for (std::uint32_t s = 1; s < file.state.size(); ++s) {
      if (file.state[s] != SectionState::live)
        continue;
      kept.push_back(file.object.sections[s].bytes);
      for (const std::uint32_t relocations : file.object.relocations_of(s))
        kept.push_back(file.object.entry_bytes(file.object.relocation_sections[relocations]));
    }
    found[f].add(*file.source, file.object.bytes(), kept);
  });
  PageRelease release;
  for (PageRelease& file : found)
    release.take(file);
  context.later.give_back(release);
}

} // namespace

void mark_live(Context& context) {
  if (!context.options.gc_sections)
    return;
  Marker(context).run();
  give_back_dropped(context);
  if (!context.options.print_gc_sections)
    return;
  for (const LinkedFile& file : context.files)
    for (std::uint32_t s = 1; s < file.state.size(); ++s)
      if (file.state[s] == SectionState::dead)
        context.problems.message("removing unused section " + section_label(file.object, s));
}

void report_undefined(Context& context) {
  // Most links have nothing to report: then no relocation needs reading.
  if (std::ranges::none_of(context.symbols, [](const GlobalSymbol& symbol) {
        return symbol.definition == Definition::none && symbol.strongly_referenced;
      }))
    return;
  std::vector<bool> placed(context.symbols.size(), false);
  for (const LinkedFile& file : context.files) {
    for (std::uint32_t s = 1; s < file.state.size(); ++s) {
      if (file.state[s] != SectionState::live)
        continue;
      for (const std::uint32_t relocations : file.object.relocations_of(s)) {
        const RelocationSection& table = file.object.relocation_sections[relocations];
        for (std::size_t i = 0; i < table.count; ++i) {
          const RelocationEntry entry = file.object.entry(table, i);
          if (entry.symbol >= file.globals.size() || file.globals[entry.symbol] == no_symbol)
            continue;
          const std::uint32_t global = file.globals[entry.symbol];
          const GlobalSymbol& symbol = context.symbols[global];
          if (symbol.definition != Definition::none || !symbol.strongly_referenced)
            continue;
          placed[global] = true;
          context.problems.undefined(symbol.name, place_in(file, s, entry.offset));
        }
      }
    }
  }
  // Without --gc-sections every linked file is live, and so is each of its
  // undefined references, even one that no relocation uses.
  if (!context.options.gc_sections)
    for (const LinkedFile& file : context.files)
      for (std::uint32_t index = 1; index < file.globals.size(); ++index) {
        const std::uint32_t global = file.globals[index];
        if (global == no_symbol || placed[global])
          continue;
        const FileSymbol& reference = file.object.symbols[index];
        const GlobalSymbol& symbol = context.symbols[global];
        if (reference.kind != SymbolKind::undefined || reference.binding == STB_WEAK ||
            symbol.definition != Definition::none)
          continue;
        placed[global] = true;
        context.problems.undefined(symbol.name, place_in(file));
      }
  context.problems.report_undefined();
}

bool is_c_identifier(std::string_view name) {
  return c_identifier(name);
}

} // namespace skarn_elf_link

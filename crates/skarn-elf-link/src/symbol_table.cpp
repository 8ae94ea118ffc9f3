// SPDX-License-Identifier: MIT
// Which files are linked (archive members pulled in as lld pulls them) and
// which definition of each global symbol wins.
#include "context.hpp"
#include "diagnostics.hpp"

#include <algorithm>
#include <atomic>
#include <elf.h>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

namespace skarn_elf_link {

namespace {

using skarn_elf_cli::hex;

std::string machine_text(std::uint16_t machine) {
  return std::to_string(machine) + " (" + hex(machine) + ")";
}

// A parse's problems, the first error-limit of them, and how many more.
struct ParseProblems {
  std::vector<FileProblem> kept;
  std::size_t unreported = 0;
};

// An input not yet known to be linked: a member of an archive.
struct Candidate {
  std::string name; // "libc.a(memcpy.o)"
  std::span<const std::uint8_t> bytes;
  std::string_view path;              // the object's or its archive's, as given
  std::string_view member_name{};     // in its archive; empty for an object
  const MappedFile* source = nullptr; // the file `bytes` lie in
  std::optional<ObjectFile> object{}; // parsed, once needed
  bool parse_failed = false;
  bool linked = false;
  bool batched = false;     // parsed with the others pulled in at once
  ParseProblems problems{}; // of the parse, until reported
  // Per symbol: once parsed, the SymbolIndex::hash of a global's name; once
  // pulled in, its global. no_symbol for a local.
  std::vector<std::uint32_t> globals{};
  std::size_t global_count = 0; // symbols that are not local
  std::size_t tls_section = 0;  // the first allocated thread-local one, 0 for none
};

struct Input {
  std::size_t argument = 0;
  bool archive = false;
  std::vector<Candidate> members; // an object is its only member
  const Archive* index = nullptr;
  const MappedFile* source = nullptr;
};

// The global names of many files numbered at once, on every thread, as one
// thread taking the files and each file's symbols in order would number
// them. The names fall into shards by hash, each shard a task's, which finds
// where each of its names first appears; each file then numbers the first
// appearances it holds, and every appearance takes its name's number.
// `globals` goes from the names' hashes to their globals. With `flags`, each
// global also learns whether these files define it and refer to it.
class Interner {
public:
  // Room is made in the index for `later` names more.
  Interner(Context& context, std::vector<Candidate*> files, std::size_t later, bool flags)
      : context_(context), files_(std::move(files)), later_(later), flags_(flags) {
    for (const Candidate* file : files_) {
      if (!file->object)
        throw std::logic_error("an object to intern the names of was not parsed");
      objects_.push_back(&*file->object);
    }
    // Twice the threads, that one slow thread holds the rest up less.
    while (shard_bits_ < 6 && (1U << shard_bits_) < 2 * worker_count(context_.options.threads))
      ++shard_bits_;
    shards_.resize(std::size_t{1} << shard_bits_);
  }

  void run() {
    const unsigned threads = context_.options.threads;
    grouped_.resize(files_.size());
    parallel_for(files_.size(), threads, [&](std::size_t f) { group(f); });
    parallel_for(shards_.size(), threads, [&](std::size_t s) { find_firsts(s); });
    grouped_.clear();
    std::vector<std::uint32_t> base(files_.size() + 1);
    parallel_for(files_.size(), threads, [&](std::size_t f) { base[f + 1] = firsts_in(f); });
    const auto known = static_cast<std::uint32_t>(context_.symbols.size());
    base[0] = known;
    for (std::size_t f = 0; f < files_.size(); ++f)
      base[f + 1] += base[f];
    resize_mapped(context_.symbols, base.back(), threads);
    std::vector<std::uint32_t> hashes(base.back() - known);
    parallel_for(files_.size(), threads, [&](std::size_t f) { number(f, base[f], hashes, known); });
    parallel_for(files_.size(), threads, [&](std::size_t f) { settle(f); });
    if (flags_)
      for (const Shard& shard : shards_)
        for (const std::uint32_t entry : shard.known) {
          const Entry& name = shard.entries[entry];
          GlobalSymbol& symbol = context_.symbols[name.global];
          symbol.pulled_definition |= name.defined;
          symbol.pulled_reference |= name.referred;
        }
    context_.symbol_index.reserve(context_.symbols.size() + later_);
    context_.symbol_index.insert_new_all(hashes, known, threads);
  }

private:
  static constexpr std::uint32_t first = 0x80000000U;    // a result that is a first appearance
  static constexpr std::uint32_t elsewhere = UINT32_MAX; // Entry::file of a name the index had

  struct Entry {
    std::string_view name;    // compared here, not through its file's symbols
    std::uint32_t file = 0;   // where the name first appears, or `elsewhere`
    std::uint32_t symbol = 0; // and its symbol there
    std::uint32_t global = no_symbol;
    bool defined = false;  // some appearance defines it
    bool referred = false; // some appearance refers to it, not weakly
  };
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0; // 1 + index into entries, 0 for an empty slot
  };
  // A shard's own results, that no two tasks write to one cache line: per
  // appearance of its names, in file and symbol order, its entry, with
  // `first` where the name first appears; `starts`, per file, where its
  // appearances begin.
  struct Shard {
    std::vector<Slot> slots;
    std::vector<Entry> entries;
    std::vector<std::uint32_t> known; // entries of names the index had
    std::vector<std::uint32_t> results;
    std::vector<std::uint32_t> starts;
  };

  // A file's global symbols by shard, in symbol order within each, that a
  // shard reads its own names and no others'.
  struct Grouped {
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> begins; // per shard, and the end
  };

  [[nodiscard]] std::size_t shard_of(std::uint32_t hash) const {
    return hash >> (32 - shard_bits_);
  }

  void group(std::size_t f) {
    const auto& hashes = files_[f]->globals;
    Grouped& grouped = grouped_[f];
    grouped.begins.assign(shards_.size() + 1, 0);
    for (std::uint32_t index = 1; index < hashes.size(); ++index)
      if (hashes[index] != no_symbol)
        ++grouped.begins[shard_of(hashes[index]) + 1];
    for (std::size_t s = 0; s < shards_.size(); ++s)
      grouped.begins[s + 1] += grouped.begins[s];
    grouped.indices.resize(grouped.begins.back());
    std::vector<std::uint32_t> next(grouped.begins.begin(), grouped.begins.end() - 1);
    for (std::uint32_t index = 1; index < hashes.size(); ++index)
      if (hashes[index] != no_symbol)
        grouped.indices[next[shard_of(hashes[index])]++] = index;
  }

  void find_firsts(std::size_t s) {
    Shard& shard = shards_[s];
    shard.slots.resize(1024);
    shard.starts.resize(files_.size());
    for (std::uint32_t f = 0; f < files_.size(); ++f) {
      shard.starts[f] = static_cast<std::uint32_t>(shard.results.size());
      const auto& hashes = files_[f]->globals;
      const ObjectFile& object = *objects_[f];
      const Grouped& grouped = grouped_[f];
      const auto mine = std::span(grouped.indices)
                            .subspan(grouped.begins[s], grouped.begins[s + 1] - grouped.begins[s]);
      // A shard reads one symbol in dozens: each a cache miss, and then its
      // name another, brought in some symbols ahead that they overlap.
      constexpr std::size_t ahead = 8;
      for (std::size_t k = 0; k < std::min(ahead, mine.size()); ++k)
        __builtin_prefetch(&object.symbols[mine[k]]);
      for (std::size_t k = 0; k < mine.size(); ++k) {
        if (k + ahead < mine.size())
          __builtin_prefetch(&object.symbols[mine[k + ahead]]);
        if (k + (ahead / 2) < mine.size())
          __builtin_prefetch(object.symbol_name(mine[k + (ahead / 2)]).data());
        const std::uint32_t index = mine[k];
        const std::uint32_t hash = hashes[index];
        const FileSymbol& symbol = object.symbols[index];
        auto [entry, is_first] = find_or_add(shard, hash, object.name_of(symbol), f, index);
        Entry& name = shard.entries[entry];
        if (symbol.kind == SymbolKind::undefined)
          name.referred |= symbol.binding != STB_WEAK;
        else
          name.defined = true;
        shard.results.push_back(entry | (is_first ? first : 0));
      }
    }
  }

  std::pair<std::uint32_t, bool> find_or_add(Shard& shard, std::uint32_t hash,
                                             std::string_view name, std::uint32_t file,
                                             std::uint32_t symbol) const {
    if (2 * (shard.entries.size() + 1) > shard.slots.size())
      grow(shard);
    const std::size_t mask = shard.slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = shard.slots[at];
      if (slot.entry == 0) {
        const auto entry = static_cast<std::uint32_t>(shard.entries.size());
        slot = {hash, entry + 1};
        if (const auto found = context_.symbol_index.find(name, hash);
            found != context_.symbol_index.end()) {
          shard.entries.push_back({name, elsewhere, 0, found->second});
          shard.known.push_back(entry);
          return {entry, false};
        }
        shard.entries.push_back({name, file, symbol});
        return {entry, true};
      }
      if (slot.hash == hash && shard.entries[slot.entry - 1].name == name)
        return {slot.entry - 1, false};
    }
  }

  static void grow(Shard& shard) {
    std::vector<Slot> old(2 * shard.slots.size());
    old.swap(shard.slots);
    const std::size_t mask = shard.slots.size() - 1;
    for (const Slot& slot : old)
      if (slot.entry != 0)
        for (std::size_t at = slot.hash & mask;; at = (at + 1) & mask)
          if (shard.slots[at].entry == 0) {
            shard.slots[at] = slot;
            break;
          }
  }

  // Calls `each(index, result)` for the file's global symbols, in order.
  template <class Each> void walk(std::size_t f, Each each) const {
    std::vector<std::uint32_t> next(shards_.size());
    for (std::size_t s = 0; s < shards_.size(); ++s)
      next[s] = shards_[s].starts[f];
    const auto& hashes = files_[f]->globals;
    for (std::uint32_t index = 1; index < hashes.size(); ++index)
      if (hashes[index] != no_symbol) {
        const std::size_t s = shard_of(hashes[index]);
        each(index, s, shards_[s].results[next[s]++]);
      }
  }

  [[nodiscard]] std::uint32_t firsts_in(std::size_t f) const {
    std::uint32_t count = 0;
    walk(f, [&](std::uint32_t, std::size_t, std::uint32_t result) {
      count += (result & first) != 0 ? 1 : 0;
    });
    return count;
  }

  // The file's first appearances take the numbers from `next` on.
  void number(std::size_t f, std::uint32_t next, std::vector<std::uint32_t>& hashes,
              std::uint32_t known) {
    const ObjectFile& object = *objects_[f];
    const auto& file_hashes = files_[f]->globals;
    walk(f, [&](std::uint32_t index, std::size_t s, std::uint32_t result) {
      if ((result & first) == 0)
        return;
      shards_[s].entries[result & ~first].global = next;
      GlobalSymbol& symbol = context_.symbols[next];
      const Entry& name = shards_[s].entries[result & ~first];
      symbol.name = object.symbol_name(index);
      symbol.pulled_definition = flags_ && name.defined;
      symbol.pulled_reference = flags_ && name.referred;
      hashes[next - known] = file_hashes[index];
      ++next;
    });
  }

  void settle(std::size_t f) {
    std::vector<std::uint32_t> globals(files_[f]->globals.size(), no_symbol);
    walk(f, [&](std::uint32_t index, std::size_t s, std::uint32_t result) {
      globals[index] = shards_[s].entries[result & ~first].global;
    });
    files_[f]->globals = std::move(globals);
  }

  Context& context_;
  std::vector<Candidate*> files_;
  std::vector<const ObjectFile*> objects_; // each file's
  std::size_t later_;
  bool flags_;
  unsigned shard_bits_ = 1;
  std::vector<Shard> shards_;
  std::vector<Grouped> grouped_; // per file, while the shards find their names
};

class Selector {
public:
  explicit Selector(Context& context) : context_(context) {}

  void run() {
    read_inputs();
    if (context_.problems.errors() != 0)
      return;
    for (const std::string& name : context_.options.undefined)
      refer(context_.own(name));
    // The entry comes out of an archive as a -u symbol does, as in lld.
    refer(context_.own(entry_name(context_)));
    for (const SymbolDefinition& definition : context_.options.definitions)
      if (!definition.symbol.empty())
        refer(context_.own(definition.symbol));
    pull_leading_objects();
    for (std::uint32_t input = 0; input < inputs_.size(); ++input) {
      Input& in = inputs_[input];
      if (!in.archive || context_.options.inputs[in.argument].whole_archive) {
        for (std::uint32_t member = 0; member < in.members.size(); ++member)
          pull(input, member);
      } else {
        offer_lazy(input);
      }
      drain();
    }
    order_files();
  }

private:
  void read_inputs() {
    const auto& arguments = context_.options.inputs;
    inputs_.resize(arguments.size());
    std::vector<std::expected<MappedFile, std::string>> opened;
    opened.reserve(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i)
      opened.emplace_back(std::unexpect);
    // An archive is a chain of member headers that one thread walks: those
    // named as archives are opened and read on a thread of their own while
    // the objects before them are parsed.
    std::vector<std::optional<std::expected<Archive, std::string>>> archives(arguments.size());
    std::vector<bool> early(arguments.size(), false);
    std::size_t first_early = arguments.size();
    if (worker_count(context_.options.threads) > 1)
      for (std::size_t argument = arguments.size(); argument-- > 0;)
        if (arguments[argument].path.ends_with(".a")) {
          early[argument] = true;
          first_early = argument;
        }
    std::exception_ptr failed;
    std::jthread reader;
    if (first_early < arguments.size())
      reader = std::jthread([&] {
        try {
          for (std::size_t argument = first_early; argument < arguments.size(); ++argument)
            if (early[argument])
              read_early(arguments[argument].path, opened[argument], archives[argument],
                         context_.options.replaced);
        } catch (...) {
          failed = std::current_exception();
        }
      });
    // Opening and mapping is a few system calls a file, and an object is
    // parsed as soon as it is mapped: on every thread, a few hundred files at
    // a time, each lot's pages given back while the next is read.
    constexpr std::size_t lot = files_per_lot;
    for (std::size_t begin = 0; begin < arguments.size(); begin += lot) {
      const std::size_t end = std::min(arguments.size(), begin + lot);
      if (end > first_early && reader.joinable()) {
        reader.join();
        if (failed)
          std::rethrow_exception(failed);
      }
      // What of each file is read no more is found on its thread too.
      std::vector<PageRelease> pages(end - begin);
      parallel_for(end - begin, context_.options.threads, [&](std::size_t i) {
        const std::size_t argument = begin + i;
        auto& mapped = opened[argument];
        if (!early[argument])
          mapped = open_input(arguments[argument].path, context_.options.replaced);
        if (!mapped || is_archive(mapped->bytes()))
          return;
        const std::string& path = arguments[argument].path;
        Candidate& object = inputs_[argument].members.emplace_back(
            Candidate{path, mapped->bytes(), path, {}, nullptr});
        parse_now(object);
        // Not yet the link's: its file is still the one just mapped.
        give_back(*mapped, object, pages[i]);
      });
      PageRelease release;
      for (std::size_t argument = begin; argument < end; ++argument) {
        map_input(argument, opened[argument], archives[argument]);
        release.take(pages[argument - begin]);
      }
      context_.later.give_back(release);
    }
    // Every member whose symbols must be read anyway is parsed up front, on every thread.
    std::vector<Candidate*> eager;
    for (Input& input : inputs_) {
      const bool whole = context_.options.inputs[input.argument].whole_archive;
      if (!input.archive || whole || (input.index != nullptr && !input.index->has_index))
        for (Candidate& member : input.members)
          eager.push_back(&member);
    }
    // The objects are; the archives' members too, in lots.
    std::vector<Candidate*> pending;
    for (Candidate* member : eager)
      if (!member->object && !member->parse_failed)
        pending.push_back(member);
    for (std::size_t begin = 0; begin < pending.size(); begin += lot) {
      const std::span<Candidate* const> some =
          std::span(pending).subspan(begin, std::min(lot, pending.size() - begin));
      parallel_for(some.size(), context_.options.threads,
                   [&](std::size_t i) { parse_now(*some[i]); });
      give_back(some);
    }
    // Room for every name up front, so that the tables seldom grow while filled.
    std::size_t names = 0;
    for (const Candidate* member : eager)
      names += member->global_count;
    for (const Archive& archive : context_.archives)
      later_names_ += archive.index.size();
    context_.symbols.reserve(names + later_names_);
    for (Candidate* member : eager)
      report_parse(*member);
  }

  // The input mapped; one that is a file the link's caller will write over
  // is a failure to read it. The one fstat that opening makes finds it,
  // where a stat of each input's path before the link would take milliseconds.
  static std::expected<MappedFile, std::string>
  open_input(const std::string& path, const std::vector<ReplacedFile>& replaced) {
    auto mapped = MappedFile::open(path);
    if (mapped)
      for (const ReplacedFile& file : replaced)
        if (mapped->device() == file.device && mapped->inode() == file.inode)
          return std::unexpected("input file '" + path + "' is the same as " + file.role);
    return mapped;
  }

  // Opens the file; an archive is read, and its pages given back.
  static void read_early(const std::string& path, std::expected<MappedFile, std::string>& mapped,
                         std::optional<std::expected<Archive, std::string>>& archive,
                         const std::vector<ReplacedFile>& replaced) {
    mapped = open_input(path, replaced);
    if (!mapped || !is_archive(mapped->bytes()))
      return;
    archive = read_archive(mapped->bytes());
    if (*archive)
      PageRelease().add(*mapped, mapped->bytes());
  }

  // The file of `argument` kept for the link; an archive read (unless `read`
  // holds it already), its members listed. False where it could not be opened.
  bool map_input(std::size_t argument, std::expected<MappedFile, std::string>& mapped,
                 std::optional<std::expected<Archive, std::string>>& read) {
    Input& input = inputs_[argument];
    input.argument = argument;
    if (!mapped) {
      context_.problems.error(mapped.error());
      return false;
    }
    context_.mapped.push_back(std::move(*mapped));
    input.source = &context_.mapped.back();
    const auto bytes = input.source->bytes();
    if (!is_archive(bytes)) {
      input.members.front().source = input.source;
      return true;
    }
    input.archive = true;
    const std::string& path = context_.options.inputs[argument].path;
    const bool given_back = read.has_value();
    auto archive = given_back ? std::move(*read) : read_archive(bytes);
    if (!archive) {
      context_.problems.report({.place = {.file = path}, .what = archive.error()});
      return true;
    }
    context_.archives.push_back(std::move(*archive));
    input.index = &context_.archives.back();
    // Reading every member's header brought in most of the archive; the
    // members pulled in come back when they are parsed.
    if (!given_back && context_.later.active())
      PageRelease().add(*input.source, bytes);
    for (const ArchiveMember& member : input.index->members)
      input.members.push_back(
          {path + "(" + member.name + ")", member.bytes, path, member.name, input.source});
    return true;
  }

  // On any thread, the problems' words too: a file with any problem is not linked.
  void parse_now(Candidate& member) const {
    if (member.object || member.parse_failed)
      return;
    auto parsed = ObjectFile::parse(member.name, member.bytes);
    if (parsed && parsed->findings.empty()) {
      const ObjectFile& object = member.object.emplace(std::move(*parsed));
      hash_globals(member, object);
      member.tls_section = first_tls_section(object);
      return;
    }
    member.parse_failed = true;
    ParseProblems& problems = member.problems;
    if (!parsed) {
      problems.kept.push_back(std::move(parsed.error()));
      return;
    }
    const std::size_t limit = context_.options.error_limit;
    const SectionLabels labels(parsed->sections);
    for (const Finding& finding : parsed->findings) {
      if (limit != 0 && problems.kept.size() >= limit)
        ++problems.unreported;
      else
        problems.kept.push_back(describe(*parsed, finding, labels));
    }
  }
  // Of a file parsed only the names are read from here on, and what gc
  // follows: the rest comes back from the page cache when it is placed.
  // Its pages for `release` to give back, `file` the one they lie in.
  void give_back(const MappedFile& file, const Candidate& member, PageRelease& release) const {
    if (member.object && context_.later.active())
      release.add(file, member.bytes, member.object->still_read(context_.options.gc_sections));
  }
  void give_back(const Candidate& member, PageRelease& release) const {
    give_back(*member.source, member, release);
  }
  // While the next lot is read.
  void give_back(std::span<Candidate* const> parsed) const {
    PageRelease release;
    for (const Candidate* member : parsed)
      give_back(*member, release);
    context_.later.give_back(release);
  }
  void give_back(const Candidate& member) const {
    PageRelease release;
    give_back(member, release);
  }

  // Hashed on the thread that parsed the file, where the names are in its cache.
  static void hash_globals(Candidate& member, const ObjectFile& object) {
    const auto& symbols = object.symbols;
    member.globals.assign(symbols.size(), no_symbol);
    for (std::size_t index = 1; index < symbols.size(); ++index)
      if (global_name(symbols[index])) {
        member.globals[index] = SymbolIndex::hash(object.symbol_name(index));
        ++member.global_count;
      }
  }
  static std::size_t first_tls_section(const ObjectFile& object) {
    for (std::size_t index = 1; index < object.sections.size(); ++index)
      if ((object.sections[index].flags & (SHF_ALLOC | SHF_TLS)) == (SHF_ALLOC | SHF_TLS))
        return index;
    return 0;
  }
  static bool global_name(const FileSymbol& symbol) {
    return symbol.binding != STB_LOCAL && symbol.name_size != 0;
  }
  void report_parse(Candidate& member) {
    // The reader's `where` is a section, or a symbol of one.
    for (FileProblem& problem : member.problems.kept)
      context_.problems.report({.place = {std::string(member.path), std::string(member.member_name),
                                          std::move(problem.where)},
                                .what = std::move(problem.what)});
    context_.problems.count_unreported(member.problems.unreported);
    member.problems = {};
  }

  // Each name is hashed once, here, into the one symbol table the link keeps.
  GlobalSymbol& state(std::string_view name) { return context_.symbols[context_.intern(name)]; }

  void refer(GlobalSymbol& found, bool strong) {
    if (!strong)
      return;
    found.pulled_reference = true;
    if (!found.pulled_definition && found.lazy_input != UINT32_MAX)
      queue_.emplace_back(found.lazy_input, found.lazy_member);
  }
  void refer(std::string_view name) { refer(state(name), true); }

  void offer_lazy(std::uint32_t input) {
    Input& in = inputs_[input];
    const auto offer = [&](std::string_view name, std::uint32_t member,
                           std::optional<std::uint32_t> hash = std::nullopt) {
      GlobalSymbol& found =
          context_.symbols[hash ? context_.intern(name, *hash) : context_.intern(name)];
      if (found.lazy_input != UINT32_MAX)
        return;
      found.lazy_input = input;
      found.lazy_member = member;
      if (found.pulled_reference && !found.pulled_definition)
        queue_.emplace_back(input, member);
    };
    if (in.index == nullptr)
      return;
    if (in.index->has_index) {
      // Hashed on every thread, and each probe brought in some names ahead.
      const auto& index = in.index->index;
      constexpr std::size_t chunk = 4096;
      std::vector<std::uint32_t> hashes(index.size());
      parallel_for(
          (index.size() + chunk - 1) / chunk, context_.options.threads, [&](std::size_t c) {
            for (std::size_t i = c * chunk; i < std::min(index.size(), (c + 1) * chunk); ++i)
              hashes[i] = SymbolIndex::hash(index[i].name);
          });
      constexpr std::size_t ahead = 16;
      for (std::size_t i = 0; i < index.size(); ++i) {
        if (i + ahead < index.size())
          context_.symbol_index.prefetch(hashes[i + ahead]);
        offer(index[i].name, static_cast<std::uint32_t>(index[i].member), hashes[i]);
      }
      return;
    }
    for (std::uint32_t member = 0; member < in.members.size(); ++member) {
      const Candidate& candidate = in.members[member];
      if (!candidate.object)
        continue;
      for (const FileSymbol& symbol : candidate.object->symbols)
        if (global_name(symbol) &&
            (symbol.kind == SymbolKind::defined || symbol.kind == SymbolKind::absolute))
          offer(candidate.object->name_of(symbol), member);
    }
  }

  void pull(std::uint32_t input, std::uint32_t member) {
    Candidate& candidate = inputs_[input].members[member];
    if (candidate.linked)
      return;
    if (const ObjectFile* object = link(candidate))
      intern_globals(candidate, *object);
  }

  // The candidate linked: parsed if it was not, its problems reported and
  // its class and machine checked. Its object, where its names are to be
  // interned; nothing where it is refused.
  const ObjectFile* link(Candidate& candidate) {
    candidate.linked = true;
    if (!candidate.object && !candidate.parse_failed) {
      parse_now(candidate);
      give_back(candidate);
    }
    report_parse(candidate);
    if (!candidate.object)
      return nullptr;
    if (!accepts(candidate, *candidate.object)) {
      candidate.globals.clear();
      return nullptr;
    }
    return &*candidate.object;
  }

  void intern_globals(Candidate& candidate, const ObjectFile& object) {
    // A file's definitions and references count in its turn: one may pull
    // in a member that a later file would have defined.
    const auto& symbols = object.symbols;
    // A lookup waits on its slot, the symbol there and that symbol's name in
    // turn: each is brought in a few names ahead of the one before, so that
    // the cache misses of many names overlap.
    const SymbolIndex& table = context_.symbol_index;
    auto& globals = candidate.globals;
    const auto hash_at = [&](std::size_t index) {
      return index < symbols.size() ? globals[index] : no_symbol;
    };
    constexpr std::size_t slot_ahead = 16;
    constexpr std::size_t symbol_ahead = 8;
    constexpr std::size_t name_ahead = 4;
    for (std::size_t index = 1; index <= slot_ahead; ++index)
      if (const std::uint32_t hash = hash_at(index); hash != no_symbol)
        table.prefetch(hash);
    for (std::uint32_t index = 1; index < symbols.size(); ++index) {
      if (const std::uint32_t hash = hash_at(index + slot_ahead); hash != no_symbol)
        table.prefetch(hash);
      if (const std::uint32_t hash = hash_at(index + symbol_ahead); hash != no_symbol)
        if (const GlobalSymbol* found = table.first_compared(hash)) {
          // Its name and its flags lie in different cache lines.
          __builtin_prefetch(found);
          __builtin_prefetch(reinterpret_cast<const char*>(found + 1) - 1);
        }
      if (const std::uint32_t hash = hash_at(index + name_ahead); hash != no_symbol)
        if (const GlobalSymbol* found = table.first_compared(hash))
          __builtin_prefetch(found->name.data());
      const FileSymbol& symbol = symbols[index];
      if (!global_name(symbol))
        continue;
      const std::uint32_t global = context_.intern(object.name_of(symbol), globals[index]);
      globals[index] = global;
      take_symbol(symbol, context_.symbols[global]);
    }
  }
  void take_symbol(const FileSymbol& symbol, GlobalSymbol& found) {
    if (symbol.kind == SymbolKind::undefined)
      refer(found, symbol.binding != STB_WEAK);
    else
      found.pulled_definition = true;
  }
  // The globals numbered already, each file's symbols taken in order.
  void take_symbols(const Candidate& candidate, const ObjectFile& object) {
    const auto& symbols = object.symbols;
    const auto& globals = candidate.globals;
    constexpr std::size_t ahead = 8;
    for (std::uint32_t index = 1; index < symbols.size(); ++index) {
      if (index + ahead < symbols.size() && globals[index + ahead] != no_symbol)
        __builtin_prefetch(&context_.symbols[globals[index + ahead]]);
      if (global_name(symbols[index]))
        take_symbol(symbols[index], context_.symbols[globals[index]]);
    }
  }

  // The linked files' names numbered as one thread taking them in order
  // would, with room for `later` names more. `in_turn`: each file's
  // definitions and references count in its turn, as archive members' must.
  void intern_all(const std::vector<Candidate*>& files, std::size_t later, bool in_turn) {
    // One thread numbers them faster by itself than as the shards would.
    if (worker_count(context_.options.threads, files.size()) <= 1) {
      for (Candidate* candidate : files)
        if (candidate->object)
          intern_globals(*candidate, *candidate->object);
      return;
    }
    Interner(context_, files, later, !in_turn).run();
    if (in_turn)
      for (const Candidate* candidate : files)
        if (candidate->object)
          take_symbols(*candidate, *candidate->object);
  }

  // The members pulled in at one time, in the order they were asked for:
  // linked, numbered on every thread, then their symbols taken in turn.
  void pull_all(std::span<const std::pair<std::uint32_t, std::uint32_t>> pulled) {
    std::vector<Candidate*> files;
    for (const auto& [input, member] : pulled) {
      Candidate& candidate = inputs_[input].members[member];
      if (!candidate.linked && link(candidate) != nullptr)
        files.push_back(&candidate);
    }
    intern_all(files, 0, true);
  }

  // The objects before the first archive, every one linked, all at once:
  // no archive has offered a member yet for their names to pull in.
  void pull_leading_objects() {
    std::vector<Candidate*> files;
    for (Input& input : inputs_) {
      if (input.archive)
        break;
      for (Candidate& candidate : input.members)
        if (link(candidate) != nullptr)
          files.push_back(&candidate);
    }
    intern_all(files, later_names_, false);
  }

  // The members pulled in at one time are parsed together, on every thread.
  void drain() {
    while (!queue_.empty()) {
      std::vector<Candidate*> batch;
      for (const auto& [input, member] : queue_) {
        Candidate& candidate = inputs_[input].members[member];
        if (!candidate.linked && !candidate.batched && !candidate.object &&
            !candidate.parse_failed) {
          candidate.batched = true;
          batch.push_back(&candidate);
        }
      }
      parallel_for(batch.size(), context_.options.threads,
                   [&](std::size_t i) { parse_now(*batch[i]); });
      give_back(batch);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pulled(queue_.begin(), queue_.end());
      queue_.clear();
      pull_all(pulled);
    }
  }

  static Place place_of(const Candidate& candidate, std::string section = {}) {
    return {std::string(candidate.path), std::string(candidate.member_name), std::move(section)};
  }

  // The machine and the class every linked file must share.
  bool accepts(const Candidate& candidate, const ObjectFile& object) {
    const auto refuse = [&](std::string what, std::string section = {}) {
      context_.problems.report(
          {.place = place_of(candidate, std::move(section)), .what = std::move(what)});
      return false;
    };
    const auto& wanted = context_.options.machine;
    if (wanted && object.machine != *wanted)
      return refuse("the object is for machine " + machine_text(object.machine) + ", not " +
                    machine_text(*wanted) + "; --machine " + std::to_string(object.machine) +
                    " or --machine any takes it");
    // The Vortan processor has no thread pointer.
    if (const std::size_t index = candidate.tls_section; index != 0)
      return refuse("thread-local sections (SHF_TLS) are not supported: the Vortan processor "
                    "has no thread pointer",
                    SectionLabels(object.sections)(index));
    if (first_ == nullptr) {
      first_ = &object;
      return true;
    }
    if (object.elf64 != first_->elf64)
      return refuse(std::string(object.elf64 ? "ELF64" : "ELF32") +
                    " object cannot be linked with the " + (first_->elf64 ? "ELF64" : "ELF32") +
                    " " + first_->name);
    if (object.machine != first_->machine)
      return refuse("machine " + machine_text(object.machine) + " differs from " + first_->name +
                    "'s " + machine_text(first_->machine));
    return true;
  }

  // Output order: place on the command line, then place in the archive,
  // whatever order the members were pulled in.
  void order_files() {
    if (first_ != nullptr) {
      context_.elf64 = first_->elf64;
      context_.machine = first_->machine;
    }
    PageRelease release;
    std::size_t count = 0;
    for (const Input& input : inputs_)
      count += static_cast<std::size_t>(std::ranges::count_if(
          input.members, [](const Candidate& c) { return c.linked && c.object; }));
    context_.files.reserve(context_.files.size() + count);
    const std::size_t first_new = context_.files.size();
    for (Input& input : inputs_) {
      // What an archive holds beside the members linked is read no more.
      if (input.archive && input.source != nullptr && context_.later.active()) {
        std::vector<std::span<const std::uint8_t>> linked;
        for (const Candidate& candidate : input.members)
          if (candidate.linked)
            linked.push_back(candidate.bytes);
        release.add(*input.source, input.source->bytes(), linked);
      }
      for (std::size_t member = 0; member < input.members.size(); ++member) {
        Candidate& candidate = input.members[member];
        if (!candidate.linked || !candidate.object)
          continue;
        LinkedFile& file = context_.files.emplace_back(std::move(*candidate.object));
        file.source = candidate.source;
        file.argument = input.argument;
        file.member = member;
        file.path = context_.options.inputs[input.argument].path;
        if (input.archive)
          file.member_name = input.index->members[member].name;
        file.globals = std::move(candidate.globals);
      }
    }
    // Every section's place in the link, yet to be decided.
    parallel_for(context_.files.size() - first_new, context_.options.threads, [&](std::size_t i) {
      LinkedFile& file = context_.files[first_new + i];
      const std::size_t sections = file.object.sections.size();
      file.rule.assign(sections, no_rule);
      file.state.assign(sections, SectionState::ignored);
      file.output.assign(sections, no_output);
      file.offset.assign(sections, 0);
    });
    first_ = nullptr;
  }

  Context& context_;
  std::size_t later_names_ = 0; // names the archives' indexes may add
  std::vector<Input> inputs_;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue_;
  const ObjectFile* first_ = nullptr;
};

bool copied(const InputSection& section) {
  return (section.flags & SHF_ALLOC) != 0 && section.type != SHT_GROUP && section.type != SHT_REL &&
         section.type != SHT_RELA && section.type != SHT_SYMTAB && section.type != SHT_STRTAB &&
         section.type != SHT_SYMTAB_SHNDX;
}

// One COMDAT group of each signature is linked: the first in output order.
void pick_groups(Context& context) {
  parallel_for(context.files.size(), context.options.threads, [&](std::size_t f) {
    LinkedFile& file = context.files[f];
    for (std::uint32_t index = 1; index < file.object.sections.size(); ++index)
      if (copied(file.object.sections[index]))
        file.state[index] = SectionState::live;
  });
  std::unordered_map<std::string_view, bool> seen;
  for (LinkedFile& file : context.files) {
    for (const Group& group : file.object.groups) {
      if (seen.try_emplace(group.signature, true).second)
        continue;
      for (const std::uint32_t member : group.members)
        if (file.state[member] == SectionState::live)
          file.state[member] = SectionState::discarded;
    }
  }
}

// Where a definition lies: a place in its section, or its file for an absolute one.
Place definition_place(const LinkedFile& file, Definition kind, const FileSymbol& defined) {
  if (kind == Definition::section)
    return place_in(file, defined.section, defined.value);
  return place_in(file);
}

// lld's rule: a strong definition beats a common one, which beats a weak one;
// the first of two weak ones wins; two strong ones are an error.
void define(Context& context, std::uint32_t global, std::uint32_t file_index, std::uint32_t index) {
  GlobalSymbol& symbol = context.symbols[global];
  const FileSymbol& candidate = context.files[file_index].object.symbols[index];
  const bool weak = candidate.binding == STB_WEAK;
  if (candidate.kind == SymbolKind::common) {
    if (symbol.definition == Definition::common) {
      symbol.common_size = std::max(symbol.common_size, candidate.size);
      symbol.common_alignment = std::max(symbol.common_alignment, candidate.value);
      return;
    }
    if (symbol.definition != Definition::none && !symbol.weak)
      return;
    symbol.definition = Definition::common;
    symbol.weak = false;
    symbol.file = file_index;
    symbol.symbol = index;
    symbol.common_size = candidate.size;
    symbol.common_alignment = candidate.value;
    return;
  }
  const Definition kind =
      candidate.kind == SymbolKind::absolute ? Definition::absolute : Definition::section;
  const bool take = symbol.definition == Definition::none ||
                    (!weak && (symbol.definition == Definition::common || symbol.weak));
  if (take) {
    symbol.definition = kind;
    symbol.weak = weak;
    symbol.file = file_index;
    symbol.symbol = index;
    symbol.section = candidate.section;
    return;
  }
  if (weak || symbol.weak || symbol.definition == Definition::common)
    return;
  const LinkedFile& first = context.files[symbol.file];
  context.problems.report(
      {.kind = Problem::Kind::duplicate_symbol,
       .symbol = std::string(symbol.name),
       .notes = {{Note::Kind::defined_at,
                  definition_place(first, symbol.definition, first.object.symbols[symbol.symbol])},
                 {Note::Kind::defined_at,
                  definition_place(context.files[file_index], kind, candidate)}}});
}

} // namespace

void load_inputs(Context& context) {
  Selector(context).run();
}

void resolve_symbols(Context& context) {
  pick_groups(context);
  // A reference only sets a flag, in any order: on every thread. Definitions
  // and the problems they raise are taken after, in file and symbol order.
  std::vector<std::vector<std::uint32_t>> taken(context.files.size());
  // Per global, on several threads: how many linked files define it, counted up to two.
  const bool apart = worker_count(context.options.threads) > 1;
  std::vector<std::uint8_t> definitions(apart ? context.symbols.size() : 0, 0);
  parallel_for(context.files.size(), context.options.threads, [&](std::size_t f) {
    const LinkedFile& file = context.files[f];
    const auto& symbols = file.object.symbols;
    // The globals are brought in some symbols ahead, that their misses overlap.
    constexpr std::size_t ahead = 8;
    for (std::uint32_t index = 1; index < symbols.size(); ++index) {
      if (index + ahead < symbols.size() && file.globals[index + ahead] != no_symbol)
        __builtin_prefetch(&context.symbols[file.globals[index + ahead]]);
      const FileSymbol& symbol = symbols[index];
      const std::uint32_t global = file.globals[index];
      if (global == no_symbol) {
        if (symbol.binding == STB_LOCAL && symbol.kind == SymbolKind::common)
          taken[f].push_back(index);
        continue;
      }
      // A definition in a discarded group is a reference to the copy that won.
      const bool defines = symbol.kind != SymbolKind::undefined &&
                           (symbol.kind != SymbolKind::defined ||
                            file.state[symbol.section] != SectionState::discarded);
      if (defines) {
        taken[f].push_back(index);
        if (!apart)
          continue;
        std::atomic_ref count(definitions[global]);
        for (std::uint8_t seen = count.load(std::memory_order_relaxed);
             seen < 2 && !count.compare_exchange_weak(seen, static_cast<std::uint8_t>(seen + 1),
                                                      std::memory_order_relaxed);)
          ;
        continue;
      }
      GlobalSymbol& entry = context.symbols[global];
      std::atomic_ref(entry.referenced).store(true, std::memory_order_relaxed);
      if (symbol.binding != STB_WEAK)
        std::atomic_ref(entry.strongly_referenced).store(true, std::memory_order_relaxed);
    }
  });
  // A name that one file alone defines needs no order: its definition is
  // taken on every thread. Commons keep their order of first appearance.
  constexpr std::uint32_t done = UINT32_MAX;
  parallel_for(apart ? context.files.size() : 0, context.options.threads, [&](std::size_t f) {
    const LinkedFile& file = context.files[f];
    for (std::uint32_t& index : taken[f]) {
      const std::uint32_t global = file.globals[index];
      if (global != no_symbol && definitions[global] == 1 &&
          file.object.symbols[index].kind != SymbolKind::common) {
        define(context, global, static_cast<std::uint32_t>(f), index);
        index = done;
      }
    }
  });
  for (std::uint32_t file_index = 0; file_index < context.files.size(); ++file_index) {
    const LinkedFile& file = context.files[file_index];
    for (const std::uint32_t index : taken[file_index]) {
      if (index == done)
        continue;
      const FileSymbol& symbol = file.object.symbols[index];
      const std::uint32_t global = file.globals[index];
      // Commons of one name merge into one: a local symbol has no name to merge by.
      if (global == no_symbol) {
        const std::string_view symbol_name = file.object.name_of(symbol);
        const std::string name =
            symbol_name.empty() ? "#" + std::to_string(index) : std::string(symbol_name);
        context.problems.report(
            {.place = place_in(file),
             .symbol = std::string(symbol_name),
             .what = "symbol " + name +
                     " is local (STB_LOCAL) and common (SHN_COMMON); only a global or weak "
                     "symbol can be common"});
        continue;
      }
      define(context, global, file_index, index);
      const GlobalSymbol& entry = context.symbols[global];
      if (entry.definition == Definition::common && entry.file == file_index &&
          entry.symbol == index)
        context.common_order.push_back(global);
    }
  }
  // --defsym takes precedence over any input's definition, as in lld.
  for (const SymbolDefinition& definition : context.options.definitions) {
    GlobalSymbol& symbol = context.symbols[context.intern(context.own(definition.name))];
    symbol.definition = Definition::defsym;
    symbol.weak = false;
  }
  std::erase_if(context.common_order, [&](std::uint32_t global) {
    return context.symbols[global].definition != Definition::common;
  });
}

} // namespace skarn_elf_link

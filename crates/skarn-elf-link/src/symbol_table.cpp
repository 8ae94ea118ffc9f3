// SPDX-License-Identifier: MIT
// Which files are linked (archive members pulled in as lld pulls them) and
// which definition of each global symbol wins.
#include "context.hpp"
#include "diagnostics.hpp"

#include <algorithm>
#include <elf.h>
#include <optional>

namespace skarn_elf_link {

namespace {

using skarn_elf_cli::hex;

std::string machine_text(std::uint16_t machine) {
  return std::to_string(machine) + " (" + hex(machine) + ")";
}

// A parse's problems in words, the first error-limit of them, and how many more.
struct ParseProblems {
  std::vector<std::string> lines;
  std::size_t unreported = 0;
};

// An input not yet known to be linked: a member of an archive.
struct Candidate {
  std::string name; // "libc.a(memcpy.o)"
  std::span<const std::uint8_t> bytes;
  std::optional<ObjectFile> object{}; // parsed, once needed
  bool parse_failed = false;
  bool linked = false;
  bool batched = false;     // parsed with the others pulled in at once
  ParseProblems problems{}; // of the parse, until reported
  // Per symbol: once parsed, the SymbolIndex::hash of a global's name; once
  // pulled in, its global. no_symbol for a local.
  std::vector<std::uint32_t> globals{};
  std::size_t global_count = 0; // symbols that are not local
};

struct Input {
  std::size_t argument = 0;
  bool archive = false;
  std::vector<Candidate> members; // an object is its only member
  const Archive* index = nullptr;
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
    // Opening and mapping is a few system calls a file: on every thread.
    std::vector<std::optional<std::expected<MappedFile, std::string>>> opened(arguments.size());
    parallel_for(arguments.size(), context_.options.threads,
                 [&](std::size_t i) { opened[i] = MappedFile::open(arguments[i].path); });
    for (std::size_t argument = 0; argument < arguments.size(); ++argument) {
      Input& input = inputs_[argument];
      input.argument = argument;
      const std::string& path = arguments[argument].path;
      auto& mapped = *opened[argument];
      if (!mapped) {
        context_.problems.error(mapped.error());
        continue;
      }
      context_.mapped.push_back(std::move(*mapped));
      const auto bytes = context_.mapped.back().bytes();
      if (!is_archive(bytes)) {
        input.members.push_back({path, bytes});
        continue;
      }
      input.archive = true;
      auto archive = read_archive(bytes);
      if (!archive) {
        context_.problems.error(path + ": " + archive.error());
        continue;
      }
      context_.archives.push_back(std::move(*archive));
      input.index = &context_.archives.back();
      for (const ArchiveMember& member : input.index->members)
        input.members.push_back({path + "(" + member.name + ")", member.bytes});
    }
    // Every member whose symbols must be read anyway is parsed up front, on every thread.
    std::vector<Candidate*> eager;
    for (Input& input : inputs_) {
      const bool whole = context_.options.inputs[input.argument].whole_archive;
      if (!input.archive || whole || (input.index != nullptr && !input.index->has_index))
        for (Candidate& member : input.members)
          eager.push_back(&member);
    }
    parallel_for(eager.size(), context_.options.threads,
                 [&](std::size_t i) { parse_now(*eager[i]); });
    // Room for every name up front, so that the table never grows while filled.
    std::size_t names = 0;
    for (const Candidate* member : eager)
      names += member->global_count;
    for (const Archive& archive : context_.archives)
      names += archive.index.size();
    context_.symbol_index.reserve(names);
    context_.symbols.reserve(names);
    for (Candidate* member : eager)
      report_parse(*member);
  }

  // On any thread, the problems' words too: a file with any problem is not linked.
  void parse_now(Candidate& member) const {
    if (member.object || member.parse_failed)
      return;
    auto parsed = ObjectFile::parse(member.name, member.bytes);
    if (parsed && parsed->findings.empty()) {
      member.object = std::move(*parsed);
      hash_globals(member);
      return;
    }
    member.parse_failed = true;
    ParseProblems& problems = member.problems;
    if (!parsed) {
      problems.lines.push_back(problem_text(parsed.error()));
      return;
    }
    const std::size_t limit = context_.options.error_limit;
    const SectionLabels labels(parsed->sections);
    for (const Finding& finding : parsed->findings) {
      if (limit != 0 && problems.lines.size() >= limit)
        ++problems.unreported;
      else
        problems.lines.push_back(problem_text(describe(*parsed, finding, labels)));
    }
  }
  // Hashed on the thread that parsed the file, where the names are in its cache.
  static void hash_globals(Candidate& member) {
    const auto& symbols = member.object->symbols;
    member.globals.assign(symbols.size(), no_symbol);
    for (std::size_t index = 1; index < symbols.size(); ++index)
      if (global_name(symbols[index])) {
        member.globals[index] = SymbolIndex::hash(symbols[index].name);
        ++member.global_count;
      }
  }
  static bool global_name(const FileSymbol& symbol) {
    return symbol.binding != STB_LOCAL && !symbol.name.empty();
  }
  void report_parse(Candidate& member) {
    for (std::string& problem : member.problems.lines)
      context_.problems.error(member.name + ": " + problem);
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
    const auto offer = [&](std::string_view name, std::uint32_t member) {
      GlobalSymbol& found = state(name);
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
      for (const ArchiveIndexEntry& entry : in.index->index)
        offer(entry.name, static_cast<std::uint32_t>(entry.member));
      return;
    }
    for (std::uint32_t member = 0; member < in.members.size(); ++member) {
      const Candidate& candidate = in.members[member];
      if (!candidate.object)
        continue;
      for (const FileSymbol& symbol : candidate.object->symbols)
        if (symbol.binding != STB_LOCAL && !symbol.name.empty() &&
            (symbol.kind == SymbolKind::defined || symbol.kind == SymbolKind::absolute))
          offer(symbol.name, member);
    }
  }

  void pull(std::uint32_t input, std::uint32_t member) {
    Candidate& candidate = inputs_[input].members[member];
    if (candidate.linked)
      return;
    candidate.linked = true;
    if (!candidate.object && !candidate.parse_failed)
      parse_now(candidate);
    report_parse(candidate);
    if (!candidate.object)
      return;
    if (!accepts(*candidate.object)) {
      candidate.globals.clear();
      return;
    }
    const auto& symbols = candidate.object->symbols;
    // The probes run ahead of the names they are for, so that the table's
    // cache misses overlap.
    constexpr std::size_t ahead = 16;
    auto& globals = candidate.globals;
    for (std::size_t index = 1; index < std::min(ahead, symbols.size()); ++index)
      if (globals[index] != no_symbol)
        context_.symbol_index.prefetch(globals[index]);
    for (std::uint32_t index = 1; index < symbols.size(); ++index) {
      if (index + ahead < symbols.size() && globals[index + ahead] != no_symbol)
        context_.symbol_index.prefetch(globals[index + ahead]);
      const FileSymbol& symbol = symbols[index];
      if (!global_name(symbol))
        continue;
      const std::uint32_t global = context_.intern(symbol.name, globals[index]);
      globals[index] = global;
      GlobalSymbol& found = context_.symbols[global];
      if (symbol.kind == SymbolKind::undefined)
        refer(found, symbol.binding != STB_WEAK);
      else
        found.pulled_definition = true;
    }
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
      std::deque<std::pair<std::uint32_t, std::uint32_t>> pulled;
      pulled.swap(queue_);
      for (const auto& [input, member] : pulled)
        pull(input, member);
    }
  }

  // The machine and the class every linked file must share.
  bool accepts(const ObjectFile& object) {
    const auto& wanted = context_.options.machine;
    if (wanted && object.machine != *wanted) {
      context_.problems.error(object.name + ": the object is for machine " +
                              machine_text(object.machine) + ", not " + machine_text(*wanted) +
                              "; --machine " + std::to_string(object.machine) +
                              " or --machine any takes it");
      return false;
    }
    // The Vortan processor has no thread pointer.
    for (std::size_t index = 1; index < object.sections.size(); ++index)
      if ((object.sections[index].flags & (SHF_ALLOC | SHF_TLS)) == (SHF_ALLOC | SHF_TLS)) {
        context_.problems.error(object.name + ": " + SectionLabels(object.sections)(index) +
                                ": thread-local sections (SHF_TLS) are not supported: the "
                                "Vortan processor has no thread pointer");
        return false;
      }
    if (first_ == nullptr) {
      first_ = &object;
      return true;
    }
    if (object.elf64 != first_->elf64) {
      context_.problems.error(object.name + ": " + (object.elf64 ? "ELF64" : "ELF32") +
                              " object cannot be linked with the " +
                              (first_->elf64 ? "ELF64" : "ELF32") + " " + first_->name);
      return false;
    }
    if (object.machine != first_->machine) {
      context_.problems.error(object.name + ": machine " + machine_text(object.machine) +
                              " differs from " + first_->name + "'s " +
                              machine_text(first_->machine));
      return false;
    }
    return true;
  }

  // Output order: place on the command line, then place in the archive,
  // whatever order the members were pulled in.
  void order_files() {
    if (first_ != nullptr) {
      context_.elf64 = first_->elf64;
      context_.machine = first_->machine;
    }
    for (Input& input : inputs_)
      for (std::size_t member = 0; member < input.members.size(); ++member) {
        Candidate& candidate = input.members[member];
        if (!candidate.linked || !candidate.object)
          continue;
        LinkedFile file(std::move(*candidate.object));
        file.argument = input.argument;
        file.member = member;
        file.path = context_.options.inputs[input.argument].path;
        if (input.archive)
          file.member_name = input.index->members[member].name;
        const std::size_t sections = file.object.sections.size();
        file.rule.assign(sections, no_rule);
        file.globals = std::move(candidate.globals);
        file.state.assign(sections, SectionState::ignored);
        file.output.assign(sections, no_output);
        file.offset.assign(sections, 0);
        context_.files.push_back(std::move(file));
      }
    first_ = nullptr;
  }

  Context& context_;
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
  std::unordered_map<std::string_view, bool> seen;
  for (LinkedFile& file : context.files) {
    for (std::uint32_t index = 1; index < file.object.sections.size(); ++index)
      if (copied(file.object.sections[index]))
        file.state[index] = SectionState::live;
    for (const Group& group : file.object.groups) {
      if (seen.try_emplace(group.signature, true).second)
        continue;
      for (const std::uint32_t member : group.members)
        if (file.state[member] == SectionState::live)
          file.state[member] = SectionState::discarded;
    }
  }
}

std::string definition_place(const Context& context, const GlobalSymbol& symbol) {
  const LinkedFile& file = context.files[symbol.file];
  const FileSymbol& defined = file.object.symbols[symbol.symbol];
  if (symbol.definition == Definition::section)
    return place(file.object, defined.section, defined.value);
  return file.object.name;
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
  const LinkedFile& file = context.files[file_index];
  context.problems.error(
      "duplicate symbol: " + std::string(symbol.name),
      {">>> defined at " + definition_place(context, symbol),
       ">>> defined at " + (kind == Definition::section
                                ? place(file.object, candidate.section, candidate.value)
                                : file.object.name)});
}

} // namespace

void load_inputs(Context& context) {
  Selector(context).run();
}

void resolve_symbols(Context& context) {
  pick_groups(context);
  for (std::uint32_t file_index = 0; file_index < context.files.size(); ++file_index) {
    LinkedFile& file = context.files[file_index];
    const auto& symbols = file.object.symbols;
    for (std::uint32_t index = 1; index < symbols.size(); ++index) {
      const FileSymbol& symbol = symbols[index];
      // Commons of one name merge into one: a local symbol has no name to merge by.
      if (symbol.binding == STB_LOCAL && symbol.kind == SymbolKind::common)
        context.problems.error(
            file.object.name + ": symbol " +
            (symbol.name.empty() ? "#" + std::to_string(index) : std::string(symbol.name)) +
            " is local (STB_LOCAL) and common (SHN_COMMON); only a global or weak symbol can be "
            "common");
      const std::uint32_t global = file.globals[index];
      if (global == no_symbol)
        continue;
      GlobalSymbol& entry = context.symbols[global];
      // A definition in a discarded group is a reference to the copy that won.
      const bool defines = symbol.kind != SymbolKind::undefined &&
                           (symbol.kind != SymbolKind::defined ||
                            file.state[symbol.section] != SectionState::discarded);
      if (!defines) {
        entry.referenced = true;
        entry.strongly_referenced |= symbol.binding != STB_WEAK;
        continue;
      }
      define(context, global, file_index, index);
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

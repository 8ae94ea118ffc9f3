// SPDX-License-Identifier: MIT
// The layout a linker script describes, with GNU ld's meaning: input
// sections to the first description that takes them, output sections
// placed at `.` or in their memory region, load addresses from AT, AT> and
// the load region of the section before, orphans after the section of their
// kind, and the script's symbols. Later statements may name earlier ones'
// sizes and the reverse, so the script is walked until the layout is stable.
#include "context.hpp"
#include "diagnostics.hpp"
#include "script.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <elf.h>
#include <span>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace skarn_elf_link {

namespace {

constexpr std::uint32_t none = UINT32_MAX;
constexpr int most_passes = 6;

using skarn_elf_cli::hex;

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) & ~(alignment - 1);
}

const script::Script& script_of(const Context& context) {
  return *context.script;
}

constexpr std::uint64_t address_limit = std::uint64_t{1} << 32;
// Flags that say how an input section was made, not what its output holds.
constexpr std::uint64_t input_only_flags = SHF_GROUP | SHF_INFO_LINK | SHF_LINK_ORDER | 0x200000;

// What a file pattern is matched against: an object's path as given, or an
// archive member's name with its archive's path.
bool file_taken(std::string_view pattern, const LinkedFile& file) {
  return file.member_name.empty() ? script::file_matches(pattern, file.path, {})
                                  : script::file_matches(pattern, file.member_name, file.path);
}

bool excluded(const std::vector<std::string>& patterns, const LinkedFile& file) {
  return std::ranges::any_of(patterns,
                             [&](const std::string& pattern) { return file_taken(pattern, file); });
}

// The pattern of `description` that takes the section, if one does.
const script::SectionPattern* taking_pattern(const script::InputSection& description,
                                             const LinkedFile& file, std::string_view name) {
  for (const script::SectionPattern& pattern : description.sections)
    if (pattern.pattern != "COMMON" && script::glob_match(pattern.pattern, name) &&
        !excluded(pattern.exclude_files, file))
      return &pattern;
  return nullptr;
}

bool takes_file(const script::InputSection& description, const LinkedFile& file) {
  return file_taken(description.file, file) && !excluded(description.exclude_files, file);
}

// Of a file that takes_file() accepts.
bool takes_section(const script::InputSection& description, const LinkedFile& file,
                   std::string_view name) {
  return description.every_section || taking_pattern(description, file, name) != nullptr;
}

bool takes_commons(const script::InputSection& description, const LinkedFile& file) {
  return file_taken(description.file, file) && !excluded(description.exclude_files, file) &&
         std::ranges::any_of(description.sections, [&](const script::SectionPattern& pattern) {
           return pattern.pattern == "COMMON" && !excluded(pattern.exclude_files, file);
         });
}

const script::InputSection& description_of(const ScriptRule& rule) {
  return *static_cast<const script::InputSection*>(rule.description);
}

// GNU ld's priority of .init_array.N and .fini_array.N is N; of .ctors.N and
// .dtors.N, 65535 - N; sections without one come after.
std::uint64_t init_priority(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return UINT64_MAX;
  const std::string_view digits = name.substr(dot + 1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return UINT64_MAX;
  const std::string_view stem = name.substr(0, dot);
  if ((stem == ".ctors" || stem == ".dtors") && value <= 65535)
    return 65535 - value;
  return value;
}

// GNU ld's section flags, as memory region attributes test them.
enum : std::uint8_t {
  sec_readonly = script::region_read,
  sec_data = script::region_write,
  sec_code = script::region_execute,
  sec_alloc = script::region_allocate,
  sec_load = script::region_load,
};

std::uint8_t region_flags_of(std::uint64_t flags, bool nobits) {
  std::uint8_t bits = sec_alloc;
  if (!nobits)
    bits |= sec_load;
  if ((flags & SHF_WRITE) == 0)
    bits |= sec_readonly;
  if ((flags & SHF_EXECINSTR) != 0)
    bits |= sec_code;
  else if (!nobits)
    bits |= sec_data;
  // A writable section with no contents counts as data, as in GNU ld.
  if ((bits & (sec_readonly | sec_code)) == 0)
    bits |= sec_data;
  return bits;
}

struct Region {
  std::string_view name;
  std::uint64_t origin = 0;
  std::uint64_t length = 0;
  std::uint8_t flags = 0;
  std::uint8_t not_flags = 0;
  std::uint64_t current = 0;
  std::uint32_t last = none; // the last output section placed in it
  bool overflowed = false;
};

// An output section statement of the script, or an orphan.
struct Out {
  const script::OutputSection* statement = nullptr; // nothing for an orphan
  std::string_view name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> orphans; // an orphan's inputs
  std::uint32_t region = none;      // > REGION, or inherited; none: by attributes
  std::uint32_t load_region = none; // AT> REGION, or inherited
  bool removed = false;             // empty, with nothing but input section descriptions
  bool nobits = true;               // every input is NOBITS, or NOLOAD
  std::uint64_t flags = 0;
  // This pass's placement.
  std::uint64_t address = 0;
  std::uint64_t load_address = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
  std::uint32_t vma_region = none; // the region it was placed in this pass
  std::vector<Piece> pieces;
  std::vector<std::uint8_t> fill;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> data;
};

// The statements at the top of SECTIONS and the output sections, in order,
// orphans in their places.
struct Step {
  std::uint32_t statement = none; // an assignment or assertion of the script
  std::uint32_t out = none;
};

class ScriptLayout final : public script::ExpressionContext {
public:
  explicit ScriptLayout(Context& context) : context_(context), script_(script_of(context)) {
    for (std::uint32_t r = 0; r < context_.rules.size(); ++r)
      rule_index_.emplace(context_.rules[r].description, r);
  }

  void run() {
    read_regions();
    collect_inputs();
    form_outs();
    place_orphans();
    // A name stands for its first output section, as GNU ld finds it.
    for (std::uint32_t i = 0; i < outs_.size(); ++i)
      out_named_.try_emplace(outs_[i].name, i);
    inherit_regions();
    if (context_.problems.errors() != 0)
      return;
    std::vector<std::uint64_t> before;
    // The built-in script reads no address or size and keeps sections by
    // their inputs alone: its first walk is its last.
    for (int pass = 1; pass <= most_passes && !context_.builtin_layout; ++pass) {
      final_ = false;
      walk();
      // GNU ld leaves out every output section that came out empty.
      for (Out& out : outs_)
        out.removed = out.size == 0;
      const auto now = placement();
      if (now == before)
        break;
      before = now;
    }
    final_ = true;
    walk();
    // The table helps most when a region overflowed, as in GNU ld.
    if (context_.options.print_memory_usage)
      print_memory_usage();
    if (context_.problems.errors() != 0)
      return;
    hand_over();
  }

private:
  // --- Reading the script's regions and statements. ---

  void read_regions() {
    for (const script::MemoryRegion& spec : script_.regions) {
      Region region;
      region.name = spec.name;
      region.flags = spec.flags;
      region.not_flags = spec.not_flags;
      in_memory_ = true;
      if (auto origin = script::evaluate(spec.origin, *this))
        region.origin = origin->value;
      else
        context_.problems.error(origin.error());
      if (auto length = script::evaluate(spec.length, *this))
        region.length = length->value;
      else
        context_.problems.error(length.error());
      in_memory_ = false;
      regions_.push_back(region);
    }
  }

  std::uint32_t region_named(std::string_view name, const script::Location& where) {
    for (std::uint32_t i = 0; i < regions_.size(); ++i)
      if (regions_[i].name == name)
        return i;
    context_.problems.error(where.str() + ": memory region '" + std::string(name) +
                            "' is not defined");
    return none;
  }

  // The matched sections in file and section order, counted per file and
  // rule and then put in place, both on every thread.
  template <class EachMatched>
  void fill_matched(std::size_t files, std::size_t rules, const EachMatched& each_matched) {
    std::vector<std::uint32_t> at(files * rules, 0);
    parallel_for(files, context_.options.threads, [&](std::size_t f) {
      each_matched(f, [&](std::uint32_t rule, std::uint32_t) { ++at[(f * rules) + rule]; });
    });
    for (std::size_t r = 0; r < rules; ++r) {
      std::uint32_t next = 0;
      for (std::size_t f = 0; f < files; ++f)
        next += std::exchange(at[(f * rules) + r], next);
      matched_[r].resize(next);
    }
    parallel_for(files, context_.options.threads, [&](std::size_t f) {
      each_matched(f, [&](std::uint32_t rule, std::uint32_t s) {
        matched_[rule][at[(f * rules) + rule]++] = {static_cast<std::uint32_t>(f), s};
      });
    });
  }

  // Each rule's input sections in the order it places them.
  void collect_inputs() {
    const std::size_t rules = context_.rules.size();
    const std::size_t files = context_.files.size();
    const auto each_matched = [&](std::size_t f, auto&& take) {
      const LinkedFile& file = context_.files[f];
      for (std::uint32_t s = 1; s < file.state.size(); ++s)
        if (file.state[s] == SectionState::live && file.rule[s] != no_rule)
          take(file.rule[s], s);
    };
    matched_.resize(rules);
    std::size_t sections = 0;
    for (const LinkedFile& file : context_.files)
      sections += file.state.size();
    // On one thread where a count for each file and rule would outweigh the
    // sections, as a script of thousands of rules makes it.
    if (worker_count(context_.options.threads) <= 1 || files * rules > 4 * sections) {
      for (std::size_t f = 0; f < files; ++f)
        each_matched(f, [&](std::uint32_t rule, std::uint32_t s) {
          matched_[rule].emplace_back(static_cast<std::uint32_t>(f), s);
        });
    } else {
      fill_matched(files, rules, each_matched);
    }
    for (std::uint32_t r = 0; r < context_.rules.size(); ++r)
      sort_rule(r);
    // What placing reads of each rule's sections, found once on every thread.
    rule_inputs_.assign(context_.rules.size(), {});
    parallel_for(context_.rules.size(), context_.options.threads, [&](std::size_t r) {
      RuleInputs& inputs = rule_inputs_[r];
      for (const auto& [f, s] : matched_[r]) {
        const InputSection& section = context_.files[f].object.sections[s];
        inputs.alignment = std::max(inputs.alignment, section.alignment);
        inputs.flags |= section.flags & ~input_only_flags;
        if (section.type != SHT_NOBITS) {
          inputs.contents = true;
          if (inputs.first_type == 0)
            inputs.first_type = section.type;
        }
      }
    });
    // Common symbols go to the first COMMON of a description that takes their file.
    commons_.resize(context_.rules.size());
    // Which rule takes a file's commons is the file's: found once for each.
    constexpr std::uint32_t unknown = none - 1;
    std::vector<std::uint32_t> file_rule(context_.files.size(), unknown);
    for (const std::uint32_t global : context_.common_order) {
      const std::uint32_t f = context_.symbols[global].file;
      if (file_rule[f] == unknown) {
        file_rule[f] = none;
        for (std::uint32_t r = 0; r < context_.rules.size(); ++r)
          if (takes_commons(description_of(context_.rules[r]), context_.files[f])) {
            file_rule[f] = r;
            break;
          }
      }
      if (file_rule[f] == none)
        unplaced_commons_.push_back(global);
      else if (!context_.rules[file_rule[f]].discard)
        commons_[file_rule[f]].push_back(global);
    }
  }

  // The sections a sorted pattern took are sorted among the places they hold.
  void sort_rule(std::uint32_t r) {
    auto& list = matched_[r];
    const script::InputSection& description = description_of(context_.rules[r]);
    if (std::ranges::none_of(description.sections, [](const script::SectionPattern& pattern) {
          return pattern.sort != script::Sort::Unsorted && pattern.sort != script::Sort::None;
        }))
      return;
    std::vector<std::size_t> slots;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted;
    script::Sort sort = script::Sort::Unsorted;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const LinkedFile& file = context_.files[list[i].first];
      const auto* pattern =
          taking_pattern(description, file, file.object.sections[list[i].second].name);
      if (pattern == nullptr || pattern->sort == script::Sort::Unsorted ||
          pattern->sort == script::Sort::None)
        continue;
      sort = pattern->sort;
      slots.push_back(i);
      sorted.push_back(list[i]);
    }
    const auto section = [&](const std::pair<std::uint32_t, std::uint32_t>& at) -> const auto& {
      return context_.files[at.first].object.sections[at.second];
    };
    // One key for every kind of sort: alignments descend, names and priorities ascend.
    stable_sort_by(sorted, [&](const std::pair<std::uint32_t, std::uint32_t>& at) {
      const auto& x = section(at);
      const std::uint64_t descending = ~x.alignment;
      switch (sort) {
      case script::Sort::Name: return std::tuple(std::uint64_t{0}, x.name, std::uint64_t{0});
      case script::Sort::Alignment:
        return std::tuple(descending, std::string_view(), std::uint64_t{0});
      case script::Sort::NameAlignment: return std::tuple(std::uint64_t{0}, x.name, descending);
      case script::Sort::AlignmentName: return std::tuple(descending, x.name, std::uint64_t{0});
      case script::Sort::InitPriority:
        return std::tuple(init_priority(x.name), std::string_view(), std::uint64_t{0});
      default: return std::tuple(std::uint64_t{0}, std::string_view(), std::uint64_t{0});
      }
    });
    for (std::size_t i = 0; i < slots.size(); ++i)
      list[slots[i]] = sorted[i];
  }

  void form_outs() {
    for (std::uint32_t index = 0; index < script_.statements.size(); ++index) {
      const auto* statement = std::get_if<script::OutputSection>(&script_.statements[index]);
      if (statement == nullptr) {
        steps_.push_back({index, none});
        continue;
      }
      if (statement->discards())
        continue;
      Out out;
      out.statement = statement;
      out.name = statement->name;
      bool only_inputs = true;
      for (const script::SectionItem& item : statement->items) {
        const auto* input = std::get_if<script::InputSection>(&item);
        if (input == nullptr) {
          only_inputs = false;
          continue;
        }
        const std::uint32_t rule = rule_of(input);
        out.flags |= rule_inputs_[rule].flags;
        if (rule_inputs_[rule].contents)
          out.nobits = false;
        if (!commons_[rule].empty())
          out.flags |= SHF_ALLOC | SHF_WRITE;
      }
      // A first guess; each walk then removes what came out empty. lld,
      // without a script, leaves out only what took no input.
      out.removed =
          context_.builtin_layout ? !has_inputs(out) : only_inputs && input_size(out) == 0;
      if (statement->type == script::OutputType::NoLoad)
        out.nobits = true;
      steps_.push_back({none, static_cast<std::uint32_t>(outs_.size())});
      outs_.push_back(std::move(out));
    }
  }

  // Every description has its rule, found in one look-up on every walk.
  std::uint32_t rule_of(const script::InputSection* input) const { return rule_index_.at(input); }

  static void note_input(Out& out, const InputSection& section) {
    out.flags |= section.flags & ~input_only_flags;
    if (section.type != SHT_NOBITS)
      out.nobits = false;
  }

  // What the inputs of `out` take before any alignment: all that tells an
  // empty output section from one with room in it.
  std::uint64_t input_size(const Out& out) const {
    std::uint64_t size = 0;
    for_each_input(out, [&](std::uint32_t f, std::uint32_t s) {
      size += context_.files[f].object.sections[s].size;
    });
    if (out.statement != nullptr)
      for (const script::SectionItem& item : out.statement->items)
        if (const auto* input = std::get_if<script::InputSection>(&item))
          for (const std::uint32_t global : commons_[rule_of(input)])
            size += context_.symbols[global].common_size;
    return size;
  }

  bool has_inputs(const Out& out) const {
    if (!out.orphans.empty() || (&out - outs_.data() == bss_commons_ && !unplaced_commons_.empty()))
      return true;
    if (out.statement == nullptr)
      return false;
    return std::ranges::any_of(out.statement->items, [&](const script::SectionItem& item) {
      const auto* input = std::get_if<script::InputSection>(&item);
      return input != nullptr &&
             (!matched_[rule_of(input)].empty() || !commons_[rule_of(input)].empty());
    });
  }

  // The common symbols an output section takes: its COMMONs', and those
  // that none took if it is where they go.
  template <class F> void for_each_common(std::uint32_t index, F&& f) const {
    const Out& out = outs_[index];
    if (out.statement != nullptr)
      for (const script::SectionItem& item : out.statement->items)
        if (const auto* input = std::get_if<script::InputSection>(&item))
          for (const std::uint32_t global : commons_[rule_of(input)])
            f(global);
    if (index == bss_commons_)
      for (const std::uint32_t global : unplaced_commons_)
        f(global);
  }

  std::uint64_t common_alignment(std::uint32_t global) const {
    return std::bit_ceil(std::max<std::uint64_t>(context_.symbols[global].common_alignment, 1));
  }

  template <class F> void for_each_input(const Out& out, F&& f) const {
    for (const auto& [file, section] : out.orphans)
      f(file, section);
    for_each_rule(out, [&](std::uint32_t rule) {
      for (const auto& [file, section] : matched_[rule])
        f(file, section);
    });
  }
  // Each rule of the output section's statement that takes input sections.
  template <class F> void for_each_rule(const Out& out, F&& f) const {
    if (out.statement == nullptr)
      return;
    for (const script::SectionItem& item : out.statement->items)
      if (const auto* input = std::get_if<script::InputSection>(&item))
        f(rule_of(input));
  }

  // --- Orphans. ---

  // GNU ld's kinds of orphan and the script section that each follows.
  static std::string_view anchor_of(std::uint64_t flags, bool nobits) {
    if ((flags & SHF_EXECINSTR) != 0)
      return ".text";
    if (nobits)
      return ".bss";
    if ((flags & SHF_WRITE) != 0)
      return ".data";
    return ".rodata";
  }

  void place_orphans() {
    std::unordered_map<std::string_view, std::uint32_t> by_name;
    std::vector<std::uint32_t> orphans; // in first appearance order
    for (std::uint32_t f = 0; f < context_.files.size(); ++f) {
      LinkedFile& file = context_.files[f];
      for (std::uint32_t s = 1; s < file.state.size(); ++s) {
        if (file.state[s] != SectionState::live || file.rule[s] != no_rule)
          continue;
        const InputSection& section = file.object.sections[s];
        if (!orphan_allowed(file, s))
          continue;
        auto [found, added] =
            by_name.try_emplace(section.name, static_cast<std::uint32_t>(outs_.size()));
        if (added) {
          Out out;
          out.name = section.name;
          outs_.push_back(std::move(out));
          orphans.push_back(found->second);
        }
        Out& out = outs_[found->second];
        out.orphans.emplace_back(f, s);
        note_input(out, section);
      }
    }
    // Commons no COMMON took, at the end of .bss or in one of their own.
    if (!unplaced_commons_.empty()) {
      const auto bss = std::ranges::find(outs_, std::string_view(".bss"), &Out::name);
      if (bss != outs_.end()) {
        bss_commons_ = static_cast<std::uint32_t>(bss - outs_.begin());
      } else {
        Out out;
        out.name = ".bss";
        bss_commons_ = static_cast<std::uint32_t>(outs_.size());
        outs_.push_back(std::move(out));
        orphans.push_back(bss_commons_);
      }
      outs_[bss_commons_].flags |= SHF_ALLOC | SHF_WRITE;
      outs_[bss_commons_].removed = false;
    }
    insert_orphans(orphans);
  }

  bool orphan_allowed(LinkedFile& file, std::uint32_t s) {
    // Every section is an orphan of the built-in script, and is meant to be.
    const auto handling =
        context_.builtin_layout ? OrphanHandling::place : context_.options.orphan_handling;
    if (handling == OrphanHandling::discard) {
      file.state[s] = SectionState::discarded;
      return false;
    }
    if (handling == OrphanHandling::place)
      return true;
    Problem problem;
    problem.severity =
        handling == OrphanHandling::warn ? Problem::Severity::warning : Problem::Severity::error;
    problem.kind = Problem::Kind::orphan_section;
    problem.place = place_in(file, s);
    problem.what = std::string(file.object.sections[s].name);
    context_.problems.report(std::move(problem));
    return true;
  }

  // What orphan placement compares: writable, executable, without contents.
  static unsigned kind_of(const Out& out) {
    return ((out.flags & SHF_WRITE) != 0 ? 1U : 0U) | ((out.flags & SHF_EXECINSTR) != 0 ? 2U : 0U) |
           (out.nobits ? 4U : 0U);
  }

  // Each after the script's section of its kind and the orphans already
  // there, else after the last section with the most similar flags; in one
  // pass over the steps, however many orphans there are.
  void insert_orphans(const std::vector<std::uint32_t>& orphans) {
    if (orphans.empty())
      return;
    std::unordered_map<std::string_view, std::size_t> last_named;
    // The last statement step with the best score, for each kind of flags.
    std::array<std::size_t, 8> most_similar;
    most_similar.fill(steps_.size());
    std::array<int, 8> best;
    best.fill(-1);
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i].out == none)
        continue;
      const Out& other = outs_[steps_[i].out];
      last_named[other.name] = i;
      for (unsigned kind = 0; kind < 8; ++kind) {
        const int score = std::popcount(~(kind_of(other) ^ kind) & 7U);
        if (score >= best[kind]) {
          best[kind] = score;
          most_similar[kind] = i;
        }
      }
    }
    std::vector<std::vector<std::uint32_t>> after(steps_.size() + 1);
    for (const std::uint32_t orphan : orphans) {
      const Out& out = outs_[orphan];
      const auto named = last_named.find(anchor_of(out.flags, out.nobits));
      const std::size_t at = named != last_named.end() ? named->second : most_similar[kind_of(out)];
      after[at].push_back(orphan);
      if (at != steps_.size())
        orphan_anchor_[orphan] = steps_[at].out;
    }
    std::vector<Step> steps;
    steps.reserve(steps_.size() + orphans.size());
    for (std::size_t i = 0; i <= steps_.size(); ++i) {
      if (i < steps_.size())
        steps.push_back(steps_[i]);
      for (const std::uint32_t orphan : after[i])
        steps.push_back({none, orphan});
    }
    steps_ = std::move(steps);
  }

  // Regions and load regions as written, or as GNU ld carries them on: a
  // section with no address, AT or AT> of its own, in the same region as the
  // section before it, takes that one's load region; an orphan both of its
  // anchor's.
  void inherit_regions() {
    const Out* previous = nullptr;
    for (const Step& step : steps_) {
      if (step.out == none)
        continue;
      Out& out = outs_[step.out];
      if (out.statement != nullptr) {
        const script::OutputSection& statement = *out.statement;
        if (!statement.region.empty())
          out.region = region_named(statement.region, statement.where);
        if (!statement.load_region.empty())
          out.load_region = region_named(statement.load_region, statement.where);
        else if (!statement.address && !statement.load_address && previous != nullptr &&
                 previous->region == out.region)
          out.load_region = previous->load_region;
      } else if (const auto anchor = orphan_anchor_.find(step.out);
                 anchor != orphan_anchor_.end()) {
        out.region = outs_[anchor->second].region;
        out.load_region = outs_[anchor->second].load_region;
      }
      previous = &out;
    }
  }

  // --- Walking the statements. ---

  void walk() {
    // A script of one's own starts at 0; the built-in one at --base.
    dot_ = context_.builtin_layout ? context_.options.base : 0;
    default_current_ = dot_;
    default_last_ = none;
    for (Region& region : regions_) {
      region.current = region.origin;
      region.last = none;
      region.overflowed = false;
    }
    assigned_.clear();
    for (step_ = 0; step_ < steps_.size(); ++step_) {
      const Step& step = steps_[step_];
      if (step.out != none) {
        place(step.out);
        continue;
      }
      const auto& statement = script_.statements[step.statement];
      if (const auto* assignment = std::get_if<script::Assignment>(&statement))
        assign(*assignment, nullptr);
      else if (const auto* assertion = std::get_if<script::Assertion>(&statement))
        check(*assertion);
    }
  }

  void report(const std::string& message) {
    if (final_)
      context_.problems.error(message);
  }

  std::optional<script::Value> value_of(const script::Expr& expr) {
    auto value = script::evaluate(expr, *this);
    if (!value) {
      report(value.error());
      return std::nullopt;
    }
    return *value;
  }

  void check(const script::Assertion& assertion) {
    const auto value = value_of(assertion.condition);
    if (value && value->value == 0)
      report(assertion.where.str() + ": " + assertion.message);
  }

  // The map's row for a command, in the final walk only.
  void map_row(std::string text, std::uint64_t address, std::uint64_t size, Out* out) {
    if (!final_ || !context_.options.want_map)
      return;
    MapInput row;
    row.label = std::move(text);
    row.address = address;
    row.load_address = address;
    row.size = size;
    row.command = true;
    if (out != nullptr) {
      row.load_address = address + (out->load_address - out->address);
      map_rows_.push_back({static_cast<std::uint32_t>(out - outs_.data()), false,
                           out->pieces.size(), std::move(row)});
    } else {
      map_rows_.push_back({none, true, step_, std::move(row)});
    }
  }

  static std::string assignment_text(const script::Assignment& assignment) {
    static constexpr std::array<std::string_view, 9> operators = {
        "=", "+=", "-=", "*=", "/=", "<<=", ">>=", "&=", "|="};
    std::string text = assignment.symbol + " " +
                       std::string(operators[static_cast<std::size_t>(assignment.op)]) + " " +
                       script::dump(assignment.value);
    switch (assignment.kind) {
    case script::AssignKind::Hidden: return "HIDDEN(" + text + ")";
    case script::AssignKind::Provide: return "PROVIDE(" + text + ")";
    case script::AssignKind::ProvideHidden: return "PROVIDE_HIDDEN(" + text + ")";
    default: return text;
    }
  }

  // `symbol op= value` or `. op= value`; a number inside an output section
  // is an offset from its start.
  void assign(const script::Assignment& assignment, Out* out) {
    const std::uint64_t dot_before = dot_;
    auto value = value_of(assignment.value);
    if (!value)
      return;
    std::uint64_t result = value->value;
    if (value->number && out != nullptr && assignment.op == script::AssignOp::Set)
      result += out->address;
    if (assignment.op != script::AssignOp::Set) {
      auto current = assignment.moves_dot()
                         ? std::expected<script::Value, std::string>(script::Value{dot_, false})
                         : symbol(assignment.symbol);
      if (!current) {
        report(assignment.where.str() + ": " + current.error());
        return;
      }
      result = combine(assignment.op, current->value, value->value);
    }
    if (assignment.moves_dot()) {
      if (result < dot_ && out != nullptr) {
        report(assignment.where.str() + ": cannot move location counter backwards (from " +
               hex(dot_) + " to " + hex(result) + ")");
        return;
      }
      dot_ = result;
      if (out == nullptr)
        default_current_ = dot_;
      map_row(assignment_text(assignment), dot_before, dot_ - dot_before, out);
      return;
    }
    define_symbol(assignment, result, out);
    map_row(assignment_text(assignment), result, 0, out);
  }

  static std::uint64_t combine(script::AssignOp op, std::uint64_t a, std::uint64_t b) {
    switch (op) {
    case script::AssignOp::Add: return a + b;
    case script::AssignOp::Subtract: return a - b;
    case script::AssignOp::Multiply: return a * b;
    case script::AssignOp::Divide: return b == 0 ? 0 : a / b;
    case script::AssignOp::ShiftLeft: return a << (b & 63U);
    case script::AssignOp::ShiftRight: return a >> (b & 63U);
    case script::AssignOp::And: return a & b;
    case script::AssignOp::Or: return a | b;
    default: return b;
    }
  }

  void define_symbol(const script::Assignment& assignment, std::uint64_t value, Out* out) {
    const bool provide = assignment.kind == script::AssignKind::Provide ||
                         assignment.kind == script::AssignKind::ProvideHidden;
    const auto found = context_.symbol_index.find(assignment.symbol);
    if (provide) {
      // Only for a symbol something refers to and no input defines.
      if (found == context_.symbol_index.end())
        return;
      const GlobalSymbol& symbol = context_.symbols[found->second];
      if (!symbol.referenced ||
          (symbol.definition != Definition::none && !provided_.contains(found->second)))
        return;
      provided_.insert(found->second);
    }
    const std::uint32_t global =
        found != context_.symbol_index.end() ? found->second : context_.intern(assignment.symbol);
    GlobalSymbol& symbol = context_.symbols[global];
    symbol.definition = Definition::linker;
    symbol.weak = false;
    symbol.value = value;
    symbol.hidden = assignment.kind == script::AssignKind::Hidden ||
                    assignment.kind == script::AssignKind::ProvideHidden;
    symbol_outs_[global] = out != nullptr ? static_cast<std::uint32_t>(out - outs_.data()) : none;
    assigned_.insert(global);
  }

  Region* region_at(std::uint32_t index) { return index == none ? nullptr : &regions_[index]; }

  // GNU ld's default region for a section given none: the first whose
  // attributes take its flags.
  std::uint32_t region_by_attributes(const Out& out) const {
    const std::uint8_t flags = region_flags_of(out.flags, out.nobits);
    for (std::uint32_t i = 0; i < regions_.size(); ++i)
      if ((regions_[i].flags & flags) != 0 && (regions_[i].not_flags & flags) == 0)
        return i;
    return none;
  }

  std::optional<std::uint64_t> section_start(std::string_view name) const {
    // The last one given for the name holds.
    std::optional<std::uint64_t> address;
    for (const SectionStart& start : context_.options.section_starts)
      if (start.name == name)
        address = start.address;
    return address;
  }

  void place(std::uint32_t index) {
    Out& out = outs_[index];
    if (out.removed) {
      place_removed(out);
      return;
    }
    const script::OutputSection* statement = out.statement;
    std::uint64_t alignment = 1;
    std::size_t inputs = 0;
    for (const auto& [f, s] : out.orphans) {
      alignment = std::max(alignment, context_.files[f].object.sections[s].alignment);
      ++inputs;
    }
    for_each_rule(out, [&](std::uint32_t rule) {
      alignment = std::max(alignment, rule_inputs_[rule].alignment);
      inputs += matched_[rule].size();
    });
    for_each_common(index, [&](std::uint32_t global) {
      alignment = std::max(alignment, common_alignment(global));
      ++inputs;
    });
    std::optional<std::uint64_t> forced; // ALIGN(n) after the colon
    if (statement != nullptr && statement->align) {
      if (const auto value = value_of(*statement->align)) {
        forced = std::max<std::uint64_t>(value->value, 1);
        alignment = std::max(alignment, *forced);
      }
    }
    // The address: given, or the region's next free one, aligned.
    std::optional<std::uint64_t> given = section_start(out.name);
    if (!given && statement != nullptr && statement->address)
      if (const auto value = value_of(*statement->address))
        given = value->value;
    out.vma_region = out.region;
    if (given) {
      out.address = forced ? align_up(*given, *forced) : *given;
    } else {
      if (out.vma_region == none && !regions_.empty())
        out.vma_region = region_by_attributes(out);
      if (out.vma_region == none && !regions_.empty() && !out.nobits)
        report((statement != nullptr ? statement->where.str() + ": " : std::string()) +
               "no memory region specified for loadable section '" + std::string(out.name) + "'");
      const Region* region = region_at(out.vma_region);
      out.address = align_up(region != nullptr ? region->current : default_current_, alignment);
    }
    out.alignment = alignment;
    out.pieces.clear();
    out.pieces.reserve(inputs);
    out.data.clear();
    out.fill.clear();
    if (statement != nullptr && statement->fill)
      set_fill(out, *statement->fill);
    dot_ = out.address;
    for (const auto& [f, s] : out.orphans)
      add_piece(out, f, s);
    if (index == bss_commons_ && out.statement == nullptr)
      for (const std::uint32_t global : unplaced_commons_)
        add_common(out, global);
    if (statement != nullptr)
      for (const script::SectionItem& item : statement->items)
        place_item(out, item);
    if (index == bss_commons_ && out.statement != nullptr)
      for (const std::uint32_t global : unplaced_commons_)
        add_common(out, global);
    out.size = dot_ - out.address;
    set_load_address(out, index, forced);
    advance_regions(out, index);
  }

  // A section left out still defines its symbols, where `.` stands, and is
  // found out if anything in it now takes room.
  void place_removed(Out& out) {
    const std::uint64_t saved = dot_;
    out.address = dot_;
    out.load_address = dot_;
    out.pieces.clear();
    out.data.clear();
    if (out.statement != nullptr)
      for (const script::SectionItem& item : out.statement->items)
        place_item(out, item);
    out.size = dot_ - out.address;
    dot_ = saved;
  }

  void place_item(Out& out, const script::SectionItem& item) {
    if (const auto* input = std::get_if<script::InputSection>(&item)) {
      const std::uint32_t rule = rule_of(input);
      add_pieces(out, matched_[rule]);
      for (const std::uint32_t global : commons_[rule])
        add_common(out, global);
    } else if (const auto* assignment = std::get_if<script::Assignment>(&item)) {
      assign(*assignment, &out);
    } else if (const auto* data = std::get_if<script::Data>(&item)) {
      const auto value = value_of(data->value);
      std::vector<std::uint8_t> bytes(data->bytes());
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((value ? value->value : 0) >> (8 * i));
      map_row(std::string(data_names[static_cast<std::size_t>(data->size)]) + "(" +
                  script::dump(data->value) + ")",
              dot_, data->bytes(), &out);
      out.data.emplace_back(dot_ - out.address, std::move(bytes));
      dot_ += data->bytes();
      out.nobits = false;
    } else if (const auto* fill = std::get_if<script::Fill>(&item)) {
      set_fill(out, fill->pattern);
    } else if (const auto* assertion = std::get_if<script::Assertion>(&item)) {
      check(*assertion);
    }
  }

  static constexpr std::array<std::string_view, 10> data_names = {
      "", "BYTE", "SHORT", "", "LONG", "", "", "", "QUAD", "SQUAD"};

  void set_fill(Out& out, const script::Expr& expr) {
    auto pattern = script::fill_pattern(expr, *this);
    if (!pattern)
      report(pattern.error());
    else
      out.fill = std::move(*pattern);
  }

  void add_piece(Out& out, std::uint32_t f, std::uint32_t s) {
    dot_ = place_piece(out, f, s, dot_, out.pieces.emplace_back());
  }
  // Section `s` of file `f` as `piece`, at the first address from `at` its
  // alignment allows; where it ends.
  std::uint64_t place_piece(const Out& out, std::uint32_t f, std::uint32_t s, std::uint64_t at,
                            Piece& piece) {
    LinkedFile& file = context_.files[f];
    const InputSection& section = file.object.sections[s];
    at = align_up(at, section.alignment);
    piece.file = f;
    piece.section = s;
    piece.offset = at - out.address;
    piece.size = section.size;
    piece.alignment = section.alignment;
    file.output[s] = static_cast<std::uint32_t>(&out - outs_.data());
    file.offset[s] = piece.offset;
    return at + section.size;
  }

  // The sections one after the other, as add_piece places them. A long run
  // is placed on every thread a stretch at a time: a stretch that starts at a
  // multiple of its largest alignment lies as it would from 0, moved; the
  // others are walked through for their ends before they are placed.
  void add_pieces(Out& out, std::span<const std::pair<std::uint32_t, std::uint32_t>> matched) {
    constexpr std::size_t stretch = 4096; // sections
    const unsigned threads = context_.options.threads;
    if (matched.size() < 4 * stretch || worker_count(threads) <= 1) {
      for (const auto& [f, s] : matched)
        add_piece(out, f, s);
      return;
    }
    const auto section = [&](std::size_t i) -> const InputSection& {
      return context_.files[matched[i].first].object.sections[matched[i].second];
    };
    const auto end_of = [&](std::size_t k) { return std::min(matched.size(), (k + 1) * stretch); };
    const auto end_from = [&](std::size_t k, std::uint64_t at) {
      for (std::size_t i = k * stretch; i < end_of(k); ++i)
        at = align_up(at, section(i).alignment) + section(i).size;
      return at;
    };
    struct Stretch {
      std::uint64_t size = 0;      // from 0
      std::uint64_t alignment = 1; // the largest in it
      std::uint64_t start = 0;
    };
    std::vector<Stretch> stretches((matched.size() + stretch - 1) / stretch);
    parallel_for(stretches.size(), threads, [&](std::size_t k) {
      std::uint64_t alignment = 1;
      for (std::size_t i = k * stretch; i < end_of(k); ++i)
        alignment = std::max(alignment, section(i).alignment);
      stretches[k].size = end_from(k, 0);
      stretches[k].alignment = alignment;
    });
    for (std::size_t k = 0; k < stretches.size(); ++k) {
      stretches[k].start = dot_;
      dot_ = dot_ % stretches[k].alignment == 0 ? dot_ + stretches[k].size : end_from(k, dot_);
    }
    const std::size_t first = out.pieces.size();
    resize_mapped(out.pieces, first + matched.size(), threads);
    parallel_for(stretches.size(), threads, [&](std::size_t k) {
      std::uint64_t at = stretches[k].start;
      for (std::size_t i = k * stretch; i < end_of(k); ++i)
        at = place_piece(out, matched[i].first, matched[i].second, at, out.pieces[first + i]);
    });
  }

  void add_common(Out& out, std::uint32_t global) {
    GlobalSymbol& symbol = context_.symbols[global];
    const std::uint64_t alignment = common_alignment(global);
    dot_ = align_up(dot_, alignment);
    Piece piece;
    piece.file = symbol.file;
    piece.symbol = global;
    piece.offset = dot_ - out.address;
    piece.size = symbol.common_size;
    piece.alignment = alignment;
    out.pieces.push_back(piece);
    out.alignment = std::max(out.alignment, alignment);
    symbol.value = dot_;
    common_outs_[global] = static_cast<std::uint32_t>(&out - outs_.data());
    dot_ += symbol.common_size;
  }

  // GNU ld's load address: AT(), AT> REGION's next free address (aligned
  // only by ALIGN), the VMA for a section given its address, else the same
  // distance from the VMA as the last section placed in the same region.
  void set_load_address(Out& out, std::uint32_t index, std::optional<std::uint64_t> forced) {
    const script::OutputSection* statement = out.statement;
    if (statement != nullptr && statement->load_address) {
      const auto value = value_of(*statement->load_address);
      out.load_address = value ? value->value : out.address;
      return;
    }
    if (Region* load = region_at(out.load_region)) {
      out.load_address = forced ? align_up(load->current, *forced) : load->current;
      return;
    }
    const bool given =
        (statement != nullptr && statement->address) || section_start(out.name).has_value();
    const std::uint32_t last =
        out.vma_region != none ? regions_[out.vma_region].last : default_last_;
    if (given || last == none || last == index) {
      out.load_address = out.address;
      return;
    }
    const Out& before = outs_[last];
    out.load_address = out.address + (before.load_address - before.address);
    if (forced)
      out.load_address = align_up(out.load_address, *forced);
  }

  void advance_regions(Out& out, std::uint32_t index) {
    const bool loaded = !out.nobits;
    if (Region* region = region_at(out.vma_region)) {
      region->current = std::max(region->current, out.address + out.size);
      region->last = index;
      check_fit(out, *region);
    } else {
      default_current_ = out.address + out.size;
      default_last_ = index;
    }
    Region* load = region_at(out.load_region);
    if (load != nullptr && out.load_region != out.vma_region && loaded) {
      load->current = out.load_address + out.size;
      check_fit(out, *load);
    }
  }

  void check_fit(const Out& out, Region& region) {
    const std::uint64_t end = region.origin + region.length;
    if (region.overflowed || region.current <= end)
      return;
    region.overflowed = true;
    report("section '" + std::string(out.name) + "' will not fit in region '" +
           std::string(region.name) + "': region '" + std::string(region.name) +
           "' overflowed by " + std::to_string(region.current - end) + " bytes");
  }

  std::vector<std::uint64_t> placement() const {
    std::vector<std::uint64_t> values;
    for (const Out& out : outs_)
      values.insert(values.end(), {out.address, out.load_address, out.size,
                                   static_cast<std::uint64_t>(out.removed)});
    for (std::uint32_t global : assigned_)
      values.push_back(context_.symbols[global].value);
    return values;
  }

  // --- What expressions read. ---

  std::expected<std::uint64_t, std::string> dot() override {
    if (in_memory_)
      return std::unexpected(std::string("'.' has no meaning in MEMORY"));
    return dot_;
  }

  std::expected<script::Value, std::string> symbol(std::string_view name) override {
    const auto found = context_.symbol_index.find(name);
    if (found != context_.symbol_index.end()) {
      const GlobalSymbol& symbol = context_.symbols[found->second];
      switch (symbol.definition) {
      case Definition::linker:
      case Definition::defsym:
      case Definition::common: return script::Value{symbol.value, false};
      case Definition::absolute:
        return script::Value{context_.files[symbol.file].object.symbols[symbol.symbol].value,
                             false};
      case Definition::section: {
        const LinkedFile& file = context_.files[symbol.file];
        const FileSymbol& defined = file.object.symbols[symbol.symbol];
        const std::uint32_t out = file.output[defined.section];
        const std::uint64_t base =
            out < outs_.size() ? outs_[out].address + file.offset[defined.section] : 0;
        return script::Value{base + defined.value, false};
      }
      case Definition::none: break;
      }
    }
    return std::unexpected("undefined symbol '" + std::string(name) + "' referenced in expression");
  }

  bool defined(std::string_view name) override {
    const auto found = context_.symbol_index.find(name);
    if (found == context_.symbol_index.end())
      return false;
    const GlobalSymbol& symbol = context_.symbols[found->second];
    if (symbol.definition == Definition::linker)
      return assigned_.contains(found->second);
    return symbol.definition != Definition::none;
  }

  std::expected<std::uint64_t, std::string> section(script::SectionQuery query,
                                                    std::string_view name) override {
    const auto named = out_named_.find(name);
    if (named == out_named_.end())
      return std::unexpected("undefined section '" + std::string(name) +
                             "' referenced in expression");
    const Out* found = &outs_[named->second];
    switch (query) {
    case script::SectionQuery::Address: return found->address;
    case script::SectionQuery::LoadAddress: return found->load_address;
    case script::SectionQuery::Size: return found->removed ? 0 : found->size;
    case script::SectionQuery::Alignment: return found->alignment;
    }
    return 0;
  }

  std::expected<std::uint64_t, std::string> region(script::RegionQuery query,
                                                   std::string_view name) override {
    for (const Region& region : regions_)
      if (region.name == name)
        return query == script::RegionQuery::Origin ? region.origin : region.length;
    return std::unexpected("memory region '" + std::string(name) + "' is not defined");
  }

  std::expected<std::uint64_t, std::string> constant(script::Constant constant) override {
    switch (constant) {
    case script::Constant::SizeOfHeaders:
      // The ELF header and a program header for each output section at most.
      return (context_.elf64 ? sizeof(Elf64_Ehdr) + outs_.size() * sizeof(Elf64_Phdr)
                             : sizeof(Elf32_Ehdr) + outs_.size() * sizeof(Elf32_Phdr));
    case script::Constant::MaxPageSize:
    case script::Constant::CommonPageSize: return 0x1000;
    }
    return 0;
  }

  // --- The result. ---

  void hand_over() {
    // Output sections in address order, each laid out as the last walk placed it.
    std::vector<std::uint32_t> order;
    for (const Step& step : steps_)
      if (step.out != none && !outs_[step.out].removed)
        order.push_back(step.out);
    stable_sort_by(order, [&](std::uint32_t i) { return outs_[i].address; });
    std::vector<std::uint32_t> final_index(outs_.size(), no_output);
    for (std::uint32_t i = 0; i < order.size(); ++i)
      final_index[order[i]] = i;
    for (const std::uint32_t i : order) {
      Out& out = outs_[i];
      OutputSectionPlan plan;
      plan.name = std::string(out.name);
      plan.type = out.nobits ? SHT_NOBITS : first_type(out);
      // With no input section, GNU ld's flags: data statements are
      // read-only contents, a moved `.` writable room.
      plan.flags = out.flags != 0 ? out.flags | SHF_ALLOC
                                  : (out.data.empty() ? SHF_ALLOC | SHF_WRITE : SHF_ALLOC);
      plan.alignment = out.alignment;
      plan.size = out.size;
      plan.address = out.address;
      plan.load_address = out.load_address;
      plan.pieces = std::move(out.pieces);
      plan.data = std::move(out.data);
      if (!out.fill.empty())
        fill_gaps(plan, out.fill);
      context_.outputs.push_back(std::move(plan));
    }
    hand_over_map(final_index);
    for (auto& [global, out] : symbol_outs_)
      context_.symbols[global].output = out == none ? no_output : final_index[out];
    for (auto& [global, out] : common_outs_)
      context_.symbols[global].output = final_index[out];
    check_addresses();
    check_overlaps();
  }

  // Every address fits the processor's 32 bits (and lies above --base, where
  // the built-in script starts): a section may end at 2^32 but not start
  // there, even an empty one; an option that placed no section is told.
  void check_addresses() {
    const std::uint64_t base = context_.options.base;
    for (const OutputSectionPlan& plan : context_.outputs) {
      if (context_.builtin_layout && plan.address < base)
        context_.problems.error("section " + plan.name + " at " + hex(plan.address) +
                                " lies below --base " + hex(base));
      for (const std::uint64_t start : {plan.address, plan.load_address})
        if (start >= address_limit || address_limit - start < plan.size) {
          context_.problems.error("section " + plan.name + " (" + hex(start) + " to " +
                                  hex(start + plan.size) + ") ends past the 32-bit address space");
          break;
        }
    }
    for (const SectionStart& start : context_.options.section_starts)
      if (std::ranges::find(context_.outputs, start.name, &OutputSectionPlan::name) ==
          context_.outputs.end())
        context_.problems.warning("section-start " + start.name +
                                  ": no output section of that name");
  }

  // The map's command rows against the final sections, and the regions: a
  // command outside any section goes before the next section that is there.
  void hand_over_map(const std::vector<std::uint32_t>& final_index) {
    if (!context_.options.want_map)
      return;
    // For each step, the first output section kept at it or after it.
    std::vector<std::uint32_t> next_kept(steps_.size() + 1, none);
    for (std::size_t step = steps_.size(); step-- > 0;) {
      const std::uint32_t out = steps_[step].out;
      next_kept[step] = out != none && !outs_[out].removed ? out : next_kept[step + 1];
    }
    for (ScriptMapRow& row : map_rows_) {
      if (!row.before) {
        row.output = final_index[row.output];
        if (row.output != no_output)
          context_.script_rows.push_back(std::move(row));
        continue;
      }
      const std::uint32_t next =
          row.position + 1 < next_kept.size() ? next_kept[row.position + 1] : none;
      row.output = next == none ? no_output : final_index[next];
      context_.script_rows.push_back(std::move(row));
    }
    for (const Region& region : regions_)
      context_.regions.push_back({std::string(region.name), region.origin, region.length,
                                  attribute_text(region.flags, region.not_flags)});
  }

  // GNU ld's spelling of region attributes: a x r w l, then " !" and those negated.
  static std::string attribute_text(std::uint8_t flags, std::uint8_t not_flags) {
    const auto letters = [](std::uint8_t bits) {
      std::string text;
      for (const auto& [bit, letter] :
           {std::pair{sec_alloc, 'a'}, std::pair{sec_code, 'x'}, std::pair{sec_readonly, 'r'},
            std::pair{sec_data, 'w'}, std::pair{sec_load, 'l'}})
        if ((bits & bit) != 0)
          text.push_back(letter);
      return text;
    };
    std::string text = letters(flags);
    if (not_flags != 0)
      text += " !" + letters(not_flags);
    return text;
  }

  std::uint32_t first_type(const Out& out) const {
    std::uint32_t type = 0;
    for (const auto& [f, s] : out.orphans) {
      const auto section_type = context_.files[f].object.sections[s].type;
      if (type == 0 && section_type != SHT_NOBITS)
        type = section_type;
    }
    for_each_rule(out, [&](std::uint32_t rule) {
      if (type == 0)
        type = rule_inputs_[rule].first_type;
    });
    return type == 0 ? SHT_PROGBITS : type;
  }

  // The gaps that no piece or data covers, for the fill pattern to cover
  // when the section is written, each from the pattern's first byte.
  static void fill_gaps(OutputSectionPlan& plan, std::vector<std::uint8_t> pattern) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
    covered.reserve(plan.pieces.size() + plan.data.size());
    for (const Piece& piece : plan.pieces)
      covered.emplace_back(piece.offset, piece.offset + piece.size);
    for (const auto& [offset, bytes] : plan.data)
      covered.emplace_back(offset, offset + bytes.size());
    std::ranges::sort(covered);
    std::uint64_t at = 0;
    for (const auto& [from, to] : covered) {
      if (from > at)
        plan.gaps.emplace_back(at, from - at);
      at = std::max(at, to);
    }
    if (plan.size > at)
      plan.gaps.emplace_back(at, plan.size - at);
    plan.fill = std::move(pattern);
  }

  // GNU ld's table, to the byte: the used size of each region and its share.
  void print_memory_usage() {
    const auto size_text = [](std::uint64_t size) {
      char text[40];
      if (size != 0 && (size & 0x3fffffffU) == 0)
        std::snprintf(text, sizeof text, "%10" PRIu64 " GB", size >> 30);
      else if (size != 0 && (size & 0xfffffU) == 0)
        std::snprintf(text, sizeof text, "%10" PRIu64 " MB", size >> 20);
      else if (size != 0 && (size & 0x3ffU) == 0)
        std::snprintf(text, sizeof text, "%10" PRIu64 " KB", size >> 10);
      else
        std::snprintf(text, sizeof text, " %10" PRIu64 " B", size);
      return std::string(text);
    };
    context_.report.emplace_back("Memory region         Used Size  Region Size  %age Used");
    for (const Region& region : regions_) {
      const std::uint64_t used = region.current - region.origin;
      // The name right-aligned in 16 columns, as GNU ld's %16s puts it.
      std::string text(16 - std::min<std::size_t>(region.name.size(), 16), ' ');
      text.append(region.name).append(": ");
      text += size_text(used) + size_text(region.length);
      if (region.length != 0) {
        char share[32];
        std::snprintf(share, sizeof share, "    %6.2f%%",
                      static_cast<double>(used) * 100.0 / static_cast<double>(region.length));
        text += share;
      }
      context_.report.push_back(std::move(text));
    }
  }

  // Sections may not share addresses, nor loaded ones load addresses.
  void check_overlaps() {
    const auto check = [&](bool by_load) {
      const OutputSectionPlan* furthest = nullptr;
      std::vector<const OutputSectionPlan*> sorted;
      for (const OutputSectionPlan& plan : context_.outputs)
        if (plan.size != 0 && (!by_load || plan.type != SHT_NOBITS))
          sorted.push_back(&plan);
      const auto start = [&](const OutputSectionPlan* plan) {
        return by_load ? plan->load_address : plan->address;
      };
      stable_sort_by(sorted, start);
      for (const OutputSectionPlan* plan : sorted) {
        if (furthest != nullptr && start(plan) < start(furthest) + furthest->size)
          context_.problems.error("section " + plan->name + (by_load ? " loaded at " : " ") +
                                  hex(start(plan)) + " to " + hex(start(plan) + plan->size) +
                                  " overlaps section " + furthest->name +
                                  (by_load ? " loaded at " : " ") + hex(start(furthest)) + " to " +
                                  hex(start(furthest) + furthest->size));
        if (furthest == nullptr || start(plan) + plan->size > start(furthest) + furthest->size)
          furthest = plan;
      }
    };
    check(false);
    // Load addresses are the addresses themselves in the built-in layout.
    if (!context_.builtin_layout)
      check(true);
  }

  Context& context_;
  const script::Script& script_;
  std::vector<Region> regions_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> matched_; // per rule
  struct RuleInputs {
    std::uint64_t alignment = 1;  // the largest alignment of its sections
    std::uint64_t flags = 0;      // theirs that an output section takes
    bool contents = false;        // some section is not NOBITS
    std::uint32_t first_type = 0; // the first of its sections' types but 0 and NOBITS
  };
  std::vector<RuleInputs> rule_inputs_;             // per rule
  std::vector<std::vector<std::uint32_t>> commons_; // per rule
  std::vector<std::uint32_t> unplaced_commons_;
  std::uint32_t bss_commons_ = none;
  std::vector<Out> outs_;
  std::unordered_map<const void*, std::uint32_t> rule_index_;
  std::vector<Step> steps_;
  std::unordered_map<std::uint32_t, std::uint32_t> orphan_anchor_;
  std::unordered_map<std::string_view, std::uint32_t> out_named_;
  std::unordered_map<std::uint32_t, std::uint32_t> symbol_outs_;
  std::unordered_map<std::uint32_t, std::uint32_t> common_outs_;
  std::vector<ScriptMapRow> map_rows_; // in walk order, against outs_ and steps_
  std::size_t step_ = 0;               // the step being walked
  std::unordered_set<std::uint32_t> assigned_;
  std::unordered_set<std::uint32_t> provided_;
  std::uint64_t dot_ = 0;
  std::uint64_t default_current_ = 0;
  std::uint32_t default_last_ = none;
  bool in_memory_ = false;
  bool final_ = false;
};

} // namespace

void match_script(Context& context) {
  const script::Script& script = script_of(context);
  for (std::uint32_t index = 0; index < script.statements.size(); ++index) {
    const auto* statement = std::get_if<script::OutputSection>(&script.statements[index]);
    if (statement == nullptr)
      continue;
    for (const script::SectionItem& item : statement->items)
      if (const auto* input = std::get_if<script::InputSection>(&item))
        context.rules.push_back({input, index, input->keep, statement->discards()});
  }
  parallel_for(context.files.size(), context.options.threads, [&](std::size_t f) {
    LinkedFile& file = context.files[f];
    // A rule's file patterns are the same for all of a file's sections.
    std::vector<char> file_rule(context.rules.size());
    for (std::uint32_t r = 0; r < context.rules.size(); ++r)
      file_rule[r] = static_cast<char>(takes_file(description_of(context.rules[r]), file));
    for (std::uint32_t s = 1; s < file.state.size(); ++s) {
      if (file.state[s] != SectionState::live)
        continue;
      const std::string_view name = file.object.sections[s].name;
      for (std::uint32_t r = 0; r < context.rules.size(); ++r) {
        if (file_rule[r] == 0 || !takes_section(description_of(context.rules[r]), file, name))
          continue;
        file.rule[s] = r;
        if (context.rules[r].discard)
          file.state[s] = SectionState::discarded;
        break;
      }
    }
  });
}

void lay_out_script(Context& context) {
  ScriptLayout(context).run();
}

} // namespace skarn_elf_link

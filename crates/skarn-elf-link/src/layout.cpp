// SPDX-License-Identifier: MIT
// Output sections from input sections by name, as lld forms them without a
// script; their order, their addresses from --base, and the symbols the
// linker defines from them.
#include "context.hpp"
#include "diagnostics.hpp"

#include <algorithm>
#include <charconv>
#include <elf.h>

namespace skarn_elf_link {

namespace {

constexpr std::uint64_t address_limit = std::uint64_t{1} << 32;
// Flags that say how an input section was made, not what its output holds.
constexpr std::uint64_t input_only_flags = SHF_GROUP | SHF_INFO_LINK | SHF_LINK_ORDER | 0x200000;

using skarn_elf_cli::hex;

bool named_with_prefix(std::string_view name, std::string_view prefix) {
  return name == prefix || (name.starts_with(prefix) && name[prefix.size()] == '.');
}

std::string_view output_name(std::string_view input) {
  for (const std::string_view prefix :
       {".text", ".rodata", ".data", ".bss", ".init_array", ".fini_array"})
    if (named_with_prefix(input, prefix))
      return prefix;
  return input;
}

// lld's order without a script: code, read-only data, constructors and
// destructors, writable data, then what takes no room in the file.
int rank(const OutputSectionPlan& section) {
  if (section.name == ".text")
    return 0;
  if ((section.flags & SHF_EXECINSTR) != 0)
    return 1;
  if (section.name == ".init_array")
    return 4;
  if (section.name == ".fini_array")
    return 5;
  if (section.name == ".bss")
    return 8;
  if (section.type == SHT_NOBITS)
    return 9;
  if (section.name == ".data")
    return 6;
  if ((section.flags & SHF_WRITE) != 0)
    return 7;
  if (section.name == ".rodata")
    return 2;
  return 3;
}
constexpr int init_array_rank = 4;

// `.init_array.N` by N, the unnumbered ones after them.
std::uint64_t priority(std::string_view name) {
  const std::size_t dot = name.find('.', 1);
  if (dot == std::string_view::npos)
    return UINT64_MAX;
  const std::string_view digits = name.substr(dot + 1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return UINT64_MAX;
  return value;
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

OutputSectionPlan named_output(std::string_view name, std::uint32_t type, std::uint64_t flags) {
  OutputSectionPlan output;
  output.name = name;
  output.type = type;
  output.flags = flags;
  return output;
}

std::string span_text(const OutputSectionPlan& section) {
  return hex(section.address) + " to " + hex(section.address + section.size);
}

class Layout {
public:
  explicit Layout(Context& context) : context_(context) {}

  void run() {
    const bool scripted = context_.options.script != nullptr;
    if (scripted) {
      lay_out_script(context_);
    } else {
      form_sections();
      add_commons();
      order_sections();
      assign_addresses();
      for (OutputSectionPlan& output : outputs_)
        output.load_address = output.address;
    }
    if (context_.problems.errors() != 0)
      return;
    record_places();
    define_linker_symbols(scripted);
    assign_symbol_values();
    evaluate_definitions();
    choose_entry();
  }

private:
  void form_sections() {
    std::unordered_map<std::string_view, std::uint32_t> by_name;
    for (std::uint32_t f = 0; f < context_.files.size(); ++f) {
      const LinkedFile& file = context_.files[f];
      for (std::uint32_t s = 1; s < file.state.size(); ++s) {
        if (file.state[s] != SectionState::live)
          continue;
        const InputSection& input = file.object.sections[s];
        const std::string_view name = output_name(input.name);
        auto [found, added] =
            by_name.try_emplace(name, static_cast<std::uint32_t>(outputs_.size()));
        if (added) {
          outputs_.push_back(named_output(name, SHT_NOBITS, 0));
          first_type_.push_back(0);
        }
        OutputSectionPlan& output = outputs_[found->second];
        output.flags |= input.flags & ~input_only_flags;
        if (input.type != SHT_NOBITS && first_type_[found->second] == 0)
          first_type_[found->second] = input.type;
        output.pieces.push_back({f, s, 0, 0, input.size, input.alignment});
      }
    }
    for (std::size_t i = 0; i < outputs_.size(); ++i)
      if (first_type_[i] != 0)
        outputs_[i].type = first_type_[i];
    for (OutputSectionPlan& output : outputs_)
      if (output.name == ".init_array" || output.name == ".fini_array")
        stable_sort_by(output.pieces, [&](const Piece& piece) {
          return priority(context_.files[piece.file].object.sections[piece.section].name);
        });
  }

  // Common symbols after the input .bss sections, in the order each name first appeared.
  void add_commons() {
    if (context_.common_order.empty())
      return;
    auto bss = std::ranges::find(outputs_, ".bss", &OutputSectionPlan::name);
    if (bss == outputs_.end()) {
      outputs_.push_back(named_output(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE));
      bss = outputs_.end() - 1;
    }
    for (const std::uint32_t global : context_.common_order) {
      const GlobalSymbol& symbol = context_.symbols[global];
      const std::uint64_t alignment =
          std::bit_ceil(std::max<std::uint64_t>(symbol.common_alignment, 1));
      bss->pieces.push_back({symbol.file, 0, global, 0, symbol.common_size, alignment});
    }
  }

  void order_sections() {
    for (OutputSectionPlan& output : outputs_) {
      std::uint64_t cursor = 0;
      for (Piece& piece : output.pieces) {
        piece.offset = align_up(cursor, piece.alignment);
        cursor = piece.offset + piece.size;
        output.alignment = std::max(output.alignment, piece.alignment);
      }
      output.size = cursor;
    }
    stable_sort_by(outputs_, rank);
  }

  void assign_addresses() {
    const std::uint64_t base = context_.options.base;
    std::uint64_t cursor = base;
    for (const SectionStart& start : context_.options.section_starts)
      if (std::ranges::find(outputs_, start.name, &OutputSectionPlan::name) == outputs_.end())
        context_.problems.warning("section-start " + start.name +
                                  ": no output section of that name");
    for (OutputSectionPlan& output : outputs_) {
      const auto given = std::ranges::find_if(
          context_.options.section_starts.rbegin(), context_.options.section_starts.rend(),
          [&](const SectionStart& start) { return start.name == output.name; });
      output.address = given != context_.options.section_starts.rend()
                           ? given->address
                           : align_up(cursor, output.alignment);
      if (output.address < base)
        context_.problems.error("section " + output.name + " at " + hex(output.address) +
                                " lies below --base " + hex(base));
      if (output.address > address_limit || address_limit - output.address < output.size) {
        context_.problems.error("section " + output.name + " (" + span_text(output) +
                                ") ends past the 32-bit address space");
        cursor = address_limit;
        continue;
      }
      cursor = output.address + output.size;
    }
    stable_sort_by(outputs_, [](const OutputSectionPlan& output) { return output.address; });
    // Each section against the one reaching furthest before it: any overlap shows there.
    const OutputSectionPlan* furthest = nullptr;
    for (const OutputSectionPlan& output : outputs_) {
      if (output.size == 0)
        continue;
      if (furthest != nullptr && output.address < furthest->address + furthest->size)
        context_.problems.error("section " + output.name + " " + span_text(output) +
                                " overlaps section " + furthest->name + " " + span_text(*furthest));
      if (furthest == nullptr || output.address + output.size > furthest->address + furthest->size)
        furthest = &output;
    }
  }

  void record_places() {
    for (std::uint32_t o = 0; o < outputs_.size(); ++o)
      for (const Piece& piece : outputs_[o].pieces) {
        if (piece.section == 0) {
          GlobalSymbol& common = context_.symbols[piece.symbol];
          common.value = outputs_[o].address + piece.offset;
          common.output = o;
          continue;
        }
        LinkedFile& file = context_.files[piece.file];
        file.output[piece.section] = o;
        file.offset[piece.section] = piece.offset;
      }
  }

  const OutputSectionPlan* output_named(std::string_view name) const {
    const auto found = std::ranges::find(outputs_, name, &OutputSectionPlan::name);
    return found == outputs_.end() ? nullptr : &*found;
  }
  std::uint32_t index_of(const OutputSectionPlan* output) const {
    return output == nullptr ? no_output : static_cast<std::uint32_t>(output - outputs_.data());
  }

  // The end of the highest section that `wanted` accepts, with that section.
  template <class Wanted>
  std::pair<std::uint64_t, const OutputSectionPlan*> highest_end(Wanted wanted) const {
    std::pair<std::uint64_t, const OutputSectionPlan*> best{context_.options.base, nullptr};
    for (const OutputSectionPlan& output : outputs_)
      if (wanted(output) && output.address + output.size >= best.first)
        best = {output.address + output.size, &output};
    return best;
  }

  // Defined only when something refers to them and no input defines them.
  // A script defines its own bounds; __start_ and __stop_ come with any layout.
  void define_linker_symbols(bool scripted) {
    const auto text_end =
        highest_end([](const OutputSectionPlan& o) { return (o.flags & SHF_EXECINSTR) != 0; });
    const auto data_end =
        highest_end([](const OutputSectionPlan& o) { return o.type != SHT_NOBITS; });
    const auto end = highest_end([](const OutputSectionPlan&) { return true; });
    const OutputSectionPlan* bss = output_named(".bss");
    const auto define = [&](std::string_view name, std::uint64_t value,
                            const OutputSectionPlan* output) {
      const auto found = context_.symbol_index.find(name);
      if (found == context_.symbol_index.end())
        return;
      GlobalSymbol& symbol = context_.symbols[found->second];
      if (symbol.definition != Definition::none || !symbol.referenced)
        return;
      symbol.definition = Definition::linker;
      symbol.value = value;
      symbol.output = index_of(output);
    };
    for (const OutputSectionPlan& output : outputs_) {
      if (!is_c_identifier(output.name))
        continue;
      define("__start_" + output.name, output.address, &output);
      define("__stop_" + output.name, output.address + output.size, &output);
    }
    if (scripted)
      return;
    for (const char* name : {"_etext", "etext"})
      define(name, text_end.first, text_end.second);
    for (const char* name : {"_edata", "edata"})
      define(name, data_end.first, data_end.second);
    define("__bss_start", bss != nullptr ? bss->address : data_end.first,
           bss != nullptr ? bss : data_end.second);
    for (const char* name : {"_end", "end"})
      define(name, end.first, end.second);
    for (const char* array : {"init_array", "fini_array"}) {
      const std::string name = std::string(".") + array;
      const OutputSectionPlan* output = output_named(name);
      // A missing array is empty where it would have stood.
      const auto before = highest_end([&](const OutputSectionPlan& o) {
        return rank(o) < init_array_rank + (name == ".fini_array" ? 1 : 0);
      });
      const std::uint64_t start = output != nullptr ? output->address : before.first;
      const std::uint64_t stop = output != nullptr ? output->address + output->size : before.first;
      define("__" + std::string(array) + "_start", start, output);
      define("__" + std::string(array) + "_end", stop, output);
    }
  }

  void assign_symbol_values() {
    for (GlobalSymbol& symbol : context_.symbols) {
      if (symbol.definition != Definition::section && symbol.definition != Definition::absolute)
        continue;
      const LinkedFile& file = context_.files[symbol.file];
      const FileSymbol& defined = file.object.symbols[symbol.symbol];
      symbol.value = defined.value;
      if (symbol.definition == Definition::section && file.output[defined.section] != no_output) {
        symbol.output = file.output[defined.section];
        symbol.value += outputs_[symbol.output].address + file.offset[defined.section];
      }
    }
  }

  // In the order given; one that names a later one is worked out once that one is.
  void evaluate_definitions() {
    const auto& definitions = context_.options.definitions;
    std::vector<bool> done(definitions.size(), false);
    std::vector<std::size_t> pending(definitions.size());
    for (std::size_t i = 0; i < definitions.size(); ++i)
      pending[i] = i;
    for (std::size_t round = 0; round <= definitions.size() && !pending.empty(); ++round) {
      std::vector<std::size_t> next;
      for (const std::size_t i : pending) {
        const SymbolDefinition& definition = definitions[i];
        GlobalSymbol& symbol = context_.symbols[context_.symbol_index.at(definition.name)];
        if (definition.symbol.empty()) {
          symbol.value = static_cast<std::uint64_t>(definition.addend);
          symbol.output = no_output;
          done[i] = true;
          continue;
        }
        const GlobalSymbol* target = context_.find(definition.symbol);
        const bool waiting = target != nullptr && target->definition == Definition::defsym &&
                             !defined_already(*target, done);
        if (target == nullptr || target->definition == Definition::none) {
          context_.problems.error("--defsym " + definition.name +
                                  ": undefined symbol: " + definition.symbol);
          continue;
        }
        if (waiting) {
          next.push_back(i);
          continue;
        }
        symbol.value = target->value + static_cast<std::uint64_t>(definition.addend);
        symbol.output = target->output;
        done[i] = true;
      }
      pending = std::move(next);
    }
    for (const std::size_t i : pending)
      context_.problems.error("--defsym " + definitions[i].name +
                              ": its definition refers to itself through " + definitions[i].symbol);
  }

  bool defined_already(const GlobalSymbol& target, const std::vector<bool>& done) const {
    const auto& definitions = context_.options.definitions;
    for (std::size_t i = definitions.size(); i-- > 0;)
      if (definitions[i].name == target.name)
        return done[i];
    return true;
  }

  void choose_entry() {
    const std::string name = entry_name(context_);
    if (const GlobalSymbol* symbol = context_.find(name);
        symbol != nullptr && symbol->definition != Definition::none) {
      context_.entry = symbol->value;
      return;
    }
    std::uint64_t number = 0;
    const bool hex_number = name.starts_with("0x") || name.starts_with("0X");
    const char* first = name.data() + (hex_number ? 2 : 0);
    const auto [end, error] =
        std::from_chars(first, name.data() + name.size(), number, hex_number ? 16 : 10);
    if (context_.options.entry && error == std::errc() && end == name.data() + name.size() &&
        first != end) {
      context_.entry = number;
      return;
    }
    const OutputSectionPlan* text = output_named(".text");
    context_.entry = text != nullptr ? text->address : 0;
    context_.problems.warning("cannot find entry symbol " + name + "; defaulting to " +
                              hex(context_.entry));
  }

  Context& context_;
  std::vector<OutputSectionPlan>& outputs_ = context_.outputs;
  std::vector<std::uint32_t> first_type_;
};

} // namespace

void lay_out(Context& context) {
  Layout(context).run();
}

} // namespace skarn_elf_link

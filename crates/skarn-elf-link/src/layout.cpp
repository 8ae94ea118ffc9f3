// SPDX-License-Identifier: MIT
// The built-in script, which lays a link out as lld does without one, and
// what every layout ends with: the symbols the linker defines from the
// output sections, symbol values, --defsym and the entry.
#include "context.hpp"
#include "diagnostics.hpp"
#include "script.hpp"

#include <algorithm>
#include <charconv>
#include <elf.h>
#include <stdexcept>

namespace skarn_elf_link {

namespace {

using skarn_elf_cli::hex;

// lld's output sections by name, in lld's order: code, read-only data,
// constructors and destructors, writable data, then what takes no room in
// the file. Other sections follow the one of their kind, in the order they
// first appear; COMMON comes after the input .bss sections.
constexpr std::string_view builtin_script_text = R"(SECTIONS
{
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .init_array : { KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.init_array))) }
  .fini_array : { KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.fini_array))) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
}
)";

// The order of an output section among lld's kinds, for where a missing
// .init_array or .fini_array would have stood.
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

class Layout {
public:
  explicit Layout(Context& context) : context_(context) {}

  void run() {
    lay_out_script(context_);
    if (context_.problems.errors() != 0)
      return;
    record_places();
    define_linker_symbols(!context_.builtin_layout);
    assign_symbol_values();
    evaluate_definitions();
    choose_entry();
  }

private:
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
      symbol.value = context_.symbol_value(value);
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

  // Each symbol's value is its own: millions of them, on every thread.
  void assign_symbol_values() {
    const std::span<GlobalSymbol> symbols(context_.symbols);
    const Blocks blocks(symbols.size(), context_.options.threads);
    parallel_for(blocks.count(), context_.options.threads, [&](std::size_t b) {
      const auto [begin, end] = blocks.at(b);
      for (GlobalSymbol& symbol : symbols.subspan(begin, end - begin))
        assign_value(symbol);
    });
  }
  void assign_value(GlobalSymbol& symbol) const {
    if (symbol.definition != Definition::section && symbol.definition != Definition::absolute)
      return;
    const LinkedFile& file = context_.files[symbol.file];
    const FileSymbol& defined = file.object.symbols[symbol.symbol];
    symbol.value = defined.value;
    if (symbol.definition == Definition::section && file.output[defined.section] != no_output) {
      symbol.output = file.output[defined.section];
      symbol.value = context_.symbol_value(symbol.value + outputs_[symbol.output].address +
                                           file.offset[defined.section]);
    }
  }

  // The last definition of each name holds; one that names another --defsym
  // symbol is worked out after that one's, on an explicit stack, and a
  // definition that comes back to itself is an error.
  void evaluate_definitions() {
    const auto& definitions = context_.options.definitions;
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < definitions.size(); ++i)
      last[definitions[i].name] = i;
    enum class State : std::uint8_t { waiting, working, done, failed };
    std::vector<State> state(definitions.size(), State::waiting);
    std::vector<std::size_t> stack;
    for (std::size_t first = 0; first < definitions.size(); ++first) {
      if (last.at(definitions[first].name) == first && state[first] == State::waiting)
        stack.push_back(first);
      while (!stack.empty()) {
        const std::size_t i = stack.back();
        const SymbolDefinition& definition = definitions[i];
        GlobalSymbol& symbol = context_.symbols[context_.symbol_index.at(definition.name)];
        if (definition.symbol.empty()) {
          symbol.value = context_.symbol_value(static_cast<std::uint64_t>(definition.addend));
          symbol.output = no_output;
          state[i] = State::done;
          stack.pop_back();
          continue;
        }
        const GlobalSymbol* target = context_.find(definition.symbol);
        if (target == nullptr || target->definition == Definition::none) {
          context_.problems.error("--defsym " + definition.name +
                                  ": undefined symbol: " + definition.symbol);
          state[i] = State::failed;
          stack.pop_back();
          continue;
        }
        if (target->definition == Definition::defsym) {
          const std::size_t depends = last.at(target->name);
          if (depends != i && state[depends] == State::waiting) {
            state[i] = State::working;
            stack.push_back(depends);
            continue;
          }
          if (depends == i || state[depends] != State::done) {
            // What failed before has said so; a cycle says it here.
            if (depends == i || state[depends] == State::working)
              context_.problems.error("--defsym " + definition.name +
                                      ": its definition refers to itself through " +
                                      definition.symbol);
            state[i] = State::failed;
            stack.pop_back();
            continue;
          }
        }
        symbol.value =
            context_.symbol_value(target->value + static_cast<std::uint64_t>(definition.addend));
        symbol.output = target->output;
        state[i] = State::done;
        stack.pop_back();
      }
    }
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
};

} // namespace

const script::Script& builtin_script() {
  static const script::Script parsed = [] {
    auto script = script::parse_script("<built-in>", builtin_script_text);
    if (!script)
      throw std::logic_error("the built-in script does not read: " + script.error());
    return std::move(*script);
  }();
  return parsed;
}

void lay_out(Context& context) {
  Layout(context).run();
}

} // namespace skarn_elf_link

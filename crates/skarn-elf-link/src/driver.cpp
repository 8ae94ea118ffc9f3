// SPDX-License-Identifier: MIT
// The passes of a link in order, and what they make handed out as an
// executable and a map.
#include "context.hpp"
#include "script.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <elf.h>

namespace skarn_elf_link {

// Runs a link's passes in a fixed order over one shared Context and packages what they leave
// there. The link function reads inputs, resolves symbols and matches the script, marks live
// sections, lays out, relocates, then calls hand_out, which fills the executable and, when asked
// for, the map. If reading reports errors, the later passes are skipped. The result keeps the
// whole Context, because the executable's section bytes are spans of its output buffer. Entry
// choice follows a fallback chain: the option, then the script's ENTRY, then a default name.
std::string entry_name(const Context& context) {
  if (const auto& entry = context.options.entry)
    return *entry;
  if (const auto& script = context.options.script)
    if (const auto& entry = script->entry)
      return *entry;
  return "_start";
}

// Lives on the heap behind a unique_ptr, so moving a LinkResult moves one pointer and leaves the
// Context where it is. That matters because symbol_index holds a reference to the Context's own
// symbols, and executable holds spans of its buffer.
struct LinkResult::State {
  explicit State(const LinkOptions& options) : context(options) {}
  Context context;
  Executable executable;
  LinkMap map;
};

// These members are defined here, after State is complete, since destroying a unique_ptr<State>
// needs the full type.
LinkResult::LinkResult() = default;
LinkResult::LinkResult(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
LinkResult::LinkResult(LinkResult&&) noexcept = default;
LinkResult& LinkResult::operator=(LinkResult&&) noexcept = default;
LinkResult::~LinkResult() = default;

// Needs a result that holds a state; a default-constructed or moved-from one has a null state_.
const Executable& LinkResult::executable() const noexcept {
  return state_->executable;
}
const LinkMap& LinkResult::map() const noexcept {
  return state_->map;
}

namespace {

// Decides whether a local goes into the symbol table, and helps fill_map choose as well.
// Undefined, unnamed and section symbols are left out, and so are those whose section got no place
// in the output.
bool listed_local(const LinkedFile& file, const FileSymbol& symbol) {
  if (symbol.binding != STB_LOCAL || symbol.name_size == 0 || symbol.type == STT_SECTION)
    return false;
  // Absolute symbols are settled first because they have no section with which to index
  // file.output.
  if (symbol.kind == SymbolKind::absolute)
    return true;
  return symbol.kind == SymbolKind::defined && file.output[symbol.section] != no_output;
}

// The symbol's section must have an output section, since no_output would index past
// context.outputs; callers check this first. With the output section at 0x1000, the input section
// at offset 0x20 in it and a symbol value of 4, the result is 0x1024.
std::uint64_t local_value(const Context& context, const LinkedFile& file,
                          const FileSymbol& symbol) {
  if (symbol.kind != SymbolKind::defined)
    return symbol.value;
  return context.symbol_value(context.outputs[file.output[symbol.section]].address +
                              file.offset[symbol.section] + symbol.value);
}

std::optional<std::size_t> output_of(std::uint32_t output) {
  return output == no_output ? std::nullopt : std::optional<std::size_t>(output);
}

// Gives nullopt for a global that the output does not list: one with no definition, or one whose
// defining section was not placed. The value is taken as layout left it, so this must run after
// lay_out.
std::optional<OutputSymbol> listed_global(const Context& context, const GlobalSymbol& symbol) {
  OutputSymbol listed{symbol.name,
                      symbol.value,
                      0,
                      STT_NOTYPE,
                      static_cast<unsigned char>(symbol.weak ? STB_WEAK : STB_GLOBAL),
                      STV_DEFAULT,
                      output_of(symbol.output)};
  switch (symbol.definition) {
  case Definition::none: return std::nullopt;
  case Definition::section:
  case Definition::absolute: {
    // The size, type and visibility come from the winning file's own symbol, as GlobalSymbol does
    // not carry them.
    const FileSymbol& defined = context.files[symbol.file].object.symbols[symbol.symbol];
    if (symbol.definition == Definition::section && symbol.output == no_output)
      return std::nullopt;
    listed.size = defined.size;
    listed.type = defined.type;
    listed.visibility = defined.visibility;
    break;
  }
  case Definition::common:
    listed.size = symbol.common_size;
    listed.type = STT_OBJECT;
    break;
  // No input symbol stands behind these, so they keep size 0 and STT_NOTYPE from above.
  case Definition::defsym:
  case Definition::linker: break;
  }
  return listed;
}

// Locals file by file, then the globals, each part counted first and then
// filled in its place on every thread: millions of symbols, in the order one
// thread would list them.
void list_symbols(const Context& context, Executable& executable) {
  const std::size_t files = context.files.size();
  const Blocks blocks(context.symbols.size(), context.options.threads);
  const std::size_t chunks = blocks.count();
  const auto globals_in = [&](std::size_t b) {
    const auto [begin, end] = blocks.at(b);
    return std::span(context.symbols).subspan(begin, end - begin);
  };
  // One slot more than there are parts, so that start[part] is where a part begins and
  // start.back() is the total. Counts of 3, 0 and 2 become 0, 3, 3, 5, and the third part fills
  // slots 3 and 4.
  std::vector<std::size_t> start(files + chunks + 1);
  parallel_for(files + chunks, context.options.threads, [&](std::size_t part) {
    std::size_t count = 0;
    if (part < files) {
      const LinkedFile& file = context.files[part];
      for (const FileSymbol& symbol : file.object.symbols)
        count += listed_local(file, symbol) ? 1 : 0;
    } else {
      for (const GlobalSymbol& symbol : globals_in(part - files))
        count += listed_global(context, symbol) ? 1 : 0;
    }
    // Each part writes a slot of its own, so the threads need no lock.
    start[part + 1] = count;
  });
  for (std::size_t part = 0; part < files + chunks; ++part)
    start[part + 1] += start[part];
  // The size must be final before the second pass, which takes raw pointers into the array.
  resize_mapped(executable.symbols, start.back(), context.options.threads);
  parallel_for(files + chunks, context.options.threads, [&](std::size_t part) {
    OutputSymbol* out = executable.symbols.data() + start[part];
    if (part < files) {
      const LinkedFile& file = context.files[part];
      // The test has to match the counting pass exactly; a symbol accepted here but not counted
      // there would run into the next part's slots.
      for (const FileSymbol& symbol : file.object.symbols)
        if (listed_local(file, symbol))
          *out++ = {file.object.name_of(symbol),
                    local_value(context, file, symbol),
                    symbol.size,
                    symbol.type,
                    STB_LOCAL,
                    symbol.visibility,
                    symbol.kind == SymbolKind::defined ? output_of(file.output[symbol.section])
                                                       : std::nullopt};
      return;
    }
    for (const GlobalSymbol& symbol : globals_in(part - files))
      if (auto listed = listed_global(context, symbol))
        *out++ = *listed;
  });
}

void fill_map(const Context& context, LinkMap& map) {
  // Per file and section, the symbols it defines.
  std::vector<std::unordered_map<std::uint32_t, std::vector<MapSymbol>>> defined(
      context.files.size());
  for (std::uint32_t f = 0; f < context.files.size(); ++f) {
    const LinkedFile& file = context.files[f];
    // Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol.
    for (std::uint32_t index = 1; index < file.object.symbols.size(); ++index) {
      const FileSymbol& symbol = file.object.symbols[index];
      if (symbol.kind != SymbolKind::defined || file.output[symbol.section] == no_output)
        continue;
      if (listed_local(file, symbol)) {
        defined[f][symbol.section].push_back(
            {file.object.name_of(symbol), local_value(context, file, symbol)});
        continue;
      }
      const std::uint32_t global = file.globals[index];
      if (global == no_symbol)
        continue;
      const GlobalSymbol& winner = context.symbols[global];
      // A global is shown under the section that won it, so a losing weak or repeated definition
      // does not appear in the map.
      if (winner.definition == Definition::section && winner.file == f && winner.symbol == index)
        defined[f][symbol.section].push_back({winner.name, winner.value});
    }
  }
  // A script's commands, each where it stood among the pieces of its section.
  std::vector<std::vector<const ScriptMapRow*>> rows(context.outputs.size());
  std::vector<std::vector<MapInput>> before(context.outputs.size());
  for (const ScriptMapRow& row : context.script_rows) {
    if (row.output == no_output)
      map.trailing.push_back(row.row);
    else if (row.before)
      before[row.output].push_back(row.row);
    else
      rows[row.output].push_back(&row);
  }
  map.regions = context.regions;
  for (std::uint32_t o = 0; o < context.outputs.size(); ++o) {
    const OutputSectionPlan& output = context.outputs[o];
    MapSection section;
    section.section = o;
    section.commands = std::move(before[o]);
    auto next_row = rows[o].begin();
    // Emits the rows that stand before piece `position`. The iterator moves forward only, so the
    // rows must come in ascending position. A row at position 2 waits through the calls for 0 and
    // 1 and comes out just ahead of the third piece.
    const auto rows_before = [&](std::size_t position) {
      for (; next_row != rows[o].end() && (*next_row)->position <= position; ++next_row)
        section.inputs.push_back((*next_row)->row);
    };
    for (std::size_t p = 0; p < output.pieces.size(); ++p) {
      rows_before(p);
      const Piece& piece = output.pieces[p];
      const LinkedFile& file = context.files[piece.file];
      MapInput input;
      // Section 0 is ELF's reserved null section, so it can mark a common symbol without clashing
      // with a real input section.
      input.label = piece.section == 0 ? file.object.name + ":(COMMON)"
                                       : section_label(file.object, piece.section);
      input.address = output.address + piece.offset;
      input.load_address = output.load_address + piece.offset;
      input.size = piece.size;
      input.alignment = piece.alignment;
      if (piece.section == 0) {
        const GlobalSymbol& common = context.symbols[piece.symbol];
        input.symbols.push_back({common.name, common.value});
      } else if (auto found = defined[piece.file].find(piece.section);
                 found != defined[piece.file].end()) {
        // Moving the list out relies on an input section being a single piece; a second piece of
        // it would show no symbols.
        input.symbols = std::move(found->second);
        // Symbols at the same address stay in the order of the file's symbol table.
        stable_sort_by(input.symbols, [](const MapSymbol& symbol) { return symbol.value; });
      }
      section.inputs.push_back(std::move(input));
    }
    // Flushes rows placed after the last piece, including all rows of a section that has no
    // pieces.
    rows_before(SIZE_MAX);
    map.sections.push_back(std::move(section));
  }
}

void hand_out(LinkResult::State& state) {
  const Context& context = state.context;
  Executable& executable = state.executable;
  executable.elf64 = context.elf64;
  executable.machine = context.machine;
  executable.entry = context.entry;
  executable.strip = context.options.strip_all;
  executable.threads = context.options.threads;
  const std::span<const std::uint8_t> buffer = context.output_bytes();
  // Sections keep the order of context.outputs, so the output index in a symbol and the section
  // number in the map both index this list too.
  for (const OutputSectionPlan& output : context.outputs)
    executable.sections.push_back(
        {output.name, output.type, output.flags, output.address, output.load_address, output.size,
         output.alignment,
         output.type == SHT_NOBITS
             ? std::span<const std::uint8_t>()
             : buffer.subspan(output.offset_in_buffer, static_cast<std::size_t>(output.size))});
  if (!executable.strip)
    list_symbols(context, executable);
  if (context.options.want_map)
    fill_map(context, state.map);
}

} // namespace

std::optional<LinkResult> link(const LinkOptions& options, Diagnostics& diagnostics) {
  auto state = std::make_unique<LinkResult::State>(options);
  Context& context = state->context;
  // The names are string literals, so the views stay valid once handed to the caller.
  std::vector<std::pair<std::string_view, double>> phases;
  auto started = std::chrono::steady_clock::now();
  const auto timed = [&](std::string_view name, auto&& pass) {
    pass();
    const auto now = std::chrono::steady_clock::now();
    phases.emplace_back(name, std::chrono::duration<double>(now - started).count());
    started = now;
    return context.problems.errors() == 0;
  };
  // Layout needs whole inputs and relocation needs addresses; a duplicate
  // symbol stops neither, so that the undefined ones are reported with it.
  if (timed("read", [&] { load_inputs(context); })) {
    timed("resolve", [&] {
      resolve_symbols(context);
      context.builtin_layout = context.options.script == nullptr;
      // The raw pointer stays valid because the Context's own copy of the options holds the
      // script. It must be set before match_script, which works from it.
      context.script = context.builtin_layout ? &builtin_script() : context.options.script.get();
      match_script(context);
    });
    timed("gc", [&] { mark_live(context); });
    if (timed("layout", [&] { lay_out(context); }) && timed("relocate", [&] {
          report_undefined(context);
          relocate(context);
        }))
      timed("hand out", [&] { hand_out(*state); });
  }
  // Waits for the thread that gives pages back, on the failing path too, before the result is
  // handed over or the state destroyed.
  context.later.finish();
  // Read before the next line moves the problems out.
  const bool failed = context.problems.errors() != 0;
  // Replaces the whole of diagnostics, so phases and report must be filled in afterwards.
  diagnostics = std::move(context.problems).finish();
  diagnostics.phases = std::move(phases);
  diagnostics.report = std::move(context.report);
  if (failed)
    return std::nullopt;
  return LinkResult(std::move(state));
}

} // namespace skarn_elf_link

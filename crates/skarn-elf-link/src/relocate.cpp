// SPDX-License-Identifier: MIT
// Every live input section copied to its place in the output and relocated
// there through the library, on several threads. Each call gets the span of
// its own input section only: the library may rewrite, with the values they
// hold, up to 8 bytes past a field within the span it is given, and the
// bytes past an input section may be another thread's.
#include "context.hpp"
#include "diagnostics.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <skarn_elf/skarn_elf.hpp>

namespace skarn_elf_link {

namespace {

struct Task {
  std::uint32_t output = 0;
  const Piece* piece = nullptr;
};

struct TaskResult {
  std::vector<Problem> refusals; // at most the error limit
  std::size_t unreported = 0;
};

class SectionRelocator {
public:
  SectionRelocator(const Context& context, const LinkedFile& file, std::uint32_t section,
                   std::span<std::uint8_t> bytes, TaskResult& result)
      : context_(context), file_(file), section_(section), bytes_(bytes), result_(result) {}

  void run() {
    const InputSection& input = file_.object.sections[section_];
    for (const std::uint32_t index : input.relocations)
      apply(file_.object.relocation_sections[index], input.bytes);
  }

private:
  struct Resolved {
    std::optional<std::uint64_t> symbol; // S; nothing when reported already or refused
    bool refused = false;
  };

  void refuse(Problem refusal) {
    const std::size_t limit = context_.options.error_limit;
    if (limit != 0 && result_.refusals.size() >= limit) {
      ++result_.unreported;
      return;
    }
    result_.refusals.push_back(std::move(refusal));
  }

  [[nodiscard]] Place where(const RelocationEntry& entry) const {
    return place_in(file_, section_, entry.offset);
  }

  // A refusal of the entry, naming the symbol it refers to and where that is defined.
  [[nodiscard]] Problem refusal(const RelocationEntry& entry, std::string what) const {
    Problem problem{
        .kind = Problem::Kind::relocation, .place = where(entry), .what = std::move(what)};
    if (entry.symbol == 0)
      return problem;
    const FileSymbol& symbol = file_.object.symbols[entry.symbol];
    const std::uint32_t global = file_.globals[entry.symbol];
    if (global != no_symbol) {
      const GlobalSymbol& resolved = context_.symbols[global];
      problem.symbol = resolved.name;
      if (resolved.definition == Definition::section ||
          resolved.definition == Definition::absolute || resolved.definition == Definition::common)
        problem.notes.push_back({Note::Kind::defined_in, place_in(context_.files[resolved.file])});
      else if (resolved.definition == Definition::defsym)
        problem.notes.push_back({Note::Kind::defined_by_defsym});
      else if (resolved.definition == Definition::linker)
        problem.notes.push_back({Note::Kind::defined_by_linker});
      return problem;
    }
    if (symbol.type == STT_SECTION) {
      problem.symbol = file_.object.sections[symbol.section].name;
      problem.section_symbol = true;
      return problem;
    }
    problem.symbol = symbol.name;
    problem.notes.push_back({Note::Kind::defined_in, place_in(file_)});
    return problem;
  }

  Resolved resolve(const RelocationEntry& entry) {
    const auto& symbols = file_.object.symbols;
    if (entry.symbol >= symbols.size()) {
      refuse({.place = where(entry),
              .what = "symbol index " + std::to_string(entry.symbol) + " is past the " +
                      std::to_string(symbols.size()) + " symbols of " + file_.object.name});
      return {std::nullopt, true};
    }
    if (entry.symbol == 0)
      return {0, false};
    const std::uint32_t global = file_.globals[entry.symbol];
    if (global != no_symbol) {
      const GlobalSymbol& symbol = context_.symbols[global];
      if (symbol.definition == Definition::none)
        // Undefined symbols were reported by name; a weak one is 0.
        return {symbol.strongly_referenced ? std::nullopt : std::optional<std::uint64_t>(0),
                symbol.strongly_referenced};
      return {symbol.value, false};
    }
    const FileSymbol& local = symbols[entry.symbol];
    if (local.kind != SymbolKind::defined)
      return {local.value, false};
    if (file_.state[local.section] == SectionState::discarded) {
      refuse({.kind = Problem::Kind::discarded_section,
              .symbol = std::string(file_.object.sections[local.section].name),
              .section_symbol = true,
              .notes = {{Note::Kind::defined_in, place_in(file_)},
                        {Note::Kind::referenced_by, where(entry)}}});
      return {std::nullopt, true};
    }
    const std::uint32_t output = file_.output[local.section];
    if (output == no_output)
      return {local.value, false};
    return {context_.outputs[output].address + file_.offset[local.section] + local.value, false};
  }

  void apply(const RelocationSection& table, std::span<const std::uint8_t> original) {
    const std::uint32_t base = context_.options.base;
    batch_.clear();
    origin_.clear();
    for (std::size_t i = 0; i < table.count; ++i) {
      const RelocationEntry entry = file_.object.entry(table, i);
      const Resolved resolved = resolve(entry);
      if (!resolved.symbol)
        continue;
      auto addend = static_cast<std::uint64_t>(entry.addend);
      if (!table.rela) {
        auto held = skarn_elf::read_relocation(original, static_cast<std::size_t>(entry.offset),
                                               entry.type, 0);
        if (!held) {
          refuse(refusal(entry,
                         skarn_elf_cli::describe_refusal(
                             held.error(), {static_cast<std::size_t>(entry.offset), entry.type, 0},
                             base, original.size())));
          continue;
        }
        addend = *held;
      }
      batch_.push_back(
          {static_cast<std::size_t>(entry.offset), entry.type, *resolved.symbol + addend});
      origin_.push_back(entry);
    }
    auto applied = skarn_elf::apply_relocations(bytes_, batch_, base);
    if (applied)
      return;
    for (const auto& failure : applied.error()) {
      const skarn_elf::Relocation& relocation = batch_[failure.index];
      const RelocationEntry& entry = origin_[failure.index];
      refuse(refusal(
          entry, skarn_elf_cli::describe_refusal(failure.error, relocation, base, bytes_.size())));
    }
  }

  const Context& context_;
  const LinkedFile& file_;
  std::uint32_t section_;
  std::span<std::uint8_t> bytes_;
  TaskResult& result_;
  std::vector<skarn_elf::Relocation> batch_;
  std::vector<RelocationEntry> origin_;
};

// The pattern over `bytes` from its first byte on, doubling what is written
// each time; an empty pattern leaves the buffer's zeros.
void fill(std::span<std::uint8_t> bytes, std::span<const std::uint8_t> pattern) {
  if (pattern.empty() || bytes.empty())
    return;
  std::size_t done = std::min(pattern.size(), bytes.size());
  std::memcpy(bytes.data(), pattern.data(), done);
  while (done < bytes.size()) {
    const std::size_t step = std::min(done, bytes.size() - done);
    std::memcpy(bytes.data() + done, bytes.data(), step);
    done += step;
  }
}

} // namespace

void relocate(Context& context) {
  std::size_t total = 0;
  for (OutputSectionPlan& output : context.outputs) {
    output.offset_in_buffer = total;
    if (output.type != SHT_NOBITS)
      total += static_cast<std::size_t>(output.size);
  }
  context.buffer.reset(static_cast<std::uint8_t*>(std::calloc(std::max<std::size_t>(total, 1), 1)));
  if (!context.buffer)
    throw std::bad_alloc();
  context.buffer_size = total;
  std::vector<Task> tasks;
  for (std::uint32_t o = 0; o < context.outputs.size(); ++o) {
    const OutputSectionPlan& output = context.outputs[o];
    if (output.type == SHT_NOBITS)
      continue;
    for (const Piece& piece : output.pieces)
      if (piece.section != 0 &&
          context.files[piece.file].object.sections[piece.section].type != SHT_NOBITS)
        tasks.push_back({o, &piece});
  }
  std::vector<TaskResult> results(tasks.size());
  const std::span<std::uint8_t> buffer = context.output_bytes();
  parallel_for(tasks.size(), context.options.threads, [&](std::size_t i) {
    const Task& task = tasks[i];
    const Piece& piece = *task.piece;
    const LinkedFile& file = context.files[piece.file];
    const InputSection& input = file.object.sections[piece.section];
    const auto bytes = buffer.subspan(context.outputs[task.output].offset_in_buffer +
                                          static_cast<std::size_t>(piece.offset),
                                      input.bytes.size());
    if (!input.bytes.empty())
      std::memcpy(bytes.data(), input.bytes.data(), input.bytes.size());
    SectionRelocator(context, file, piece.section, bytes, results[i]).run();
  });
  // A script's data statements and fill, where no input section lies.
  for (const OutputSectionPlan& output : context.outputs) {
    if (output.type == SHT_NOBITS)
      continue;
    const auto section = buffer.subspan(output.offset_in_buffer);
    for (const auto& [offset, bytes] : output.data)
      std::memcpy(section.data() + offset, bytes.data(), bytes.size());
    for (const auto& [offset, size] : output.gaps)
      fill(section.subspan(offset, size), output.fill);
  }
  for (TaskResult& result : results) {
    for (Problem& refusal : result.refusals)
      context.problems.report(std::move(refusal));
    context.problems.count_unreported(result.unreported);
  }
}

} // namespace skarn_elf_link

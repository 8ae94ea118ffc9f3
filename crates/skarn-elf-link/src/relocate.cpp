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
#include <limits>
#include <memory>
#include <new>
#include <skarn_elf/skarn_elf.hpp>
#include <sys/mman.h>

namespace skarn_elf_link {

namespace {

struct Task {
  std::uint32_t output = 0;
  const Piece* piece = nullptr;
  std::size_t order = 0; // in output order, the order its problems are reported in
};

// Some of one file's tasks, in output order.
struct Chunk {
  std::uint32_t file = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A thread's buffers for one section's entries, kept from section to
// section: a link has millions of sections, and two allocations each cost
// more than most of them take to relocate.
struct Scratch {
  std::unique_ptr<skarn_elf::Relocation[]> batch;
  std::unique_ptr<std::size_t[]> origin; // each batch entry's index in its table
  std::size_t capacity = 0;
  // Room for `count` entries; what the buffers held is not kept, nor are they cleared.
  void reserve(std::size_t count) {
    if (count <= capacity)
      return;
    capacity = std::max(count, 2 * capacity);
    batch = std::make_unique_for_overwrite<skarn_elf::Relocation[]>(capacity);
    origin = std::make_unique_for_overwrite<std::size_t[]>(capacity);
  }
};

constexpr std::uint64_t unsettled = std::numeric_limits<std::uint64_t>::max();

struct TaskResult {
  // With their task's order; at most the error limit.
  std::vector<std::pair<std::size_t, Problem>> refusals;
  std::size_t unreported = 0;
};

class SectionRelocator {
public:
  SectionRelocator(const Context& context, std::span<const std::uint64_t> values,
                   const LinkedFile& file, std::uint32_t section, std::span<std::uint8_t> bytes,
                   std::size_t order, TaskResult& result, Scratch& scratch)
      : context_(context), values_(values), file_(file), section_(section), bytes_(bytes),
        order_(order), result_(result), scratch_(scratch) {}

  void run() {
    const InputSection& input = file_.object.sections[section_];
    for (const std::uint32_t index : file_.object.relocations_of(section_))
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
    result_.refusals.emplace_back(order_, std::move(refusal));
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
    problem.symbol = file_.object.name_of(symbol);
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
    if (file_.object.elf64)
      table.rela ? apply_as<Elf64_Rela>(table, original) : apply_as<Elf64_Rel>(table, original);
    else
      table.rela ? apply_as<Elf32_Rela>(table, original) : apply_as<Elf32_Rel>(table, original);
  }

  // One table's entries, of layout `Raw`, resolved into a batch for the library.
  template <class Raw>
  void apply_as(const RelocationSection& table, std::span<const std::uint8_t> original) {
    const std::uint32_t base = context_.options.base;
    scratch_.reserve(table.count);
    skarn_elf::Relocation* const batch_entries = scratch_.batch.get();
    std::size_t* const origin = scratch_.origin.get();
    const std::span<const std::uint32_t> globals(file_.globals);
    const std::span<const std::uint64_t> values = values_;
    std::size_t count = 0;
    for (std::size_t i = 0; i < table.count; ++i) {
      const RelocationEntry entry = ObjectFile::entry_as<Raw>(table, i);
      // Most entries name a global that is defined; the rest take resolve().
      std::uint64_t value = 0;
      const std::uint32_t global =
          entry.symbol < globals.size() ? globals[entry.symbol] : no_symbol;
      if (global != no_symbol && values[global] != unsettled) {
        value = values[global];
      } else {
        const Resolved resolved = resolve(entry);
        if (!resolved.symbol)
          continue;
        value = *resolved.symbol;
      }
      auto addend = static_cast<std::uint64_t>(entry.addend);
      if constexpr (!requires(Raw raw) { raw.r_addend; }) {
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
      batch_entries[count] = {static_cast<std::size_t>(entry.offset), entry.type, value + addend};
      origin[count] = i;
      ++count;
    }
    const std::span<const skarn_elf::Relocation> batch(batch_entries, count);
    auto applied = skarn_elf::apply_relocations(bytes_, batch, base);
    if (applied)
      return;
    for (const auto& failure : applied.error())
      refuse(refusal(ObjectFile::entry_as<Raw>(table, origin[failure.index]),
                     skarn_elf_cli::describe_refusal(failure.error, batch[failure.index], base,
                                                     bytes_.size())));
  }

  const Context& context_;
  std::span<const std::uint64_t> values_;
  const LinkedFile& file_;
  std::uint32_t section_;
  std::span<std::uint8_t> bytes_;
  std::size_t order_;
  TaskResult& result_;
  Scratch& scratch_;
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

namespace {

constexpr std::size_t huge_page = std::size_t{1} << 21;

std::size_t in_huge_pages(std::size_t size) {
  return (size + huge_page - 1) & ~(huge_page - 1);
}

} // namespace

OutputBuffer::OutputBuffer(std::size_t size, bool huge) : size_(size), mapped_(size) {
  if (size == 0)
    return;
  if (!huge || size < huge_page) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
      throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(data);
    return;
  }
  if (size > std::numeric_limits<std::size_t>::max() / 2)
    throw std::bad_alloc();
  // Mapped a huge page further, then cut to start on one.
  mapped_ = in_huge_pages(size);
  void* reserved = ::mmap(nullptr, mapped_ + huge_page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED)
    throw std::bad_alloc();
  auto* start = static_cast<std::uint8_t*>(reserved);
  const std::size_t lead =
      (huge_page - reinterpret_cast<std::uintptr_t>(start) % huge_page) % huge_page;
  if (lead != 0)
    ::munmap(start, lead);
  ::munmap(start + lead + mapped_, huge_page - lead);
  data_ = start + lead;
  // Only advice: where huge pages are off, the buffer simply gets small ones.
  static_cast<void>(::madvise(data_, mapped_, MADV_HUGEPAGE));
}

OutputBuffer::~OutputBuffer() {
  if (data_ != nullptr)
    ::munmap(data_, mapped_);
}

namespace {

// 0 to count - 1 in an order whose first `ways`, and each `ways` after them,
// lie count / ways apart. Neighbouring files are mapped by one page table,
// whose lock every page fault in them takes: threads that took a lot's
// files in file order waited there, each in its turn.
std::vector<std::size_t> spread_order(std::size_t count, std::size_t ways) {
  ways = std::max<std::size_t>(1, std::min(ways, count));
  const std::size_t stride = (count + ways - 1) / ways;
  std::vector<std::size_t> order;
  order.reserve(count);
  for (std::size_t step = 0; step < stride; ++step)
    for (std::size_t way = 0; way < ways; ++way)
      if (const std::size_t at = (way * stride) + step; at < count)
        order.push_back(at);
  return order;
}

// Per output section, the stretch of the buffer that chunks [begin, end) fill.
std::vector<std::span<std::uint8_t>> output_spans(const Context& context,
                                                  std::span<const Task> tasks,
                                                  std::span<const Chunk> chunks, std::size_t begin,
                                                  std::size_t end) {
  std::vector<std::pair<std::size_t, std::size_t>> stretch(context.outputs.size(), {SIZE_MAX, 0});
  for (std::size_t c = begin; c < end; ++c)
    for (std::size_t t = chunks[c].begin; t < chunks[c].end; ++t) {
      const Piece& piece = *tasks[t].piece;
      auto& [first, last] = stretch[tasks[t].output];
      first = std::min(first, static_cast<std::size_t>(piece.offset));
      last = std::max(last, static_cast<std::size_t>(piece.offset + piece.size));
    }
  const std::span<std::uint8_t> buffer = context.output_bytes();
  std::vector<std::span<std::uint8_t>> spans;
  for (std::size_t o = 0; o < stretch.size(); ++o)
    if (const auto [first, last] = stretch[o]; first < last)
      spans.push_back(buffer.subspan(context.outputs[o].offset_in_buffer + first, last - first));
  return spans;
}

} // namespace

void relocate(Context& context) {
  std::size_t total = 0;
  for (OutputSectionPlan& output : context.outputs) {
    output.offset_in_buffer = total;
    if (output.type != SHT_NOBITS)
      total += static_cast<std::size_t>(output.size);
  }
  // A fault on a huge page costs the one thread that fills the buffer a tenth
  // of the 512 small ones it stands for; where several fill it, every thread
  // that touches a huge page waits while its first toucher clears 2 MiB.
  const unsigned workers = worker_count(context.options.threads);
  context.buffer = OutputBuffer(total, workers == 1);
  // Per piece: an input section with bytes, in an output section with bytes.
  // Each asks its input section, a cache miss: on every thread, a block at a time.
  std::vector<std::vector<std::uint8_t>> copied(context.outputs.size());
  std::vector<std::pair<std::uint32_t, std::size_t>> blocks; // output, first piece
  constexpr std::size_t block = 4096;                        // pieces
  for (std::uint32_t o = 0; o < context.outputs.size(); ++o) {
    const OutputSectionPlan& output = context.outputs[o];
    if (output.type == SHT_NOBITS)
      continue;
    copied[o].resize(output.pieces.size());
    for (std::size_t begin = 0; begin < output.pieces.size(); begin += block)
      blocks.emplace_back(o, begin);
  }
  parallel_for(blocks.size(), context.options.threads, [&](std::size_t b) {
    const auto [o, begin] = blocks[b];
    const auto& pieces = context.outputs[o].pieces;
    for (std::size_t i = begin; i < std::min(pieces.size(), begin + block); ++i)
      copied[o][i] =
          pieces[i].section != 0 &&
          context.files[pieces[i].file].object.sections[pieces[i].section].type != SHT_NOBITS;
  });
  // A file's tasks together, so that its bytes can go once they are copied.
  std::vector<std::size_t> first(context.files.size() + 1, 0);
  std::size_t count = 0;
  for (std::uint32_t o = 0; o < context.outputs.size(); ++o)
    for (std::size_t i = 0; i < copied[o].size(); ++i)
      if (copied[o][i] != 0) {
        ++first[context.outputs[o].pieces[i].file + 1];
        ++count;
      }
  for (std::size_t f = 1; f < first.size(); ++f)
    first[f] += first[f - 1];
  std::vector<Task> tasks;
  resize_mapped(tasks, count, context.options.threads);
  std::size_t order = 0;
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::uint32_t o = 0; o < context.outputs.size(); ++o)
      for (std::size_t i = 0; i < copied[o].size(); ++i)
        if (copied[o][i] != 0) {
          const Piece& piece = context.outputs[o].pieces[i];
          tasks[next[piece.file]++] = {o, &piece, order++};
        }
  }
  // A big file in several chunks, so that one file does not keep one thread
  // busy while the rest wait.
  constexpr std::uint64_t chunk_bytes = std::uint64_t{1} << 20;
  std::vector<Chunk> chunks;
  for (std::uint32_t f = 0; f < context.files.size(); ++f) {
    std::size_t begin = first[f];
    std::uint64_t bytes = 0;
    for (std::size_t t = first[f]; t < first[f + 1]; ++t) {
      bytes += tasks[t].piece->size;
      if (bytes >= chunk_bytes || t + 1 == first[f + 1]) {
        chunks.push_back({f, begin, t + 1});
        begin = t + 1;
        bytes = 0;
      }
    }
  }
  // Each global's value in 8 bytes where its record takes 72, so that what
  // the entries look up stays in the cache; one without a definition (or
  // whose value is all ones) is `unsettled` and takes resolve().
  std::vector<std::uint64_t> values;
  resize_mapped(values, context.symbols.size(), context.options.threads);
  const Blocks value_blocks(values.size(), context.options.threads);
  parallel_for(value_blocks.count(), context.options.threads, [&](std::size_t b) {
    const auto [begin, end] = value_blocks.at(b);
    for (std::size_t g = begin; g < end; ++g)
      values[g] =
          context.symbols[g].definition != Definition::none ? context.symbols[g].value : unsettled;
  });
  std::vector<TaskResult> results(chunks.size());
  const std::span<std::uint8_t> buffer = context.output_bytes();
  // A few hundred files at a time, each lot's pages given back while the
  // next is relocated.
  constexpr auto lot = static_cast<std::uint32_t>(files_per_lot);
  std::size_t next_chunk = 0;
  for (std::uint32_t lot_begin = 0; lot_begin < context.files.size(); lot_begin += lot) {
    const std::uint32_t lot_end =
        std::min<std::uint32_t>(lot_begin + lot, static_cast<std::uint32_t>(context.files.size()));
    const std::size_t chunk_begin = next_chunk;
    while (next_chunk < chunks.size() && chunks[next_chunk].file < lot_end)
      ++next_chunk;
    // The output this lot fills, brought in first a page table to a thread:
    // threads that copy into one table at once each wait for its lock.
    if (workers > 1)
      map_in(output_spans(context, tasks, chunks, chunk_begin, next_chunk),
             context.options.threads);
    const std::vector<std::size_t> spread = spread_order(next_chunk - chunk_begin, workers);
    parallel_for(next_chunk - chunk_begin, context.options.threads, [&](std::size_t i) {
      const std::size_t c = chunk_begin + spread[i];
      const Chunk& chunk = chunks[c];
      const LinkedFile& file = context.files[chunk.file];
      Scratch scratch;
      for (std::size_t t = chunk.begin; t < chunk.end; ++t) {
        const Task& task = tasks[t];
        const Piece& piece = *task.piece;
        const InputSection& input = file.object.sections[piece.section];
        const auto bytes = buffer.subspan(context.outputs[task.output].offset_in_buffer +
                                              static_cast<std::size_t>(piece.offset),
                                          input.bytes.size());
        if (!input.bytes.empty())
          std::memcpy(bytes.data(), input.bytes.data(), input.bytes.size());
        SectionRelocator(context, values, file, piece.section, bytes, task.order, results[c],
                         scratch)
            .run();
      }
    });
    // Of these files only the names are read from here on.
    if (context.later.active()) {
      PageRelease release;
      for (std::uint32_t f = lot_begin; f < lot_end; ++f) {
        const LinkedFile& file = context.files[f];
        if (file.source != nullptr)
          release.add(*file.source, file.object.bytes(), file.object.still_read(false));
      }
      context.later.give_back(release);
    }
  }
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
  std::vector<std::pair<std::size_t, Problem>> refusals;
  for (TaskResult& result : results) {
    for (auto& refusal : result.refusals)
      refusals.push_back(std::move(refusal));
    context.problems.count_unreported(result.unreported);
  }
  stable_sort_by(refusals, [](const auto& refusal) { return refusal.first; });
  for (auto& refusal : refusals)
    context.problems.report(std::move(refusal.second));
}

} // namespace skarn_elf_link

// SPDX-License-Identifier: MIT
// What a relocation costs next to the floor (a bare store of precomputed
// bytes) and next to the same encoding with no checks at all. Every variant
// of a workload runs on the same list of entries and the same image, in one
// run, and the end of the run prints the ratios of the medians.
#include "skarn_elf/skarn_elf.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t image_base = 0x4c000;

struct Entry {
  std::size_t offset;
  std::uint32_t code;
  std::uint64_t value;
};

// The field's final bits and width, for the floor.
struct Prepared {
  std::size_t offset;
  std::uint64_t bits;
  std::uint32_t width;
};

// --- Encoding with no range, alignment or bounds test. ---

void put(std::uint8_t* at, auto v) {
  std::memcpy(at, &v, sizeof v);
}

void merge(std::uint8_t* at, std::uint32_t mask, std::uint64_t field) {
  std::uint32_t old;
  std::memcpy(&old, at, 4);
  put(at, (old & ~mask) | static_cast<std::uint32_t>(field));
}

// Out of line like the library, so both pay one call per entry.
[[gnu::noinline]] void unchecked(std::uint8_t* image, const Entry& e, std::uint32_t base) {
  std::uint8_t* at = image + e.offset;
  const std::uint64_t v = e.value;
  switch (e.code) {
  case 1: put(at, static_cast<std::uint8_t>(v)); break;
  case 2: put(at, static_cast<std::uint16_t>(v)); break;
  case 3: merge(at, 0xfffff, v); break;
  case 4: put(at, static_cast<std::uint32_t>(v)); break;
  case 5: put(at, v); break;
  case 6: put(at, static_cast<std::uint16_t>((v - base) >> 2)); break;
  case 7: merge(at, 0x3ffff, v >> 2); break;
  case 8: merge(at, 0x7ffff, v >> 2); break;
  case 9: {
    const std::uint64_t q = (v - base) >> 2;
    merge(at, 0xf0fff, ((q & 0xf000) << 4) | (q & 0xfff));
    break;
  }
  case 14: put(at, static_cast<std::uint16_t>(v >> 3)); break;
  case 15: put(at, static_cast<std::uint16_t>(v >> 4)); break;
  case 16: put(at, static_cast<std::uint16_t>(v >> 5)); break;
  case 17: merge(at, 0x1fffff, v); break;
  default: break;
  }
}

// --- The loop a linker writer writes: a switch on the type with lld's checks, inlined. ---

constexpr bool outside(std::size_t size, std::size_t offset, std::size_t width) {
  return offset > size || size - offset < width;
}

// Returns false for an entry the checks refuse; the image is then unchanged.
// Without `Store` it only checks.
template <bool Store = true>
[[gnu::always_inline]] inline bool checked(std::uint8_t* image, std::size_t size, const Entry& e,
                                           std::uint32_t base) {
  const std::size_t o = e.offset;
  const std::uint64_t v = e.value;
  std::uint8_t* at = image + o;
  const auto half = [&](std::uint64_t field) {
    if (field > 0xffff || outside(size, o, 2))
      return false;
    if constexpr (Store)
      put(at, static_cast<std::uint16_t>(field));
    return true;
  };
  const auto bits = [&](std::uint64_t field, int width) {
    if (field >> width != 0 || outside(size, o, 4))
      return false;
    if constexpr (Store)
      merge(at, (std::uint32_t{1} << width) - 1, field);
    return true;
  };
  switch (e.code) {
  case 0: return true;
  case 1:
    if (v > 0xff || o >= size)
      return false;
    if constexpr (Store)
      *at = static_cast<std::uint8_t>(v);
    return true;
  case 2: return half(v);
  case 3: return bits(v, 20);
  case 4:
    if (v > 0xffffffff || outside(size, o, 4))
      return false;
    if constexpr (Store)
      put(at, static_cast<std::uint32_t>(v));
    return true;
  case 5:
    if (outside(size, o, 8))
      return false;
    if constexpr (Store)
      put(at, v);
    return true;
  case 6: return v >= base && ((v - base) & 3) == 0 && half((v - base) >> 2);
  case 7: return (v & 3) == 0 && bits(v >> 2, 18);
  case 8: return (v & 3) == 0 && bits(v >> 2, 19);
  case 9: {
    if ((v & 3) != 0 || v < base)
      return false;
    const std::uint64_t q = (v - base) >> 2;
    if (q > 0xffff || outside(size, o, 4))
      return false;
    if constexpr (Store)
      merge(at, 0xf0fff, ((q & 0xf000) << 4) | (q & 0xfff));
    return true;
  }
  case 14: return (v & 7) == 0 && half(v >> 3);
  case 15: return (v & 15) == 0 && half(v >> 4);
  case 16: return (v & 31) == 0 && half(v >> 5);
  case 17: return bits(v, 21);
  default: return false;
  }
}

// --- Workloads. ---

std::uint64_t valid_value(std::uint32_t code, std::mt19937_64& rng) {
  const std::uint64_t r = rng();
  switch (code) {
  case 1: return r % 0x100;
  case 2: return r % 0x10000;
  case 3: return r % (1u << 20);
  case 4: return r % 0x100000000;
  case 6:
  case 9: return image_base + 4 * (r % 0x10000);
  case 7: return 4 * (r % (1u << 18));
  case 8: return 4 * (r % (1u << 19));
  case 14: return 8 * (r % 0x10000);
  case 15: return 16 * (r % 0x10000);
  case 16: return 32 * (r % 0x10000);
  case 17: return r % (1u << 21);
  default: return r;
  }
}

// An entry at the same place whose value its field cannot hold. Types 0 and
// 5 take every value, so their entries become type 4 ones.
Entry unrepresentable(Entry e, std::mt19937_64& rng) {
  const std::uint64_t r = rng() % 0x1000;
  switch (e.code) {
  case 0:
  case 5:
  case 4: return {e.offset, 4, (std::uint64_t{1} << 32) + r};
  case 1: return {e.offset, 1, 0x100 + r};
  case 2: return {e.offset, 2, 0x10000 + r};
  case 3: return {e.offset, 3, (1u << 20) + r};
  case 6: return {e.offset, 6, image_base - 1 - r};
  case 17: return {e.offset, 17, (1u << 21) + r};
  default: return {e.offset, e.code, 4 * r + 1}; // misaligned for every scaled code
  }
}

struct Workload {
  std::string name;
  std::size_t image_size;
  std::vector<Entry> entries;
  std::vector<Entry> invalid;
  std::vector<Prepared> prepared;
  std::vector<skarn_elf::Relocation> list;
  std::vector<std::uint8_t> image; // the bytes every variant starts from
};

using Mix = std::vector<std::pair<std::uint32_t, int>>;

// Roughly what a linker's relocation sections hold: mostly word fields and
// words, some halfwords, few bytes.
const Mix linker_mix = {
    {3, 10}, {7, 8}, {8, 8},  {9, 6},  {17, 8}, {4, 20}, {5, 12},
    {2, 6},  {6, 4}, {14, 3}, {15, 3}, {16, 2}, {1, 5},  {0, 5},
};

// The fields of instructions: every type that patches bits of a word.
const Mix word_field_mix = {{3, 1}, {7, 1}, {8, 1}, {9, 1}, {17, 1}};

// What data sections hold: bytes, halfwords, words and pointers.
const Mix data_mix = {{1, 1}, {2, 1}, {4, 2}, {5, 2}};

enum class Layout : std::uint8_t { ordered, shuffled, slots, words, every_other_word, packed };

// Ordered and shuffled fields sit at random offsets and may overlap; `slots`
// gives each field its own aligned 8-byte slot, in order, as a table or a
// section of 8-byte items would. `words` and `every_other_word` are code:
// fields in consecutive 4-byte instruction words, all of them or half.
// `packed` is data: each field at the next offset its width aligns.
struct Spec {
  std::string name;
  Mix mix;
  std::size_t image_size;
  std::size_t count; // for ordered, shuffled and slots; the others fill the image
  Layout layout;
};

std::unique_ptr<Workload> make_workload(const Spec& spec) {
  auto w = std::make_unique<Workload>();
  w->name = spec.name;
  w->image_size = spec.image_size;
  std::mt19937_64 rng(0x5eed);
  std::vector<std::uint32_t> codes;
  for (const auto& [code, weight] : spec.mix)
    codes.insert(codes.end(), static_cast<std::size_t>(weight), code);
  const auto pick = [&] { return codes[rng() % codes.size()]; };
  const std::size_t size = spec.image_size;
  std::vector<std::pair<std::size_t, std::uint32_t>> fields;
  switch (spec.layout) {
  case Layout::ordered:
  case Layout::shuffled:
  case Layout::slots: {
    std::vector<std::size_t> offsets(spec.count);
    for (std::size_t i = 0; i < spec.count; ++i)
      offsets[i] = spec.layout == Layout::slots ? 8 * (i % (size / 8 - 1)) : rng() % (size - 8);
    if (spec.layout == Layout::ordered)
      std::sort(offsets.begin(), offsets.end());
    for (const std::size_t offset : offsets)
      fields.emplace_back(offset, pick());
    break;
  }
  case Layout::words:
    for (std::size_t offset = 0; offset + 4 <= size; offset += 4)
      fields.emplace_back(offset, pick());
    break;
  case Layout::every_other_word:
    for (std::size_t offset = 0; offset + 4 <= size; offset += 8)
      fields.emplace_back(offset, pick());
    break;
  case Layout::packed:
    for (std::size_t offset = 0;;) {
      const std::uint32_t code = pick();
      const auto info = skarn_elf::relocation_info(code);
      const std::size_t width = info && info->width != 0 ? info->width : 1;
      offset = (offset + width - 1) / width * width;
      if (size - offset < width)
        break;
      fields.emplace_back(offset, code);
      offset += width;
    }
    break;
  }
  for (const auto& [offset, code] : fields) {
    const Entry e{offset, code, valid_value(code, rng)};
    w->entries.push_back(e);
    w->invalid.push_back(unrepresentable(e, rng));
    std::uint64_t bits = e.value;
    if (code == 6 || code == 9)
      bits -= image_base;
    const auto info = skarn_elf::relocation_info(code);
    w->prepared.push_back({offset, bits, info ? static_cast<std::uint32_t>(info->width) : 0});
    w->list.push_back({e.offset, e.code, e.value});
  }
  w->image.resize(size);
  std::mt19937_64 fill(1);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t r = fill();
    std::memcpy(w->image.data() + i, &r, std::min<std::size_t>(8, size - i));
  }
  return w;
}

// Benchmarks run in the order they were registered, so one workload at a time
// is kept: the large ones take hundreds of megabytes of entries.
const Workload& workload_of(const Spec* spec) {
  static const Spec* built = nullptr;
  static std::unique_ptr<Workload> workload;
  if (built != spec) {
    workload.reset();
    workload = make_workload(*spec);
    built = spec;
  }
  return *workload;
}

std::vector<std::uint8_t> image_for(const Workload& w) {
  return w.image;
}

void per_relocation(benchmark::State& state, std::size_t count) {
  state.counters["ns_per_reloc"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void bench_store(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  auto image = image_for(*w);
  std::uint8_t* base = image.data();
  for (auto _ : state) {
    for (const Prepared& p : w->prepared) {
      std::uint8_t* at = base + p.offset;
      switch (p.width) {
      case 1: put(at, static_cast<std::uint8_t>(p.bits)); break;
      case 2: put(at, static_cast<std::uint16_t>(p.bits)); break;
      case 4: put(at, static_cast<std::uint32_t>(p.bits)); break;
      case 8: put(at, p.bits); break;
      default: break;
      }
    }
    benchmark::ClobberMemory();
  }
  per_relocation(state, w->prepared.size());
}

void bench_unchecked(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  auto image = image_for(*w);
  for (auto _ : state) {
    for (const Entry& e : w->entries)
      unchecked(image.data(), e, image_base);
    benchmark::ClobberMemory();
  }
  per_relocation(state, w->entries.size());
}

// One call of `Apply`, a function with apply_relocation's signature, per entry.
template <auto Apply = skarn_elf::apply_relocation>
void apply_all(benchmark::State& state, const Workload& w, const std::vector<Entry>& entries) {
  auto image = image_for(w);
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const Entry& e : entries) {
      const auto result = Apply(image, e.offset, e.code, e.value, image_base);
      if (!result) [[unlikely]]
        ++failures;
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(failures);
  per_relocation(state, entries.size());
}

void bench_apply(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  apply_all(state, *w, w->entries);
}

void bench_error(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  apply_all(state, *w, w->invalid);
}

void bench_list(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  auto image = image_for(*w);
  for (auto _ : state) {
    const auto result = skarn_elf::apply_relocations(image, w->list, image_base);
    benchmark::DoNotOptimize(result.has_value());
    benchmark::ClobberMemory();
  }
  per_relocation(state, w->list.size());
}

void bench_read(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  auto image = image_for(*w);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const Entry& e : w->entries) {
      const auto value = skarn_elf::read_relocation(image, e.offset, e.code, image_base);
      sum += value ? *value : 1;
    }
    benchmark::DoNotOptimize(sum);
  }
  per_relocation(state, w->entries.size());
}

// The fit query a linker asks before it commits to a value.
void bench_fit(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  for (auto _ : state) {
    std::size_t fits = 0;
    for (const Entry& e : w->entries) {
      const auto range = skarn_elf::accepted_values(e.code, image_base);
      fits += range && range->contains(e.value);
    }
    benchmark::DoNotOptimize(fits);
  }
  per_relocation(state, w->entries.size());
}

// The checked switch inlined into the loop.
void bench_switch(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  auto image = image_for(*w);
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const Entry& e : w->entries)
      failures += !checked(image.data(), image.size(), e, image_base);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(failures);
  per_relocation(state, w->entries.size());
}

// The same switch all or nothing, as apply_relocations promises: every entry
// checked before the first is stored, which reads the list twice.
void bench_switch_twice(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  auto image = image_for(*w);
  std::size_t failures = 0;
  for (auto _ : state) {
    bool fits = true;
    for (const Entry& e : w->entries)
      fits &= checked<false>(image.data(), image.size(), e, image_base);
    if (fits)
      for (const Entry& e : w->entries)
        failures += !checked(image.data(), image.size(), e, image_base);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(failures);
  per_relocation(state, w->entries.size());
}

[[gnu::cold, gnu::noinline]] std::expected<void, skarn_elf::ElfError> refused() {
  return std::unexpected(skarn_elf::ElfError::Link{"refused"});
}

// Kept from interprocedural optimisation, as a call into the library is: no
// constant base folded in, no knowledge of which registers it leaves alone.
// clang has no noipa; noinline is the nearest it has.
#if defined(__clang__)
#define SKARN_ELF_BENCH_OPAQUE [[gnu::noinline]]
#else
#define SKARN_ELF_BENCH_OPAQUE [[gnu::noipa]]
#endif

// The same switch behind apply_relocation's signature and result, out of
// line: what one call per entry costs with each type's own code.
SKARN_ELF_BENCH_OPAQUE std::expected<void, skarn_elf::ElfError>
switch_call(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t code,
            std::uint64_t value, std::uint32_t base) {
  if (!checked(image.data(), image.size(), Entry{offset, code, value}, base)) [[unlikely]]
    return refused();
  return {};
}

void bench_switch_call(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  apply_all<switch_call>(state, *w, w->entries);
}

// What the interface alone costs: a call with apply_relocation's signature
// and result that does nothing.
SKARN_ELF_BENCH_OPAQUE std::expected<void, skarn_elf::ElfError>
empty_call(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t code,
           std::uint64_t value, std::uint32_t base) {
  benchmark::DoNotOptimize(image.data());
  benchmark::DoNotOptimize(offset + code + value + base);
  return {};
}

void bench_call(benchmark::State& state, const Spec* spec) {
  const Workload* w = &workload_of(spec);
  apply_all<empty_call>(state, *w, w->entries);
}

// --- The ratio table. ---

class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto counter = run.counters.find("ns_per_reloc");
      if (counter == run.counters.end())
        continue;
      // With repetitions only the median counts; a single run counts as its own.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
        continue;
      std::string name = run.run_name.function_name;
      const auto slash = name.rfind('/');
      medians_[name.substr(0, slash)][name.substr(slash + 1)] = counter->second.value * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Medians of every variant a workload ran, then the ratios; a variant that
  // did not run prints as a dash.
  void print_ratios() const {
    static constexpr const char* variants[] = {"store",        "unchecked", "switch", "switch_call",
                                               "switch_twice", "call",      "apply",  "error",
                                               "list",         "read",      "fit"};
    struct Ratio {
      const char* name;
      const char* over;
      const char* under;
    };
    static constexpr Ratio ratios[] = {
        {"apply/unc", "apply", "unchecked"},      {"apply/sto", "apply", "store"},
        {"apply/swi", "apply", "switch"},         {"apply/swcall", "apply", "switch_call"},
        {"list/swi", "list", "switch"},           {"list/sto", "list", "store"},
        {"list/swtwice", "list", "switch_twice"}, {"list/apply", "list", "apply"},
    };
    std::printf("\n%-24s", "workload (ns/reloc)");
    for (const char* v : variants)
      std::printf(" %12s", v);
    for (const Ratio& r : ratios)
      std::printf(" %12s", r.name);
    std::printf("\n");
    for (const auto& [workload, ns] : medians_) {
      const auto get = [&](const char* k) {
        const auto it = ns.find(k);
        return it == ns.end() ? 0.0 : it->second;
      };
      const auto show = [](double value) {
        if (value > 0 && value < 1e300)
          std::printf(" %12.3f", value);
        else
          std::printf(" %12s", "-");
      };
      std::printf("%-24s", workload.c_str());
      for (const char* v : variants)
        show(get(v));
      for (const Ratio& r : ratios)
        show(get(r.under) > 0 ? get(r.over) / get(r.under) : 0.0);
      std::printf("\n");
    }
  }

private:
  std::map<std::string, std::map<std::string, double>> medians_;
};

} // namespace

int main(int argc, char** argv) {
  struct Size {
    const char* name;
    std::size_t bytes;
    std::size_t entries;
  };
  const Size sizes[] = {
      {"L1", std::size_t{16} << 10, 4096},
      {"L2", std::size_t{512} << 10, 65536},
      {"256MiB", std::size_t{256} << 20, std::size_t{1} << 20},
  };
  std::vector<std::unique_ptr<Spec>> specs;
  std::vector<std::unique_ptr<Spec>> layouts; // the layouts a linker meets
  const auto add = [](auto& to, Spec spec) {
    to.push_back(std::make_unique<Spec>(std::move(spec)));
  };
  for (const Size& size : sizes)
    for (const bool ordered : {true, false})
      add(specs,
          {std::string("mix/") + (ordered ? "ordered/" : "shuffled/") + size.name, linker_mix,
           size.bytes, size.entries, ordered ? Layout::ordered : Layout::shuffled});
  add(specs, {"mix/slots/L2", linker_mix, sizes[1].bytes, sizes[1].entries, Layout::slots});
  for (const auto& [code, weight] : linker_mix) {
    (void)weight;
    add(specs, {"code" + std::to_string(code) + "/ordered/L2",
                {{code, 1}},
                sizes[1].bytes,
                sizes[1].entries,
                Layout::ordered});
  }
  const Size sections[] = {{"1MiB", std::size_t{1} << 20, 0}, {"64MiB", std::size_t{64} << 20, 0}};
  for (const Size& size : sections) {
    const std::string at = std::string("/") + size.name;
    const std::size_t slots = size.bytes / 8 - 1;
    add(layouts, {"words/mixed" + at, word_field_mix, size.bytes, 0, Layout::every_other_word});
    for (const std::uint32_t code : {3u, 7u, 8u, 9u, 17u, 4u})
      add(layouts,
          {"words/code" + std::to_string(code) + at, {{code, 1}}, size.bytes, 0, Layout::words});
    add(layouts, {"slots/code5" + at, {{5, 1}}, size.bytes, slots, Layout::slots});
    add(layouts, {"data/mixed" + at, data_mix, size.bytes, 0, Layout::packed});
    add(layouts, {"mix/ordered" + at, linker_mix, size.bytes, slots, Layout::ordered});
    add(layouts, {"mix/shuffled" + at, linker_mix, size.bytes, slots, Layout::shuffled});
  }

  struct Variant {
    const char* name;
    void (*run)(benchmark::State&, const Spec*);
  };
  // Every variant of one workload in turn, so that its entries are built once.
  const auto register_each = [](const std::vector<std::unique_ptr<Spec>>& of,
                                std::initializer_list<Variant> variants) {
    for (const auto& spec : of)
      for (const Variant& v : variants)
        benchmark::RegisterBenchmark((spec->name + "/" + v.name).c_str(), v.run, spec.get());
  };
  register_each(specs, {{"store", bench_store},
                        {"unchecked", bench_unchecked},
                        {"switch", bench_switch},
                        {"apply", bench_apply},
                        {"error", bench_error},
                        {"list", bench_list},
                        {"read", bench_read},
                        {"fit", bench_fit},
                        {"call", bench_call}});
  register_each(layouts, {{"store", bench_store},
                          {"switch", bench_switch},
                          {"switch_call", bench_switch_call},
                          {"switch_twice", bench_switch_twice},
                          {"apply", bench_apply},
                          {"list", bench_list},
                          {"call", bench_call}});

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
}

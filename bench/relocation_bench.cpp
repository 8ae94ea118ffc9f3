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
};

// Roughly what a linker's relocation sections hold: mostly word fields and
// words, some halfwords, few bytes.
const std::vector<std::pair<std::uint32_t, int>> linker_mix = {
    {3, 10}, {7, 8}, {8, 8},  {9, 6},  {17, 8}, {4, 20}, {5, 12},
    {2, 6},  {6, 4}, {14, 3}, {15, 3}, {16, 2}, {1, 5},  {0, 5},
};

enum class Layout : std::uint8_t { ordered, shuffled, slots };

// Ordered and shuffled fields sit at random offsets and may overlap; `slots`
// gives each field its own aligned 8-byte slot, in order, as a table or a
// section of 8-byte items would.
std::unique_ptr<Workload> make_workload(std::string name,
                                        const std::vector<std::pair<std::uint32_t, int>>& mix,
                                        std::size_t image_size, std::size_t count, Layout layout) {
  auto w = std::make_unique<Workload>();
  w->name = std::move(name);
  w->image_size = image_size;
  std::mt19937_64 rng(0x5eed);
  std::vector<std::uint32_t> codes;
  for (const auto& [code, weight] : mix)
    codes.insert(codes.end(), static_cast<std::size_t>(weight), code);
  std::vector<std::size_t> offsets(count);
  for (std::size_t i = 0; i < count; ++i)
    offsets[i] =
        layout == Layout::slots ? 8 * (i % (image_size / 8 - 1)) : rng() % (image_size - 8);
  if (layout == Layout::ordered)
    std::sort(offsets.begin(), offsets.end());
  for (const std::size_t offset : offsets) {
    const std::uint32_t code = codes[rng() % codes.size()];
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
  return w;
}

std::vector<std::uint8_t> image_for(const Workload& w) {
  std::vector<std::uint8_t> image(w.image_size);
  std::mt19937_64 rng(1);
  for (auto& b : image)
    b = static_cast<std::uint8_t>(rng());
  return image;
}

void per_relocation(benchmark::State& state, std::size_t count) {
  state.counters["ns_per_reloc"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void bench_store(benchmark::State& state, const Workload* w) {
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

void bench_unchecked(benchmark::State& state, const Workload* w) {
  auto image = image_for(*w);
  for (auto _ : state) {
    for (const Entry& e : w->entries)
      unchecked(image.data(), e, image_base);
    benchmark::ClobberMemory();
  }
  per_relocation(state, w->entries.size());
}

void apply_all(benchmark::State& state, const Workload& w, const std::vector<Entry>& entries) {
  auto image = image_for(w);
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const Entry& e : entries) {
      const auto result = skarn_elf::apply_relocation(image, e.offset, e.code, e.value, image_base);
      if (!result) [[unlikely]]
        ++failures;
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(failures);
  per_relocation(state, entries.size());
}

void bench_apply(benchmark::State& state, const Workload* w) {
  apply_all(state, *w, w->entries);
}

void bench_error(benchmark::State& state, const Workload* w) {
  apply_all(state, *w, w->invalid);
}

void bench_list(benchmark::State& state, const Workload* w) {
  auto image = image_for(*w);
  for (auto _ : state) {
    const auto result = skarn_elf::apply_relocations(image, w->list, image_base);
    benchmark::DoNotOptimize(result.has_value());
    benchmark::ClobberMemory();
  }
  per_relocation(state, w->list.size());
}

void bench_read(benchmark::State& state, const Workload* w) {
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
void bench_fit(benchmark::State& state, const Workload* w) {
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

// What the interface alone costs: a call with apply_relocation's signature
// and result that does nothing.
[[gnu::noinline]] std::expected<void, skarn_elf::ElfError>
empty_call(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t code,
           std::uint64_t value, std::uint32_t base) {
  benchmark::DoNotOptimize(image.data());
  benchmark::DoNotOptimize(offset + code + value + base);
  return {};
}

void bench_call(benchmark::State& state, const Workload* w) {
  auto image = image_for(*w);
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const Entry& e : w->entries)
      failures += !empty_call(image, e.offset, e.code, e.value, image_base).has_value();
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(failures);
  per_relocation(state, w->entries.size());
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

  void print_ratios() const {
    std::printf("\n%-24s %7s %9s %7s %7s %7s %7s %7s %7s %9s %9s %9s\n", "workload (ns/reloc)",
                "store", "unchecked", "call", "apply", "error", "list", "read", "fit", "apply/unc",
                "apply/sto", "list/app");
    for (const auto& [workload, ns] : medians_) {
      const auto get = [&](const char* k) {
        const auto it = ns.find(k);
        return it == ns.end() ? 0.0 : it->second;
      };
      const double apply = get("apply");
      std::printf("%-24s %7.3f %9.3f %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %9.3f %9.3f %9.3f\n",
                  workload.c_str(), get("store"), get("unchecked"), get("call"), apply,
                  get("error"), get("list"), get("read"), get("fit"), apply / get("unchecked"),
                  apply / get("store"), get("list") / apply);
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
  std::vector<std::unique_ptr<Workload>> workloads;
  for (const Size& size : sizes)
    for (const bool ordered : {true, false})
      workloads.push_back(make_workload(
          std::string("mix/") + (ordered ? "ordered/" : "shuffled/") + size.name, linker_mix,
          size.bytes, size.entries, ordered ? Layout::ordered : Layout::shuffled));
  workloads.push_back(
      make_workload("mix/slots/L2", linker_mix, sizes[1].bytes, sizes[1].entries, Layout::slots));
  for (const auto& [code, weight] : linker_mix) {
    (void)weight;
    workloads.push_back(make_workload("code" + std::to_string(code) + "/ordered/L2", {{code, 1}},
                                      sizes[1].bytes, sizes[1].entries, Layout::ordered));
  }

  for (const auto& w : workloads) {
    const Workload* p = w.get();
    benchmark::RegisterBenchmark((w->name + "/store").c_str(), bench_store, p);
    benchmark::RegisterBenchmark((w->name + "/unchecked").c_str(), bench_unchecked, p);
    benchmark::RegisterBenchmark((w->name + "/apply").c_str(), bench_apply, p);
    benchmark::RegisterBenchmark((w->name + "/error").c_str(), bench_error, p);
    benchmark::RegisterBenchmark((w->name + "/list").c_str(), bench_list, p);
    benchmark::RegisterBenchmark((w->name + "/read").c_str(), bench_read, p);
    benchmark::RegisterBenchmark((w->name + "/fit").c_str(), bench_fit, p);
    benchmark::RegisterBenchmark((w->name + "/call").c_str(), bench_call, p);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
}

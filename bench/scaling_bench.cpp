// SPDX-License-Identifier: MIT
// How throughput grows with threads: N threads (1, 2, 4, ... and the core
// count) each apply their own list to their own section, as a parallel linker
// would. The library shares nothing between calls, so the ratio to one thread
// should follow N until the cores or the memory system run out. The end of
// the run prints each median throughput and its ratio to one thread.
#include "skarn_elf/skarn_elf.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t image_base = 0x4c000;
constexpr std::size_t section_size = std::size_t{128} << 10; // fits a core's L2
constexpr std::size_t entries = 16384;

// A linker-like mix: mostly word fields and words, some halfwords, few bytes.
constexpr std::pair<std::uint32_t, unsigned> mix[] = {
    {4, 4}, {3, 2}, {7, 2}, {8, 2},  {9, 2},  {17, 2}, {2, 2},
    {6, 1}, {1, 1}, {5, 1}, {14, 1}, {15, 1}, {16, 1},
};

// One thread's section and its list, every entry accepted, ordered by offset.
struct Section {
  std::vector<std::uint8_t> image;
  std::vector<skarn_elf::Relocation> list;
};

Section make_section(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> codes;
  for (const auto& [code, weight] : mix)
    codes.insert(codes.end(), weight, code);
  Section s;
  s.image.resize(section_size);
  for (auto& b : s.image)
    b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint32_t code = codes[rng() % codes.size()];
    const auto info = skarn_elf::relocation_info(code);
    const auto range = skarn_elf::accepted_values(code, image_base);
    if (!info || !range)
      throw std::logic_error("the mix names a refused code");
    std::uint64_t value = range->lowest;
    if (range->step != 0) {
      const std::uint64_t steps = (range->highest - range->lowest) / range->step;
      const std::uint64_t k =
          steps == std::numeric_limits<std::uint64_t>::max() ? rng() : rng() % (steps + 1);
      value += k * range->step;
    }
    s.list.push_back({rng() % (section_size - info->width + 1), code, value});
  }
  std::ranges::sort(s.list, {}, &skarn_elf::Relocation::offset);
  return s;
}

void bench_apply(benchmark::State& state) {
  Section s = make_section(static_cast<std::uint64_t>(state.thread_index()) + 1);
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const skarn_elf::Relocation& e : s.list)
      if (!skarn_elf::apply_relocation(s.image, e.offset, e.type, e.value, image_base)) [[unlikely]]
        ++failures;
    benchmark::ClobberMemory();
  }
  if (failures != 0)
    state.SkipWithError("an entry was refused");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.list.size()));
}

void bench_list(benchmark::State& state) {
  Section s = make_section(static_cast<std::uint64_t>(state.thread_index()) + 1);
  bool refused = false;
  for (auto _ : state) {
    refused |= !skarn_elf::apply_relocations(s.image, s.list, image_base).has_value();
    benchmark::ClobberMemory();
  }
  if (refused)
    state.SkipWithError("the list was refused");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.list.size()));
}

// Median throughput per variant and thread count, and the ratios to one thread.
class ScalingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end())
        continue;
      // With repetitions only the median counts; a single run counts as its own.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
        continue;
      medians_[run.run_name.function_name][run.threads] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n%-8s %8s %22s %16s %12s\n", "variant", "threads", "Mrelocations/s (all)",
                "ratio to 1", "ratio / N");
    for (const auto& [variant, by_threads] : medians_) {
      const auto one = by_threads.find(1);
      for (const auto& [threads, rate] : by_threads) {
        const double ratio = one == by_threads.end() ? 0.0 : rate / one->second;
        std::printf("%-8s %8lld %22.1f %16.2f %12.2f\n", variant.c_str(),
                    static_cast<long long>(threads), rate / 1e6, ratio,
                    ratio / static_cast<double>(threads));
      }
    }
  }

private:
  std::map<std::string, std::map<std::int64_t, double>> medians_;
};

} // namespace

int main(int argc, char** argv) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int n = 1; n < cores; n *= 2)
    counts.push_back(n);
  counts.push_back(cores);

  const std::pair<const char*, void (*)(benchmark::State&)> variants[] = {{"apply", bench_apply},
                                                                          {"list", bench_list}};
  for (const auto& [name, function] : variants) {
    auto* b = benchmark::RegisterBenchmark(name, function)->UseRealTime();
    for (const int n : counts)
      b->Threads(n);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
}

// SPDX-License-Identifier: MIT
// The symbols' string table made on several threads against one filled a
// name at a time: the same bytes and offsets for any thread count, with
// repeats within and across blocks of symbols, empty names and names that
// begin one another.
#include "symbol_names.hpp"

#include <cstddef>
#include <deque>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using skarn_elf_link::OutputSymbol;
using skarn_elf_link::SymbolNames;

SymbolNames one_at_a_time(const std::vector<OutputSymbol>& symbols) {
  SymbolNames names{std::string(1, '\0'), {}};
  std::unordered_map<std::string_view, std::uint64_t> seen;
  for (const OutputSymbol& symbol : symbols) {
    if (symbol.name.empty()) {
      names.offsets.push_back(0);
      continue;
    }
    const auto [where, added] = seen.try_emplace(symbol.name, names.bytes.size());
    if (added) {
      names.bytes.append(symbol.name);
      names.bytes.push_back('\0');
    }
    names.offsets.push_back(where->second);
  }
  return names;
}

struct Case {
  const char* name;
  std::size_t count;
  // The name of symbol i.
  std::string (*name_of)(std::size_t);
};

const Case cases[] = {
    {"NoSymbols", 0, [](std::size_t) { return std::string(); }},
    {"OnlyEmptyNames", 40, [](std::size_t) { return std::string(); }},
    {"AllDistinct", 50'000, [](std::size_t i) { return "f" + std::to_string(i); }},
    // Far more symbols than names: each name's first comes in the first block.
    {"RepeatedAcrossBlocks", 70'000, [](std::size_t i) { return "s" + std::to_string(i % 977); }},
    // New names keep coming in every block, among repeats and empty ones.
    {"NewNamesInEveryBlock", 70'000,
     [](std::size_t i) {
       if (i % 5 == 0)
         return std::string();
       return i % 3 == 0 ? "new" + std::to_string(i) : "old" + std::to_string(i % 101);
     }},
    // Names that are prefixes of one another are different names.
    {"Prefixes", 30, [](std::size_t i) { return std::string(1 + (i * 7) % 6, 'a'); }},
};

void PrintTo(const Case& test_case, std::ostream* out) {
  *out << test_case.name;
}

class Tabled : public testing::TestWithParam<std::tuple<Case, unsigned>> {};

TEST_P(Tabled, AsOneNameAtATime) {
  const auto& [test_case, threads] = GetParam();
  std::deque<std::string> storage;
  std::vector<OutputSymbol> symbols;
  symbols.reserve(test_case.count);
  for (std::size_t i = 0; i < test_case.count; ++i)
    symbols.push_back({storage.emplace_back(test_case.name_of(i))});
  const SymbolNames expected = one_at_a_time(symbols);
  const SymbolNames made = skarn_elf_link::symbol_names(symbols, threads);
  EXPECT_EQ(made.bytes, expected.bytes);
  EXPECT_EQ(made.offsets, expected.offsets);
}

INSTANTIATE_TEST_SUITE_P(Names, Tabled,
                         testing::Combine(testing::ValuesIn(cases), testing::Values(1U, 3U, 0U)),
                         [](const testing::TestParamInfo<Tabled::ParamType>& info) {
                           const unsigned threads = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + "Threads" +
                                  (threads == 0 ? std::string("All") : std::to_string(threads));
                         });

} // namespace

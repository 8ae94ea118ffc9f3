// SPDX-License-Identifier: MIT
// The string table of an executable's symbols, made on several threads.
#pragma once

#include "output.hpp"
#include "parallel.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace skarn_elf_link {

struct SymbolNames {
  std::string bytes;                  // NUL-separated, starting with the empty name
  std::vector<std::uint64_t> offsets; // of each symbol's name in `bytes`
};

// Each distinct name of `symbols` once, in the order it first comes, after
// the empty name at offset 0, as a table filled one name at a time would
// hold them. The names hold no NUL.
[[nodiscard]] SymbolNames symbol_names(std::span<const OutputSymbol> symbols, unsigned threads);

} // namespace skarn_elf_link

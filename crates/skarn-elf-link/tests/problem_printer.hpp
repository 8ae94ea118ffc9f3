// SPDX-License-Identifier: MIT
// A problem in a test's failure message: its rendered lines, not its bytes.
#pragma once

#include "problems.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace skarn_elf_link {

inline void PrintTo(const Problem& problem, std::ostream* out) {
  std::vector<std::string> lines;
  render(problem, lines);
  for (std::size_t i = 0; i < lines.size(); ++i)
    *out << (i == 0 ? "" : " | ") << lines[i];
}

} // namespace skarn_elf_link

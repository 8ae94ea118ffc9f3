// SPDX-License-Identifier: MIT
// libFuzzer target for the relocation-list reader: any text is read without
// a fault, the same whether it is read in place (with readable padding) or
// copied, and a refusal points at a line and column inside the text.
#include "relocation_list.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto copied = skarn_elf_cli::read_relocation_list(text);

  std::vector<char> padded(size + skarn_elf_cli::list_padding, '\0');
  std::memcpy(padded.data(), data, size);
  const auto in_place =
      skarn_elf_cli::read_relocation_list(std::string_view(padded.data(), size), padded.size());
  if (copied != in_place)
    std::abort(); // where the text lies changed the answer

  if (!copied && copied.error().line != 0) {
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (copied.error().line > lines || copied.error().column == 0)
      std::abort(); // a place outside the text
  }
  return 0;
}

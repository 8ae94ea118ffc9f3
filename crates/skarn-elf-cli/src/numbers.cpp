// SPDX-License-Identifier: MIT
#include "numbers.hpp"

#include <charconv>
#include <memory>
#include <system_error>

namespace skarn_elf_cli {

namespace {

bool has_hex_prefix(std::string_view text) noexcept {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

} // namespace

std::optional<std::uint64_t> parse_number(std::string_view text) noexcept {
  int base = 10;
  if (has_hex_prefix(text)) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign, space or prefix, and reports overflow.
  std::uint64_t value = 0;
  const char* const first = std::to_address(text.begin());
  const char* const end = std::to_address(text.end());
  const auto [stop, status] = std::from_chars(first, end, value, base);
  if (status != std::errc{} || stop != end)
    return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t highest) noexcept {
  const auto value = parse_number(text);
  if (!value || *value > highest)
    return std::nullopt;
  return value;
}

} // namespace skarn_elf_cli

// SPDX-License-Identifier: MIT
#include "numbers.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <system_error>

namespace skarn_elf_cli {

namespace {

// Parsing happens once, in read_number, which strips a hexadecimal prefix, reads the digits and
// tells malformed text from too large a number; both parse_number overloads go through it and drop
// the reason.
bool has_hex_prefix(std::string_view text) noexcept {
  // A bare "0x" is not a prefix: it stays decimal, stops at the x and is refused.
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

} // namespace

std::expected<std::uint64_t, NumberError> read_number(std::string_view text,
                                                      std::uint64_t highest) noexcept {
  int base = 10;
  if (has_hex_prefix(text)) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign, space or prefix, and reports overflow once it
  // has read every digit.
  std::uint64_t value = 0;
  const char* const first = std::to_address(text.begin());
  const char* const end = std::to_address(text.end());
  const auto [stop, status] = std::from_chars(first, end, value, base);
  // Empty text leaves stop equal to end, so only the status refuses it. Junk after overflowing
  // digits is still not_a_number.
  if (stop != end || (status != std::errc{} && status != std::errc::result_out_of_range))
    return std::unexpected(NumberError::not_a_number);
  // On overflow value stays 0, which the comparison with highest would let through.
  if (status == std::errc::result_out_of_range || value > highest)
    return std::unexpected(NumberError::out_of_range);
  return value;
}

std::optional<std::uint64_t> parse_number(std::string_view text) noexcept {
  return parse_number(text, UINT64_MAX);
}

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t highest) noexcept {
  const auto value = read_number(text, highest);
  return value ? std::optional(*value) : std::nullopt;
}

} // namespace skarn_elf_cli

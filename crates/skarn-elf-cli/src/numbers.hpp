// SPDX-License-Identifier: MIT
// Numbers as users write them: decimal or 0x hexadecimal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace skarn_elf_cli {

// The whole of `text` as an unsigned 64-bit number, decimal or 0x/0X
// hexadecimal; nothing for an empty text, a sign, spaces, junk or overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_number(std::string_view text) noexcept;

// The same, refusing anything above `highest`.
[[nodiscard]] std::optional<std::uint64_t> parse_number(std::string_view text,
                                                        std::uint64_t highest) noexcept;

// Why a text is refused as a number: not one at all, or a well-formed number
// above the highest the caller takes (past 64 bits too), which deserves
// other words.
enum class NumberError : std::uint8_t { not_a_number, out_of_range };

// The number `text` writes, as parse_number reads it, up to `highest`.
[[nodiscard]] std::expected<std::uint64_t, NumberError> read_number(std::string_view text,
                                                                    std::uint64_t highest) noexcept;

} // namespace skarn_elf_cli

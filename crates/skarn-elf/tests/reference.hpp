// An independent, deliberately plain model of the Vortan relocation rules,
// written with division and its own bounds test instead of the library's masks and
// shifts, used to judge the library on inputs no table lists.
#pragma once

#include "skarn_elf/skarn_elf.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>

namespace reference {

enum class Kind { ok, refused, invalid, outside };

struct Outcome {
  Kind kind = Kind::ok;
  std::uint64_t reported = 0; // the value an unrepresentable-value message names
  std::size_t width = 0;      // bytes of the image the field may touch, from the offset
  std::uint64_t mask = 0;     // bits of those bytes (little-endian) that belong to the field
  std::uint64_t bits = 0;     // what the field holds afterwards
};

inline Outcome expect(std::size_t size, std::size_t offset, std::uint32_t code, std::uint64_t value,
                      std::uint32_t base) {
  const auto invalid = [](std::uint64_t v) { return Outcome{Kind::invalid, v}; };
  const auto field = [&](std::size_t width, std::uint64_t mask, std::uint64_t bits) {
    if (width > size || offset > size - width)
      return Outcome{Kind::outside};
    return Outcome{Kind::ok, 0, width, mask, bits};
  };
  const auto halfword_scaled = [&](std::uint64_t unit) {
    if (value % unit != 0)
      return invalid(value);
    if (value / unit > 0xffff)
      return invalid(value / unit);
    return field(2, 0xffff, value / unit);
  };
  const auto word_field = [&](std::uint64_t unit, unsigned bits) {
    if (value % unit != 0)
      return invalid(value);
    const std::uint64_t q = value / unit;
    if (q >= (std::uint64_t{1} << bits))
      return invalid(q);
    return field(4, (std::uint64_t{1} << bits) - 1, q);
  };

  switch (code) {
  case 0: return Outcome{Kind::ok};
  case 1:
    if (value > 0xff || offset >= size)
      return invalid(value);
    return field(1, 0xff, value);
  case 2: return halfword_scaled(1);
  case 3: return word_field(1, 20);
  case 4:
    if (value > 0xffffffffu)
      return invalid(value);
    return field(4, 0xffffffffu, value);
  case 5: return field(8, ~std::uint64_t{0}, value);
  case 6: {
    if (base > value)
      return invalid(value);
    const std::uint64_t d = value - base;
    if (d % 4 != 0)
      return invalid(d);
    if (d / 4 > 0xffff)
      return invalid(d / 4);
    return field(2, 0xffff, d / 4);
  }
  case 7: return word_field(4, 18);
  case 8: return word_field(4, 19);
  case 9: {
    if (value % 4 != 0 || base > value)
      return invalid(value);
    const std::uint64_t q = (value - base) / 4;
    if (q > 0xffff)
      return invalid(q);
    return field(4, 0x000f0fff, (q % 4096) + (q / 4096) * 65536);
  }
  case 14: return halfword_scaled(8);
  case 15: return halfword_scaled(16);
  case 16: return halfword_scaled(32);
  case 17: return word_field(1, 21);
  default: return Outcome{Kind::refused};
  }
}

inline std::string message(std::uint32_t code, const Outcome& o) {
  std::ostringstream text;
  switch (o.kind) {
  case Kind::refused: text << "unknown Vortan relocation " << code; break;
  case Kind::invalid:
    text << "unrepresentable relocation type " << code << " value 0x" << std::hex << o.reported;
    break;
  case Kind::outside: text << "relocation outside section"; break;
  case Kind::ok: break;
  }
  return text.str();
}

// Judges one call: `before` and `after` are the whole image around it.
// Returns a description of the first broken rule, or nothing.
inline std::optional<std::string> verify(std::span<const std::uint8_t> before,
                                         std::span<const std::uint8_t> after, std::size_t offset,
                                         std::uint32_t code, std::uint64_t value,
                                         std::uint32_t base,
                                         const std::expected<void, skarn_elf::ElfError>& result) {
  const Outcome o = expect(before.size(), offset, code, value, base);
  std::ostringstream why;
  why << "code " << code << " offset " << offset << " value 0x" << std::hex << value << " base 0x"
      << base << std::dec << " size " << before.size() << ": ";

  if (o.kind != Kind::ok) {
    const skarn_elf::ElfError want = skarn_elf::ElfError::Link{message(code, o)};
    if (result.has_value()) {
      why << "succeeded, expected " << want;
      return why.str();
    }
    if (!(result.error() == want)) {
      why << "returned " << result.error() << ", expected " << want;
      return why.str();
    }
  } else if (!result.has_value()) {
    why << "returned " << result.error() << ", expected success";
    return why.str();
  }

  for (std::size_t i = 0; i < before.size(); ++i) {
    std::uint8_t keep = 0xff;
    std::uint8_t want = before[i];
    if (o.kind == Kind::ok && i >= offset && i - offset < o.width) {
      const auto shift = 8 * (i - offset);
      const auto m = static_cast<std::uint8_t>(o.mask >> shift);
      keep = static_cast<std::uint8_t>(~m);
      want = static_cast<std::uint8_t>((before[i] & keep) | ((o.bits >> shift) & m));
    }
    if (after[i] != want) {
      why << "byte " << i << " is 0x" << std::hex << int{after[i]} << ", expected 0x" << int{want}
          << " (was 0x" << int{before[i]} << ')';
      return why.str();
    }
  }
  return std::nullopt;
}

} // namespace reference

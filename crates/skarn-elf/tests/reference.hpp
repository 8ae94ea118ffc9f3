// SPDX-License-Identifier: MIT
// An independent, deliberately plain model of the Vortan relocation rules,
// written with division and its own bounds test instead of the library's masks and
// shifts, used to judge the library on inputs no table lists.
#pragma once

#include "skarn_elf/skarn_elf.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace reference {

enum class Kind : std::uint8_t { ok, refused, invalid, outside };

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
  const auto number = [](std::uint64_t n, int base) {
    char digits[32];
    auto* const end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
    return std::string(digits, end);
  };
  switch (o.kind) {
  case Kind::refused: return "unknown Vortan relocation " + number(code, 10);
  case Kind::invalid:
    return "unrepresentable relocation type " + number(code, 10) + " value 0x" +
           number(o.reported, 16);
  case Kind::outside: return "relocation outside section";
  case Kind::ok: break;
  }
  return {};
}

// Judges one call: `before` and `after` are the whole image around it.
// Returns a description of the first broken rule, or nothing.
inline std::optional<std::string> verify(std::span<const std::uint8_t> before,
                                         std::span<const std::uint8_t> after, std::size_t offset,
                                         std::uint32_t code, std::uint64_t value,
                                         std::uint32_t base,
                                         const std::expected<void, skarn_elf::ElfError>& result) {
  const Outcome o = expect(before.size(), offset, code, value, base);
  const auto broken = [&](const auto&... what) {
    std::ostringstream why;
    why << "code " << code << " offset " << offset << " value 0x" << std::hex << value << " base 0x"
        << base << std::dec << " size " << before.size() << ": ";
    (why << ... << what);
    return std::optional<std::string>(why.str());
  };

  if (o.kind != Kind::ok) {
    const skarn_elf::ElfError want = skarn_elf::ElfError::Link{message(code, o)};
    if (result.has_value())
      return broken("succeeded, expected ", want);
    if (!(result.error() == want))
      return broken("returned ", result.error(), ", expected ", want);
  } else if (!result.has_value()) {
    return broken("returned ", result.error(), ", expected success");
  }

  for (std::size_t i = 0; i < before.size(); ++i) {
    std::uint8_t want = before[i];
    if (o.kind == Kind::ok && i >= offset && i - offset < o.width) {
      const auto shift = 8 * (i - offset);
      const auto m = static_cast<std::uint8_t>(o.mask >> shift);
      want = static_cast<std::uint8_t>((before[i] & ~m) | ((o.bits >> shift) & m));
    }
    if (after[i] != want)
      return broken("byte ", i, " is ", int{after[i]}, ", expected ", int{want}, " (was ",
                    int{before[i]}, ')');
  }
  return std::nullopt;
}

// Bytes a type's field spans from its offset, by the plain rules above.
inline std::size_t width_of(std::uint32_t code) {
  switch (code) {
  case 0: return 0;
  case 1: return 1;
  case 2:
  case 6:
  case 14:
  case 15:
  case 16: return 2;
  case 5: return 8;
  default: return 4;
  }
}

// Judges a read of the field at `offset`: a field inside the image must give
// the one accepted value whose encoding is exactly what the field holds.
inline std::optional<std::string>
verify_read(std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t code,
            std::uint32_t base, const std::expected<std::uint64_t, skarn_elf::ElfError>& result) {
  std::ostringstream why;
  why << "read code " << code << " offset " << offset << " base 0x" << std::hex << base << std::dec
      << " size " << image.size() << ": ";
  const auto broken = [&](const auto&... what) {
    (why << ... << what);
    return std::optional<std::string>(why.str());
  };
  const auto refused = [&](const std::string& text) -> std::optional<std::string> {
    const skarn_elf::ElfError want = skarn_elf::ElfError::Link{text};
    if (result.has_value())
      return broken("gave 0x", std::hex, *result, ", expected ", want);
    if (!(result.error() == want))
      return broken("returned ", result.error(), ", expected ", want);
    return std::nullopt;
  };

  if (expect(image.size(), 0, code, 0, base).kind == Kind::refused)
    return refused(message(code, Outcome{Kind::refused}));
  const std::size_t width = width_of(code);
  if (code != 0 && (width > image.size() || offset > image.size() - width))
    return refused(message(code, Outcome{Kind::outside}));
  if (!result.has_value())
    return broken("returned ", result.error(), ", expected a value");
  if (code == 0)
    return *result == 0 ? std::nullopt : broken("gave 0x", std::hex, *result, " for type 0");

  const Outcome o = expect(image.size(), offset, code, *result, base);
  if (o.kind != Kind::ok)
    return broken("gave 0x", std::hex, *result, ", which the type refuses");
  for (std::size_t i = 0; i < width; ++i) {
    const auto m = static_cast<std::uint8_t>(o.mask >> (8 * i));
    const auto bits = static_cast<std::uint8_t>(o.bits >> (8 * i));
    if ((image[offset + i] & m) != (bits & m))
      return broken("gave 0x", std::hex, *result, ", whose byte ", std::dec, i, " would be ",
                    int{bits & m}, ", not ", int{image[offset + i] & m});
  }
  return std::nullopt;
}

// Judges the fit query for one value: it must agree with the plain rules on
// an image where every field fits.
inline std::optional<std::string> verify_fit(std::uint32_t code, std::uint64_t value,
                                             std::uint32_t base) {
  const auto range = skarn_elf::accepted_values(code, base);
  const Kind kind = expect(16, 0, code, value, base).kind;
  const char* broken = nullptr;
  if (kind == Kind::refused)
    broken = range ? "a range for a refused code" : nullptr;
  else if (!range)
    broken = "no range";
  else if (range->contains(value) != (kind == Kind::ok))
    broken = kind == Kind::ok ? "accepted value not contained" : "refused value contained";
  // Built only on failure: the allocation judge calls this around the query.
  if (broken == nullptr)
    return std::nullopt;
  std::ostringstream why;
  why << "fit code " << code << " value 0x" << std::hex << value << " base 0x" << base << ": "
      << broken;
  return why.str();
}

// What a list must do: its entries applied one at a time, in order, with
// every refusal and its index.
struct OneByOne {
  std::vector<std::uint8_t> image;
  std::vector<skarn_elf::RelocationFailure> failures;
};

inline OneByOne one_by_one(std::span<const std::uint8_t> before,
                           std::span<const skarn_elf::Relocation> entries, std::uint32_t base) {
  OneByOne want{{before.begin(), before.end()}, {}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto single = skarn_elf::apply_relocation(want.image, e.offset, e.type, e.value, base);
    if (!single)
      want.failures.push_back({i, std::move(single.error())});
  }
  return want;
}

} // namespace reference

// SPDX-License-Identifier: MIT
// skarn_elf: applies Vortan relocations to the bytes of an ELF section.
#pragma once

// Everything below needs std::expected; say so once instead of a page of errors.
#include <version>
#if !defined(__cpp_lib_expected)
#error "skarn_elf needs C++23 (std::expected): pass -std=c++23 or set CMAKE_CXX_STANDARD 23"
#else

#include "skarn_elf/export.hpp"
#include "skarn_elf/version.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace skarn_elf {

// The toolchain's one error value. The library itself only ever raises Link;
// the other alternatives are carried for the readers and tools that share it.
class ElfError {
public:
  // An operating-system error: a number or kind, optionally with a fixed
  // message or a boxed error of any type.
  struct Io {
    std::error_code code;
    std::string_view message{}; // fixed text with static storage
    std::shared_ptr<const std::exception> source{};
    friend bool operator==(const Io&, const Io&) = default;
  };

  // An error of the ELF object-file reader: one fixed message.
  struct Object {
    std::string_view message; // fixed text with static storage
    friend bool operator==(const Object&, const Object&) = default;
  };

  // An error of the JSON reader and writer, boxed to keep ElfError small.
  struct Json {
    enum class Kind : std::uint8_t { eof, syntax, data };
    struct Record {
      std::variant<std::string, Io, Kind> code;
      std::size_t line = 0;
      std::size_t column = 0;
      friend bool operator==(const Record&, const Record&) = default;
    };
    std::shared_ptr<const Record> record;
    friend bool operator==(const Json& a, const Json& b) {
      return a.record == b.record || (a.record && b.record && *a.record == *b.record);
    }
  };

  struct Tool {
    std::string message;
    friend bool operator==(const Tool&, const Tool&) = default;
  };

  struct Link {
    std::string message;
    friend bool operator==(const Link&, const Link&) = default;
  };

  using Value = std::variant<Io, Object, Json, Tool, Link>;

  ElfError(Io e) noexcept : value_(std::move(e)) {}
  ElfError(Object e) noexcept : value_(e) {}
  ElfError(Json e) noexcept : value_(std::move(e)) {}
  ElfError(Tool e) noexcept : value_(std::move(e)) {}
  ElfError(Link e) noexcept : value_(std::move(e)) {}

  // Which alternative is held, in the order Io, Object, Json, Tool, Link.
  [[nodiscard]] std::size_t index() const noexcept { return value_.index(); }
  template <class T> [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(value_);
  }
  template <class T> [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }
  [[nodiscard]] const Value& value() const noexcept { return value_; }

  friend bool operator==(const ElfError&, const ElfError&) = default;

private:
  Value value_;
};

// Debug rendering: the alternative's name and its payload in parentheses,
// texts quoted and escaped, e.g. Link("relocation outside section").
SKARN_ELF_API std::ostream& operator<<(std::ostream& os, const ElfError& error);

// The 32-bit little-endian word at `offset`; any offset is accepted and one
// whose word would leave the image is an error.
[[nodiscard]] SKARN_ELF_API std::expected<std::uint32_t, ElfError>
read_u32(std::span<const std::uint8_t> image, std::size_t offset);

// Copies `bytes` to `image` from `offset` on, all or nothing.
[[nodiscard]] SKARN_ELF_API std::expected<void, ElfError>
write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes);

// Checks that `value` fits the field that Vortan relocation type `relocation`
// names at `offset`, then patches it little-endian, keeping every other bit.
// On failure the image is untouched. A successful call never allocates.
// What it touches: it never reads or writes outside `image`, but it may
// rewrite, with the values they already hold, the bytes of `image` from
// `offset` up to 8 bytes on (type 0: the first 8 bytes of `image`). Threads
// that patch one buffer at once must therefore each pass their own sub-span,
// never the whole buffer.
[[nodiscard]] SKARN_ELF_API std::expected<void, ElfError>
apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t relocation,
                 std::uint64_t value, std::uint32_t image_base);

// The type codes of the Vortan relocation set; every other code is refused.
inline constexpr std::array<std::uint32_t, 14> relocation_types = {0, 1, 2, 3,  4,  5,  6,
                                                                   7, 8, 9, 14, 15, 16, 17};

// The values a type accepts for one image base: lowest, lowest + step, ..., highest.
struct ValueRange {
  std::uint64_t lowest;
  std::uint64_t highest;
  std::uint64_t step;
  [[nodiscard]] constexpr bool contains(std::uint64_t value) const noexcept {
    if (value < lowest || value > highest)
      return false;
    const std::uint64_t distance = value - lowest;
    // Every step of the relocation set is a power of two; a step of 0 holds lowest alone.
    if ((step & (step - 1)) == 0)
      return (distance & (step - 1)) == 0;
    return distance % step == 0;
  }
  friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

// What a type patches.
struct RelocationInfo {
  std::uint32_t type;
  std::size_t width;   // bytes it touches from the offset: 0, 1, 2, 4 or 8
  std::uint64_t mask;  // bits of those bytes, read as a little-endian number, that it may change
  bool image_relative; // measured from the image base (types 6 and 9)
  friend bool operator==(const RelocationInfo&, const RelocationInfo&) = default;
};

// What `relocation` patches, or nothing for a refused code.
[[nodiscard]] SKARN_ELF_API std::optional<RelocationInfo>
relocation_info(std::uint32_t relocation) noexcept;

// The values `relocation` accepts with `image_base`, or nothing for a refused
// code. For type 1 the offset must also lie inside the image.
[[nodiscard]] SKARN_ELF_API std::optional<ValueRange>
accepted_values(std::uint32_t relocation, std::uint32_t image_base) noexcept;

// The value the field at `offset` holds: lowest + step * k for the k stored
// there, so that applying it again changes nothing. Never reads outside the
// image; type 0 reads nothing and gives 0. A successful call never allocates.
[[nodiscard]] SKARN_ELF_API std::expected<std::uint64_t, ElfError>
read_relocation(std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t relocation,
                std::uint32_t image_base);

// One entry of a relocation section, already resolved to the value to place.
struct Relocation {
  std::size_t offset;
  std::uint32_t type;
  std::uint64_t value;
  friend bool operator==(const Relocation&, const Relocation&) = default;
};

// An entry that apply_relocation would refuse, with the error it would give.
struct RelocationFailure {
  std::size_t index;
  ElfError error;
  friend bool operator==(const RelocationFailure&, const RelocationFailure&) = default;
};

// Applies a whole list, all or nothing: every entry is checked before any is
// stored. On success the image equals applying the entries one by one, in
// order; otherwise it is untouched and every refused entry is listed, in
// order. A successful call never allocates.
// It touches what apply_relocation would for each entry: never anything
// outside `image`, but bytes of `image` near a field may be rewritten with the
// values they already hold, so threads that share a buffer pass disjoint
// sub-spans.
[[nodiscard]] SKARN_ELF_API std::expected<void, std::vector<RelocationFailure>>
apply_relocations(std::span<std::uint8_t> image, std::span<const Relocation> relocations,
                  std::uint32_t image_base);

} // namespace skarn_elf

#endif // __cpp_lib_expected

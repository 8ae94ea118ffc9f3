// SPDX-License-Identifier: MIT
#include "skarn_elf/skarn_elf.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>

namespace skarn_elf {
namespace {

// --- Verdicts and errors. ---

// What the checks of one entry found. Plain data, so the success path never
// touches an ElfError; the message is built only once a failure is certain.
enum class Fault : std::uint8_t { none, refused, unrepresentable, outside };

struct Verdict {
  Fault fault = Fault::none;
  std::uint64_t value = 0; // the value an unrepresentable message names
};

template <class T> void append_number(std::string& out, T number, int base) {
  std::array<char, std::numeric_limits<T>::digits + 1> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), number, base);
  out.append(digits.data(), end);
}

[[gnu::cold, gnu::noinline]] ElfError link_error(std::uint32_t code, Verdict v) {
  std::string message;
  switch (v.fault) {
  case Fault::refused:
    message = "unknown Vortan relocation ";
    append_number(message, code, 10);
    break;
  case Fault::unrepresentable:
    message = "unrepresentable relocation type ";
    append_number(message, code, 10);
    message += " value 0x";
    append_number(message, v.value, 16);
    break;
  case Fault::none: // never asked for: only failures get here
  case Fault::outside: message = "relocation outside section"; break;
  }
  return ElfError::Link{std::move(message)};
}

// Builds the failed result straight into the caller's return slot.
template <class T>
[[gnu::cold, gnu::noinline]] std::expected<T, ElfError> failure(std::uint32_t code, Verdict v) {
  return std::unexpected(link_error(code, v));
}

constexpr Verdict outside_section{Fault::outside};

constexpr Verdict unrepresentable(std::uint64_t value) {
  return {Fault::unrepresentable, value};
}

// --- Bounded little-endian access. ---

// Written so that no addition can wrap, whatever the offset.
constexpr bool outside(std::size_t size, std::size_t offset, std::size_t width) {
  return offset > size || size - offset < width;
}

template <class T> T load_le(const std::uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  if constexpr (std::endian::native == std::endian::big)
    v = std::byteswap(v);
  return v;
}

template <class T> void store_le(std::uint8_t* at, T v) {
  if constexpr (std::endian::native == std::endian::big)
    v = std::byteswap(v);
  std::memcpy(at, &v, sizeof v);
}

// --- The Vortan relocation set, one row per type code. ---

enum class Group : std::uint8_t { refused, none, byte, data, word_field, run };

struct Howto {
  Group group = Group::refused;
  std::uint8_t width = 0;  // bytes stored; 4 for a field inside a word
  std::uint8_t shift = 0;  // the value is a multiple of 2^shift and stored divided by it
  std::uint64_t limit = 0; // largest value the field takes, after the shift
  std::uint64_t mask = 0;  // bits of the stored bytes, read little-endian, the field occupies
  bool image_relative = false;
};

constexpr std::uint64_t all_bits(std::uint8_t width) {
  return width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
}

constexpr Howto data(std::uint8_t width, std::uint8_t shift = 0) {
  return {Group::data, width, shift, all_bits(width), all_bits(width), false};
}

constexpr Howto word_field(std::uint8_t bits, std::uint8_t shift = 0) {
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  return {Group::word_field, 4, shift, mask, mask, false};
}

constexpr Howto image_relative(Howto h) {
  h.image_relative = true;
  return h;
}

constexpr std::array<Howto, 18> howtos = {
    /* 0 */ Howto{Group::none},
    /* 1 */ Howto{Group::byte, 1, 0, 0xff, 0xff},
    /* 2 */ data(2),
    /* 3 */ word_field(20),
    /* 4 */ data(4),
    /* 5 */ data(8),
    /* 6 */ image_relative(data(2, 2)),
    /* 7 */ word_field(18, 2),
    /* 8 */ word_field(19, 2),
    // Bits 0-11 of the scaled value go to bits 0-11 of the word, bits 12-15 to bits 16-19.
    /* 9 */ Howto{Group::run, 4, 2, 0xffff, 0x000f0fff, true},
    /* 10 */ {}, // 10 to 13 are not Vortan relocations
    /* 11 */ {},
    /* 12 */ {},
    /* 13 */ {},
    /* 14 */ data(2, 3),
    /* 15 */ data(2, 4),
    /* 16 */ data(2, 5),
    /* 17 */ word_field(21),
};

constexpr Howto howto_of(std::uint32_t code) {
  return code < howtos.size() ? howtos[code] : Howto{};
}

// --- The same rows as plain constants, for paths with no jump on the type. ---

// For one base every type takes the same steps: k = (value - lowest) >> shift
// must be whole and at most `limit`, and the field holds k's bits under `low`
// in place and under `high` four bits up.
// Eight words, so that finding a row is one shift.
struct alignas(64) Row {
  std::uint64_t limit = 0;
  std::uint64_t mask = 0;     // bits of the 8 bytes from the offset, read little-endian, it changes
  std::uint64_t high = 0;     // bits of k that go four bits up
  std::uint64_t round = 0;    // the base is rounded up to a multiple of round + 1 ...
  std::uint64_t relative = 0; // ... and kept under this mask: none unless measured from it
  std::size_t width = 0;      // bytes the field spans from the offset
  std::size_t at_offset = 0;  // all ones, or none for a type that examines no offset
  std::uint64_t shift = 0;
};
static_assert(sizeof(Row) == 64);

constexpr Row row_of(const Howto& h) {
  Row r;
  if (h.group == Group::refused) {
    // A field wider than any image: a refused code fits nowhere.
    r.width = ~std::size_t{0};
    return r;
  }
  if (h.group == Group::none) {
    r.limit = ~std::uint64_t{0};
    return r;
  }
  const bool run = h.group == Group::run;
  r.limit = h.limit;
  r.mask = h.mask;
  // Bits 0-11 of the run relocation's value go to bits 0-11 of the word, bits 12-15 to bits 16-19.
  r.high = run ? 0xf000 : 0;
  // The run relocation tests alignment before it subtracts the base.
  r.round = run ? (std::uint64_t{1} << h.shift) - 1 : 0;
  r.relative = h.image_relative ? ~r.round : 0;
  r.width = h.width;
  r.at_offset = ~std::size_t{0};
  r.shift = h.shift;
  return r;
}

// Rows 0 to 17 by code, then one for every refused code.
constexpr std::uint32_t refused_row = howtos.size();

constexpr std::array<Row, howtos.size() + 1> rows = [] {
  std::array<Row, howtos.size() + 1> out{};
  for (std::size_t code = 0; code < howtos.size(); ++code)
    out[code] = row_of(howtos[code]);
  out[refused_row] = row_of(Howto{});
  return out;
}();

constexpr const Row& row_for(std::uint32_t code) {
  return rows[std::min(code, refused_row)];
}

// For k at most the limit: its bits under `high` move four bits up, the rest
// stay, and a field of no bits holds nothing.
constexpr std::uint64_t spread(std::uint64_t mask, std::uint64_t high, std::uint64_t k) {
  return (k & mask) | ((k & high) << 4);
}

constexpr std::uint64_t spread(const Row& r, std::uint64_t k) {
  return spread(r.mask, r.high, k);
}

constexpr std::uint64_t gather(const Row& r, std::uint64_t field) {
  return (field & ~(r.high | r.high << 4)) | ((field >> 4) & r.high);
}

constexpr bool fields_fill_their_masks() {
  for (std::size_t code = 0; code < howtos.size(); ++code)
    if (howtos[code].group != Group::none && howtos[code].group != Group::refused &&
        spread(rows[code], howtos[code].limit) != howtos[code].mask)
      return false;
  return true;
}
static_assert(fields_fill_their_masks(), "a field's largest value must fill exactly its mask");

// Below a least value of at most 2^32 + 3 the distance wraps to at least
// 2^64 - 2^33, which no rotation by a few bits brings down to a small limit.
constexpr bool below_lowest_never_fits() {
  return std::all_of(rows.begin(), rows.end(), [](const Row& r) {
    return r.relative == 0 || (r.limit < (std::uint64_t{1} << 32) && r.shift <= 8);
  });
}
static_assert(below_lowest_never_fits(), "a value below the base must fail the range compare");

constexpr std::uint64_t lowest_value(const Row& r, std::uint32_t image_base) {
  return (image_base + r.round) & r.relative;
}

constexpr std::optional<ValueRange> range_of(std::uint32_t code, std::uint32_t image_base) {
  if (howto_of(code).group == Group::refused)
    return std::nullopt;
  const Row& r = row_for(code);
  const std::uint64_t lowest = lowest_value(r, image_base);
  return ValueRange{lowest, lowest + (r.limit << r.shift), std::uint64_t{1} << r.shift};
}

// An accepted entry: where its field's bytes start and the bits they take.
struct Patch {
  std::size_t at;
  std::uint64_t field;
};

// Merges an accepted field under its mask: one 8-byte read-modify-write where
// 8 bytes remain, rewriting the neighbours inside the image with their own
// values; the field's own bytes near the end.
[[gnu::always_inline]] inline void store(std::uint8_t* image, std::size_t size, const Row& r,
                                         Patch patch) {
  std::uint8_t* at = image + patch.at;
  if (size - patch.at >= 8) [[likely]] {
    store_le<std::uint64_t>(at, (load_le<std::uint64_t>(at) & ~r.mask) | patch.field);
    return;
  }
  for (std::size_t i = 0; i < r.width; ++i) {
    const auto m = static_cast<std::uint8_t>(r.mask >> (8 * i));
    at[i] = static_cast<std::uint8_t>((at[i] & ~m) | (patch.field >> (8 * i)));
  }
}

// Stores an accepted field of a type known at compile time: exactly its
// bytes, read back only where the field keeps bits of a word.
template <Howto H>
[[gnu::always_inline]] inline void store_exact(std::uint8_t* at, std::uint64_t field) {
  if constexpr (H.width == 1) {
    *at = static_cast<std::uint8_t>(field);
  } else if constexpr (H.width == 2) {
    store_le<std::uint16_t>(at, static_cast<std::uint16_t>(field));
  } else if constexpr (H.width == 8) {
    store_le<std::uint64_t>(at, field);
  } else if constexpr (H.width == 4 && H.mask == 0xffffffff) {
    store_le<std::uint32_t>(at, static_cast<std::uint32_t>(field));
  } else if constexpr (H.width == 4) {
    constexpr auto mask = static_cast<std::uint32_t>(H.mask);
    store_le<std::uint32_t>(at, (load_le<std::uint32_t>(at) & ~mask) |
                                    static_cast<std::uint32_t>(field));
  }
}

[[gnu::always_inline]] inline std::uint64_t load_field(const std::uint8_t* image, std::size_t size,
                                                       const Row& r, std::size_t at_offset) {
  const std::uint8_t* at = image + at_offset;
  if (size - at_offset >= 8) [[likely]]
    return load_le<std::uint64_t>(at) & r.mask;
  std::uint64_t field = 0;
  for (std::size_t i = 0; i < r.width; ++i)
    field |= std::uint64_t{at[i]} << (8 * i);
  return field & r.mask;
}

// Hands `f` the row of `code` as a constant, so that each type's widths and
// masks are known when its path is compiled.
template <class F>
[[gnu::always_inline]] inline decltype(auto) dispatch(std::uint32_t code, F&& f) {
  switch (code) {
  case 0: return f.template operator()<howtos[0]>();
  case 1: return f.template operator()<howtos[1]>();
  case 2: return f.template operator()<howtos[2]>();
  case 3: return f.template operator()<howtos[3]>();
  case 4: return f.template operator()<howtos[4]>();
  case 5: return f.template operator()<howtos[5]>();
  case 6: return f.template operator()<howtos[6]>();
  case 7: return f.template operator()<howtos[7]>();
  case 8: return f.template operator()<howtos[8]>();
  case 9: return f.template operator()<howtos[9]>();
  case 14: return f.template operator()<howtos[14]>();
  case 15: return f.template operator()<howtos[15]>();
  case 16: return f.template operator()<howtos[16]>();
  case 17: return f.template operator()<howtos[17]>();
  default: return f.template operator()<Howto{}>();
  }
}

// Every check of a relocation from the same row the fast path uses, in the
// order that decides which failure is reported and with the value its message
// names; it depends on the image's length only, never on its bytes.
[[gnu::cold, gnu::noinline]] Verdict refusal(std::size_t size, std::size_t offset,
                                             std::uint32_t code, std::uint64_t value,
                                             std::uint32_t image_base) {
  const Group group = howto_of(code).group;
  if (group == Group::refused)
    return {Fault::refused};
  const Row& r = row_for(code);
  // The run relocation tests alignment on the absolute value, before the base.
  if ((value & r.round) != 0)
    return unrepresentable(value);
  const std::uint64_t lowest = lowest_value(r, image_base);
  if (value < lowest)
    return unrepresentable(value);
  const std::uint64_t distance = value - lowest;
  if (std::rotr(distance, static_cast<int>(r.shift)) > r.limit) {
    const std::uint64_t unit = (std::uint64_t{1} << r.shift) - 1;
    return unrepresentable((distance & unit) != 0 ? distance : distance >> r.shift);
  }
  if (outside(size, offset & r.at_offset, r.width))
    // The byte's own offset test reports the value, not the bounds.
    return group == Group::byte ? unrepresentable(value) : outside_section;
  return {};
}

// The whole failed result of apply_relocation, with its very arguments, so
// that the hot path leaves by a jump that moves nothing.
[[gnu::cold, gnu::noinline]] std::expected<void, ElfError>
refused_apply(std::span<std::uint8_t> image, std::size_t at, std::uint32_t code,
              std::uint64_t distance, std::uint32_t image_base) {
  const std::uint64_t value = distance + lowest_value(row_for(code), image_base);
  return failure<void>(code, refusal(image.size(), at, code, value, image_base));
}

// --- Lists, a block of entries at a time. ---

// Long enough that the test for one shared type costs little per entry, short
// enough that runs of one type in a mixed list still fill whole blocks.
constexpr std::size_t block_length = 32;

// Whether every entry of the block has the type of its first. In a mixed
// list the first few entries already differ, so that the whole block is read
// only when it is likely to be of one type.
bool one_type(std::span<const Relocation> block) {
  if (block.size() >= 4 && ((block[1].type ^ block[0].type) | (block[2].type ^ block[0].type) |
                            (block[3].type ^ block[0].type)) != 0)
    return false;
  std::uint32_t differ = 0;
  for (const Relocation& e : block)
    differ |= e.type ^ block.front().type;
  return differ == 0;
}

// For one type the rules come down to two bounds: the rotated distance from
// the least value and the offset, so the block needs only their largest.
template <Howto H>
bool block_fits_as(std::span<const Relocation> block, std::size_t size, std::uint32_t image_base) {
  constexpr Row r = row_of(H);
  if constexpr (H.group == Group::refused) {
    return false;
  } else if constexpr (H.group == Group::none) {
    return true;
  } else {
    const std::uint64_t lowest = lowest_value(r, image_base);
    std::uint64_t worst = 0;
    std::size_t last = 0;
    for (const Relocation& e : block) {
      worst = std::max(worst, std::rotr(e.value - lowest, static_cast<int>(r.shift)));
      last = std::max(last, e.offset);
    }
    return worst <= r.limit && !outside(size, last, r.width);
  }
}

template <Howto H>
void store_block_as(std::uint8_t* image, std::span<const Relocation> block,
                    std::uint32_t image_base) {
  constexpr Row r = row_of(H);
  if constexpr (H.group != Group::none && H.group != Group::refused) {
    const std::uint64_t lowest = lowest_value(r, image_base);
    for (const Relocation& e : block)
      store_exact<H>(image + e.offset, spread(r, (e.value - lowest) >> r.shift));
  }
}

// One type's rules for one call, with the base and the image's length folded
// in, so that an entry of a mixed block costs a few loads and compares.
struct alignas(64) Lane {
  std::uint64_t lowest = 0;
  std::uint64_t limit = 0;
  std::uint64_t shift = 0;
  std::size_t at_offset = 0;
  std::size_t end = 0; // the field fits when it starts below this
  std::uint64_t mask = 0;
  std::uint64_t high = 0;
  std::uint64_t keep = 0; // bits of the 8 bytes from the offset it leaves alone
};

using Lanes = std::array<Lane, refused_row + 1>;

Lanes lanes_for(std::size_t size, std::uint32_t image_base) {
  Lanes lanes{};
  for (std::size_t code = 0; code < lanes.size(); ++code) {
    const Row& r = rows[code];
    Lane& l = lanes[code];
    l.lowest = lowest_value(r, image_base);
    l.limit = r.limit;
    l.shift = r.shift;
    l.at_offset = r.at_offset;
    // Type 0 starts nowhere but at 0, and fits an image of any length.
    l.end = r.width > size ? 0 : std::max<std::size_t>(size - r.width + 1, 1);
    l.high = r.high;
    l.mask = r.mask;
    l.keep = ~r.mask;
  }
  return lanes;
}

const Lane& lane_for(const Lanes& lanes, std::uint32_t code) {
  return lanes[std::min(code, refused_row)];
}

// Every entry checked with no branch on its verdict; which ones failed is
// worked out again only when one did.
bool mixed_block_fits(std::span<const Relocation> block, const Lanes& lanes) {
  bool fits = true;
  for (const Relocation& e : block) {
    const Lane& l = lane_for(lanes, e.type);
    fits &= (std::rotr(e.value - l.lowest, static_cast<int>(l.shift)) <= l.limit) &
            ((e.offset & l.at_offset) < l.end);
  }
  return fits;
}

// The table's merge with the rows of this call: no check is left to make.
void store_mixed_block(std::uint8_t* image, std::size_t size, std::span<const Relocation> list,
                       std::size_t first, std::size_t count, const Lanes& lanes) {
  for (std::size_t i = first; i < first + count; ++i) {
    // A later entry's field starts on its way in from memory; type 0 may name any offset.
    if (i + 16 < list.size())
      __builtin_prefetch(image + std::min(list[i + 16].offset, size), 1);
    const Relocation& e = list[i];
    const Lane& l = lane_for(lanes, e.type);
    const std::uint64_t k = (e.value - l.lowest) >> l.shift;
    const std::uint64_t field = spread(l.mask, l.high, k);
    const std::size_t at = e.offset & l.at_offset;
    std::uint8_t* const p = image + at;
    if (size - at >= 8) [[likely]] {
      store_le<std::uint64_t>(p, (load_le<std::uint64_t>(p) & l.keep) | field);
      continue;
    }
    for (std::size_t b = 0; b < row_for(e.type).width; ++b) {
      const auto m = static_cast<std::uint8_t>(l.keep >> (8 * b));
      p[b] = static_cast<std::uint8_t>((p[b] & m) | (field >> (8 * b)));
    }
  }
}

[[gnu::cold, gnu::noinline]] std::vector<RelocationFailure>

refusals(std::size_t size, std::span<const Relocation> list, std::uint32_t image_base) {
  std::vector<RelocationFailure> failures;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Relocation& e = list[i];
    if (const Verdict v = refusal(size, e.offset, e.type, e.value, image_base);
        v.fault != Fault::none)
      failures.push_back({i, link_error(e.type, v)});
  }
  return failures;
}

// --- Debug rendering. ---

void quoted(std::ostream& os, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  os << '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
    case '"': os << "\\\""; break;
    case '\\': os << "\\\\"; break;
    case '\n': os << "\\n"; break;
    case '\r': os << "\\r"; break;
    case '\t': os << "\\t"; break;
    case '\0': os << "\\0"; break;
    default:
      if (u < 0x20 || u == 0x7f)
        os << "\\u{" << hex[u >> 4] << hex[u & 0xf] << '}';
      else
        os << c;
    }
  }
  os << '"';
}

void render(std::ostream& os, const ElfError::Io& io) {
  const std::string what = io.code.message();
  if (io.source) {
    os << "Custom { kind: " << io.code.category().name() << ':' << io.code.value() << ", error: ";
    quoted(os, io.source->what());
    os << " }";
  } else if (!io.message.empty()) {
    os << "SimpleMessage { kind: " << io.code.category().name() << ':' << io.code.value()
       << ", message: ";
    quoted(os, io.message);
    os << " }";
  } else {
    os << "Os { code: " << io.code.value() << ", category: ";
    quoted(os, io.code.category().name());
    os << ", message: ";
    quoted(os, what);
    os << " }";
  }
}

void render(std::ostream& os, const ElfError::Json& json) {
  if (!json.record) {
    os << "Error";
    return;
  }
  const auto& r = *json.record;
  os << "Error { code: ";
  if (const auto* text = std::get_if<std::string>(&r.code)) {
    quoted(os, *text);
  } else if (const auto* io = std::get_if<ElfError::Io>(&r.code)) {
    os << "Io(";
    render(os, *io);
    os << ')';
  } else {
    static constexpr std::array<const char*, 3> kinds = {"Eof", "Syntax", "Data"};
    os << kinds[static_cast<std::size_t>(std::get<ElfError::Json::Kind>(r.code))];
  }
  os << ", line: " << r.line << ", column: " << r.column << " }";
}

} // namespace

std::ostream& operator<<(std::ostream& os, const ElfError& error) {
  static constexpr std::array<const char*, 5> names = {"Io", "Object", "Json", "Tool", "Link"};
  os << names[error.index()] << '(';
  std::visit(
      [&os](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ElfError::Io> || std::is_same_v<T, ElfError::Json>)
          render(os, e);
        else
          quoted(os, e.message);
      },
      error.value());
  return os << ')';
}

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                std::size_t offset) {
  if (outside(image.size(), offset, 4)) [[unlikely]]
    return failure<std::uint32_t>(0, outside_section);
  return load_le<std::uint32_t>(image.data() + offset);
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                    std::span<const std::uint8_t> bytes) {
  if (outside(image.size(), offset, bytes.size())) [[unlikely]]
    return failure<void>(0, outside_section);
  // memmove: in C++ nothing stops a caller from passing bytes that alias the image.
  if (!bytes.empty())
    std::memmove(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  const Row& r = row_for(relocation);
  const std::size_t size = image.size();
  const std::uint64_t distance = value - lowest_value(r, image_base);
  const std::size_t at = offset & r.at_offset;
  if (std::rotr(distance, static_cast<int>(r.shift)) > r.limit || at > size || size - at < r.width)
      [[unlikely]]
    return refused_apply(image, at, relocation, distance, image_base);
  store(image.data(), size, r, Patch{at, spread(r, distance >> r.shift)});
  return {};
}

std::optional<RelocationInfo> relocation_info(std::uint32_t relocation) noexcept {
  const Howto h = howto_of(relocation);
  if (h.group == Group::refused)
    return std::nullopt;
  return RelocationInfo{relocation, h.width, h.mask, h.image_relative};
}

std::optional<ValueRange> accepted_values(std::uint32_t relocation,
                                          std::uint32_t image_base) noexcept {
  return range_of(relocation, image_base);
}

std::expected<std::uint64_t, ElfError> read_relocation(std::span<const std::uint8_t> image,
                                                       std::size_t offset, std::uint32_t relocation,
                                                       std::uint32_t image_base) {
  const Row& r = row_for(relocation);
  const std::size_t at = offset & r.at_offset;
  if (outside(image.size(), at, r.width)) [[unlikely]]
    return failure<std::uint64_t>(relocation, howto_of(relocation).group == Group::refused
                                                  ? Verdict{Fault::refused}
                                                  : outside_section);
  const std::uint64_t k = gather(r, load_field(image.data(), image.size(), r, at));
  return lowest_value(r, image_base) + (k << r.shift);
}

std::expected<void, std::vector<RelocationFailure>>
apply_relocations(std::span<std::uint8_t> image, std::span<const Relocation> relocations,
                  std::uint32_t image_base) {
  const std::size_t size = image.size();
  const std::size_t count = relocations.size();
  // Built only once a block of mixed types turns up.
  std::optional<Lanes> lanes;
  bool fits = true;
  for (std::size_t first = 0; first < count; first += block_length) {
    const auto block = relocations.subspan(first, std::min(block_length, count - first));
    if (one_type(block)) {
      fits &= dispatch(block.front().type, [&]<Howto H>() __attribute__((always_inline)) {
        return block_fits_as<H>(block, size, image_base);
      });
      continue;
    }
    if (!lanes)
      lanes = lanes_for(size, image_base);
    fits &= mixed_block_fits(block, *lanes);
  }
  if (!fits) [[unlikely]]
    return std::unexpected(refusals(size, relocations, image_base));
  // No check depends on the image's bytes, so every entry is still accepted.
  for (std::size_t first = 0; first < count; first += block_length) {
    const std::size_t length = std::min(block_length, count - first);
    const auto block = relocations.subspan(first, length);
    if (one_type(block))
      dispatch(block.front().type, [&]<Howto H>() __attribute__((always_inline)) {
        store_block_as<H>(image.data(), block, image_base);
      });
    else {
      if (!lanes)
        lanes = lanes_for(size, image_base);
      store_mixed_block(image.data(), size, relocations, first, length, *lanes);
    }
  }
  return {};
}

} // namespace skarn_elf

// The library's own self-checks, built only into the self-check executable.
#ifdef SKARN_ELF_SELFCHECK
#include <gtest/gtest.h>

#include <vector>

namespace skarn_elf {
namespace {

std::vector<std::uint8_t> le_bytes(std::uint32_t word) {
  std::vector<std::uint8_t> bytes(4);
  store_le(bytes.data(), word);
  return bytes;
}

std::uint32_t le_word(const std::vector<std::uint8_t>& bytes) {
  return load_le<std::uint32_t>(bytes.data());
}

TEST(tests, applies_vortan_fields) {
  auto bytes = le_bytes(0xfff00000);
  const auto low20 = apply_relocation(bytes, 0, 3, 0xabcde, 0x4c000);
  ASSERT_TRUE(low20.has_value()) << low20.error();
  ASSERT_EQ(le_word(bytes), 0xfffabcdeu);

  bytes = le_bytes(0xfff80000);
  const auto scaled19 = apply_relocation(bytes, 0, 8, 0x50120, 0x4c000);
  ASSERT_TRUE(scaled19.has_value()) << scaled19.error();
  ASSERT_EQ(le_word(bytes) & 0x7ffffu, 0x14048u);
}

TEST(tests, run_relocation_is_image_relative) {
  auto bytes = le_bytes(0xfff0f000);
  const auto run = apply_relocation(bytes, 0, 9, 0x50000, 0x4c000);
  ASSERT_TRUE(run.has_value()) << run.error();
  const std::uint32_t word = le_word(bytes);
  ASSERT_EQ(word & 0xf0fffu, 0x10000u);
}

} // namespace
} // namespace skarn_elf

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
#endif

// SPDX-License-Identifier: MIT
#include "reference.hpp"
#include "skarn_elf/skarn_elf.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using skarn_elf::apply_relocation;
using skarn_elf::ElfError;
using Bytes = std::vector<std::uint8_t>;

// Close to the top of size_t, so that offset + width wraps: far - 2 + 4 comes out as 1.
constexpr std::size_t far = std::numeric_limits<std::size_t>::max();
constexpr const char* outside = "relocation outside section";

// One call and what it must leave. With `error` set, the image must come back
// exactly as `before`.
struct Case {
  // Shown by SCOPED_TRACE when the case fails.
  const char* what;
  Bytes before;
  std::size_t offset;
  std::uint32_t code;
  std::uint64_t value;
  std::uint32_t base;
  // Compared on success alone; rows that expect an error leave it empty.
  Bytes after;
  // Empty means the call must succeed; otherwise the full text of the link error.
  std::string error{};
};

// The call patches its image in place, so each case works on a copy and keeps `before` for
// comparison. A refused call is checked for both its error and the untouched bytes. A failed
// ASSERT leaves this function and skips the later cases.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = c.before;
    const auto result = apply_relocation(image, c.offset, c.code, c.value, c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(image, c.after);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ElfError{ElfError::Link{c.error}});
      EXPECT_EQ(image, c.before);
    }
  }
}

// `hex` is the number the message names, in lower case without leading zeros. It is not always the
// value passed in: depending on the type and the failed check it can be the difference from the
// base or the scaled quotient.
std::string invalid(std::uint32_t code, const char* hex) {
  return "unrepresentable relocation type " + std::to_string(code) + " value 0x" + hex;
}

// Type 0 succeeds before offset, value or image size matter. An unknown code is likewise refused
// before the bounds are checked, and its message prints the code as an unsigned decimal.
TEST(Relocation, NoneAndRefusedCodes) {
  run({
      {"0 ignores offset and value", {1, 2}, far, 0, ~0ull, 7, {1, 2}},
      {"0 on an empty image", {}, 0, 0, 0, 0, {}},
      {"0 on an empty image, far offset", {}, far, 0, 1, 0, {}},
      {"10 refused", {0, 0, 0, 0}, 0, 10, 0, 0, {}, "unknown Vortan relocation 10"},
      {"13 refused", {0, 0, 0, 0}, 0, 13, 0, 0, {}, "unknown Vortan relocation 13"},
      {"18 refused on empty image", {}, far, 18, ~0ull, 0, {}, "unknown Vortan relocation 18"},
      {"largest code", {}, 0, 0xffffffff, 0, 0, {}, "unknown Vortan relocation 4294967295"},
  });
}

// Type 1 differs from the wider types: an offset at or past the end gives the
// unrepresentable-value message, even for a value that fits a byte, and not the "outside" one.
TEST(Relocation, Byte) {
  run({
      {"stores its byte", {0xaa, 0xbb}, 1, 1, 0x7f, 0, {0xaa, 0x7f}},
      {"largest", {0}, 0, 1, 0xff, 0, {0xff}},
      {"too large", {0}, 0, 1, 0x100, 0, {}, invalid(1, "100")},
      {"offset at the end reports the value", {0, 0}, 2, 1, 5, 0, {}, invalid(1, "5")},
      {"empty image", {}, 0, 1, 0, 0, {}, invalid(1, "0")},
      {"far offset", {0}, far, 1, 1, 0, {}, invalid(1, "1")},
  });
}

// The checks have an order that the messages reveal. Type 6 first refuses a value below the base
// and names the value, then a misaligned difference (0x1007 - 0x1000 gives 7), then a quotient
// over 16 bits (0x40000 / 4 gives 10000). Types 14 to 16 name the value when it is misaligned and
// the quotient when it is too large, as 0x200000 / 32 gives 10000. The bounds come last.
TEST(Relocation, Halfwords) {
  run({
      {"2 largest", {0, 0, 0}, 0, 2, 0xffff, 0, {0xff, 0xff, 0}},
      {"2 keeps neighbours", {0x11, 0x22, 0x33, 0x44}, 1, 2, 0xbeef, 0, {0x11, 0xef, 0xbe, 0x44}},
      {"2 too large", {0, 0}, 0, 2, 0x10000, 0, {}, invalid(2, "10000")},
      {"2 one byte short", {0, 0}, 1, 2, 1, 0, {}, outside},
      {"2 far offset", {0, 0}, far - 1, 2, 1, 0, {}, outside},
      {"2 value checked before bounds", {}, far, 2, 0x10000, 0, {}, invalid(2, "10000")},
      {"6 relative and scaled", {0, 0}, 0, 6, 6, 2, {1, 0}},
      {"6 largest", {0, 0}, 0, 6, 0x40000 + 0x3fffc, 0x40000, {0xff, 0xff}},
      {"6 value below base", {0, 0}, 0, 6, 3, 4, {}, invalid(6, "3")},
      {"6 zero below base", {0, 0}, 0, 6, 0, 4, {}, invalid(6, "0")},
      {"6 reports the misaligned difference", {0, 0}, 0, 6, 0x1007, 0x1000, {}, invalid(6, "7")},
      {"6 reports the quotient", {0, 0}, 0, 6, 0x40000, 0, {}, invalid(6, "10000")},
      {"6 outside", {0}, 0, 6, 4, 0, {}, outside},
      {"14 scaled by 8", {0, 0}, 0, 14, 8, 0, {1, 0}},
      {"14 misaligned", {0, 0}, 0, 14, 4, 0, {}, invalid(14, "4")},
      {"14 too large", {0, 0}, 0, 14, 0x80000, 0, {}, invalid(14, "10000")},
      {"15 scaled by 16", {0, 0}, 0, 15, 0xffff0, 0, {0xff, 0xff}},
      {"15 misaligned", {0, 0}, 0, 15, 8, 0, {}, invalid(15, "8")},
      {"16 scaled by 32", {0, 0}, 0, 16, 0x1fffe0, 0, {0xff, 0xff}},
      {"16 reports the shifted value", {0, 0}, 0, 16, 0x200000, 0, {}, invalid(16, "10000")},
      {"16 misaligned", {0, 0}, 0, 16, 0x10, 0, {}, invalid(16, "10")},
      {"14 ignores the base", {0, 0}, 0, 14, 16, 0xffffffff, {2, 0}},
  });
}

// Fields are little-endian and may start at any byte. Type 4 tests its value before the bounds, so
// a value over 32 bits wins over a bad offset; type 5 has no value to refuse and can fail on
// bounds alone.
TEST(Relocation, WordAndDoubleword) {
  run({
      {"4 unaligned offset", {0, 0, 0, 0, 0}, 1, 4, 0xabcde, 0, {0, 0xde, 0xbc, 0x0a, 0}},
      {"4 largest", {0, 0, 0, 0}, 0, 4, 0xffffffff, 0, {0xff, 0xff, 0xff, 0xff}},
      {"4 too large", {0, 0, 0, 0}, 0, 4, 0x100000000, 0, {}, invalid(4, "100000000")},
      {"4 too large beats outside", {0, 0}, 9, 4, 0x100000000, 0, {}, invalid(4, "100000000")},
      {"4 three bytes before the end", {1, 2, 3, 4, 5}, 2, 4, 1, 0, {}, outside},
      {"4 far offset", {1, 2, 3, 4}, far - 2, 4, 1, 0, {}, outside},
      {"5 any value",
       Bytes(9, 0xee),
       1,
       5,
       0x0123456789abcdef,
       0,
       {0xee, 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {"5 seven bytes before the end", Bytes(8, 9), 1, 5, 0, 0, {}, outside},
      {"5 far offset", Bytes(8, 9), far - 6, 5, 0, 0, {}, outside},
  });
}

// These fields fill part of a four-byte word and must keep the bits above them: type 7 owns 18
// bits, so the third byte keeps 0xfc. The whole word must lie inside the image, even where three
// bytes would hold the field. Type 8 scales the value without subtracting the base: 0x50120 / 4 =
// 0x14048, stored as 48 40 and a 1 in the third byte.
TEST(Relocation, WordFields) {
  run({
      {"3 low 20 bits", {0, 0, 0xf0, 0xff}, 0, 3, 0xabcde, 0x4c000, {0xde, 0xbc, 0xfa, 0xff}},
      {"3 clears old field bits", {0xff, 0xff, 0xff, 0xff}, 0, 3, 0, 0, {0, 0, 0xf0, 0xff}},
      {"3 too large", {0, 0, 0, 0}, 0, 3, 0x100000, 0, {}, invalid(3, "100000")},
      {"17 takes 2^20", {0, 0, 0, 0xff}, 0, 17, 0x100000, 0, {0, 0, 0x10, 0xff}},
      {"17 too large", {0, 0, 0, 0}, 0, 17, 0x200000, 0, {}, invalid(17, "200000")},
      {"8 scaled 19 bits", {0, 0, 0xf8, 0xff}, 0, 8, 0x50120, 0x4c000, {0x48, 0x40, 0xf9, 0xff}},
      {"8 largest", {0, 0, 0, 0}, 0, 8, 0x1ffffc, 0, {0xff, 0xff, 0x07, 0}},
      {"8 too large", {0, 0, 0, 0}, 0, 8, 0x200000, 0, {}, invalid(8, "80000")},
      {"7 reports the value passed", {0, 0, 0, 0}, 0, 7, 2, 0, {}, invalid(7, "2")},
      {"7 keeps bit 18 up", {0xff, 0xff, 0xff, 0xff}, 0, 7, 4, 0, {1, 0, 0xfc, 0xff}},
      {"7 too large", {0, 0, 0, 0}, 0, 7, 0x100000, 0, {}, invalid(7, "40000")},
      {"17 at an unaligned offset",
       {9, 0, 0, 0, 0xff},
       1,
       17,
       0x1fffff,
       0,
       {9, 0xff, 0xff, 0x1f, 0xff}},
      {"3 word leaves the image", {0, 0, 0, 0}, 1, 3, 1, 0, {}, outside},
      {"8 word leaves the image", {0, 0, 0}, 0, 8, 4, 0, {}, outside},
      {"17 far offset", {0, 0, 0, 0}, far, 17, 1, 0, {}, outside},
  });
}

// The 16-bit quotient is split: its low 12 bits go to bits 0-11 and its high 4 bits to bits 16-19.
// In the first row (0x50000 - 0x4c000) / 4 = 0x1000, so the low part is 0 and the high part 1,
// which turns the third byte from f0 into f1. Alignment is tested on the value, so 6 with base 2
// is refused although the difference is 4; type 6 accepts that same pair.
TEST(Relocation, RunRelocation) {
  run({
      {"split field", {0, 0xf0, 0xf0, 0xff}, 0, 9, 0x50000, 0x4c000, {0, 0xf0, 0xf1, 0xff}},
      {"all bits", {0, 0, 0, 0}, 0, 9, 0x3fffc, 0, {0xff, 0x0f, 0x0f, 0}},
      {"keeps bits 12-15 and 20-31", {0, 0xf0, 0xf0, 0xff}, 0, 9, 0, 0, {0, 0xf0, 0xf0, 0xff}},
      {"quotient too large", {0, 0, 0, 0}, 0, 9, 0x50000, 0x10000, {}, invalid(9, "10000")},
      {"misaligned value", {0, 0, 0, 0}, 0, 9, 6, 2, {}, invalid(9, "6")},
      {"value below base", {0, 0, 0, 0}, 0, 9, 4, 8, {}, invalid(9, "4")},
      // The difference's remainder is dropped: only the absolute value is tested.
      {"odd base", {0, 0, 0, 0}, 0, 9, 8, 1, {1, 0, 0, 0}},
      {"outside", {0, 0, 0}, 0, 9, 0, 0, {}, outside},
  });
}

// A successful call changes exactly the field's bits; a failed one nothing.
class Fill : public testing::TestWithParam<int> {
protected:
  // Parameter 0 gives all ones, where a bit cleared outside the field shows up at once; parameter
  // 1 gives random bytes. The first draws nothing from rng, so the two instances soon follow
  // different inputs despite the same seed.
  Bytes image(std::size_t n, std::mt19937_64& rng) const {
    Bytes b(n, 0xff);
    if (GetParam() == 1)
      for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
  }
};

TEST_P(Fill, OnlyTheFieldChanges) {
  std::mt19937_64 rng(42);
  // 11 and 99 are refused codes, kept in so the error path is judged too.
  const std::vector<std::uint32_t> codes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 15, 16, 17, 99};
  // Indexed by code, so its size must stay above the largest entry of `codes`, here 99.
  std::array<int, 100> successes{};
  for (int round = 0; round < 40000; ++round) {
    const std::uint32_t code = codes[rng() % codes.size()];
    const std::size_t size = rng() % 16;
    // Reaches one past the end, also for an empty image, where the modulus is still 2.
    const std::size_t offset = rng() % (size + 2);
    // Small values and exact multiples hit the accepted ranges; raw ones the rest.
    const auto base = static_cast<std::uint32_t>(rng() % 2 ? rng() % 0x1000 : 0);
    // A raw 64-bit draw fits few types besides 0 and 5, so two of the three cases below reshape
    // it.
    std::uint64_t value = rng();
    switch (rng() % 3) {
    // A shift of 0 to 63 spreads the values over all magnitudes.
    case 0: value >>= rng() % 64; break;
    // Adds a multiple of 1 to 32 to the base. The factor runs to twice the 16-bit limit, so for
    // type 6 with a shift of 2 about half the quotients fit and half are too large.
    case 1: value = base + ((value % 0x20000) << (rng() % 6)); break;
    default: break;
    }
    const Bytes before = image(size, rng);
    Bytes after = before;
    const auto result = apply_relocation(after, offset, code, value, base);
    successes[code] += result.has_value();
    // The model compares the result, the error text and then each byte of the image, including
    // those of a refused call.
    const auto broken = reference::verify(before, after, offset, code, value, base, result);
    ASSERT_EQ(broken, std::nullopt);
  }
  // The inputs must reach every accepted range, not only the errors.
  for (const std::uint32_t code : codes)
    if (code < 10 || (code > 13 && code < 18)) {
      // Each code gets about 2500 of the 40000 rounds, so a count this low means the value
      // generator no longer suits that type.
      EXPECT_GT(successes[code], 50) << "code " << code;
    }
}

// The suite runs once per fill, and the names replace the bare parameter index in the test output.
INSTANTIATE_TEST_SUITE_P(Relocation, Fill, testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Random" : "AllOnes"; });

} // namespace

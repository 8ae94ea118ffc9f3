// SPDX-License-Identifier: MIT
// Reading a field back, and the relocation set as data: the lookups against
// the documented table, reads per group, and the properties that tie read,
// apply and the accepted ranges together, judged by the reference model.
#include "reference.hpp"
#include "skarn_elf/skarn_elf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using skarn_elf::accepted_values;
using skarn_elf::ElfError;
using skarn_elf::read_relocation;
using skarn_elf::relocation_info;
using skarn_elf::RelocationInfo;
using skarn_elf::ValueRange;
using Bytes = std::vector<std::uint8_t>;

// Upper end of the ranges of types 0 and 5, and the full mask of type 5's eight bytes.
constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
// An offset so large that adding a field's width to it wraps past zero, so a bounds test written
// as offset + width would let it through.
constexpr std::size_t far = std::numeric_limits<std::size_t>::max();

// The codes that have no row in the table below: 10 to 13 and everything above 17. The property
// test uses it to stop before it dereferences an empty optional.
bool refused_code(std::uint32_t code) {
  return code > 17 || (code >= 10 && code <= 13);
}

TEST(Lookup, EveryCodeMatchesTheTable) {
  struct Row {
    RelocationInfo info;
    ValueRange at_zero;  // with image base 0
    ValueRange at_4c001; // with image base 0x4c001
  };
  // Each info holds type, width in bytes, field mask and a flag that is true just for 6 and 9, the
  // two types whose range moves with the base. Type 6 ends at 0x4c001 + 0xffff * 4 = 0x8bffd. Type
  // 9 drops the remainder of the difference, so it ends at 0x8c000, where 0x3ffff / 4 is still
  // 0xffff.
  const Row rows[] = {
      {{0, 0, 0, false}, {0, all, 1}, {0, all, 1}},
      {{1, 1, 0xff, false}, {0, 0xff, 1}, {0, 0xff, 1}},
      {{2, 2, 0xffff, false}, {0, 0xffff, 1}, {0, 0xffff, 1}},
      {{3, 4, 0xfffff, false}, {0, 0xfffff, 1}, {0, 0xfffff, 1}},
      {{4, 4, 0xffffffff, false}, {0, 0xffffffff, 1}, {0, 0xffffffff, 1}},
      {{5, 8, all, false}, {0, all, 1}, {0, all, 1}},
      {{6, 2, 0xffff, true}, {0, 0x3fffc, 4}, {0x4c001, 0x8bffd, 4}},
      {{7, 4, 0x3ffff, false}, {0, 0xffffc, 4}, {0, 0xffffc, 4}},
      {{8, 4, 0x7ffff, false}, {0, 0x1ffffc, 4}, {0, 0x1ffffc, 4}},
      // Aligned on the value itself, so the least value is the base rounded up.
      {{9, 4, 0xf0fff, true}, {0, 0x3fffc, 4}, {0x4c004, 0x8c000, 4}},
      {{14, 2, 0xffff, false}, {0, 0x7fff8, 8}, {0, 0x7fff8, 8}},
      {{15, 2, 0xffff, false}, {0, 0xffff0, 16}, {0, 0xffff0, 16}},
      {{16, 2, 0xffff, false}, {0, 0x1fffe0, 32}, {0, 0x1fffe0, 32}},
      {{17, 4, 0x1fffff, false}, {0, 0x1fffff, 1}, {0, 0x1fffff, 1}},
  };
  // Fatal on a mismatch, because the loop indexes relocation_types by row number. The rows must
  // also stand in the library's order.
  ASSERT_EQ(std::size(rows), skarn_elf::relocation_types.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const std::uint32_t code = row.info.type;
    SCOPED_TRACE(code);
    EXPECT_EQ(skarn_elf::relocation_types[i], code);
    EXPECT_EQ(relocation_info(code), row.info);
    EXPECT_EQ(accepted_values(code, 0), row.at_zero);
    EXPECT_EQ(accepted_values(code, 0x4c001), row.at_4c001);
  }
  // The largest base does not wrap.
  EXPECT_EQ(accepted_values(6, 0xffffffff), (ValueRange{0xffffffff, 0x10003fffb, 4}));
  // The base rounds up to 2^32, which no longer fits 32 bits, so the bounds have to be computed in
  // 64.
  EXPECT_EQ(accepted_values(9, 0xffffffff), (ValueRange{0x100000000, 0x10003fffc, 4}));
  // Both ends of the gap, the first codes past 17, and codes with the top bit set.
  for (const std::uint32_t code : {10u, 11u, 12u, 13u, 18u, 19u, 0x80000000u, 0xffffffffu}) {
    EXPECT_EQ(relocation_info(code), std::nullopt) << code;
    EXPECT_EQ(accepted_values(code, 0x4c000), std::nullopt) << code;
  }
}

// A value belongs when it lies between both ends and is a whole number of steps from the lowest:
// 0x18 is one step of 8 above 0x10, 0x14 is half a step, and 0x8 is on the step but below the
// range.
TEST(Lookup, ContainsIsTheProgression) {
  const ValueRange r{0x10, 0x30, 8};
  const std::vector<std::pair<std::uint64_t, bool>> cases = {
      {0x8, false}, {0xf, false}, {0x10, true},  {0x14, false},
      {0x18, true}, {0x30, true}, {0x38, false}, {all, false},
  };
  for (const auto& [value, in] : cases)
    EXPECT_EQ(r.contains(value), in) << std::hex << value;
  // Checking at compile time also keeps contains usable in constant expressions.
  static_assert(ValueRange{0, all, 1}.contains(all));
  static_assert(ValueRange{3, 12, 3}.contains(9) && !ValueRange{3, 12, 3}.contains(10));
  // A step of 0 describes a single value, so contains must not take a remainder by the step here.
  static_assert(ValueRange{5, 5, 0}.contains(5) && !ValueRange{5, 5, 0}.contains(6));
}

struct ReadCase {
  const char* what;
  Bytes image;
  std::size_t offset;
  std::uint32_t code;
  std::uint32_t base;
  // Ignored when error is set; such rows pass 0.
  std::uint64_t want = 0;
  // Empty means the read must succeed; otherwise it is the exact text of the link error.
  std::string error{};
};

// The ASSERT lines guard the dereference that follows and return from this function, so a fatal
// failure skips the remaining cases of that list.
void run(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = read_relocation(c.image, c.offset, c.code, c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.want) << std::hex << *result;
    } else {
      ASSERT_FALSE(result.has_value()) << std::hex << *result;
      EXPECT_EQ(result.error(), ElfError{ElfError::Link{c.error}});
    }
  }
}

const std::string outside = "relocation outside section";

// An unknown code is reported before the bounds are looked at, so 18 on an empty image names the
// code. A byte read past the end is "outside", whereas applying type 1 there reports the value as
// unrepresentable.
TEST(Read, NoneRefusedAndByte) {
  run({
      {"0 reads nothing, anywhere", {}, far, 0, 7, 0},
      {"10 refused", {0, 0, 0, 0}, 0, 10, 0, 0, "unknown Vortan relocation 10"},
      {"18 refused on an empty image", {}, far, 18, 0, 0, "unknown Vortan relocation 18"},
      {"1 its byte", {0x11, 0xab}, 1, 1, 0, 0xab},
      {"1 at the end is outside", {0x11, 0xab}, 2, 1, 0, 0, outside},
      {"1 far offset", {0x11}, far, 1, 0, 0, outside},
  });
}

// Reading reverses the scaling: type 6 with field 1 and base 2 gives 2 + 1 * 4 = 6. Type 14 gives
// 8 even with the largest base, since it does not use the base. In the last row far - 1 plus a
// width of 2 wraps to 0.
TEST(Read, Halfwords) {
  run({
      {"2 unaligned", {0x11, 0xef, 0xbe}, 1, 2, 0x1000, 0xbeef},
      {"2 one byte short", {0x11, 0xef}, 1, 2, 0, 0, outside},
      {"6 from the base, scaled", {0x01, 0x00}, 0, 6, 2, 6},
      {"6 largest", {0xff, 0xff}, 0, 6, 0x40000, 0x7fffc},
      {"14 scaled by 8", {0x01, 0x00}, 0, 14, 0xffffffff, 8},
      {"15 scaled by 16", {0xff, 0xff}, 0, 15, 0, 0xffff0},
      {"16 scaled by 32", {0x00, 0xff, 0xff}, 1, 16, 0, 0x1fffe0},
      {"16 far offset", {0, 0}, far - 1, 16, 0, 0, outside},
  });
}

// Bits outside the field must not leak into the value. For type 8 the word 0xfff94048 keeps its
// low 19 bits, 0x14048, and times 4 that is 0x50120. For type 9 the word 0xfff1f000 has 1 in bits
// 16-19 and 0 in bits 0-11, so the quotient is 0x1000 and the value 0x4c000 + 0x4000 = 0x50000.
TEST(Read, WordsAndFields) {
  run({
      {"4 unaligned", {0, 0xde, 0xbc, 0x0a, 0}, 1, 4, 0, 0xabcde},
      {"4 three bytes before the end", {1, 2, 3, 4, 5}, 2, 4, 0, 0, outside},
      {"5 all bits", Bytes(9, 0xff), 1, 5, 0, all},
      {"5 seven bytes before the end", Bytes(8, 0), 1, 5, 0, 0, outside},
      {"3 only bits 0-19", {0xde, 0xbc, 0xfa, 0xff}, 0, 3, 0x4c000, 0xabcde},
      {"17 only bits 0-20", {0xff, 0xff, 0xff, 0xff}, 0, 17, 0, 0x1fffff},
      {"7 scaled 18 bits", {0xff, 0xff, 0xff, 0xff}, 0, 7, 0, 0xffffc},
      {"8 scaled 19 bits", {0x48, 0x40, 0xf9, 0xff}, 0, 8, 0x4c000, 0x50120},
      {"8 one byte too few", {0x48, 0x40, 0xf9}, 0, 8, 0, 0, outside},
      {"3 far offset", {0, 0, 0, 0}, far, 3, 0, 0, outside},
      {"9 split field from the base", {0, 0xf0, 0xf1, 0xff}, 0, 9, 0x4c000, 0x50000},
      {"9 all field bits", {0xff, 0xff, 0xff, 0xff}, 0, 9, 0, 0x3fffc},
      // The base rounds up to the step, as apply's alignment test does.
      {"9 odd base", {1, 0, 0, 0}, 0, 9, 1, 8},
      {"9 unaligned offset", {7, 0, 0xf0, 0xf1, 0xff}, 1, 9, 0x4c000, 0x50000},
      {"9 near the largest offset", {0, 0, 0, 0}, far - 3, 9, 0, 0, outside},
  });
}

// The rules of the read-back API on random images, offsets, values and bases.
TEST(ReadBack, PropertiesAgainstTheReferenceModel) {
  // A fixed seed repeats the same draws on each run of one build.
  std::mt19937_64 rng(7);
  // 12 and 40 are the refused codes in the mix.
  const std::vector<std::uint32_t> codes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 14, 15, 16, 17, 40};
  long round_trips = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::uint32_t code = codes[rng() % codes.size()];
    // One base in three spans all 32 bits; the rest stay below 0x100.
    const auto base = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() : rng() % 0x100);
    const std::size_t size = rng() % 14;
    Bytes image(size);
    for (auto& b : image)
      b = static_cast<std::uint8_t>(rng());
    // One offset in eight lies within 8 of the largest size_t. The others reach size + 1, so the
    // end and one past it both occur, and the modulus stays nonzero for an empty image.
    const std::size_t offset = rng() % 8 == 0 ? far - rng() % 8 : rng() % (size + 2);
    SCOPED_TRACE(testing::Message() << "code " << code << " size " << size << " offset " << offset
                                    << " base " << base);

    // A read gives the value whose encoding the field already holds ...
    const auto read = read_relocation(image, offset, code, base);
    ASSERT_EQ(reference::verify_read(image, offset, code, base, read), std::nullopt);
    // Must come before the next line, which dereferences a range that refused codes do not have.
    if (refused_code(code))
      continue;
    const ValueRange range = *accepted_values(code, base);
    if (read.has_value()) {
      // ... so applying it changes nothing.
      EXPECT_TRUE(range.contains(*read));
      Bytes same = image;
      ASSERT_TRUE(skarn_elf::apply_relocation(same, offset, code, *read, base).has_value());
      EXPECT_EQ(same, image);
    }

    // The fit query, near the range's edges and anywhere.
    const std::uint64_t near[] = {range.lowest, range.highest, rng()};
    // Moves up to four steps or units either way from the chosen start. Going below 0 wraps to a
    // huge unsigned value, which is well defined and serves as one more input.
    const std::uint64_t value = near[rng() % 3] + (rng() % 2 ? range.step : 1) * (rng() % 5) -
                                (rng() % 2 ? range.step : 1) * (rng() % 5);
    // The model judges this on a 16-byte image at offset 0, so bounds play no part in the answer.
    ASSERT_EQ(reference::verify_fit(code, value, base), std::nullopt);

    // An accepted value applied and read back is itself, and only the field's bits move.
    if (!range.contains(value))
      continue;
    Bytes patched = image;
    // The value is already known to be accepted, so the position is the one remaining cause of
    // failure.
    if (!skarn_elf::apply_relocation(patched, offset, code, value, base))
      continue; // the field does not fit here
    ++round_trips;
    const auto again = read_relocation(patched, offset, code, base);
    ASSERT_TRUE(again.has_value()) << again.error();
    // Type 0 stores nothing, so whatever value was applied reads back as 0.
    EXPECT_EQ(*again, code == 0 ? 0 : value);
    const RelocationInfo info = *relocation_info(code);
    for (std::size_t i = 0; i < size; ++i) {
      // The first comparison keeps i - offset from wrapping, and the second keeps the shift below
      // 64.
      const bool in_field = i >= offset && i - offset < info.width;
      const auto movable =
          in_field ? static_cast<std::uint8_t>(info.mask >> (8 * (i - offset))) : 0;
      // Type 9's mask 0xf0fff splits into the bytes ff, 0f, 0f and 00, so its fourth byte must not
      // move at all.
      EXPECT_EQ(patched[i] & ~movable, image[i] & ~movable) << "byte " << i;
    }
  }
  // Without this floor the test could pass while nearly every round left the loop early.
  EXPECT_GT(round_trips, 3000);
}

} // namespace

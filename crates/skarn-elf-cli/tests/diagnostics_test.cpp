// SPDX-License-Identifier: MIT
#include "diagnostics.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using skarn_elf_cli::append_printable;

// Tests the text that diagnostics are made of: the escaping of untrusted bytes, the signed form of
// addends, and the hint added when a relocation is refused. The escaping table runs as one
// parameterized test per row, while the refusals share a single test that loops over them. Those
// refusals come from real library calls on a small image, whose size must agree with the one later
// passed to describe_refusal.
struct Escape {
  const char* name;
  std::string_view input;
  std::string_view printed;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failure
// shows the row's name instead of its raw bytes.
void PrintTo(const Escape& escape, std::ostream* out) {
  *out << escape.name;
}

class Escapes : public testing::TestWithParam<Escape> {};

TEST_P(Escapes, LeaveOneLineAndNothingRaw) {
  // The text already in the string has to survive, which shows that the function appends and does
  // not overwrite.
  std::string out = "kept: ";
  append_printable(out, GetParam().input);
  EXPECT_EQ(out, "kept: " + std::string(GetParam().printed));
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, Escapes,
    testing::Values(Escape{"plain", "obj.o: .data", "obj.o: .data"},
                    Escape{"backslash_kept", "a\\b", "a\\b"},
                    Escape{"line_breaks", "a\nb\r\tc", "a\\nb\\r\\tc"},
                    Escape{"nul_and_escape", "a\0b\x1b[2J"sv, "a\\x00b\\x1b[2J"},
                    Escape{"delete", "\x7f", "\\x7f"},
                    Escape{"utf8_kept",
                           "donn\xc3\xa9"
                           "es \xe2\x82\xac \xf0\x9f\x98\x80",
                           "donn\xc3\xa9"
                           "es \xe2\x82\xac \xf0\x9f\x98\x80"},
                    Escape{"first_after_c1", "\xc2\xa0", "\xc2\xa0"},
                    Escape{"c1_csi",
                           "\xc2\x9b"
                           "31m",
                           "\\xc2\\x9b31m"},
                    Escape{"c1_first", "\xc2\x80", "\\xc2\\x80"},
                    Escape{"lone_csi_byte",
                           "\x9b"
                           "31m",
                           "\\x9b31m"},
                    Escape{"lone_lead_byte", "a\xc3", "a\\xc3"},
                    Escape{"cut_sequence", "\xe2\x82x", "\\xe2\\x82x"},
                    Escape{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
                    Escape{"overlong_three", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                    Escape{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                    Escape{"beyond_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                    Escape{"last_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                    // "exe.\u{202e}txt" shows as "exe.txt" reversed: "exe.txt" read backwards.
                    Escape{"right_to_left_override",
                           "exe.\xe2\x80\xae"
                           "txt",
                           "exe.\\u{202e}txt"},
                    Escape{"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
                           "\\u{200e}\\u{200f}\\u{061c}"},
                    Escape{"embeddings", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
                           "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
                    Escape{"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
                           "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
                    Escape{"line_and_paragraph_separators",
                           "a\xe2\x80\xa8"
                           "b\xe2\x80\xa9",
                           "a\\u{2028}b\\u{2029}"},
                    // Their neighbours are ordinary punctuation and stay.
                    Escape{"neighbours_kept", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
                           "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"}),
    [](const testing::TestParamInfo<Escape>& info) { return std::string(info.param.name); });

// Addends are stored as 64-bit two's complement; the most negative one has no positive twin.
TEST(AddendText, ReadsTheAddendAsSigned) {
  using skarn_elf_cli::addend_text;
  // A zero addend prints as nothing, not as "+0x0".
  EXPECT_EQ(addend_text(0), "");
  EXPECT_EQ(addend_text(0x10), "+0x10");
  // The unsigned subtraction wraps to 0xfffffffffffffff8, which reads as -8.
  EXPECT_EQ(addend_text(std::uint64_t{0} - 8), "-0x8");
  EXPECT_EQ(addend_text(0x7fffffffffffffff), "+0x7fffffffffffffff");
  // Negating this as a signed value would overflow; as an unsigned one it gives 0x8000000000000000
  // again, the magnitude expected here.
  EXPECT_EQ(addend_text(0x8000000000000000), "-0x8000000000000000");
}

// The hint after a refusal follows from the library's tables and its own
// refusal of a field outside the image, never from the words of the message;
// each error here is the library's own.
struct Refusal {
  const char* name;
  skarn_elf::ElfError error;
  // Must repeat the offset, type and value of the call that produced the error, since nothing else
  // ties the two together.
  skarn_elf::Relocation relocation;
  std::uint32_t base;
  // Only what follows the library's own message, with the leading "; " included.
  std::string hint;
};

std::vector<Refusal> refusals() {
  // Sixteen bytes put the row offsets at the edge: a 4-byte field at 14 would end at 18, and a
  // single byte at 16 is already outside.
  std::vector<std::uint8_t> image(16);
  const auto applying = [&](std::size_t offset, std::uint32_t type, std::uint64_t value,
                            std::uint32_t base) {
    // Each row has to be a call the library refuses, since there is an error to take only then.
    return skarn_elf::apply_relocation(image, offset, type, value, base).error();
  };
  const auto reading = [&](std::size_t offset, std::uint32_t type, std::uint32_t base) {
    return skarn_elf::read_relocation(image, offset, type, base).error();
  };
  // In the image_relative row the range starts at the base and ends at 0x4c000 + 4 * 0xffff =
  // 0x8bffc, so the value 0x10000 lies below it.
  return {
      {"unknown_code",
       applying(0, 12, 0, 0),
       {0, 12, 0},
       0,
       "; 'skarn-elf types' lists the known codes"},
      {"value_out_of_range",
       applying(0, 2, 0x10000, 0),
       {0, 2, 0x10000},
       0,
       "; type 2 accepts 0x0 to 0xffff"},
      {"image_relative",
       applying(0, 9, 0x10000, 0x4c000),
       {0, 9, 0x10000},
       0x4c000,
       "; type 9 accepts 0x4c000 to 0x8bffc in steps of 4 with --base 0x4c000"},
      {"field_outside",
       applying(14, 4, 0, 0),
       {14, 4, 0},
       0,
       "; the 4-byte field at 0xe does not fit in the 0x10 bytes of .data"},
      // Type 1 words a byte outside the image as an unrepresentable value.
      {"byte_outside",
       applying(16, 1, 1, 0),
       {16, 1, 1},
       0,
       "; the 1-byte field at 0x10 does not fit in the 0x10 bytes of .data"},
      // The value is checked first: both wrong, the value is what is said.
      {"value_and_field_wrong",
       applying(15, 2, 0x10000, 0),
       {15, 2, 0x10000},
       0,
       "; type 2 accepts 0x0 to 0xffff"},
      // A read has no value: 0, which type 6 does not accept from this base.
      {"read_outside",
       reading(15, 6, 0x4c000),
       {15, 6, 0},
       0x4c000,
       "; the 2-byte field at 0xf does not fit in the 0x10 bytes of .data"},
  };
}

// The expected text starts with describe() of the same error, so this pins the hint and leaves the
// wording of the message free to change.
TEST(DescribeRefusal, AddsTheHintTheLibrarysTablesGive) {
  for (const Refusal& refusal : refusals()) {
    // The rows share one test, so the trace is what tells which of them failed.
    SCOPED_TRACE(refusal.name);
    // The 16 is the size of the image in refusals(); it and the section name appear in the hints
    // as "0x10 bytes of .data".
    EXPECT_EQ(skarn_elf_cli::describe_refusal(refusal.error, refusal.relocation, refusal.base, 16,
                                              ".data"),
              skarn_elf_cli::describe(refusal.error) + refusal.hint);
  }
}

} // namespace

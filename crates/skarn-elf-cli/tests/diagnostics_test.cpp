// SPDX-License-Identifier: MIT
#include "diagnostics.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using skarn_elf_cli::append_printable;

struct Escape {
  const char* name;
  std::string_view input;
  std::string_view printed;
};

void PrintTo(const Escape& escape, std::ostream* out) {
  *out << escape.name;
}

class Escapes : public testing::TestWithParam<Escape> {};

TEST_P(Escapes, LeaveOneLineAndNothingRaw) {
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
                    Escape{"last_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}),
    [](const testing::TestParamInfo<Escape>& info) { return std::string(info.param.name); });

// Addends are stored as 64-bit two's complement; the most negative one has no positive twin.
TEST(AddendText, ReadsTheAddendAsSigned) {
  using skarn_elf_cli::addend_text;
  EXPECT_EQ(addend_text(0), "");
  EXPECT_EQ(addend_text(0x10), "+0x10");
  EXPECT_EQ(addend_text(std::uint64_t{0} - 8), "-0x8");
  EXPECT_EQ(addend_text(0x7fffffffffffffff), "+0x7fffffffffffffff");
  EXPECT_EQ(addend_text(0x8000000000000000), "-0x8000000000000000");
}

} // namespace

// SPDX-License-Identifier: MIT
#include "numbers.hpp"

#include <cctype>
#include <cstdint>
#include <expected>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using skarn_elf_cli::parse_number;

// Checks how text becomes a 64-bit number, in decimal or 0x hex, with and without an upper limit.
// A table of NumberCase values runs through one parameterised test, where nullopt means the text
// must be refused, and case_name turns each text into its test's name. The NumbersWithLimit tests
// cover the highest accepted value and the two reasons for refusal that read_number gives.
struct NumberCase {
  const char* text;
  std::optional<std::uint64_t> expected;
};

// Readable in failure messages instead of the case's bytes.
void PrintTo(const NumberCase& number, std::ostream* out) {
  *out << '"' << number.text << '"';
}

// The text itself names the case, spelled with letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<NumberCase>& info) {
  // GoogleTest wants unique names of letters, digits and underscores. Spaces are spelled where
  // they stand, so " 1" becomes "_space_1" and "1 " becomes "1_space_".
  std::string name;
  for (const char letter : std::string_view(info.param.text)) {
    // isalnum is undefined for negative values other than EOF, hence the cast.
    if (std::isalnum(static_cast<unsigned char>(letter)) != 0)
      name += letter;
    else if (letter == '-')
      name += "_minus_";
    else if (letter == '+')
      name += "_plus_";
    else if (letter == ' ')
      name += "_space_";
    else
      name += "_dot_";
  }
  return name.empty() ? "empty" : name;
}

class Numbers : public testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, ParseExactlyOrNotAtAll) {
  EXPECT_EQ(parse_number(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

// 18446744073709551615 is 2^64-1, the highest value; one more is refused in either base.
INSTANTIATE_TEST_SUITE_P(
    Table, Numbers,
    testing::Values(NumberCase{"0", 0}, NumberCase{"42", 42}, NumberCase{"007", 7},
                    NumberCase{"0x0", 0}, NumberCase{"0x1F", 0x1f}, NumberCase{"0XaB", 0xab},
                    NumberCase{"18446744073709551615", UINT64_MAX},
                    NumberCase{"0xffffffffffffffff", UINT64_MAX},
                    NumberCase{"18446744073709551616", std::nullopt},
                    NumberCase{"0x10000000000000000", std::nullopt}, NumberCase{"", std::nullopt},
                    NumberCase{"0x", std::nullopt}, NumberCase{"-1", std::nullopt},
                    NumberCase{"+1", std::nullopt}, NumberCase{" 1", std::nullopt},
                    NumberCase{"1 ", std::nullopt}, NumberCase{"12z", std::nullopt},
                    NumberCase{"0x0x1", std::nullopt}, NumberCase{"0x-1", std::nullopt},
                    NumberCase{"1e3", std::nullopt}, NumberCase{"1.0", std::nullopt},
                    NumberCase{"0b101", std::nullopt}, NumberCase{"ff", std::nullopt}),
    case_name);

TEST(NumbersWithLimit, RefuseAboveTheHighestAndKeepTheRest) {
  // The limit itself is accepted; 4294967296 is one above it.
  EXPECT_EQ(parse_number("0xffffffff", UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(parse_number("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(parse_number("junk", UINT32_MAX), std::nullopt);
}

// A number too large is told apart from text that is no number, past 64 bits
// too, so that a message can say which.
TEST(NumbersWithLimit, TellANumberOutOfRangeFromOneThatIsNone) {
  using skarn_elf_cli::NumberError;
  using skarn_elf_cli::read_number;
  EXPECT_EQ(read_number("0xffffffff", UINT32_MAX), UINT32_MAX);
  for (const char* const large : {"0x100000000", "4294967296", "18446744073709551616",
                                  "0x10000000000000000", "99999999999999999999999"})
    EXPECT_EQ(read_number(large, UINT32_MAX), std::unexpected(NumberError::out_of_range)) << large;
  // The run of nines ending in x is too large for 64 bits and also malformed. Malformed wins, so
  // the text has to be checked to its end even after the value overflows.
  for (const char* const junk : {"", "0x", "-1", "0x1g", "99999999999999999999x", "1 "})
    EXPECT_EQ(read_number(junk, UINT32_MAX), std::unexpected(NumberError::not_a_number)) << junk;
}

} // namespace

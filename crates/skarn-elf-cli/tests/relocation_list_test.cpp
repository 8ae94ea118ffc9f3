// SPDX-License-Identifier: MIT
#include "relocation_list.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

using skarn_elf::ElfError;
using skarn_elf::Relocation;
using skarn_elf_cli::read_relocation_list;

// Tests the reader that turns JSON text into relocations, from accepted lists to refused ones. The
// first tests compare whole lists of entries, covering key order, number spellings, a byte order
// mark and spare room behind the text. Another reads each entry twice, with a plain and an escaped
// key, and wants the same outcome. The rest is a table of bad texts, each run through one
// parameterized test that checks the kind of error, its message and its line and column;
// message_of turns errors into comparable text for both.
TEST(RelocationList, ReadsIntegersAndStringsInOrder) {
  const auto list = read_relocation_list(R"([
    {"offset": 0, "type": 4, "value": 4294967295},
    {"value": "0xffffffffffffffff", "type": "5", "offset": "0x10"},
    {"offset": 18446744073709551615, "type": "0xffffffff", "value": "0"}
  ])");
  ASSERT_TRUE(list.has_value());
  // Fields stand in the order offset, type, value, whatever order the keys had in the text. The
  // last two entries reach the upper limits: 64 bits for offset and value, 32 bits for type.
  const std::vector<Relocation> expected = {
      {0, 4, 0xffffffff}, {0x10, 5, UINT64_MAX}, {SIZE_MAX, 0xffffffff, 0}};
  EXPECT_EQ(*list, expected);
}

TEST(RelocationList, AcceptsAnEmptyList) {
  // The comparison holds only if the result has a value, so a refusal fails here too. An empty
  // list is valid, while empty text is refused in the table below.
  EXPECT_EQ(read_relocation_list(" [ ] \n"), std::vector<Relocation>{});
}

// One leading mark is skipped; a second one is refused, as the table below shows.
TEST(RelocationList, SkipsAByteOrderMark) {
  const auto list =
      read_relocation_list("\xef\xbb\xbf[{\"offset\": 2, \"type\": 1, \"value\": 3}]");
  ASSERT_TRUE(list.has_value());
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*list, (std::vector<Relocation>{{2, 1, 3}}));
}

// Escaped keys and the spellings a number may take reach the same entries
// whether or not the text has room behind it to be read where it lies.
TEST(RelocationList, ReadsTheSameWithAndWithoutRoomBehind) {
  const std::string text = R"([{"off\u0073et": 7, "type": "0x11", "value": 9223372036854775808},
    {"offset": 0, "type": 0, "value": "00"}, {"value": 1, "offset": 1, "type": 3}])";
  const std::vector<Relocation> expected = {{7, 17, 9223372036854775808u}, {0, 0, 0}, {1, 3, 1}};
  EXPECT_EQ(read_relocation_list(text), expected);
  std::string roomy = text;
  // Adds list_padding zero bytes behind the text. The view passed below still ends where the JSON
  // ends, and the second argument gives the size of the whole buffer, padding included.
  roomy.resize(text.size() + skarn_elf_cli::list_padding);
  EXPECT_EQ(read_relocation_list(std::string_view(roomy).substr(0, text.size()), roomy.size()),
            expected);
}

// Declared ahead because the next test uses it before its definition.
std::string message_of(const ElfError& error);

// An escaped key reads as the key it spells: the same entries, and the same
// refusals, as the plain spelling.
TEST(RelocationList, PlainAndEscapedSpellingsReadAlike) {
  // Valid and invalid entries are mixed on purpose: the test asks only that both spellings fare
  // alike, not which outcome is right. Each entry must contain offset, since the replacement below
  // relies on finding it.
  const char* const entries[] = {
      R"({"offset": 0, "type": 4, "value": 4294967295})",
      "{\"offset\":\t0x10,\r\n\"type\":5 ,\"value\" : \"0XFFFFFFFFFFFFFFFF\"}",
      R"({"offset": 18446744073709551615, "type": "4294967295", "value": 0})",
      R"({"offset": 1, "type": 1, "value": 18446744073709551616})",
      R"({"offset": 1, "type": 1, "value": 2.5})",
      R"({"offset": 1, "type": 1, "value": 2E1})",
      R"({"offset": 1, "type": 4294967296, "value": 2})",
      R"({"offset": 1, "type": 1, "value": "1\u0032"})",
      R"({"offset": 1, "type": 1, "value": "12 "})",
      R"({"offset": 1, "type": 1, "type": 1, "value": 2})",
      R"({"offset": 00, "type": 1, "value": 2})",
  };
  for (const char* entry : entries) {
    const std::string plain = std::string("[") + entry + "]";
    std::string escaped = plain;
    // Replaces only the o of the first offset, which is the key, with its six-character JSON
    // escape; the doubled backslash puts a single one in the text.
    escaped.replace(escaped.find("offset"), 1, "\\u006f");
    const auto a = read_relocation_list(plain);
    const auto b = read_relocation_list(escaped);
    // If only one spelling is accepted, this reports it and neither branch below runs.
    EXPECT_EQ(a.has_value(), b.has_value()) << plain;
    if (a && b) {
      EXPECT_EQ(*a, *b) << plain;
    } else if (!a && !b) {
      // Places are left out because they differ by design: the escape is five characters longer,
      // so a value at column 36 moves to column 41.
      EXPECT_EQ(message_of(a.error().error), message_of(b.error().error)) << plain;
    }
  }
}

struct BadList {
  // Also becomes the last part of the test's name, so it must be unique and made of ASCII letters,
  // digits and underscores.
  const char* name;
  // Passed on as a C string, so a case cannot contain a NUL byte: the text would end there.
  const char* text;
  // A position among the alternatives of ElfError, so reordering them means renumbering the table.
  std::size_t index; // ElfError alternative: 2 Json, 3 Tool
  const char* message;
  // Counted from 1. Text that ends too early is reported just past its last byte: after a final
  // newline that is column 1 of the next line, as in unclosed_array.
  std::size_t line;
  // Counted from 1 in bytes, without a leading byte order mark: trailing_comma gives 15 with the
  // mark and without it. Trouble with a value points at the value, while a missing, unknown or
  // repeated key, or a type above 32 bits, points at the entry's opening brace.
  std::size_t column;
};

// Names the case in failure output instead of dumping its bytes.
void PrintTo(const BadList& bad, std::ostream* os) {
  *os << bad.name;
}

// Reduces an error to one string so that the table can hold plain text. A Json error carries
// either a message or a Kind; end of input becomes "<eof>" and other kinds share "<kind>".
std::string message_of(const ElfError& error) {
  if (const auto* tool = error.get_if<ElfError::Tool>())
    return tool->message;
  if (const auto* json = error.get_if<ElfError::Json>()) {
    if (const auto* text = std::get_if<std::string>(&json->record->code))
      return *text;
    if (const auto* kind = std::get_if<ElfError::Json::Kind>(&json->record->code))
      return *kind == ElfError::Json::Kind::eof ? "<eof>" : "<kind>";
  }
  // Whatever was not matched above is compared by its printed form.
  std::ostringstream out;
  out << error;
  return out.str();
}

class BadLists : public testing::TestWithParam<BadList> {};

TEST_P(BadLists, AreRefusedWithTheirPlace) {
  const auto& bad = GetParam();
  const auto list = read_relocation_list(bad.text);
  // Must stop the test here, since error() may not be called on a result that holds a value.
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().error.index(), bad.index);
  EXPECT_EQ(message_of(list.error().error), bad.message);
  EXPECT_EQ(list.error().line, bad.line);
  EXPECT_EQ(list.error().column, bad.column);
  // A Json error carries a place in its own record as well, and the two must agree.
  if (const auto* json = list.error().error.get_if<ElfError::Json>()) {
    EXPECT_EQ(json->record->line, bad.line);
    EXPECT_EQ(json->record->column, bad.column);
  }
}

// Shared by the rows with a missing or superfluous comma. It has to match the parser's message
// word for word.
constexpr const char* tape_error = "The JSON document has an improper structure: missing or "
                                   "superfluous commas, braces, missing keys, etc.";

// The rows with index 2 are texts refused as JSON; those with index 3 are refused as relocation
// lists. Entries are numbered from 0, so a bad second entry is "entry 1". Several rows sit right
// at a limit: 18446744073709551616 and 0x10000000000000000 are both 2^64, one above the largest
// value, and 4294967296 is one above the largest type. Even -0 is refused, as are 1e2 and 2.0,
// although each equals a whole number.
INSTANTIATE_TEST_SUITE_P(
    Table, BadLists,
    testing::Values(
        BadList{"missing_comma", "[\n  {\"offset\": 1, \"type\": 1 \"value\": 2}\n]", 2, tape_error,
                2, 27},
        BadList{"trailing_comma", "[{\"offset\": 1,}]", 2, tape_error, 1, 15},
        BadList{"unclosed_array", "[\n{\"offset\": 1, \"type\": 1, \"value\": 2}\n", 2, "<eof>", 3,
                1},
        BadList{"unclosed_string", "[{\"offset\": \"1}]", 2, "<eof>", 1, 17},
        BadList{"stray_after_list", "[] ]", 2, "Unexpected trailing content in the JSON input.", 1,
                4},
        BadList{"bad_literal", "[{\"offset\": tru, \"type\": 1, \"value\": 2}]", 2,
                "Problem while parsing an atom starting with the letter 't'", 1, 13},
        BadList{"leading_zero", "[{\"offset\": 01, \"type\": 1, \"value\": 2}]", 2,
                "Problem while parsing a number", 1, 13},
        BadList{"empty_text", "", 2, "Empty: no JSON found", 1, 1},
        BadList{"only_white_space", " \n  ", 2, "Empty: no JSON found", 2, 3},
        BadList{"invalid_utf8_in_string", "[\n{\"offset\": \"1\xff\", \"type\": 1, \"value\": 2}]",
                2, "The input is not valid UTF-8", 2, 14},
        BadList{"truncated_utf8_sequence",
                "[{\"offset\": 1, \"type\": 1, \"value\": \"\xe2\x82\"}]", 2,
                "The input is not valid UTF-8", 1, 39},
        BadList{"overlong_utf8", "[\xc0\xaf]", 2, "The input is not valid UTF-8", 1, 2},
        BadList{"control_character_in_string", "[{\"offset\": \"1\t\", \"type\": 1, \"value\": 2}]",
                2, "Within strings, some characters must be escaped, we found unescaped characters",
                1, 15},
        BadList{"control_character_after_escape",
                "[\n\n{\"offset\": \"\\\"\n\", \"type\": 1, \"value\": 2}]", 2,
                "Within strings, some characters must be escaped, we found unescaped characters", 3,
                15},
        BadList{"trailing_bracket", "[]\n  ]", 2, "Unexpected trailing content in the JSON input.",
                2, 3},
        BadList{"trailing_array", "[] []", 2, "Unexpected trailing content in the JSON input.", 1,
                4},
        BadList{"trailing_word", "[]x", 2, "Unexpected trailing content in the JSON input.", 1, 3},
        BadList{"trailing_number", "[]\n7", 2, "Unexpected trailing content in the JSON input.", 2,
                1},
        BadList{"trailing_object", "[] {\"offset\": 1}", 2,
                "Unexpected trailing content in the JSON input.", 1, 4},
        BadList{"byte_order_mark_then_error", "\xef\xbb\xbf[{\"offset\": 1,}]", 2, tape_error, 1,
                15},
        BadList{"second_byte_order_mark", "\xef\xbb\xbf\xef\xbb\xbf[]", 3,
                "a relocation list is a JSON array of entries", 1, 1},
        BadList{"not_an_array", "{\"offset\": 1}", 3,
                "a relocation list is a JSON array of entries", 1, 1},
        BadList{"entry_not_object", "[{\"offset\": 1, \"type\": 1, \"value\": 2},\n 7]", 3,
                "entry 1: is not an object", 2, 2},
        BadList{"missing_key", "[{\"offset\": 1, \"type\": 1}]", 3,
                "entry 0: missing key \"value\"", 1, 2},
        BadList{"extra_key", "[{\"offset\": 1, \"type\": 1, \"value\": 2, \"addend\": 0}]", 3,
                "entry 0: unknown key \"addend\"", 1, 2},
        // A name followed by more letters, or cut short, is another key.
        BadList{"longer_key", "[{\"offsets\": 1, \"type\": 1, \"value\": 2}]", 3,
                "entry 0: unknown key \"offsets\"", 1, 2},
        BadList{"shorter_key", "[{\"offset\": 1, \"typ\": 1, \"value\": 2}]", 3,
                "entry 0: unknown key \"typ\"", 1, 2},
        BadList{"key_with_escape_after_name", "[{\"offset\": 1, \"type\": 1, \"value\\n\": 2}]", 3,
                "entry 0: unknown key \"value\n\"", 1, 2},
        BadList{"repeated_key", "[{\"offset\": 1, \"type\": 1, \"type\": 2, \"value\": 0}]", 3,
                "entry 0: repeated key \"type\"", 1, 2},
        BadList{"negative", "[{\"offset\": -1, \"type\": 1, \"value\": 2}]", 3,
                "entry 0: \"offset\" is not an unsigned 64-bit integer", 1, 13},
        BadList{"negative_zero", "[{\"offset\": -0, \"type\": 1, \"value\": 2}]", 3,
                "entry 0: \"offset\" is not an unsigned 64-bit integer", 1, 13},
        BadList{"exponent", "[{\"offset\": 1e2, \"type\": 1, \"value\": 2}]", 3,
                "entry 0: \"offset\" is not an unsigned 64-bit integer", 1, 13},
        BadList{"fraction", "[{\"offset\": 1, \"type\": 1, \"value\": 2.0}]", 3,
                "entry 0: \"value\" is not an unsigned 64-bit integer", 1, 36},
        BadList{"beyond_64_bits", "[{\"offset\": 1, \"type\": 1, \"value\": 18446744073709551616}]",
                3, "entry 0: \"value\" is not an unsigned 64-bit integer", 1, 36},
        BadList{"string_overflow",
                "[{\"offset\": 1, \"type\": 1, \"value\": \"0x10000000000000000\"}]", 3,
                "entry 0: \"value\" is not an unsigned 64-bit number in decimal or 0x hex", 1, 36},
        BadList{"string_negative", "[{\"offset\": \"-1\", \"type\": 1, \"value\": 2}]", 3,
                "entry 0: \"offset\" is not an unsigned 64-bit number in decimal or 0x hex", 1, 13},
        BadList{"string_junk", "[{\"offset\": \"12 \", \"type\": 1, \"value\": 2}]", 3,
                "entry 0: \"offset\" is not an unsigned 64-bit number in decimal or 0x hex", 1, 13},
        BadList{"boolean", "[{\"offset\": true, \"type\": 1, \"value\": 2}]", 3,
                "entry 0: \"offset\" must be an integer or a string, not a boolean", 1, 13},
        BadList{"null", "[{\"offset\": 1, \"type\": null, \"value\": 2}]", 3,
                "entry 0: \"type\" must be an integer or a string, not null", 1, 24},
        BadList{"nested", "[{\"offset\": [1], \"type\": 1, \"value\": 2}]", 3,
                "entry 0: \"offset\" must be an integer or a string, not an array", 1, 13},
        BadList{"type_above_32_bits", "[{\"offset\": 1, \"type\": 4294967296, \"value\": 2}]", 3,
                "entry 0: \"type\" is above 0xffffffff", 1, 2}),
    [](const testing::TestParamInfo<BadList>& info) { return std::string(info.param.name); });

} // namespace

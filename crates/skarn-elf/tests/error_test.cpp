// SPDX-License-Identifier: MIT
#include "skarn_elf/skarn_elf.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

using skarn_elf::ElfError;

// Pins the exact text an ElfError streams as, along with its variant-like access and equality.
// Most tests build an error, pass it through rendered and compare the string, so a change to
// quoting, spacing or field order shows up here. The payload types convert to ElfError implicitly,
// which lets some tests hand them to rendered directly.
std::string rendered(const ElfError& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

TEST(ElfError, LinkAndToolRenderQuotedAndEscaped) {
  const struct {
    ElfError error;
    const char* text;
  } cases[] = {
      {ElfError::Link{"relocation outside section"}, R"(Link("relocation outside section"))"},
      {ElfError::Tool{"x"}, R"(Tool("x"))"},
      {ElfError::Link{""}, R"(Link(""))"},
      {ElfError::Link{R"(say "hi"\)"}, R"(Link("say \"hi\"\\"))"},
      {ElfError::Tool{"a\nb\tc\rd"}, R"(Tool("a\nb\tc\rd"))"},
      {ElfError::Tool{std::string("nul\0x\x01\x7f", 7)}, R"(Tool("nul\0x\u{01}\u{7f}"))"},
      // The top of the control range is escaped; the first printable character is not.
      {ElfError::Tool{"\x1f\x20~"}, R"(Tool("\u{1f} ~"))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rendered(c.error), c.text);
}

TEST(ElfError, CarriedPayloadsRender) {
  // Number and message are taken from the error code at run time, so the expected text does not
  // depend on the platform's wording.
  const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(rendered(ElfError::Object{"bad magic"}), R"(Object("bad magic"))");
  EXPECT_EQ(rendered(ElfError::Io{enoent}), "Io(Os { code: " + std::to_string(enoent.value()) +
                                                R"(, category: "generic", message: ")" +
                                                enoent.message() + "\" })");
  // What accompanies the code selects the form: nothing gives Os, a message gives SimpleMessage,
  // and a boxed exception gives Custom with its what() text.
  EXPECT_EQ(rendered(ElfError::Io{enoent, "cannot open"}),
            "Io(SimpleMessage { kind: generic:" + std::to_string(enoent.value()) +
                R"(, message: "cannot open" }))");
  const auto boxed = std::make_shared<const std::runtime_error>("disk on fire");
  EXPECT_EQ(rendered(ElfError::Io{enoent, {}, boxed}),
            "Io(Custom { kind: generic:" + std::to_string(enoent.value()) +
                R"(, error: "disk on fire" }))");

  using Json = ElfError::Json;
  // A record's code is either free text, rendered in quotes, or a Kind, rendered as a bare word
  // such as Eof.
  EXPECT_EQ(
      rendered(Json{std::make_shared<const Json::Record>(Json::Record{"expected `,`", 3, 14})}),
      R"(Json(Error { code: "expected `,`", line: 3, column: 14 }))");
  EXPECT_EQ(
      rendered(Json{std::make_shared<const Json::Record>(Json::Record{Json::Kind::eof, 1, 0})}),
      "Json(Error { code: Eof, line: 1, column: 0 })");
}

TEST(ElfError, HoldsOneAlternativeAndCompares) {
  const ElfError link = ElfError::Link{"m"};
  // The index is the alternative's position, so reordering the alternatives breaks this check and
  // the one for Object below.
  EXPECT_EQ(link.index(), 4u);
  EXPECT_TRUE(link.is<ElfError::Link>());
  EXPECT_FALSE(link.is<ElfError::Tool>());
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(link.get_if<ElfError::Link>(), nullptr);
  EXPECT_EQ(link.get_if<ElfError::Link>()->message, "m");
  EXPECT_EQ(link.get_if<ElfError::Tool>(), nullptr);

  EXPECT_EQ(link, ElfError{ElfError::Link{"m"}});
  EXPECT_NE(link, ElfError{ElfError::Link{"n"}});
  // Same text, other alternative: not the same error.
  EXPECT_NE(link, ElfError{ElfError::Tool{"m"}});

  using Json = ElfError::Json;
  // Two separate allocations with equal contents: equality has to look through the shared pointers
  // at the records, as comparing addresses would report a difference.
  const Json a{std::make_shared<const Json::Record>(Json::Record{Json::Kind::syntax, 1, 2})};
  const Json b{std::make_shared<const Json::Record>(Json::Record{Json::Kind::syntax, 1, 2})};
  EXPECT_EQ(ElfError{a}, ElfError{b});
  EXPECT_EQ(ElfError::Object{"x"}.message, "x");
  EXPECT_EQ(ElfError{ElfError::Object{"x"}}.index(), 1u);
}

TEST(ElfError, GoogleTestPrintsTheRendering) {
  EXPECT_EQ(testing::PrintToString(ElfError{ElfError::Link{"relocation outside section"}}),
            R"(Link("relocation outside section"))");
}

} // namespace

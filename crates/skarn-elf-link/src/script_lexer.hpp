// SPDX-License-Identifier: MIT
// The tokens of a linker script. GNU ld's lexer changes what a name may hold
// with the place in the grammar, and so does this one: the parser asks for
// the next token in one of three modes.
//
//   Expression  symbols [A-Za-z_.$][A-Za-z0-9_.$/\~]*, so "a-b" is a
//               subtraction and "a/b" one symbol, as in GNU ld; numbers;
//               operators.
//   Name        commands, output section, region and symbol names where a
//               statement begins: [A-Za-z0-9_./$\][A-Za-z0-9_./$\~+\-[\]]*.
//   Pattern     file and section patterns of input section descriptions,
//               which also hold ':' (archive:member) and the wildcards
//               "*?[]!^": [A-Za-z0-9_./$\~+\-[\]:*?!^]+.
//
// In every mode: "/*" opens a comment, wherever it stands; a string is
// "..." with no escapes (GNU ld has none) and may span lines; a name stops
// before "+=", "-=", "*=" and "/=", so that `x+=1` is an assignment.
// Numbers: decimal, 0x hex, octal with a leading 0, a K or M suffix (times
// 1024, 1024 * 1024), and GNU ld's suffixed forms 10h / 10x (hex), 17o
// (octal), 101b (binary), 12d (decimal). A number that does not fit in 64
// bits is refused, where GNU ld would saturate.
#pragma once

#include "script_expression.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace skarn_elf_link::script {

enum class TokenKind : std::uint8_t { End, Name, Number, String, Punct };
enum class LexMode : std::uint8_t { Expression, Name, Pattern };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view text;   // a name, a string's contents, an operator, a number as written
  std::uint64_t value = 0; // Number
  std::string_view hex;    // Number written 0x... with no suffix: its digits
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  [[nodiscard]] bool is(std::string_view punct) const {
    return kind == TokenKind::Punct && text == punct;
  }
  // An unquoted name that is `keyword`; a string never is one.
  [[nodiscard]] bool is_keyword(std::string_view keyword) const {
    return kind == TokenKind::Name && text == keyword;
  }
};

// A script's syntax error, caught at the parser's entry point.
class ScriptError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Bytes in a message, with controls, quotes, backslashes and bytes past
// ASCII written as \xNN, so that no input reaches a terminal raw.
[[nodiscard]] std::string printable(std::string_view text);

// Whether `name` lexes back in `mode` as one unquoted name token of the same
// text; the dumps quote the names that do not.
[[nodiscard]] bool lexes_as_name(std::string_view name, LexMode mode);

// GNU ld's keywords (commands, functions, section types); the dumps quote
// names that are one.
[[nodiscard]] bool is_script_keyword(std::string_view name);

// A name for a dump: as it is when it lexes back in `mode` and is no
// keyword, else in double quotes.
[[nodiscard]] std::string dump_name(std::string_view name, LexMode mode);

class Lexer {
public:
  Lexer(std::shared_ptr<const std::string> file, std::string_view text)
      : file_(std::move(file)), text_(text) {}

  // The next token; throws ScriptError for an unterminated comment or
  // string, a character no token holds, and a malformed number.
  Token next(LexMode mode);
  Token peek(LexMode mode);

  // A place to come back to, for the grammar's one spot that needs two
  // tokens of look-ahead.
  struct Mark {
    std::size_t offset;
    std::uint32_t line;
    std::uint32_t column;
  };
  [[nodiscard]] Mark mark() const { return {offset_, line_, column_}; }
  void rewind(Mark mark);

  [[nodiscard]] Location location(const Token& token) const {
    return {file_, token.line, token.column};
  }
  [[noreturn]] void fail(const Token& token, std::string_view message) const;
  [[nodiscard]] const std::shared_ptr<const std::string>& file() const { return file_; }

private:
  [[nodiscard]] Token here() const; // an End token where the lexer stands
  void skip_blanks();
  void advance(std::size_t count);
  Token lex_number(Token token);
  std::string_view take_name(LexMode mode);

  std::shared_ptr<const std::string> file_;
  std::string_view text_;
  std::size_t offset_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

} // namespace skarn_elf_link::script

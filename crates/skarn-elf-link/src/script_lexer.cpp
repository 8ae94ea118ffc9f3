// SPDX-License-Identifier: MIT
#include "script_lexer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace skarn_elf_link::script {

namespace {

// Plain range tests keep the result free of the locale. A byte past ASCII, which may be a negative
// char, is simply no letter here, while std::isalpha would need it cast to unsigned char first.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Each character accepted here is also accepted by continues_name in the same mode. In Expression
// mode "/" and "~" continue a name but do not start one, so "a/b" is one name while "a /b" gives
// "a", "/" and "b".
bool starts_name(char c, LexMode mode) {
  if (is_letter(c) || c == '_' || c == '.' || c == '$')
    return true;
  switch (mode) {
  case LexMode::Expression: return false;
  case LexMode::Name: return is_digit(c) || c == '/' || c == '\\';
  case LexMode::Pattern: break;
  }
  return is_digit(c) || std::string_view("/\\~+-[]:*?!^").find(c) != std::string_view::npos;
}

bool continues_name(char c, LexMode mode) {
  if (is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == '\\' ||
      c == '~')
    return true;
  switch (mode) {
  case LexMode::Expression: return false;
  case LexMode::Name: return std::string_view("+-[]").find(c) != std::string_view::npos;
  case LexMode::Pattern: break;
  }
  return std::string_view("+-[]:*?!^").find(c) != std::string_view::npos;
}

// Longest first, so that "<<=" is not read as "<<" and "=".
constexpr std::array<std::string_view, 37> punctuation = {
    "<<=", ">>=", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "+=", "-=", "*=",
    "/=",  "&=",  "|=", "(",  ")",  "{",  "}",  ";",  ",",  ":",  "=",  "+",  "-",
    "*",   "/",   "%",  "<",  ">",  "&",  "|",  "^",  "!",  "~",  "?"};

// Must stay sorted by byte for the binary search in is_script_keyword. "_" sorts after the
// capitals, so ALIGNOF comes before ALIGN_WITH_INPUT. The lexer does not consult this table:
// next() returns a keyword as an ordinary Name token.
constexpr std::array<std::string_view, 87> keywords = {
    "ABSOLUTE",
    "ADDR",
    "AFTER",
    "ALIGN",
    "ALIGNOF",
    "ALIGN_WITH_INPUT",
    "ASCIZ",
    "ASSERT",
    "AS_NEEDED",
    "AT",
    "BEFORE",
    "BIND",
    "BLOCK",
    "BYTE",
    "COMMONPAGESIZE",
    "CONSTANT",
    "CONSTRUCTORS",
    "COPY",
    "CREATE_OBJECT_SYMBOLS",
    "DATA_SEGMENT_ALIGN",
    "DATA_SEGMENT_END",
    "DATA_SEGMENT_RELRO_END",
    "DEFINED",
    "DSECT",
    "ENTRY",
    "EXCLUDE_FILE",
    "EXTERN",
    "FILL",
    "FLOAT",
    "FORCE_COMMON_ALLOCATION",
    "FORCE_GROUP_ALLOCATION",
    "GROUP",
    "HIDDEN",
    "HLL",
    "INCLUDE",
    "INFO",
    "INHIBIT_COMMON_ALLOCATION",
    "INPUT",
    "INPUT_SECTION_FLAGS",
    "INSERT",
    "KEEP",
    "LD_FEATURE",
    "LENGTH",
    "LINKER_VERSION",
    "LOADADDR",
    "LOG2CEIL",
    "LONG",
    "MAP",
    "MAX",
    "MAXPAGESIZE",
    "MEMORY",
    "MIN",
    "NEXT",
    "NOCROSSREFS",
    "NOCROSSREFS_TO",
    "NOFLOAT",
    "NOLOAD",
    "ONLY_IF_RO",
    "ONLY_IF_RW",
    "ORIGIN",
    "OUTPUT",
    "OUTPUT_ARCH",
    "OUTPUT_FORMAT",
    "OVERLAY",
    "PHDRS",
    "PROVIDE",
    "PROVIDE_HIDDEN",
    "QUAD",
    "READONLY",
    "REGION_ALIAS",
    "REVERSE",
    "SEARCH_DIR",
    "SECTIONS",
    "SEGMENT_START",
    "SHORT",
    "SIZEOF",
    "SIZEOF_HEADERS",
    "SORT",
    "SORT_BY_ALIGNMENT",
    "SORT_BY_INIT_PRIORITY",
    "SORT_BY_NAME",
    "SORT_NONE",
    "SPECIAL",
    "SQUAD",
    "STARTUP",
    "SUBALIGN",
    "TARGET",
};

static_assert(std::is_sorted(keywords.begin(), keywords.end()));

// The value of `digits` in `base`, or nothing when a digit is out of range
// or the value passes 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view digits, unsigned base) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    // The last branch takes whatever is left for a capital A to F, so callers must pass hex digits
    // only; lex_number checks that first.
    unsigned digit = 0;
    if (is_digit(c))
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a') + 10;
    else
      digit = static_cast<unsigned>(c - 'A') + 10;
    // Tested before multiplying, since an unsigned overflow would wrap unseen. In base 10 with
    // value 1844674407370955161, a digit 5 gives exactly the 64-bit maximum and passes; a digit 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (digit >= base || value > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
      return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

} // namespace

std::string Location::str() const {
  return (file ? printable(*file) : std::string("<script>")) + ":" + std::to_string(line) + ":" +
         std::to_string(column);
}

std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Without the unsigned type, a byte past ASCII could be negative and byte >> 4 would index
    // outside the hex table. A newline comes out as \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '\\' || c == '\'' || c == '"') {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool lexes_as_name(std::string_view name, LexMode mode) {
  if (name.empty() || !starts_name(name.front(), mode) || name.find("/*") != std::string_view::npos)
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!continues_name(name[i], mode))
      return false;
    // A name stops before an assignment operator.
    if (i + 1 < name.size() && name[i + 1] == '=' &&
        std::string_view("+-*/").find(name[i]) != std::string_view::npos)
      return false;
  }
  return true;
}

bool is_script_keyword(std::string_view name) {
  return std::binary_search(keywords.begin(), keywords.end(), name);
}

// "a-b" stays bare in Name mode but is quoted in Expression mode, where it would read back as a
// subtraction. KEEP is quoted in every mode, as is_keyword is false for a String token.
std::string dump_name(std::string_view name, LexMode mode) {
  if (lexes_as_name(name, mode) && !is_script_keyword(name))
    return std::string(name);
  return "\"" + std::string(name) + "\"";
}

void Lexer::fail(const Token& token, std::string_view message) const {
  throw ScriptError(location(token).str() + ": " + std::string(message));
}

// The kind stays End, so next() can return this token unchanged at the end of the text; otherwise
// it fills in the kind and text.
Token Lexer::here() const {
  Token token;
  token.line = line_;
  token.column = column_;
  return token;
}

void Lexer::rewind(Mark mark) {
  offset_ = mark.offset;
  line_ = mark.line;
  column_ = mark.column;
}

// Forward moves go through here to keep line and column in step with the offset. The count must
// not pass the end of the text: substr would clip it, but offset_ would not. Columns count bytes,
// so a tab is one. From 1:1, passing "ab", a newline and "c" ends at 2:2.
void Lexer::advance(std::size_t count) {
  for (const char c : text_.substr(offset_, count)) {
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }
  offset_ += count;
}

// Loops because blanks and comments may alternate.
void Lexer::skip_blanks() {
  for (;;) {
    while (offset_ < text_.size() && is_blank(text_[offset_]))
      advance(1);
    if (text_.substr(offset_, 2) != "/*")
      return;
    // Kept so that an unterminated comment is reported where it opens.
    const Token start = here();
    const std::size_t end = text_.find("*/", offset_ + 2);
    if (end == std::string_view::npos)
      fail(start, "unterminated comment");
    advance(end + 2 - offset_);
  }
}

// Only measures the name; the caller advances. The first character is taken unchecked, so
// starts_name must have accepted it.
std::string_view Lexer::take_name(LexMode mode) {
  std::size_t end = offset_ + 1;
  while (end < text_.size() && continues_name(text_[end], mode)) {
    const char c = text_[end];
    // In Name mode "x+1" is one name, but "x+=1" stops after "x", leaving "+=" for the punctuation
    // table.
    const bool before_operator = end + 1 < text_.size() && text_[end + 1] == '=' &&
                                 std::string_view("+-*/").find(c) != std::string_view::npos;
    if (before_operator || (c == '/' && end + 1 < text_.size() && text_[end + 1] == '*'))
      break;
    ++end;
  }
  return text_.substr(offset_, end - offset_);
}

Token Lexer::lex_number(Token token) {
  std::size_t end = offset_;
  // Takes the whole run of letters, digits and underscores, so "12abc" is one malformed number and
  // not 12 followed by a name. The caller has seen a digit here, so the word is never empty.
  while (end < text_.size() && (is_letter(text_[end]) || is_digit(text_[end]) || text_[end] == '_'))
    ++end;
  const std::string_view word = text_.substr(offset_, end - offset_);
  token.kind = TokenKind::Number;
  token.text = word;
  auto invalid = [&]() { fail(token, "invalid number '" + printable(word) + "'"); };
  auto too_large = [&] [[noreturn]] () {
    fail(token, "number '" + printable(word) + "' does not fit in 64 bits");
  };

  std::string_view digits = word;
  unsigned base = 10;
  std::uint64_t scale = 1;
  const char last = word.back();
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    digits = word.substr(2);
    base = 16;
    // K and M are no hex digits, so they can only be a suffix: 0x10K is 16 * 1024 = 16384. A final
    // b or d after 0x remains a digit, so 0x1b is 27.
    if (last == 'k' || last == 'K' || last == 'm' || last == 'M') {
      digits.remove_suffix(1);
      scale = last == 'k' || last == 'K' ? 1024 : 1024 * 1024;
    } else {
      token.hex = digits;
    }
    // The empty case is a word such as "0xK", with nothing left once the suffix is gone.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
      invalid();
  } else if (std::all_of(word.begin(), word.end() - 1, is_digit) &&
             std::string_view("kKmM").find(last) != std::string_view::npos) {
    digits.remove_suffix(1);
    scale = last == 'k' || last == 'K' ? 1024 : 1024 * 1024;
    // The leading 0 still means octal under a suffix: 010K is 8 * 1024 = 8192.
    base = digits.size() > 1 && digits[0] == '0' ? 8 : 10;
  } else if (std::all_of(word.begin(), word.end(), is_digit)) {
    base = word.size() > 1 && word[0] == '0' ? 8 : 10;
  } else if (word.size() > 1 && std::all_of(word.begin(), word.end() - 1, is_hex_digit)) {
    // The suffix alone sets the base, so 012d is 12, not octal. A hex number starting with a
    // letter needs a leading 0, as in 0ffh, or it would lex as a name.
    digits.remove_suffix(1);
    switch (last) {
    case 'h':
    case 'H':
    case 'x':
    case 'X': base = 16; break;
    case 'o':
    case 'O': base = 8; break;
    case 'b':
    case 'B': base = 2; break;
    case 'd':
    case 'D': base = 10; break;
    default: invalid();
    }
  } else {
    invalid();
  }
  // A digit out of the base's range is as malformed as a stray letter.
  for (const char c : digits)
    if (!is_hex_digit(c) || (is_digit(c) ? static_cast<unsigned>(c - '0') : 10U) >= base)
      invalid();
  // Every digit is known to be below the base by now, so an empty result can only mean overflow.
  const auto value = parse_digits(digits, base);
  // Divides the limit so that the product below cannot wrap. With K the largest value allowed is
  // 2^54 - 1, as 2^54 * 1024 is already 2^64.
  if (!value || *value > std::numeric_limits<std::uint64_t>::max() / scale)
    too_large();
  token.value = *value * scale;
  advance(word.size());
  return token;
}

Token Lexer::next(LexMode mode) {
  skip_blanks();
  // Taken after the blanks, so the position is that of the token's first byte.
  Token token = here();
  if (offset_ >= text_.size())
    return token;
  const char c = text_[offset_];
  if (c == '"') {
    const std::size_t end = text_.find('"', offset_ + 1);
    if (end == std::string_view::npos)
      fail(token, "unterminated string");
    token.kind = TokenKind::String;
    // A view into the script text, without the quotes, so that text must outlive the token.
    token.text = text_.substr(offset_ + 1, end - offset_ - 1);
    advance(end + 1 - offset_);
    return token;
  }
  // Only Expression mode yields numbers; in the other modes "10" is a Name.
  if (mode == LexMode::Expression && is_digit(c))
    return lex_number(token);
  if (starts_name(c, mode)) {
    // In Pattern mode "*", ":" and "?" come back as Names, so Token::is does not match them there.
    // For "*=" the name is just "*", and the test below lets it fall through to the punctuation.
    const std::string_view name = take_name(mode);
    // "*=" and the like at the start are operators, not a one-character name.
    if (name.size() != 1 || offset_ + 1 >= text_.size() || text_[offset_ + 1] != '=' ||
        std::string_view("+-*/").find(c) == std::string_view::npos) {
      token.kind = TokenKind::Name;
      token.text = name;
      advance(name.size());
      return token;
    }
  }
  // The first match wins. The table's declared size must equal its entries, as a spare slot would
  // be an empty view that matches anywhere and advances nothing.
  for (const std::string_view punct : punctuation) {
    if (text_.substr(offset_, punct.size()) == punct) {
      token.kind = TokenKind::Punct;
      token.text = punct;
      advance(punct.size());
      return token;
    }
  }
  fail(token, "unexpected character '" + printable(text_.substr(offset_, 1)) + "'");
}

Token Lexer::peek(LexMode mode) {
  // Blanks mean nothing in any mode, so they are passed once for all peeks.
  skip_blanks();
  // Marked after the blanks, so the rewind returns to the token's start. The following next()
  // lexes afresh and may use another mode: "a-b" peeked in Expression mode is "a", then read in
  // Name mode is "a-b".
  const Mark start = mark();
  Token token = next(mode);
  rewind(start);
  return token;
}

} // namespace skarn_elf_link::script

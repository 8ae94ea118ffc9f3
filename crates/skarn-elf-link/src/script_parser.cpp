// SPDX-License-Identifier: MIT
// A recursive-descent reader of GNU ld scripts over this grammar ({} is zero
// or more, [] optional; the lexer mode a rule reads its names in is the
// script_lexer.hpp one named after it):
//
//   script        = { command }
//   command       = ";" | "ENTRY" "(" name ")" | "MEMORY" "{" { region } "}"
//                 | "SECTIONS" "{" { sections_cmd } "}" | "INCLUDE" file
//                 | directive "(" arg { [","] arg } ")" | "ASSERT" assert
//                 | assignment separator
//   directive     = "OUTPUT_FORMAT" | "OUTPUT_ARCH" | "TARGET" | "SEARCH_DIR" | "OUTPUT"
//   region        = name [ "(" { ["!"] attrs } ")" ] ":" origin "=" expr [","]
//                   length "=" expr [","] | "INCLUDE" file
//   origin        = "ORIGIN" | "org" | "o"          length = "LENGTH" | "len" | "l"
//   sections_cmd  = ";" | "ENTRY" "(" name ")" | "ASSERT" assert | "INCLUDE" file
//                 | assignment separator | output_section
//   output_section = name [ expr ] [ "(" "NOLOAD" ")" ] ":" [ "AT" "(" expr ")" ]
//                   [ "ALIGN" "(" expr ")" ] [ "SUBALIGN" "(" expr ")" ]
//                   "{" { item } "}" [ ">" name ] [ "AT" ">" name ] [ "=" expr ] [","]
//   item          = ";" | assignment separator | data "(" expr ")" | "FILL" "(" expr ")"
//                 | "ASSERT" assert [separator] | "CONSTRUCTORS" | "INCLUDE" file
//                 | "KEEP" "(" input ")" | input
//   data          = "BYTE" | "SHORT" | "LONG" | "QUAD" | "SQUAD"
//   input         = file_spec [ "(" section_spec { [","] section_spec } ")" ]
//   file_spec     = excludable | "SORT" "(" excludable ")"        (SORT or SORT_BY_NAME)
//   section_spec  = excludable | sort "(" excludable ")" | sort "(" sort "(" excludable ")" ")"
//   sort          = "SORT" | "SORT_BY_NAME" | "SORT_BY_ALIGNMENT" | "SORT_NONE"
//                 | "SORT_BY_INIT_PRIORITY"        (only the first two nest, in each other)
//   excludable    = [ "EXCLUDE_FILE" "(" pattern { pattern } ")" ] pattern
//   assignment    = target assign_op expr
//                 | ( "PROVIDE" | "PROVIDE_HIDDEN" | "HIDDEN" ) "(" target "=" expr ")"
//   assign_op     = "=" | "+=" | "-=" | "*=" | "/=" | "<<=" | ">>=" | "&=" | "|="
//   separator     = ";" | ","
//   assert        = "(" expr "," message ")"
//   expr          = or [ "?" expr ":" expr ]
//   or = and { "||" and }   and = bitor { "&&" bitor }   bitor = xor { "|" xor }
//   xor = bitand { "^" bitand }   bitand = equality { "&" equality }
//   equality = relation { ("==" | "!=") relation }
//   relation = shift { ("<" | "<=" | ">" | ">=") shift }   shift = sum { ("<<" | ">>") sum }
//   sum = product { ("+" | "-") product }   product = unary { ("*" | "/" | "%") unary }
//   unary         = ("-" | "+" | "!" | "~") unary | primary
//   primary       = number | "." | symbol | "(" expr ")" | "SIZEOF_HEADERS"
//                 | ("ALIGN" | "ABSOLUTE") "(" expr ")" | ("ALIGN" | "MAX" | "MIN") "(" expr ","
//                 expr ")" | ("ADDR" | "LOADADDR" | "SIZEOF" | "ALIGNOF" | "ORIGIN" | "LENGTH" |
//                 "DEFINED")
//                   "(" name ")" | "CONSTANT" "(" ("MAXPAGESIZE" | "COMMONPAGESIZE") ")"
//
// A name, target, pattern, message or file may also be a string in double
// quotes, which is never a keyword. An INCLUDEd file holds what may stand
// where the INCLUDE does (commands, section commands, items or regions) and
// ends there: nothing it opens may close in the file that included it.
#include "script.hpp"
#include "script_lexer.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_set>
#include <utility>

namespace skarn_elf_link::script {

namespace {

// Expression parsing may nest twice per node of the tree (a parenthesis and
// a unary operator), so that a dump of any tree that was accepted reads back.
constexpr std::uint32_t max_nesting = 2 * max_expression_depth;

// GNU ld's commands that this reader refuses by name.
constexpr std::array<std::string_view, 26> unsupported_commands = {
    "AS_NEEDED",
    "ASCIZ",
    "CREATE_OBJECT_SYMBOLS",
    "EXTERN",
    "FLOAT",
    "FORCE_COMMON_ALLOCATION",
    "FORCE_GROUP_ALLOCATION",
    "GROUP",
    "HLL",
    "INHIBIT_COMMON_ALLOCATION",
    "INPUT",
    "INPUT_SECTION_FLAGS",
    "INSERT",
    "LD_FEATURE",
    "LINKER_VERSION",
    "MAP",
    "NOCROSSREFS",
    "NOCROSSREFS_TO",
    "NOFLOAT",
    "OVERLAY",
    "PHDRS",
    "REGION_ALIAS",
    "REVERSE",
    "STARTUP",
    "SYSLIB",
    "VERSION",
};
// These commands are kept as a name and raw arguments in `script_.directives`; this reader gives
// them no further meaning.
constexpr std::array<std::string_view, 5> directives = {"OUTPUT", "OUTPUT_ARCH", "OUTPUT_FORMAT",
                                                        "SEARCH_DIR", "TARGET"};
// `ASSERT` is here although it is a command elsewhere: in the middle of an expression it is
// refused by name, before parse_function looks for its arguments.
constexpr std::array<std::string_view, 8> unsupported_functions = {
    "ASSERT",   "BLOCK", "DATA_SEGMENT_ALIGN", "DATA_SEGMENT_END", "DATA_SEGMENT_RELRO_END",
    "LOG2CEIL", "NEXT",  "SEGMENT_START"};

// Compares text alone, so a caller must first rule out a quoted string that happens to spell a
// listed name.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The kind test lets a symbol or file with one of these names still be used when it is written in
// quotes.
bool is_unsupported_command(const Token& token) {
  return token.kind == TokenKind::Name && listed(unsupported_commands, token.text);
}

// A higher precedence binds tighter. parse_expression starts at 1, so every operator in the table
// can be taken at the outermost level.
struct BinaryOperator {
  std::string_view spelling;
  int precedence;
  ExprKind kind;
};

// C's precedence, loosest first.
constexpr std::array<BinaryOperator, 18> binary_operators = {{
    {"||", 1, ExprKind::LogicalOr},
    {"&&", 2, ExprKind::LogicalAnd},
    {"|", 3, ExprKind::BitOr},
    {"^", 4, ExprKind::BitXor},
    {"&", 5, ExprKind::BitAnd},
    {"==", 6, ExprKind::Equal},
    {"!=", 6, ExprKind::NotEqual},
    {"<", 7, ExprKind::Less},
    {"<=", 7, ExprKind::LessEqual},
    {">", 7, ExprKind::Greater},
    {">=", 7, ExprKind::GreaterEqual},
    {"<<", 8, ExprKind::ShiftLeft},
    {">>", 8, ExprKind::ShiftRight},
    {"+", 9, ExprKind::Add},
    {"-", 9, ExprKind::Subtract},
    {"*", 10, ExprKind::Multiply},
    {"/", 10, ExprKind::Divide},
    {"%", 10, ExprKind::Remainder},
}};

// Null means that the token cannot carry on an expression, which is how parse_binary finds where
// one stops. A quoted string is never an operator, whatever its text.
const BinaryOperator* binary_operator(const Token& token) {
  if (token.kind != TokenKind::Punct)
    return nullptr;
  for (const BinaryOperator& op : binary_operators)
    if (op.spelling == token.text)
      return &op;
  return nullptr;
}

struct AssignOperator {
  std::string_view spelling;
  AssignOp op;
};
// Read in both directions: the parser finds an operator by its spelling, and assign_spelling finds
// the spelling by the operator. The spellings must stay string literals, as the dump uses their
// data() as C strings.
constexpr std::array<AssignOperator, 9> assign_operators = {{
    {"=", AssignOp::Set},
    {"+=", AssignOp::Add},
    {"-=", AssignOp::Subtract},
    {"*=", AssignOp::Multiply},
    {"/=", AssignOp::Divide},
    {"<<=", AssignOp::ShiftLeft},
    {">>=", AssignOp::ShiftRight},
    {"&=", AssignOp::And},
    {"|=", AssignOp::Or},
}};

// Also the test that tells an assignment from an output section or a file pattern: the callers
// peek at the token after a name and ask whether this returns null.
const AssignOperator* assign_operator(const Token& token) {
  if (token.kind != TokenKind::Punct)
    return nullptr;
  for (const AssignOperator& op : assign_operators)
    if (op.spelling == token.text)
      return &op;
  return nullptr;
}

// A string counts as a name, so wherever a keyword must be refused the caller has to check for
// kind Name and is_script_keyword as well.
bool is_name(const Token& token) {
  return token.kind == TokenKind::Name || token.kind == TokenKind::String;
}

std::string quoted(std::string_view text) {
  return "'" + printable(text) + "'";
}

// What an INCLUDE stands in, and so what the included file may hold.
enum class Context : std::uint8_t { Script, Sections, Memory, Section };

// Reads one script in one pass, appending to `script_` as it goes. The parse methods mostly peek
// to choose a rule and consume a token only once it is chosen. Any error leaves by an exception
// that parse_script catches, so no method has to undo its work on failure.
class Parser {
public:
  // Keeps only a reference, so the reader must outlive the parser.
  explicit Parser(const IncludeReader& include) : include_(include) {}

  // Good for one call per parser: the result is moved out, and the lexer of the main script stays
  // on the stack.
  Script run(std::string_view name, std::string_view text) {
    lexers_.emplace_back(std::make_shared<const std::string>(name), text);
    parse_commands(false);
    return std::move(script_);
  }

private:
  // The lexer of the innermost open file. What it returns changes when include pushes or pops a
  // file, so it is asked for anew for each token.
  Lexer& lexer() { return lexers_.back(); }
  Token next(LexMode mode) { return lexer().next(mode); }
  // The mode belongs to the call and not to the position, so the same characters may be peeked in
  // one mode and then read in another. parse_binary relies on this to tell a division from
  // "/DISCARD/".
  Token peek(LexMode mode) { return lexer().peek(mode); }
  // The innermost lexer reports the error, so `token` must come from the file being read now. This
  // is why include does its checks before it pushes the new file.
  [[noreturn]] void fail(const Token& token, std::string_view message) {
    lexer().fail(token, message);
  }
  Location where(const Token& token) { return lexer().location(token); }

  // The next token, which must be `punct`; else "expected 'punct' <context>".
  // Read as in an expression, where a stray number is a token too.
  Token expect(std::string_view punct, std::string_view context) {
    const Token token = next(LexMode::Expression);
    if (!token.is(punct))
      fail(token, "expected '" + std::string(punct) + "' " + std::string(context));
    return token;
  }

  // A name or a string; `what` says which ("a memory region name").
  std::string expect_name(LexMode mode, std::string_view what) {
    const Token token = next(mode);
    // Only an unquoted keyword is refused; the same word in quotes is an ordinary name. The empty
    // string gets its own message below.
    if (!is_name(token) || (token.kind == TokenKind::Name && is_script_keyword(token.text)))
      fail(token, "expected " + std::string(what));
    if (token.text.empty())
      fail(token, "empty name");
    return std::string(token.text);
  }

  [[noreturn]] void unsupported(const Token& token) {
    fail(token, std::string(token.text) + " is not supported");
  }

  // ---- commands ----

  void parse_commands(bool included) {
    // The end of the text finishes the main script and an included file alike, so `included`
    // matters only for the message about a stray '}'. MEMORY and SECTIONS may come more than once,
    // and each block adds to what is there.
    for (;;) {
      const Token token = peek(LexMode::Name);
      if (token.kind == TokenKind::End)
        return;
      if (token.is(";")) {
        next(LexMode::Name);
        continue;
      }
      if (token.kind == TokenKind::Name) {
        if (token.text == "MEMORY") {
          next(LexMode::Name);
          expect("{", "after MEMORY");
          parse_regions(false);
          continue;
        }
        if (token.text == "SECTIONS") {
          next(LexMode::Name);
          expect("{", "after SECTIONS");
          // Set even if the block turns out to be empty, so that a dump still writes a SECTIONS
          // block.
          script_.has_sections = true;
          parse_sections_commands(false);
          continue;
        }
        // The keyword is only peeked here, as parse_directive reads it itself.
        if (listed(directives, token.text)) {
          parse_directive();
          continue;
        }
        // When this returns false it has consumed nothing, so `token` is still the next token for
        // the tests below.
        if (parse_anywhere(Context::Script))
          continue;
      }
      // Catches the keywords that no branch above took. A quoted keyword has kind String and goes
      // on to be an assignment target.
      if (token.kind == TokenKind::Name && is_script_keyword(token.text))
        fail(token, "expected a command or an assignment");
      if (is_name(token)) {
        next(LexMode::Name);
        const Token op = peek(LexMode::Name);
        // A plain word with no operator after it is most likely a misspelt command, so it is
        // reported as one. For "." and for strings the error is left to parse_assignment, which
        // asks for an operator.
        if (!assign_operator(op) && token.kind == TokenKind::Name && token.text != ".")
          fail(token, "unknown command " + quoted(token.text));
        script_.statements.emplace_back(parse_assignment(token));
        expect_separator();
        continue;
      }
      if (token.is("}") && included)
        fail(token, "unexpected '}' in an included script");
      fail(token, "expected a command or an assignment");
    }
  }

  // What may stand at the top and in SECTIONS alike, and in an output
  // section for the last three: ENTRY, INCLUDE, ASSERT, PROVIDE and the
  // refused commands. Whether it read one.
  bool parse_anywhere(Context context) {
    const Token token = peek(LexMode::Name);
    // A quoted word never starts a command, so a string goes back to the caller as a possible name
    // or pattern.
    if (token.kind != TokenKind::Name)
      return false;
    // A later ENTRY replaces an earlier one. The location kept is that of the keyword, not of the
    // symbol.
    if (token.text == "ENTRY" && context != Context::Section) {
      next(LexMode::Name);
      expect("(", "after ENTRY");
      script_.entry_where = where(token);
      script_.entry = expect_name(LexMode::Name, "a symbol name in ENTRY");
      expect(")", "after the entry symbol");
      return true;
    }
    if (token.text == "INCLUDE") {
      next(LexMode::Name);
      // `context` picks the rule the included file is read by. In an output section
      // `current_items_` is left as it is, so the included items join the section that is open.
      include(token, context);
      return true;
    }
    if (token.text == "ASSERT") {
      next(LexMode::Name);
      Assertion assertion = parse_assert(token);
      if (context == Context::Section) {
        // parse_items skips a ';' on its own but would reject a ',', so one separator of either
        // kind is taken here. Outside an output section the ';' is left for the loops that skip
        // it.
        if (peek(LexMode::Name).is(";") || peek(LexMode::Name).is(","))
          next(LexMode::Name);
        current_items_->emplace_back(std::move(assertion));
      } else {
        script_.statements.emplace_back(std::move(assertion));
      }
      return true;
    }
    if (token.text == "PROVIDE" || token.text == "PROVIDE_HIDDEN" || token.text == "HIDDEN") {
      next(LexMode::Name);
      Assignment assignment = parse_assignment(token);
      // The separator is required after the closing ')' in every context, unlike the optional one
      // after ASSERT.
      expect_separator();
      if (context == Context::Section)
        current_items_->emplace_back(std::move(assignment));
      else
        script_.statements.emplace_back(std::move(assignment));
      return true;
    }
    // Comes last, and applies in every context where this method is called, so a refused command
    // gives the same message at the top, in SECTIONS and in an output section.
    if (is_unsupported_command(token))
      unsupported(token);
    return false;
  }

  void parse_directive() {
    const Token command = next(LexMode::Name);
    Directive directive{std::string(command.text), {}, where(command)};
    expect("(", "after " + std::string(command.text));
    for (;;) {
      const Token token = next(LexMode::Pattern);
      // A ')' ends the list only once there is an argument, so "OUTPUT()" fails in the test below.
      // Commas are optional, and one just before the ')' is accepted, since it is skipped after
      // the argument; two in a row are not.
      if (token.is(")") && !directive.arguments.empty())
        break;
      // Keywords are not refused here: between these parentheses any unquoted word is just an
      // argument.
      if (!is_name(token) || token.text.empty())
        fail(token, "expected an argument in " + std::string(command.text));
      directive.arguments.emplace_back(token.text);
      if (peek(LexMode::Pattern).is(","))
        next(LexMode::Pattern);
    }
    script_.directives.push_back(std::move(directive));
  }

  // The caller has read the keyword and passes it for its location. What follows the ')' is also
  // the caller's business, as it differs between an output section and the other places.
  Assertion parse_assert(const Token& keyword) {
    Assertion assertion;
    assertion.where = where(keyword);
    expect("(", "after ASSERT");
    assertion.condition = parse_expression();
    expect(",", "after the condition of ASSERT");
    const Token message = next(LexMode::Pattern);
    // No test for empty text: unlike a name, a message may be the empty string.
    if (!is_name(message))
      fail(message, "expected a message in ASSERT");
    assertion.message = std::string(message.text);
    expect(")", "after the message of ASSERT");
    return assertion;
  }

  // Not optional even before a '}': "a = 1 }" fails here.
  void expect_separator() {
    const Token token = next(LexMode::Name);
    if (!token.is(";") && !token.is(","))
      fail(token, "expected ';' after assignment");
  }

  // `first` is the target, or PROVIDE, PROVIDE_HIDDEN or HIDDEN, read already.
  Assignment parse_assignment(const Token& first) {
    Assignment assignment;
    assignment.where = where(first);
    // In these forms only a plain "=" is accepted inside the parentheses, so `op` is not set and
    // the dump does not look at it.
    if (first.is_keyword("PROVIDE") || first.is_keyword("PROVIDE_HIDDEN") ||
        first.is_keyword("HIDDEN")) {
      assignment.kind = first.text == "PROVIDE"          ? AssignKind::Provide
                        : first.text == "PROVIDE_HIDDEN" ? AssignKind::ProvideHidden
                                                         : AssignKind::Hidden;
      const std::string context = "after " + std::string(first.text);
      expect("(", context);
      assignment.symbol = expect_name(LexMode::Name, "a symbol name in " + std::string(first.text));
      expect("=", "after the symbol in " + std::string(first.text));
      assignment.value = parse_expression();
      expect(")", "after the expression in " + std::string(first.text));
      return assignment;
    }
    // The callers do not check for an empty string first, so a target written as "" is caught
    // here.
    if (first.text.empty())
      fail(first, "empty name");
    if (first.kind == TokenKind::Name && is_script_keyword(first.text))
      fail(first, "expected a symbol name before the assignment operator");
    assignment.symbol = std::string(first.text);
    // The operator is read in name mode, and only the value after it in expression mode.
    const Token op = next(LexMode::Name);
    const AssignOperator* assign = assign_operator(op);
    if (!assign)
      fail(op, "expected an assignment operator after " + quoted(first.text));
    assignment.op = assign->op;
    assignment.value = parse_expression();
    return assignment;
  }

  // Reads the whole included file before it returns. The limits are checked from cheap to costly:
  // the depth and the count before the reader is called, the cycle and the size once there is a
  // file.
  void include(const Token& keyword, Context context) {
    const Token name = next(LexMode::Pattern);
    if (!is_name(name) || name.text.empty())
      fail(name, "expected a file name after INCLUDE");
    // An empty reader means that the caller offers no way to find files, so INCLUDE is an error
    // rather than being skipped.
    if (!include_)
      fail(keyword, "cannot INCLUDE " + quoted(name.text) + ": no script search");
    // The main script is on the stack too, so the size is one more than the number of open
    // INCLUDEs. With a limit of 1, the main script (size 1) may include a file, but that file
    // (size 2) may not include another.
    if (lexers_.size() > max_include_depth)
      fail(keyword, "INCLUDE nested more than " + std::to_string(max_include_depth) + " deep");
    // Never counted down, so this limits the INCLUDEs of a whole parse, including those that
    // follow one another and never nest.
    if (++includes_ > max_includes)
      fail(keyword, "more than " + std::to_string(max_includes) + " INCLUDEs");
    auto file = include_(name.text);
    if (!file)
      fail(name, file.error());
    // Compares the name the reader returned, not the one written after INCLUDE. Only files still
    // open count, so a file may be included twice in a row but not by itself, directly or through
    // others.
    for (const Lexer& open : lexers_)
      if (*open.file() == file->name)
        fail(name, "INCLUDE of " + quoted(file->name) + " while it is being read");
    // Written as a subtraction so that the sum cannot overflow; `included_bytes_` never exceeds
    // the limit, so it cannot wrap either. With a limit of 100 and 70 bytes used, a file of 30
    // passes and one of 31 fails.
    if (file->text.size() > max_included_bytes - included_bytes_)
      fail(name,
           "included scripts exceed " + std::to_string(max_included_bytes >> 20) + " MiB in all");
    included_bytes_ += file->text.size();
    // The text has to be stored before its lexer is made from it. A deque does not move its
    // elements when one is added at the back, so even short strings, whose characters lie inside
    // the object, stay where they are.
    texts_.push_back(std::move(file->text));
    lexers_.emplace_back(std::make_shared<const std::string>(file->name), texts_.back());
    // Each rule is told that it reads an included file, so it stops at the end of the text and
    // rejects a '}' it did not open. The section name is left empty because only the error for a
    // missing '}' uses it, and that is not raised here.
    switch (context) {
    case Context::Script: parse_commands(true); break;
    case Context::Sections: parse_sections_commands(true); break;
    case Context::Memory: parse_regions(true); break;
    case Context::Section: parse_items(true, ""); break;
    }
    // Reached only on success. After an error the lexers stay on the stack, and the whole parser
    // is dropped.
    lexers_.pop_back();
  }

  // The end of a list: '}' closes it, the end of an included file ends it.
  // Whether the list is over (the '}' read). `what` and `name` make the
  // message only when there is one to make, as a name may be long.
  bool list_ends(const Token& token, bool included, std::string_view what,
                 std::string_view name = {}) {
    // For an included file the end is not consumed: include drops its lexer, and the list goes on
    // in the including file with the token after the file name.
    if (token.kind == TokenKind::End) {
      if (!included)
        fail(token, "expected '}' at the end of " + std::string(what) +
                        (name.empty() ? "" : " " + quoted(name)));
      return true;
    }
    if (token.is("}")) {
      if (included)
        fail(token, "unexpected '}' in an included script");
      next(LexMode::Name);
      return true;
    }
    return false;
  }

  // ---- MEMORY ----

  void parse_regions(bool included) {
    for (;;) {
      const Token token = peek(LexMode::Name);
      if (list_ends(token, included, "MEMORY"))
        return;
      // Takes the comma that may follow a region, which parse_region leaves unread. Any number of
      // commas is accepted here.
      if (token.is(",")) {
        next(LexMode::Name);
        continue;
      }
      // Has to be tested before parse_region, which would take the keyword as a bad region name.
      if (token.is_keyword("INCLUDE")) {
        next(LexMode::Name);
        include(token, Context::Memory);
        continue;
      }
      parse_region();
    }
  }

  // The region is added to the script only when it has been read in full, but its name is entered
  // in `region_names_` at once.
  void parse_region() {
    MemoryRegion region;
    const Token name = peek(LexMode::Name);
    region.where = where(name);
    region.name = expect_name(LexMode::Name, "a memory region name");
    // The set lasts for the whole parse, so a name repeated in a second MEMORY block or in an
    // included file is also an error.
    if (!region_names_.insert(region.name).second)
      fail(name, "memory region " + quoted(region.name) + " is defined twice");
    if (peek(LexMode::Name).is("(")) {
      next(LexMode::Name);
      parse_attributes(region);
    }
    expect(":", "after memory region " + quoted(region.name));
    const Token origin = next(LexMode::Name);
    if (!origin.is_keyword("ORIGIN") && !origin.is_keyword("org") && !origin.is_keyword("o"))
      fail(origin, "expected ORIGIN in memory region " + quoted(region.name));
    expect("=", "after ORIGIN");
    region.origin = parse_expression();
    // The comma may be missing because the origin expression stops by itself: in "ORIGIN = 0x100
    // LENGTH = 0x40" the word LENGTH is no operator, so parse_binary returns after 0x100.
    if (peek(LexMode::Name).is(","))
      next(LexMode::Name);
    const Token length = next(LexMode::Name);
    if (!length.is_keyword("LENGTH") && !length.is_keyword("len") && !length.is_keyword("l"))
      fail(length, "expected LENGTH in memory region " + quoted(region.name));
    expect("=", "after LENGTH");
    region.length = parse_expression();
    script_.regions.push_back(std::move(region));
  }

  // After the '(': letters r w x a i l, any case, each '!' turning the
  // letters after it into ones the region must not have.
  void parse_attributes(MemoryRegion& region) {
    // Holds from a '!' to the end of the next run of letters. In "(!r w)" the r goes to
    // `not_flags` and the w to `flags`. A second '!' in a row changes nothing, as it sets the flag
    // and does not toggle it.
    bool inverted = false;
    for (;;) {
      const Token token = next(LexMode::Name);
      if (token.is(")"))
        return;
      if (token.is("!")) {
        inverted = true;
        continue;
      }
      if (token.kind != TokenKind::Name)
        fail(token, "expected ')' after memory region attributes");
      for (const char c : token.text) {
        std::uint8_t flag = 0;
        // Setting bit 0x20 turns an ASCII capital into its small letter: 'R' is 0x52 and becomes
        // 0x72, 'r'. The error below still quotes the character as it was written.
        switch (c | 0x20) {
        case 'r': flag = region_read; break;
        case 'w': flag = region_write; break;
        case 'x': flag = region_execute; break;
        case 'a': flag = region_allocate; break;
        // i and l share one flag, so a dump writes both as i.
        case 'i':
        case 'l': flag = region_load; break;
        default:
          fail(token, "invalid character " + quoted(std::string_view(&c, 1)) +
                          " in memory region attributes");
        }
        (inverted ? region.not_flags : region.flags) |= flag;
      }
      inverted = false;
    }
  }

  // ---- SECTIONS ----

  void parse_sections_commands(bool included) {
    for (;;) {
      const Token token = peek(LexMode::Name);
      if (list_ends(token, included, "SECTIONS"))
        return;
      if (token.is(";")) {
        next(LexMode::Name);
        continue;
      }
      // Comes before the name is consumed, so commands and PROVIDE are recognised first, and what
      // remains is an assignment or an output section.
      if (parse_anywhere(Context::Sections))
        continue;
      if (!is_name(token))
        fail(token, "expected an output section or an assignment");
      next(LexMode::Name);
      // One token after the name decides: "foo = 1;" is an assignment, "foo : {" a section. A "."
      // can only be assigned to, so it goes to parse_assignment even without an operator and gets
      // that method's error.
      if (token.text == "." || assign_operator(peek(LexMode::Name))) {
        script_.statements.emplace_back(parse_assignment(token));
        expect_separator();
        continue;
      }
      if (token.kind == TokenKind::Name && is_script_keyword(token.text))
        fail(token, "expected an output section or an assignment");
      parse_output_section(token);
    }
  }

  // "(" and a section type, or nothing (and nothing read).
  bool parse_section_type(OutputSection& section) {
    // Needs the next token to be a '(', which both callers have peeked. What follows may also be
    // an address, as in ".data (0x1000) :", so the position is marked and restored unless a
    // section type is found.
    const Lexer::Mark before = lexer().mark();
    next(LexMode::Name);
    const Token type = next(LexMode::Name);
    if (type.kind != TokenKind::Name) {
      lexer().rewind(before);
      return false;
    }
    if (type.text == "NOLOAD") {
      // From here on the '(' is known to open a section type, so there is no more rewinding and a
      // missing ')' is an error.
      section.type = OutputType::NoLoad;
    } else if (type.text == "COPY" || type.text == "INFO" || type.text == "DSECT" ||
               type.text == "OVERLAY" || type.text == "READONLY" || type.text == "TYPE") {
      // Refused by name; otherwise the word would be taken for a symbol in an address expression.
      fail(type, "section type " + std::string(type.text) + " is not supported");
    } else {
      lexer().rewind(before);
      return false;
    }
    expect(")", "after the section type");
    return true;
  }

  // Reads nothing when the keyword is absent, so it can be called for each optional part in turn.
  // An empty result means absent, and a zero expression is still a value.
  std::optional<Expr> optional_argument(std::string_view keyword) {
    const Token token = peek(LexMode::Name);
    if (!token.is_keyword(keyword))
      return std::nullopt;
    next(LexMode::Name);
    expect("(", "after " + std::string(keyword));
    Expr value = parse_expression();
    expect(")", "after the expression in " + std::string(keyword));
    return value;
  }

  void parse_output_section(const Token& name) {
    OutputSection section;
    section.name = std::string(name.text);
    section.where = where(name);
    if (section.name.empty())
      fail(name, "empty name");
    std::string_view before_colon = "after output section name";
    // A '(' that does not open a section type has been put back, so control falls through to the
    // last branch and the '(' is read as the start of the address.
    if (peek(LexMode::Expression).is("(") && parse_section_type(section)) {
      before_colon = "after the section type";
    } else if (peek(LexMode::Expression).is("{")) {
      fail(peek(LexMode::Expression), "expected ':' after output section name");
    } else if (!peek(LexMode::Expression).is(":")) {
      section.address = parse_expression();
      before_colon = "after the output section address";
      if (peek(LexMode::Name).is("(")) {
        // After an address a '(' can only open a section type. A false result means that the
        // position was restored, so the peek in the error message sees the '(' again.
        if (!parse_section_type(section))
          fail(peek(LexMode::Name), "expected ':' after the output section address");
        before_colon = "after the section type";
      }
    }
    expect(":", before_colon);
    // The order is fixed. In "ALIGN(8) AT(0) {" the AT is not looked for again after ALIGN, so it
    // fails where the '{' is expected.
    section.load_address = optional_argument("AT");
    section.align = optional_argument("ALIGN");
    section.subalign = optional_argument("SUBALIGN");
    const Token open = next(LexMode::Name);
    if (open.is_keyword("ALIGN_WITH_INPUT") || open.is_keyword("ONLY_IF_RO") ||
        open.is_keyword("ONLY_IF_RW") || open.is_keyword("SPECIAL"))
      unsupported(open);
    if (!open.is("{"))
      fail(open, "expected '{' in output section " + quoted(section.name));
    // Points into a local, so it is cleared before `section` is moved into the statements. One
    // pointer is enough, since output sections do not nest.
    current_items_ = &section.items;
    parse_items(false, section.name);
    current_items_ = nullptr;

    if (peek(LexMode::Name).is(">")) {
      next(LexMode::Name);
      section.region = expect_name(LexMode::Name, "a memory region name after '>'");
    }
    // After the '}' the keyword AT takes '>' and a region name; before the '{' it takes an
    // expression in parentheses. The two are stored apart, as `load_region` and `load_address`.
    if (peek(LexMode::Name).is_keyword("AT")) {
      next(LexMode::Name);
      expect(">", "after AT");
      section.load_region = expect_name(LexMode::Name, "a memory region name after 'AT>'");
    }
    // The parser has no rule for program headers, so a ':' here gets a message of its own instead
    // of failing later as a bad statement.
    if (peek(LexMode::Name).is(":"))
      fail(peek(LexMode::Name), "program headers (':phdr') are not supported");
    if (peek(LexMode::Name).is("=")) {
      next(LexMode::Name);
      section.fill = parse_expression();
    }
    // An optional comma marks the end of the fill expression, so that the next statement cannot be
    // read as part of it.
    if (peek(LexMode::Name).is(","))
      next(LexMode::Name);
    script_.statements.emplace_back(std::move(section));
  }

  // The items of the output section `current_items_` points to, up to its '}'.
  void parse_items(bool included, const std::string& section) {
    for (;;) {
      // Peeked in pattern mode, since an item may begin with a wildcard such as "*". The keyword
      // tests come first, and only what they leave can be a target or a file pattern.
      const Token token = peek(LexMode::Pattern);
      if (list_ends(token, included, "output section", section))
        return;
      if (token.is(";")) {
        next(LexMode::Pattern);
        continue;
      }
      if (parse_anywhere(Context::Section) || parse_keyword_item(token))
        continue;
      if (!is_name(token))
        fail(token, "expected an input section description or an assignment");
      next(LexMode::Pattern);
      // The first name could be a symbol or a file, so the token after it is looked at in name
      // mode: an operator as in "foo = 1;" makes it an assignment, anything else an input section.
      if (token.text == "." || assign_operator(peek(LexMode::Name))) {
        current_items_->emplace_back(parse_assignment(token));
        expect_separator();
        continue;
      }
      InputSection input;
      input.where = where(token);
      parse_input_after_file(input, token);
      current_items_->emplace_back(std::move(input));
    }
  }

  // An item that begins with a keyword other than those parse_anywhere reads.
  bool parse_keyword_item(const Token& token) {
    if (token.kind != TokenKind::Name)
      return false;
    static constexpr std::array<std::pair<std::string_view, DataSize>, 5> data = {{
        {"BYTE", DataSize::Byte},
        {"SHORT", DataSize::Short},
        {"LONG", DataSize::Long},
        {"QUAD", DataSize::Quad},
        {"SQUAD", DataSize::Squad},
    }};
    // The five data commands differ only in size, so one loop reads them all. A ';' after one is
    // optional and is skipped by parse_items.
    for (const auto& [keyword, size] : data) {
      if (token.text != keyword)
        continue;
      next(LexMode::Pattern);
      Data item{size, {}, where(token)};
      expect("(", "after " + std::string(keyword));
      item.value = parse_expression();
      expect(")", "after the value of " + std::string(keyword));
      current_items_->emplace_back(std::move(item));
      return true;
    }
    if (token.text == "FILL") {
      next(LexMode::Pattern);
      Fill fill{{}, where(token)};
      expect("(", "after FILL");
      fill.pattern = parse_expression();
      expect(")", "after the value of FILL");
      current_items_->emplace_back(std::move(fill));
      return true;
    }
    if (token.text == "CONSTRUCTORS") { // gathers a.out constructors; nothing on ELF
      next(LexMode::Pattern);
      // Accepted but stored nowhere, so it does not come back in a dump.
      return true;
    }
    if (token.text == "KEEP") {
      next(LexMode::Pattern);
      InputSection input;
      input.where = where(token);
      input.keep = true;
      expect("(", "after KEEP");
      // The first token is read here because parse_input_after_file expects it as an argument; the
      // ')' that follows belongs to KEEP.
      const Token file = next(LexMode::Pattern);
      parse_input_after_file(input, file);
      expect(")", "after the input section description in KEEP");
      current_items_->emplace_back(std::move(input));
      return true;
    }
    // These begin an input section without being a file name. The keyword itself is passed on as
    // the first token, and parse_input_after_file works out what it opens. The other sorts apply
    // to sections only, so they are not listed.
    if (token.text == "EXCLUDE_FILE" || token.text == "SORT" || token.text == "SORT_BY_NAME") {
      next(LexMode::Pattern);
      InputSection input;
      input.where = where(token);
      parse_input_after_file(input, token);
      current_items_->emplace_back(std::move(input));
      return true;
    }
    return false;
  }

  // EXCLUDE_FILE's list, after the keyword.
  std::vector<std::string> parse_exclude_list() {
    expect("(", "after EXCLUDE_FILE");
    std::vector<std::string> files;
    for (;;) {
      const Token token = next(LexMode::Pattern);
      // At least one file is needed: a ')' right after the '(' is passed to pattern_text, which
      // rejects it. The patterns are separated by blanks only, and a comma is an error.
      if (token.is(")") && !files.empty())
        return files;
      files.push_back(pattern_text(token, "expected a file pattern in EXCLUDE_FILE"));
    }
  }

  // The one place where patterns for files, sections and exclusions are checked: not empty and,
  // unless quoted, not a keyword.
  std::string pattern_text(const Token& token, std::string_view message) {
    if (!is_name(token) || token.text.empty() ||
        (token.kind == TokenKind::Name && is_script_keyword(token.text)))
      fail(token, message);
    return std::string(token.text);
  }

  // excludable, its first token read: the pattern and the files it excludes.
  std::string parse_excludable(const Token& first, std::vector<std::string>& excluded,
                               std::string_view message) {
    // `excluded` is left as it was when there is no EXCLUDE_FILE. The list applies to the single
    // pattern that follows it, which may not be another EXCLUDE_FILE.
    if (first.is_keyword("EXCLUDE_FILE")) {
      excluded = parse_exclude_list();
      return pattern_text(next(LexMode::Pattern), message);
    }
    return pattern_text(first, message);
  }

  // input, its first token read.
  void parse_input_after_file(InputSection& input, const Token& first) {
    if (first.is_keyword("SORT") || first.is_keyword("SORT_BY_NAME")) {
      input.sort_files = true;
      expect("(", "after " + std::string(first.text));
      input.file =
          parse_excludable(next(LexMode::Pattern), input.exclude_files, "expected a file pattern");
      expect(")", "after the file pattern in " + std::string(first.text));
    } else {
      input.file = parse_excludable(first, input.exclude_files, "expected a file pattern");
    }
    // A bare file such as "foo.o" takes every section, and that is recorded by the flag and not by
    // an empty list. "foo.o()" is not the same thing: it is refused, as the loop below needs at
    // least one section.
    if (!peek(LexMode::Pattern).is("(")) {
      input.every_section = true;
      return;
    }
    next(LexMode::Pattern);
    for (;;) {
      const Token token = next(LexMode::Pattern);
      if (token.is(")") && !input.sections.empty())
        return;
      input.sections.push_back(parse_section_spec(token));
      const Token after = peek(LexMode::Pattern);
      // Sections may be parted by a comma or by a blank, so a following name is left for the next
      // turn of the loop. Anything else is reported here, where the missing ')' can be named.
      if (after.is(","))
        next(LexMode::Pattern);
      else if (!after.is(")") && !is_name(after))
        fail(after, "expected ')' after section pattern");
    }
  }

  // Unsorted also stands for "not a sort keyword", and the callers use it so. SORT_NONE is a
  // keyword and therefore has the separate value None.
  static Sort sort_of(const Token& token) {
    if (token.kind != TokenKind::Name)
      return Sort::Unsorted;
    if (token.text == "SORT" || token.text == "SORT_BY_NAME")
      return Sort::Name;
    if (token.text == "SORT_BY_ALIGNMENT")
      return Sort::Alignment;
    if (token.text == "SORT_NONE")
      return Sort::None;
    if (token.text == "SORT_BY_INIT_PRIORITY")
      return Sort::InitPriority;
    return Sort::Unsorted;
  }

  SectionPattern parse_section_spec(const Token& first) {
    SectionPattern spec;
    constexpr std::string_view message = "expected a section pattern";
    // Without a sort keyword the token is already the start of the pattern, and there are no
    // parentheses to close.
    const Sort outer = sort_of(first);
    if (outer == Sort::Unsorted) {
      spec.pattern = parse_excludable(first, spec.exclude_files, message);
      return spec;
    }
    spec.sort = outer;
    expect("(", "after " + std::string(first.text));
    const Token inner_token = next(LexMode::Pattern);
    const Sort inner = sort_of(inner_token);
    if (inner != Sort::Unsorted) {
      // Only sorting by name and by alignment can be combined, in either order or each with
      // itself. SORT_NONE and SORT_BY_INIT_PRIORITY neither hold another sort nor stand in one.
      const bool nests = (outer == Sort::Name || outer == Sort::Alignment) &&
                         (inner == Sort::Name || inner == Sort::Alignment);
      if (!nests)
        fail(inner_token,
             std::string(inner_token.text) + " cannot stand in " + std::string(first.text));
      // The outer sort comes first in the combined value. SORT_BY_NAME(SORT_BY_ALIGNMENT(x)) gives
      // NameAlignment, SORT_BY_ALIGNMENT(SORT(x)) gives AlignmentName, and SORT(SORT_BY_NAME(x))
      // is plain Name.
      spec.sort = outer == inner        ? outer
                  : outer == Sort::Name ? Sort::NameAlignment
                                        : Sort::AlignmentName;
      expect("(", "after " + std::string(inner_token.text));
      spec.pattern = parse_excludable(next(LexMode::Pattern), spec.exclude_files, message);
      expect(")", "after section pattern");
    } else {
      spec.pattern = parse_excludable(inner_token, spec.exclude_files, message);
    }
    // Closes the outer sort in both cases; the ')' of a nested one was read in the branch above.
    expect(")", "after section pattern");
    return spec;
  }

  // ---- expressions ----

  // Counts one level of nesting for as long as it lives.
  class Nesting {
  public:
    // Limits the recursion of the parser itself, which `depth` in node cannot do: parentheses and
    // a unary '+' recurse but leave no node behind. If this throws, the destructor does not run
    // and the count stays raised, but then the parse is over.
    Nesting(Parser& parser, const Token& token) : parser_(parser) {
      if (++parser_.nesting_ > max_nesting)
        parser_.fail(token, "expression nested too deeply");
    }
    ~Nesting() { --parser_.nesting_; }
    // A copy would lower the count a second time when it is destroyed.
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

  private:
    Parser& parser_;
  };

  // Builds every node of an expression and sets its depth to one more than its deepest operand, so
  // a leaf has 1 and "a + b + c", read as (a + b) + c, has 3. A long chain of '+' grows in depth
  // without nesting any calls, so this check is needed beside Nesting.
  Expr node(ExprKind kind, const Token& at, std::vector<Expr> operands) {
    Expr expr;
    expr.kind = kind;
    expr.where = where(at);
    std::uint32_t deepest = 0;
    for (const Expr& operand : operands)
      deepest = std::max(deepest, operand.depth);
    expr.depth = deepest + 1;
    if (expr.depth > max_expression_depth)
      fail(at, "expression nested too deeply");
    expr.operands = std::move(operands);
    return expr;
  }

  // The operands of a conditional are the condition, the value if true and the value if false, in
  // that order. The last part is a full expression again, so "a ? b : c ? d : e" reads as a ? b :
  // (c ? d : e).
  Expr parse_expression() {
    Expr condition = parse_binary(1);
    const Token question = peek(LexMode::Expression);
    if (!question.is("?"))
      return condition;
    next(LexMode::Expression);
    std::vector<Expr> operands;
    operands.push_back(std::move(condition));
    {
      // Each branch is counted only while it is being read, so the two do not add up.
      const Nesting nesting(*this, question);
      operands.push_back(parse_expression());
    }
    const Token colon = next(LexMode::Expression);
    if (!colon.is(":"))
      fail(colon, "expected ':' in conditional expression");
    {
      const Nesting nesting(*this, colon);
      operands.push_back(parse_expression());
    }
    return node(ExprKind::Conditional, question, std::move(operands));
  }

  // Reads operators of precedence `lowest` and above. In "2 + 3 * 4 - 1" the right side of '+' is
  // read with 10, so it takes 3 * 4 and stops at '-', which has 9. The loop here then takes the
  // '-', giving (2 + 12) - 1.
  Expr parse_binary(int lowest) {
    Expr lhs = parse_unary();
    for (;;) {
      const Token token = peek(LexMode::Expression);
      const BinaryOperator* op = binary_operator(token);
      // The operator was only peeked, so a looser one is still there for the caller.
      if (!op || op->precedence < lowest)
        return lhs;
      // As in GNU ld, "/DISCARD/" after an expression (a section's =FILL)
      // begins the next statement, not a division.
      if (token.is("/")) {
        const Token name = peek(LexMode::Name);
        if (name.kind == TokenKind::Name && name.text == "/DISCARD/")
          return lhs;
      }
      next(LexMode::Expression);
      std::vector<Expr> operands;
      operands.push_back(std::move(lhs));
      // One more than the operator's own precedence makes equal operators group to the left: "8 -
      // 4 - 2" is (8 - 4) - 2 = 2. It also bounds this recursion by the number of levels, so it
      // needs no Nesting.
      operands.push_back(parse_binary(op->precedence + 1));
      lhs = node(op->kind, token, std::move(operands));
    }
  }

  // Binds tighter than any binary operator, so "-a * b" is (-a) * b. It calls itself for the
  // operand, so several operators in a row apply from right to left.
  Expr parse_unary() {
    const Token token = peek(LexMode::Expression);
    if (token.is("-") || token.is("+") || token.is("!") || token.is("~")) {
      next(LexMode::Expression);
      const Nesting nesting(*this, token);
      Expr operand = parse_unary();
      // A unary '+' has no effect on the value and makes no node, so it is lost in a dump.
      if (token.is("+"))
        return operand;
      const ExprKind kind = token.is("-")   ? ExprKind::Negate
                            : token.is("!") ? ExprKind::Not
                                            : ExprKind::Complement;
      std::vector<Expr> operands;
      operands.push_back(std::move(operand));
      return node(kind, token, std::move(operands));
    }
    return parse_primary();
  }

  Expr parse_primary() {
    const Token token = next(LexMode::Expression);
    if (token.kind == TokenKind::Number) {
      Expr number = node(ExprKind::Number, token, {});
      number.value = token.value;
      number.text = std::string(token.hex);
      return number;
    }
    if (token.is("(")) {
      // Parentheses only shape the tree. They add no node, and the inner expression is returned as
      // it is.
      const Nesting nesting(*this, token);
      Expr inner = parse_expression();
      expect(")", "after the expression");
      return inner;
    }
    if (token.kind == TokenKind::String || token.kind == TokenKind::Name) {
      if (token.text == ".")
        return node(ExprKind::Dot, token, {});
      if (token.text.empty())
        fail(token, "empty name");
      // An unquoted keyword can only be a function here. A quoted one falls through and becomes a
      // symbol.
      if (token.kind == TokenKind::Name && is_script_keyword(token.text))
        return parse_function(token);
      // Without this the name would be taken as a symbol, and the error would come later and point
      // at the '('. The check is for unquoted names only.
      if (token.kind == TokenKind::Name && peek(LexMode::Expression).is("("))
        fail(token, "unknown function " + quoted(token.text));
      // Whether the symbol exists is not checked here; the tree just keeps its name.
      Expr symbol = node(ExprKind::Symbol, token, {});
      symbol.text = std::string(token.text);
      return symbol;
    }
    fail(token, "expected an expression");
  }

  Expr parse_function(const Token& name) {
    const std::string_view function = name.text;
    // The one function without parentheses, so it returns before a '(' is asked for.
    if (function == "SIZEOF_HEADERS")
      return node(ExprKind::SizeOfHeaders, name, {});
    if (listed(unsupported_functions, function))
      unsupported(name);
    static constexpr std::array<std::pair<std::string_view, ExprKind>, 7> of_a_name = {{
        {"ADDR", ExprKind::Addr},
        {"LOADADDR", ExprKind::LoadAddr},
        {"SIZEOF", ExprKind::SizeOf},
        {"ALIGNOF", ExprKind::AlignOf},
        {"ORIGIN", ExprKind::Origin},
        {"LENGTH", ExprKind::Length},
        {"DEFINED", ExprKind::Defined},
    }};
    static constexpr std::array<std::pair<std::string_view, ExprKind>, 4> of_values = {{
        {"ALIGN", ExprKind::Align},
        {"ABSOLUTE", ExprKind::Absolute},
        {"MAX", ExprKind::Max},
        {"MIN", ExprKind::Min},
    }};
    const auto* const named =
        std::find_if(of_a_name.begin(), of_a_name.end(),
                     [&](const auto& entry) { return entry.first == function; });
    const auto* const valued =
        std::find_if(of_values.begin(), of_values.end(),
                     [&](const auto& entry) { return entry.first == function; });
    // Tested before the '(' is read, so a keyword that is no function is named in the error
    // whether or not parentheses follow. Past this point a name is in exactly one table, or is
    // CONSTANT.
    if (named == of_a_name.end() && valued == of_values.end() && function != "CONSTANT")
      fail(name, std::string(function) + " cannot stand in an expression");
    const Token open = next(LexMode::Expression);
    if (!open.is("("))
      fail(open, "expected '(' after " + std::string(function));
    // Lives until the return, so it also covers the arguments: each function within a function
    // counts as one level.
    const Nesting nesting(*this, open);
    if (function == "CONSTANT") {
      const Token which = next(LexMode::Name);
      ExprKind kind = ExprKind::MaxPageSize;
      if (which.is_keyword("COMMONPAGESIZE"))
        kind = ExprKind::CommonPageSize;
      else if (!which.is_keyword("MAXPAGESIZE"))
        fail(which, "expected MAXPAGESIZE or COMMONPAGESIZE in CONSTANT");
      expect(")", "after the argument of CONSTANT");
      return node(kind, name, {});
    }
    if (named != of_a_name.end()) {
      // The argument is a name and not an expression, so it is stored in `text` and the node has
      // no operands.
      Expr expr = node(named->second, name, {});
      expr.text = expect_name(LexMode::Name, "a name in " + std::string(function));
      expect(")", "after the argument of " + std::string(function));
      return expr;
    }
    std::vector<Expr> operands;
    operands.push_back(parse_expression());
    const bool two = function == "MAX" || function == "MIN";
    // MAX and MIN need two arguments and ALIGN takes one or two. For ABSOLUTE a comma is left
    // unread and fails at the ')' below.
    if (two || (function == "ALIGN" && peek(LexMode::Expression).is(","))) {
      const Token comma = next(LexMode::Expression);
      if (!comma.is(","))
        fail(comma, "expected ',' in " + std::string(function));
      operands.push_back(parse_expression());
    }
    expect(")", "after the arguments of " + std::string(function));
    // `valued` is not the end here, as the check above has ruled that out. ALIGN(8) and ALIGN(.,
    // 8) make the same kind of node, told apart by having one or two operands.
    return node(valued->second, name, std::move(operands));
  }

  const IncludeReader& include_;
  // A stack of open files, the main script first and the one being read last.
  std::deque<Lexer> lexers_;
  // The texts of the included files, kept until the parser is gone, even after their lexers are
  // popped.
  std::deque<std::string> texts_;
  // The total over all included files; the main script is not counted.
  std::size_t included_bytes_ = 0;
  std::size_t includes_ = 0;
  // The number of Nesting objects alive now.
  std::uint32_t nesting_ = 0;
  // Where the items being read go. Null except while the body of an output section is read, so
  // parse_items must not be called without it.
  std::vector<SectionItem>* current_items_ = nullptr;
  std::unordered_set<std::string> region_names_;
  Script script_;
};

// ---- the dump ----

const char* assign_spelling(AssignOp op) {
  // Returning data() as a C string works because each spelling is a whole string literal and so
  // ends in a zero byte.
  for (const AssignOperator& entry : assign_operators)
    if (entry.op == op)
      return entry.spelling.data();
  return "=";
}

// The location counter is written bare. Any other target goes through dump_name for the mode in
// which a target is read.
std::string target_name(const std::string& symbol) {
  return symbol == "." ? symbol : dump_name(symbol, LexMode::Name);
}

std::string dump_assignment(const Assignment& assignment) {
  const std::string value = dump(assignment.value);
  const std::string symbol = target_name(assignment.symbol);
  switch (assignment.kind) {
  // The ';' is part of the text because the parser requires a separator after an assignment. The
  // other kinds always use '=', the only operator that can be read inside their parentheses.
  case AssignKind::Plain: return symbol + " " + assign_spelling(assignment.op) + " " + value + ";";
  case AssignKind::Hidden: return "HIDDEN(" + symbol + " = " + value + ");";
  case AssignKind::Provide: return "PROVIDE(" + symbol + " = " + value + ");";
  case AssignKind::ProvideHidden: return "PROVIDE_HIDDEN(" + symbol + " = " + value + ");";
  }
  return {};
}

std::string dump_assertion(const Assertion& assertion) {
  return "ASSERT(" + dump(assertion.condition) + ", \"" + assertion.message + "\");";
}

// Puts the exclusions in front of the pattern, as in "EXCLUDE_FILE(a.o b.o) *.o", the order
// parse_excludable reads them in.
std::string dump_excludable(const std::vector<std::string>& excluded, const std::string& pattern) {
  std::string out;
  if (!excluded.empty()) {
    out += "EXCLUDE_FILE(";
    for (std::size_t i = 0; i < excluded.size(); ++i)
      out += (i == 0 ? "" : " ") + dump_name(excluded[i], LexMode::Pattern);
    out += ") ";
  }
  return out + dump_name(pattern, LexMode::Pattern);
}

// Each sort has one spelling in the output, so a script that said SORT comes back with
// SORT_BY_NAME. In the combined kinds the first half of the name is the outer sort.
std::string dump_section_pattern(const SectionPattern& spec) {
  std::string inner = dump_excludable(spec.exclude_files, spec.pattern);
  switch (spec.sort) {
  case Sort::Unsorted: return inner;
  case Sort::None: return "SORT_NONE(" + inner + ")";
  case Sort::Name: return "SORT_BY_NAME(" + inner + ")";
  case Sort::Alignment: return "SORT_BY_ALIGNMENT(" + inner + ")";
  case Sort::NameAlignment: return "SORT_BY_NAME(SORT_BY_ALIGNMENT(" + inner + "))";
  case Sort::AlignmentName: return "SORT_BY_ALIGNMENT(SORT_BY_NAME(" + inner + "))";
  case Sort::InitPriority: return "SORT_BY_INIT_PRIORITY(" + inner + ")";
  }
  return inner;
}

// Built from the inside out: the exclusions and the file, then the file sort, then the sections,
// and KEEP around it all, as in "KEEP(SORT_BY_NAME(*.o)(.init))".
std::string dump_input(const InputSection& input) {
  std::string out = dump_excludable(input.exclude_files, input.file);
  if (input.sort_files)
    out = "SORT_BY_NAME(" + out + ")";
  // A file that takes every section is written without parentheses, since an empty pair would not
  // read back.
  if (!input.every_section) {
    out += '(';
    for (std::size_t i = 0; i < input.sections.size(); ++i)
      out += (i == 0 ? "" : " ") + dump_section_pattern(input.sections[i]);
    out += ')';
  }
  return input.keep ? "KEEP(" + out + ")" : out;
}

std::string dump_item(const SectionItem& item) {
  if (const auto* assignment = std::get_if<Assignment>(&item))
    return dump_assignment(*assignment);
  if (const auto* input = std::get_if<InputSection>(&item))
    return dump_input(*input);
  if (const auto* data = std::get_if<Data>(&item)) {
    static constexpr std::array<std::pair<DataSize, const char*>, 5> names = {{
        {DataSize::Byte, "BYTE"},
        {DataSize::Short, "SHORT"},
        {DataSize::Long, "LONG"},
        {DataSize::Quad, "QUAD"},
        {DataSize::Squad, "SQUAD"},
    }};
    // The result is used without a check, so a new DataSize needs an entry in this table.
    const auto* name = std::find_if(names.begin(), names.end(),
                                    [&](const auto& entry) { return entry.first == data->size; });
    return std::string(name->second) + "(" + dump(data->value) + ")";
  }
  if (const auto* fill = std::get_if<Fill>(&item))
    return "FILL(" + dump(fill->pattern) + ")";
  // Whatever is left must be an assertion. If a new kind of item is added without a branch above,
  // std::get throws here.
  return dump_assertion(std::get<Assertion>(item));
}

// A region's name must not carry on the LENGTH expression before it.
std::string region_name(const std::string& name) {
  // Needs a name that is not empty. The parser refuses empty region names, and the output section
  // dump checks for them before it calls this.
  const char c = name.front();
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
  // After "LENGTH = 4" on the line above, a bare name that began with '-' would be read as 4 minus
  // something. In quotes it is a string, which cannot continue an expression.
  return letter ? dump_name(name, LexMode::Name) : "\"" + name + "\"";
}

// Writes the letters in the fixed order of the table, whatever order the script had.
std::string attributes(std::uint8_t flags) {
  static constexpr std::array<std::pair<std::uint8_t, char>, 5> letters = {{
      {region_read, 'r'},
      {region_write, 'w'},
      {region_execute, 'x'},
      {region_allocate, 'a'},
      {region_load, 'i'},
  }};
  std::string out;
  for (const auto& [flag, letter] : letters)
    if (flags & flag)
      out += letter;
  return out;
}

// Writes the parts in the order parse_output_section reads them, which is fixed, so the steps here
// must not be swapped.
void dump_output_section(std::string& out, const OutputSection& section, const char* indent) {
  out += indent + dump_name(section.name, LexMode::Name);
  if (section.address)
    out += " " + dump(*section.address);
  if (section.type == OutputType::NoLoad)
    out += " (NOLOAD)";
  out += " :";
  if (section.load_address)
    out += " AT(" + dump(*section.load_address) + ")";
  if (section.align)
    out += " ALIGN(" + dump(*section.align) + ")";
  if (section.subalign)
    out += " SUBALIGN(" + dump(*section.subalign) + ")";
  out += " {\n";
  for (const SectionItem& item : section.items)
    out += std::string(indent) + "  " + dump_item(item) + "\n";
  out += std::string(indent) + "}";
  // An empty string means that no region was given, as the parser does not accept an empty region
  // name.
  if (!section.region.empty())
    out += " > " + region_name(section.region);
  if (!section.load_region.empty())
    out += " AT> " + region_name(section.load_region);
  // The comma ends the fill expression, so that the next statement in the dump cannot be read as
  // more of it.
  if (section.fill)
    out += " =" + dump(*section.fill) + ",";
  out += "\n";
}

// ---- patterns ----

// Matches the one-character element of `pattern` at `p` against `c`: the
// index after the element when it matches, npos when it does not. A '['
// that never closes is an ordinary character, as in fnmatch.
std::size_t match_one(std::string_view pattern, std::size_t p, char c) {
  // Needs `p` to be inside the pattern and not at a '*' that is meant as a wildcard; glob_match
  // sees to both.
  constexpr std::size_t no = std::string_view::npos;
  // Plain char may be signed, which would put bytes from 0x80 up below the ASCII ones and break
  // ranges that reach them.
  const auto byte = [](char ch) { return static_cast<unsigned char>(ch); };
  if (pattern[p] == '?')
    return p + 1;
  // A backslash makes the next character ordinary, so "\*" matches only a star. As the last
  // character of the pattern it falls through and stands for itself.
  if (pattern[p] == '\\' && p + 1 < pattern.size())
    return pattern[p + 1] == c ? p + 2 : no;
  if (pattern[p] == '[') {
    std::size_t i = p + 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated)
      ++i;
    bool in_set = false;
    for (bool first = true; i < pattern.size(); first = false) {
      // A ']' in first place is a member of the set, so "[]a]" matches ']' or 'a'. At the closing
      // one the set has been read in full: "[!a]" against 'b' has `in_set` false and `negated`
      // true, which is a match.
      if (pattern[i] == ']' && !first)
        return in_set != negated ? i + 1 : no;
      char low = pattern[i];
      if (low == '\\' && i + 1 < pattern.size())
        low = pattern[++i];
      ++i;
      char high = low;
      // A '-' just before the ']' is an ordinary member, as in "[a-]". For "[a-c]" at index 0,
      // `low` is 'a', `high` is 'c' and `i` moves to 4, the ']', so a 'b' returns 5.
      if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
        high = pattern[i + 1];
        i += 2;
        if (high == '\\' && i < pattern.size())
          high = pattern[i++];
      }
      // Goes on to the end of the set even after a hit, since the index after the ']' is needed. A
      // range written backwards, such as "[c-a]", matches nothing.
      if (byte(low) <= byte(c) && byte(c) <= byte(high))
        in_set = true;
    }
  }
  // Also reached when a '[' was never closed. What the loop found is then ignored and the '[' is
  // compared as itself, so "[ab" needs a literal '[' first.
  return pattern[p] == c ? p + 1 : no;
}

} // namespace

std::expected<Script, std::string> parse_script(std::string_view name, std::string_view text,
                                                const IncludeReader& include) {
  // Only a ScriptError becomes an error value; other exceptions, such as one for lack of memory,
  // pass through. Either way the half-built script is dropped with the parser.
  try {
    Parser parser(include);
    return parser.run(name, text);
  } catch (const ScriptError& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Writes a script that means the same but is not laid out as the source was. Directives, the entry
// and the regions come first. The statements follow in their order, and if there was a SECTIONS
// block they all go inside it, including those that stood before or after.
std::string dump(const Script& script) {
  std::string out;
  for (const Directive& directive : script.directives) {
    out += directive.command + "(";
    // Arguments are always quoted, so none of them can be mistaken for punctuation.
    for (std::size_t i = 0; i < directive.arguments.size(); ++i)
      out += (i == 0 ? "\"" : ", \"") + directive.arguments[i] + "\"";
    out += ")\n";
  }
  if (script.entry)
    out += "ENTRY(" + dump_name(*script.entry, LexMode::Name) + ")\n";
  if (!script.regions.empty()) {
    out += "MEMORY {\n";
    for (const MemoryRegion& region : script.regions) {
      out += "  " + region_name(region.name);
      if (region.flags != 0 || region.not_flags != 0) {
        out += " (" + attributes(region.flags);
        // One '!' is enough, as it holds for the whole run of letters after it: "(rw!xi)" requires
        // r and w and rules out x and i.
        if (region.not_flags != 0)
          out += "!" + attributes(region.not_flags);
        out += ")";
      }
      out += " : ORIGIN = " + dump(region.origin) + ", LENGTH = " + dump(region.length) + "\n";
    }
    out += "}\n";
  }
  const char* indent = script.has_sections ? "  " : "";
  if (script.has_sections)
    out += "SECTIONS {\n";
  for (const Statement& statement : script.statements) {
    if (const auto* section = std::get_if<OutputSection>(&statement))
      dump_output_section(out, *section, indent);
    else if (const auto* assignment = std::get_if<Assignment>(&statement))
      out += indent + dump_assignment(*assignment) + "\n";
    else
      out += indent + dump_assertion(std::get<Assertion>(statement)) + "\n";
  }
  if (script.has_sections)
    out += "}\n";
  return out;
}

// Matches the whole text, not a part of it. A '*' also matches '/' and a leading '.', unlike in a
// shell.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  constexpr std::size_t none = std::string_view::npos;
  // Most patterns are a name, or a name's start and one '*': no walk for those.
  const std::size_t special = pattern.find_first_of("*?[\\");
  // With no special character the pattern is a plain string, so equality settles it. The backslash
  // is among the special ones, as an escaped pattern is longer than what it matches.
  if (special == none)
    return pattern == text;
  // The only special character is a '*' at the very end, as in ".text.*", so it is enough to
  // compare the start of the text.
  if (special + 1 == pattern.size() && pattern[special] == '*')
    return text.starts_with(pattern.substr(0, special));
  std::size_t p = 0;
  std::size_t t = 0;
  // The last '*' seen and where in the text its run now ends: on a mismatch
  // the run grows by one, which is all the backtracking a glob needs.
  std::size_t star = none;
  std::size_t star_text = 0;
  // With "*.o" on "a.o.o" the star first takes nothing, then "a", and ".o" matches up to index 3.
  // Text is left over, so the star grows to "a.", which fails, and to "a.o", after which ".o"
  // reaches the end.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
      continue;
    }
    if (p < pattern.size()) {
      const std::size_t after = match_one(pattern, p, text[t]);
      if (after != none) {
        p = after;
        ++t;
        continue;
      }
    }
    // Without a star there is nothing to give more text to, so the first mismatch is final.
    if (star == none)
      return false;
    // Only the latest star has to be retried: giving more text to an earlier one could not match
    // anything that the latest one cannot.
    p = star;
    t = ++star_text;
  }
  // The text is used up, so what is left of the pattern must be stars, which may match nothing.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// A pattern may be "archive:member", split at the first colon. "libx.a:" takes every member of
// that archive, "libx.a:foo.o" one member, and ":foo.o" only a file that is in no archive.
// `archive` is empty for a file that stands alone.
bool file_matches(std::string_view pattern, std::string_view file,
                  std::string_view archive) noexcept {
  const std::size_t colon = pattern.find(':');
  // Without a colon only the file name is compared, so a member of an archive matches just as a
  // lone file does.
  if (colon == std::string_view::npos)
    return glob_match(pattern, file);
  const std::string_view archive_pattern = pattern.substr(0, colon);
  const std::string_view member_pattern = pattern.substr(colon + 1);
  if (!member_pattern.empty() && !glob_match(member_pattern, file))
    return false;
  if (archive_pattern.empty())
    return archive.empty();
  // The first test is needed because a pattern such as "*" would also match an empty archive name,
  // and "*:foo.o" would then take files outside archives.
  return !archive.empty() && glob_match(archive_pattern, archive);
}

} // namespace skarn_elf_link::script

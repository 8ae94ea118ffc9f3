// SPDX-License-Identifier: MIT
// Expressions of a linker script: the tree the parser builds and an
// evaluator that asks the layout, through ExpressionContext, for what only a
// link knows (`.`, symbols, section and region addresses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace skarn_elf_link::script {

// Where a node of a script begins: "board.ld:14:22" (lines and columns from 1,
// columns in bytes).
struct Location {
  std::shared_ptr<const std::string> file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  [[nodiscard]] std::string str() const;
};

enum class ExprKind : std::uint8_t {
  Number,
  Dot,    // `.`
  Symbol, // name
  // Unary, one operand.
  Negate,
  Not,
  Complement,
  // Binary, two operands.
  Multiply,
  Divide, // signed, as GNU ld divides
  Remainder,
  Add,
  Subtract,
  ShiftLeft, // the count taken modulo 64
  ShiftRight,
  Less, // comparisons are unsigned
  LessEqual,
  Greater,
  GreaterEqual,
  Equal,
  NotEqual,
  BitAnd,
  BitXor,
  BitOr,
  LogicalAnd,
  LogicalOr,
  Conditional, // three operands: condition, then, else
  // Built-in functions.
  Align,    // ALIGN(n): `.` rounded up to n; ALIGN(e, n): e rounded up to n
  Absolute, // ABSOLUTE(e)
  Max,
  Min,
  Addr,     // ADDR(name): the output section's VMA
  LoadAddr, // LOADADDR(name): its LMA
  SizeOf,   // SIZEOF(name)
  AlignOf,  // ALIGNOF(name)
  Origin,   // ORIGIN(region)
  Length,   // LENGTH(region)
  Defined,  // DEFINED(symbol)
  SizeOfHeaders,
  MaxPageSize,    // CONSTANT(MAXPAGESIZE)
  CommonPageSize, // CONSTANT(COMMONPAGESIZE)
};

// One node. Parsing bounds `depth` (the longest path to a leaf, this node
// included) at max_expression_depth, so that walking a tree recursively
// cannot exhaust the stack.
struct Expr {
  ExprKind kind = ExprKind::Number;
  std::uint64_t value = 0; // Number
  // Number: the digits after "0x" when it was written so, for fill patterns;
  // Symbol and the functions of a name: the symbol, section or region.
  std::string text;
  std::vector<Expr> operands;
  std::uint32_t depth = 1;
  Location where;
};

inline constexpr std::uint32_t max_expression_depth = 128;

// GNU ld's kinds of value, reduced to what a layout needs: a value computed
// from numbers only (literals, SIZEOF, LENGTH, DEFINED, comparisons and so
// on) is a "number", which GNU ld, when it is assigned inside an output
// section, takes as an offset from the section's start; one that involves
// `.`, a symbol, ADDR, LOADADDR, ORIGIN, ALIGN(n) or ABSOLUTE is an address.
struct Value {
  std::uint64_t value = 0;
  bool number = true;
};

enum class SectionQuery : std::uint8_t { Address, LoadAddress, Size, Alignment };
enum class RegionQuery : std::uint8_t { Origin, Length };
enum class Constant : std::uint8_t { SizeOfHeaders, MaxPageSize, CommonPageSize };

// What an expression reads from the link; the layout implements it. A
// failure is a message without a place ("undefined symbol `foo' referenced
// in expression"); the evaluator puts the node's location in front of it.
class ExpressionContext {
public:
  virtual ~ExpressionContext() = default;
  // `.`, as an address; a failure where it has no meaning (MEMORY, say).
  virtual std::expected<std::uint64_t, std::string> dot() = 0;
  // A symbol's value; the layout decides whether an absolute symbol counts
  // as a number where it is read.
  virtual std::expected<Value, std::string> symbol(std::string_view name) = 0;
  virtual bool defined(std::string_view name) = 0;
  virtual std::expected<std::uint64_t, std::string> section(SectionQuery query,
                                                            std::string_view name) = 0;
  virtual std::expected<std::uint64_t, std::string> region(RegionQuery query,
                                                           std::string_view name) = 0;
  virtual std::expected<std::uint64_t, std::string> constant(Constant constant) = 0;
};

// The value of `expr`, in 64-bit arithmetic that wraps as GNU ld's does.
// Refused with "file:line:col: message": a division or remainder by zero
// ("/ by zero", "% by zero", as GNU ld says), and whatever the context
// refuses. Evaluates only the branch of `?:` that is taken, and the right
// side of && and || only when it decides.
[[nodiscard]] std::expected<Value, std::string> evaluate(const Expr& expr,
                                                         ExpressionContext& context);

// The bytes a fill expression repeats, as GNU ld reads `=FILL` and FILL():
// a number written in hex gives its digits' bytes, big-endian, as many as
// the digits take ("0x00ff" is 00 ff, "0x9" is 09); anything else is its
// value's low four bytes, big-endian.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string>
fill_pattern(const Expr& expr, ExpressionContext& context);

// The expression in the script's own syntax, every operation in
// parentheses and numbers in hex: "(ORIGIN(RAM) + LENGTH(RAM))". Parsing it
// gives the same tree.
[[nodiscard]] std::string dump(const Expr& expr);

} // namespace skarn_elf_link::script

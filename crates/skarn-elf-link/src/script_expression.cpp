// SPDX-License-Identifier: MIT
#include "script_expression.hpp"
#include "script_lexer.hpp"

#include <cstdio>
#include <limits>

namespace skarn_elf_link::script {

namespace {

using Result = std::expected<Value, std::string>;

// The error names the place first, as in "board.ld:14:22: / by zero". std::unexpected converts to
// an std::expected of another value type, so both Result and the placed() results can be built
// from it.
std::unexpected<std::string> failure(const Expr& expr, std::string_view message) {
  return std::unexpected(expr.where.str() + ": " + std::string(message));
}

// The context's messages carry no place, so its answers pass through here once. An error from
// evaluate_node already has its location and would get a second one.
template <class T>
std::expected<T, std::string> placed(const Expr& expr, std::expected<T, std::string> got) {
  if (!got)
    return failure(expr, got.error());
  return got;
}

Value address(std::uint64_t value) {
  return {value, false};
}

// GNU ld's rounding: any alignment, 0 and 1 leaving the value as it is.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  if (alignment <= 1)
    return value;
  // Dividing instead of masking lets an alignment be other than a power of two: 10 aligned to 6 is
  // 15 / 6 * 6 = 12.
  return (value + alignment - 1) / alignment * alignment;
}

std::int64_t as_signed(std::uint64_t value) {
  return static_cast<std::int64_t>(value);
}

// Signed division and remainder without the one overflow C leaves undefined.
std::uint64_t divide(std::uint64_t lhs, std::uint64_t rhs) {
  // The lowest signed value divided by -1 has no signed result. Negating in unsigned arithmetic
  // wraps back to the same bits instead. A zero divisor must be refused before the call, as
  // binary() does.
  if (as_signed(rhs) == -1)
    return 0 - lhs;
  return static_cast<std::uint64_t>(as_signed(lhs) / as_signed(rhs));
}
std::uint64_t remainder(std::uint64_t lhs, std::uint64_t rhs) {
  // The remainder by -1 is 0 for every value, but computing it for the lowest signed value would
  // still be undefined.
  if (as_signed(rhs) == -1)
    return 0;
  // The sign follows the left side: -7 % 2 is -1, kept as 2^64 - 1.
  return static_cast<std::uint64_t>(as_signed(lhs) % as_signed(rhs));
}

// Works on operands already evaluated; `expr` supplies the operation and the place for errors. &&
// and || have no case here because their right side may have to stay unevaluated.
Result binary(const Expr& expr, Value lhs, Value rhs) {
  const std::uint64_t a = lhs.value;
  const std::uint64_t b = rhs.value;
  // One address makes the result an address: SIZEOF(.a) + 4 is a number, . + 4 is not.
  const bool number = lhs.number && rhs.number;
  auto truth = [](bool holds) { return Value{holds ? 1U : 0U, true}; };
  switch (expr.kind) {
  case ExprKind::Multiply: return Value{a * b, number};
  case ExprKind::Divide:
    if (b == 0)
      return failure(expr, "/ by zero");
    return Value{divide(a, b), number};
  case ExprKind::Remainder:
    if (b == 0)
      return failure(expr, "% by zero");
    return Value{remainder(a, b), number};
  case ExprKind::Add: return Value{a + b, number};
  // A negative difference wraps to a huge value, and the comparisons below read it unsigned: 2 - 3
  // < 0 is false.
  case ExprKind::Subtract: return Value{a - b, number};
  // C++ leaves a shift by 64 or more undefined. With the mask, 1 << 65 shifts by 1 and gives 2.
  case ExprKind::ShiftLeft: return Value{a << (b & 63U), number};
  case ExprKind::ShiftRight: return Value{a >> (b & 63U), number};
  case ExprKind::Less: return truth(a < b);
  case ExprKind::LessEqual: return truth(a <= b);
  case ExprKind::Greater: return truth(a > b);
  case ExprKind::GreaterEqual: return truth(a >= b);
  case ExprKind::Equal: return truth(a == b);
  case ExprKind::NotEqual: return truth(a != b);
  case ExprKind::BitAnd: return Value{a & b, number};
  case ExprKind::BitXor: return Value{a ^ b, number};
  case ExprKind::BitOr: return Value{a | b, number};
  case ExprKind::Max: return Value{a > b ? a : b, number};
  case ExprKind::Min: return Value{a < b ? a : b, number};
  // The kind comes from the value being aligned; an alignment that is an address does not turn a
  // number into one.
  case ExprKind::Align: return Value{align_up(a, b), lhs.number};
  default: break;
  }
  return failure(expr, "not a binary operation");
}

// Kinds that need the context, a single operand or lazy evaluation return from the switch. The
// rest leave it for the two-operand path at the end. Errors from operands go up unchanged, so the
// location is that of the innermost node that failed.
Result evaluate_node(const Expr& expr, ExpressionContext& context) {
  const auto& operands = expr.operands;
  // Evaluates on call, not up front, which is what lets &&, || and ?: skip an operand.
  auto operand = [&](std::size_t i) { return evaluate_node(operands[i], context); };
  auto from_section = [&](SectionQuery query, bool number) -> Result {
    auto got = placed(expr, context.section(query, expr.text));
    if (!got)
      return std::unexpected(got.error());
    return Value{*got, number};
  };
  auto from_region = [&](RegionQuery query, bool number) -> Result {
    auto got = placed(expr, context.region(query, expr.text));
    if (!got)
      return std::unexpected(got.error());
    return Value{*got, number};
  };
  auto from_constant = [&](Constant constant) -> Result {
    auto got = placed(expr, context.constant(constant));
    if (!got)
      return std::unexpected(got.error());
    return Value{*got, true};
  };

  switch (expr.kind) {
  case ExprKind::Number: return Value{expr.value, true};
  case ExprKind::Dot: {
    auto dot = placed(expr, context.dot());
    if (!dot)
      return std::unexpected(dot.error());
    return address(*dot);
  }
  case ExprKind::Symbol: return placed(expr, context.symbol(expr.text));
  case ExprKind::Negate:
  case ExprKind::Not:
  case ExprKind::Complement: {
    auto value = operand(0);
    if (!value)
      return value;
    // ! answers a yes or no, so it gives a number even for an address, while - and ~ keep their
    // operand's kind.
    if (expr.kind == ExprKind::Not)
      return Value{value->value == 0 ? 1U : 0U, true};
    const std::uint64_t v = value->value;
    return Value{expr.kind == ExprKind::Negate ? 0 - v : ~v, value->number};
  }
  case ExprKind::LogicalAnd:
  case ExprKind::LogicalOr: {
    auto lhs = operand(0);
    if (!lhs)
      return lhs;
    // True when the left side settles the result: nonzero for ||, zero for &&. So 5 || x is 1 and
    // 0 && x is 0 without reading x, while 1 && x goes on.
    const bool decided = (lhs->value != 0) == (expr.kind == ExprKind::LogicalOr);
    if (decided)
      return Value{expr.kind == ExprKind::LogicalOr ? 1U : 0U, true};
    auto rhs = operand(1);
    if (!rhs)
      return rhs;
    return Value{rhs->value != 0 ? 1U : 0U, true};
  }
  case ExprKind::Conditional: {
    auto condition = operand(0);
    if (!condition)
      return condition;
    // The other branch is not evaluated, so DEFINED(x) ? x : 0 works with x undefined. The kind is
    // also that of the branch taken.
    return operand(condition->value != 0 ? 1 : 2);
  }
  case ExprKind::Align:
    // With two operands, ALIGN leaves the switch and is rounded in binary().
    if (operands.size() == 1) {
      auto alignment = operand(0);
      if (!alignment)
        return alignment;
      auto dot = placed(expr, context.dot());
      if (!dot)
        return std::unexpected(dot.error());
      return address(align_up(*dot, alignment->value));
    }
    break;
  case ExprKind::Absolute: {
    auto value = operand(0);
    if (!value)
      return value;
    // The value stays; only the kind changes. In an output section at 0x1000, assigning 0x10 to a
    // symbol gives 0x1010, but ABSOLUTE(0x10) gives 0x10.
    return address(value->value);
  }
  case ExprKind::Addr: return from_section(SectionQuery::Address, false);
  case ExprKind::LoadAddr: return from_section(SectionQuery::LoadAddress, false);
  case ExprKind::SizeOf: return from_section(SectionQuery::Size, true);
  case ExprKind::AlignOf: return from_section(SectionQuery::Alignment, true);
  case ExprKind::Origin: return from_region(RegionQuery::Origin, false);
  case ExprKind::Length: return from_region(RegionQuery::Length, true);
  case ExprKind::Defined: return Value{context.defined(expr.text) ? 1U : 0U, true};
  case ExprKind::SizeOfHeaders: return from_constant(Constant::SizeOfHeaders);
  case ExprKind::MaxPageSize: return from_constant(Constant::MaxPageSize);
  case ExprKind::CommonPageSize: return from_constant(Constant::CommonPageSize);
  default: break;
  }
  // Guards the two operand reads below, which do no bounds check.
  if (operands.size() != 2)
    return failure(expr, "malformed expression");
  auto lhs = operand(0);
  if (!lhs)
    return lhs;
  auto rhs = operand(1);
  if (!rhs)
    return rhs;
  return binary(expr, *lhs, *rhs);
}

// Negate and Subtract share a spelling; dump_into tells them apart by operand count.
const char* operator_spelling(ExprKind kind) {
  switch (kind) {
  case ExprKind::Negate: return "-";
  case ExprKind::Not: return "!";
  case ExprKind::Complement: return "~";
  case ExprKind::Multiply: return "*";
  case ExprKind::Divide: return "/";
  case ExprKind::Remainder: return "%";
  case ExprKind::Add: return "+";
  case ExprKind::Subtract: return "-";
  case ExprKind::ShiftLeft: return "<<";
  case ExprKind::ShiftRight: return ">>";
  case ExprKind::Less: return "<";
  case ExprKind::LessEqual: return "<=";
  case ExprKind::Greater: return ">";
  case ExprKind::GreaterEqual: return ">=";
  case ExprKind::Equal: return "==";
  case ExprKind::NotEqual: return "!=";
  case ExprKind::BitAnd: return "&";
  case ExprKind::BitXor: return "^";
  case ExprKind::BitOr: return "|";
  case ExprKind::LogicalAnd: return "&&";
  case ExprKind::LogicalOr: return "||";
  default: return nullptr;
  }
}

const char* function_spelling(ExprKind kind) {
  switch (kind) {
  case ExprKind::Align: return "ALIGN";
  case ExprKind::Absolute: return "ABSOLUTE";
  case ExprKind::Max: return "MAX";
  case ExprKind::Min: return "MIN";
  case ExprKind::Addr: return "ADDR";
  case ExprKind::LoadAddr: return "LOADADDR";
  case ExprKind::SizeOf: return "SIZEOF";
  case ExprKind::AlignOf: return "ALIGNOF";
  case ExprKind::Origin: return "ORIGIN";
  case ExprKind::Length: return "LENGTH";
  case ExprKind::Defined: return "DEFINED";
  default: return nullptr;
  }
}

std::string hex(std::uint64_t value) {
  // Room for "0x", 16 digits and the terminator, 19 characters at most.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

void dump_into(std::string& out, const Expr& expr) {
  const auto& operands = expr.operands;
  switch (expr.kind) {
  // The written digits are kept because leading zeros count in a fill: 0x00ff is two bytes, 0xff
  // one.
  case ExprKind::Number: out += expr.text.empty() ? hex(expr.value) : "0x" + expr.text; return;
  case ExprKind::Dot: out += '.'; return;
  case ExprKind::Symbol: out += dump_name(expr.text, LexMode::Expression); return;
  case ExprKind::SizeOfHeaders: out += "SIZEOF_HEADERS"; return;
  case ExprKind::MaxPageSize: out += "CONSTANT(MAXPAGESIZE)"; return;
  case ExprKind::CommonPageSize: out += "CONSTANT(COMMONPAGESIZE)"; return;
  case ExprKind::Conditional:
    out += '(';
    dump_into(out, operands[0]);
    out += " ? ";
    dump_into(out, operands[1]);
    out += " : ";
    dump_into(out, operands[2]);
    out += ')';
    return;
  default: break;
  }
  if (const char* function = function_spelling(expr.kind)) {
    out += function;
    out += '(';
    // Without operands the argument is a name held in `text`, as for ADDR or DEFINED.
    if (operands.empty())
      out += dump_name(expr.text, LexMode::Name);
    for (std::size_t i = 0; i < operands.size(); ++i) {
      if (i != 0)
        out += ", ";
      dump_into(out, operands[i]);
    }
    out += ')';
    return;
  }
  const char* spelling = operator_spelling(expr.kind);
  out += '(';
  if (operands.size() == 1) {
    out += spelling;
    dump_into(out, operands[0]);
  } else {
    dump_into(out, operands[0]);
    out += ' ';
    out += spelling;
    out += ' ';
    dump_into(out, operands[1]);
  }
  out += ')';
}

} // namespace

std::expected<Value, std::string> evaluate(const Expr& expr, ExpressionContext& context) {
  return evaluate_node(expr, context);
}

std::expected<std::vector<std::uint8_t>, std::string> fill_pattern(const Expr& expr,
                                                                   ExpressionContext& context) {
  if (expr.kind == ExprKind::Number && !expr.text.empty()) {
    // Digits pair up from the right, so an odd count leaves the first alone.
    std::vector<std::uint8_t> bytes((expr.text.size() + 1) / 2);
    for (std::size_t i = 0; i < expr.text.size(); ++i) {
      const char c = expr.text[i];
      // Expects hex digits only. Setting bit 0x20 lowers a letter's case, so 'F' and 'f' both give
      // 15.
      const unsigned digit = c <= '9' ? unsigned(c - '0') : (unsigned(c) | 0x20U) - 'a' + 10;
      const std::size_t position = expr.text.size() - 1 - i; // from the right
      // Two positions share a byte, the even one its low half. "123" takes two bytes: '1' is at
      // position 2 and fills byte 0, '2' and '3' fill byte 1, giving 01 23.
      auto& byte = bytes[bytes.size() - 1 - position / 2];
      byte = static_cast<std::uint8_t>(byte | (position % 2 == 0 ? digit : digit << 4));
    }
    return bytes;
  }
  // Decimal numbers and hex inside an operation come here: 144 gives 00 00 00 90, where 0x90 alone
  // gives the single byte 90.
  auto value = evaluate(expr, context);
  if (!value)
    return std::unexpected(value.error());
  const std::uint64_t v = value->value;
  return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 24),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::string dump(const Expr& expr) {
  std::string out;
  dump_into(out, expr);
  return out;
}

} // namespace skarn_elf_link::script

// SPDX-License-Identifier: MIT
#include "diagnostics.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <variant>

namespace skarn_elf_cli {

using skarn_elf::ElfError;

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

std::string addend_text(std::uint64_t addend) {
  const auto as_signed = static_cast<std::int64_t>(addend);
  if (as_signed > 0)
    return "+" + hex(addend);
  if (as_signed < 0)
    return "-" + hex(std::uint64_t{0} - addend);
  return {};
}

namespace {

void append_escape(std::string& out, unsigned char byte) {
  constexpr std::string_view digits = "0123456789abcdef";
  switch (byte) {
  case '\n': out.append("\\n"); return;
  case '\t': out.append("\\t"); return;
  case '\r': out.append("\\r"); return;
  default: out.append("\\x").push_back(digits[byte >> 4U]); out.push_back(digits[byte & 0xfU]);
  }
}

bool is_continuation(unsigned char byte) noexcept {
  return (byte & 0xc0U) == 0x80U;
}

// The length of the well-formed UTF-8 sequence at the start of `text` and its
// code point, or 0 for a byte that starts none.
std::size_t utf8_sequence(std::string_view text, char32_t& point) noexcept {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t lowest = 0;
  if (lead >= 0xc2U && lead <= 0xdfU) {
    length = 2;
    point = lead & 0x1fU;
    lowest = 0x80;
  } else if (lead >= 0xe0U && lead <= 0xefU) {
    length = 3;
    point = lead & 0x0fU;
    lowest = 0x800;
  } else if (lead >= 0xf0U && lead <= 0xf4U) {
    length = 4;
    point = lead & 0x07U;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (!is_continuation(next))
      return 0;
    point = (point << 6U) | (next & 0x3fU);
  }
  const bool surrogate = point >= 0xd800 && point <= 0xdfff;
  return point < lowest || point > 0x10ffff || surrogate ? 0 : length;
}

std::string describe_io(const ElfError::Io& io) {
  std::string text(io.message);
  const std::string reason = io.source ? io.source->what() : io.code.message();
  if (!text.empty() && !reason.empty())
    text += ": ";
  return text + reason;
}

// simdjson's texts read "The JSON element ...", the way a sentence would.
std::string as_clause(std::string_view sentence) {
  std::string text(sentence);
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  if (!text.empty())
    text.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
  return text;
}

std::string describe_json(const ElfError::Json& json) {
  if (!json.record)
    return "malformed JSON";
  return std::visit(
      [](const auto& code) -> std::string {
        using Code = std::decay_t<decltype(code)>;
        if constexpr (std::is_same_v<Code, std::string>)
          return "malformed JSON: " + as_clause(code);
        else if constexpr (std::is_same_v<Code, ElfError::Io>)
          return describe_io(code);
        else if (code == ElfError::Json::Kind::eof)
          return "unexpected end of the list";
        else if (code == ElfError::Json::Kind::syntax)
          return "malformed JSON";
        else
          return "not a relocation list";
      },
      json.record->code);
}

bool starts_with(const ElfError& error, std::string_view prefix) {
  const auto* link = error.get_if<ElfError::Link>();
  return link != nullptr && link->message.starts_with(prefix);
}

std::string accepted_range(const skarn_elf::Relocation& relocation, std::uint32_t image_base,
                           std::size_t image_size) {
  const auto range = skarn_elf::accepted_values(relocation.type, image_base);
  const auto info = skarn_elf::relocation_info(relocation.type);
  if (!range || !info)
    return {};
  // Type 1 refuses a byte outside the image as unrepresentable too.
  if (range->contains(relocation.value))
    return "; offset " + hex(relocation.offset) + " is outside the " + hex(image_size) +
           " bytes of the image";
  std::string text = "; type " + std::to_string(relocation.type) + " accepts " +
                     hex(range->lowest) + " to " + hex(range->highest);
  if (range->step > 1)
    text += " in steps of " + std::to_string(range->step);
  if (info->image_relative)
    text += " with --base " + hex(image_base);
  return text;
}

std::string field_outside(const skarn_elf::Relocation& relocation, std::size_t image_size) {
  const auto info = skarn_elf::relocation_info(relocation.type);
  if (!info)
    return {};
  return "; the " + std::to_string(info->width) + "-byte field at " + hex(relocation.offset) +
         " does not fit in the " + hex(image_size) + " bytes of the image";
}

} // namespace

void append_printable(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x20U && byte < 0x7fU) {
      out.push_back(static_cast<char>(byte));
      text.remove_prefix(1);
      continue;
    }
    char32_t point = 0;
    const std::size_t length = byte < 0x80U ? 0 : utf8_sequence(text, point);
    // C1 controls are code points 0x80 to 0x9f; terminals act on them too.
    if (length == 0 || point < 0xa0) {
      for (const char escaped : text.substr(0, std::max<std::size_t>(length, 1)))
        append_escape(out, static_cast<unsigned char>(escaped));
      text.remove_prefix(std::max<std::size_t>(length, 1));
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
}

std::string describe(const ElfError& error) {
  return std::visit(
      [](const auto& value) -> std::string {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, ElfError::Io>)
          return describe_io(value);
        else if constexpr (std::is_same_v<Value, ElfError::Object>)
          return std::string(value.message);
        else if constexpr (std::is_same_v<Value, ElfError::Json>)
          return describe_json(value);
        else
          return value.message;
      },
      error.value());
}

std::string describe_refusal(const ElfError& error, const skarn_elf::Relocation& relocation,
                             std::uint32_t image_base, std::size_t image_size) {
  std::string text = describe(error);
  if (starts_with(error, "unknown Vortan relocation"))
    text += "; 'skarn-elf types' lists the known codes";
  else if (starts_with(error, "unrepresentable"))
    text += accepted_range(relocation, image_base, image_size);
  else if (starts_with(error, "relocation outside section"))
    text += field_outside(relocation, image_size);
  return text;
}

} // namespace skarn_elf_cli

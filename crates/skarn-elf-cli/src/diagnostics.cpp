// SPDX-License-Identifier: MIT
#include "diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <variant>

namespace skarn_elf_cli {

using skarn_elf::ElfError;

std::string hex(std::uint64_t value) {
  std::array<char, 2 + 16> text{'0', 'x'};
  const auto written = std::to_chars(text.data() + 2, text.data() + text.size(), value, 16);
  return {text.data(), written.ptr};
}

std::string addend_text(std::uint64_t addend) {
  const auto as_signed = static_cast<std::int64_t>(addend);
  if (as_signed == 0)
    return {};
  std::string text(1, as_signed > 0 ? '+' : '-');
  text += hex(as_signed > 0 ? addend : std::uint64_t{0} - addend);
  return text;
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

// Marks, embeddings, overrides and isolates of the bidirectional algorithm,
// and the line and paragraph separators: invisible, they make a terminal or
// an editor show the text around them in another order, or on another line.
bool reorders_text(char32_t point) noexcept {
  return point == 0x061c || point == 0x200e || point == 0x200f ||
         (point >= 0x2028 && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

void append_code_point_escape(std::string& out, char32_t point) {
  char text[16];
  std::snprintf(text, sizeof text, "\\u{%04x}", static_cast<unsigned>(point));
  out.append(text);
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

std::string accepted_range(std::uint32_t type, const skarn_elf::ValueRange& range,
                           const skarn_elf::RelocationInfo& info, std::uint32_t image_base) {
  std::string text = "; type " + std::to_string(type) + " accepts " + hex(range.lowest) + " to " +
                     hex(range.highest);
  if (range.step > 1)
    text += " in steps of " + std::to_string(range.step);
  if (info.image_relative)
    text += " with --base " + hex(image_base);
  return text;
}

std::string field_outside(const skarn_elf::Relocation& relocation,
                          const skarn_elf::RelocationInfo& info, std::size_t image_size,
                          std::string_view extent) {
  return "; the " + std::to_string(info.width) + "-byte field at " + hex(relocation.offset) +
         " does not fit in the " + hex(image_size) + " bytes of " + std::string(extent);
}

// Whether `error` is the library's refusal of a field that leaves the image,
// as it words it for `type`: asked of the library, so that no rewording can
// separate the two.
bool is_outside_refusal(const ElfError& error, std::uint32_t type) {
  const auto outside = skarn_elf::read_relocation({}, 0, type, 0);
  return !outside && outside.error() == error;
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
    if (reorders_text(point)) {
      append_code_point_escape(out, point);
      text.remove_prefix(length);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
}

bool append_json_string(std::string& out, std::string_view text) {
  constexpr std::string_view digits = "0123456789abcdef";
  const auto append_unicode_escape = [&](char32_t point) {
    out.append("\\u");
    for (const unsigned shift : {12U, 8U, 4U, 0U})
      out.push_back(digits[(point >> shift) & 0xfU]);
  };
  bool valid = true;
  out.push_back('"');
  while (!text.empty()) {
    // Printable ASCII other than the quote and the backslash goes as it is, a run at a time.
    const auto* const plain = std::ranges::find_if(text, [](char letter) {
      const auto byte = static_cast<unsigned char>(letter);
      return byte < 0x20U || byte >= 0x7fU || byte == '"' || byte == '\\';
    });
    const auto run = static_cast<std::size_t>(plain - text.begin());
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty())
      break;
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      text.remove_prefix(1);
      continue;
    }
    char32_t point = byte;
    const std::size_t length = byte < 0x80U ? 1 : utf8_sequence(text, point);
    if (length == 0) {
      valid = false;
      out.append("\xef\xbf\xbd"); // U+FFFD
      text.remove_prefix(1);
      continue;
    }
    if (point < 0xa0 || reorders_text(point))
      append_unicode_escape(point);
    else
      out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  out.push_back('"');
  return valid;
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
                             std::uint32_t image_base, std::size_t image_size,
                             std::string_view extent) {
  std::string text = describe(error);
  // The library refuses only unknown codes, values outside the type's range
  // (checked first) and fields outside the image; which one this is follows
  // from its tables, whatever the message says.
  const auto info = skarn_elf::relocation_info(relocation.type);
  const auto range = skarn_elf::accepted_values(relocation.type, image_base);
  if (!info || !range)
    return text + "; 'skarn-elf types' lists the known codes";
  if (!is_outside_refusal(error, relocation.type) && !range->contains(relocation.value))
    return text + accepted_range(relocation.type, *range, *info, image_base);
  // A value the type accepts was refused for its field: type 1 words that as
  // an unrepresentable value.
  return text + field_outside(relocation, *info, image_size, extent);
}

} // namespace skarn_elf_cli

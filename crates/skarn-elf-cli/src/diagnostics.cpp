// SPDX-License-Identifier: MIT
#include "diagnostics.hpp"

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

namespace {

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

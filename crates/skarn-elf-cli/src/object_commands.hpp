// SPDX-License-Identifier: MIT
// The image and relocs commands: a relocatable object to a flat image, and
// the listing of what that would do to each relocation entry.
#pragma once

#include "object.hpp"
#include "outcome.hpp"

#include <string>
#include <string_view>

namespace skarn_elf_cli {

struct ObjectCommand {
  std::string object;
  std::string output;  // image: the image file
  std::string map;     // image: the map file, if any; never the same file as `output`
  bool json = false;   // relocs: a JSON document instead of a table
  LoadOptions options; // options.error_limit bounds the problems reported
};

// Both end in success or failure; a failure of image writes nothing, and
// with a map, the image and the map are both replaced or neither is. Problems
// past the error limit are counted, and lld's "too many errors emitted" line
// ends the report.
[[nodiscard]] ExitStatus make_image(const ObjectCommand& command, const ReportLine& report);
[[nodiscard]] ExitStatus list_relocations(const ObjectCommand& command, const ReportLine& report);

} // namespace skarn_elf_cli

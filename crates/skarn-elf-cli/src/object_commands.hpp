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
  std::string output; // image: the image file
  std::string map;    // image: the map file, if any
  bool json = false;  // relocs: a JSON document instead of a table
  LoadOptions options;
};

// Both return the exit status: 0 done, 1 refused (nothing written).
[[nodiscard]] int make_image(const ObjectCommand& command, const ReportLine& report);
[[nodiscard]] int list_relocations(const ObjectCommand& command, const ReportLine& report);

} // namespace skarn_elf_cli

// SPDX-License-Identifier: MIT
#include "outcome.hpp"

#include "diagnostics.hpp"
#include "file_io.hpp"

#include <optional>

namespace skarn_elf_cli {

bool replace_target(const std::string& target, std::span<const std::uint8_t> bytes, mode_t new_mode,
                    const ReportLine& report) {
  std::optional<skarn_elf::ElfError> unsynced;
  if (auto replaced = replace_file(target, bytes, new_mode, &unsynced); !replaced) {
    report(target, describe(replaced.error()));
    return false;
  }
  if (unsynced)
    report(target, "warning: " + describe(*unsynced));
  return true;
}

bool finish_output(const ReportLine& report) {
  if (auto flushed = flush_standard_output(); !flushed) {
    report({}, describe(flushed.error()));
    return false;
  }
  return true;
}

} // namespace skarn_elf_cli

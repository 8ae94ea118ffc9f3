// SPDX-License-Identifier: MIT
// How a command ends: its failures reported one line each, its files replaced
// and its output flushed, each step saying truly whether it happened.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace skarn_elf_cli {

// Takes one failure: where it is ("" for none) and what it is.
using ReportLine = std::function<void(std::string_view where, std::string_view message)>;

// Replaces `target` with `bytes` (see replace_file). A directory that could
// not be synced after the rename is a warning: the file was replaced.
// Returns whether it was.
[[nodiscard]] bool replace_target(const std::string& target, std::span<const std::uint8_t> bytes,
                                  mode_t new_mode, const ReportLine& report);

// Whether everything the command printed reached standard output.
[[nodiscard]] bool finish_output(const ReportLine& report);

} // namespace skarn_elf_cli

// SPDX-License-Identifier: MIT
// Where a link's time goes: runs skarn_elf_link::link() as `skarn-elf link`
// does and prints how long each of its passes took, then writing the ELF
// file and syncing it. Built and run by link-vs-peers, not by the project.
// Usage: phase-times THREADS GC(0|1) ENTRY TEXT_ADDRESS OUTPUT LIST
// where LIST holds one input path a line.
#include "link.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: phase-times THREADS GC ENTRY TEXT_ADDRESS OUTPUT LIST\n");
    return 2;
  }
  skarn_elf_link::LinkOptions options;
  options.threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 0));
  options.gc_sections = std::string(argv[2]) == "1";
  options.entry = argv[3];
  options.section_starts.push_back({".text", std::strtoull(argv[4], nullptr, 0)});
  std::ifstream list(argv[6]);
  for (std::string line; std::getline(list, line);)
    if (!line.empty())
      options.inputs.push_back({line, false});

  // As `skarn-elf link` sets it: arenas grown in large steps.
  mallopt(M_TOP_PAD, 64 << 20);
  using clock = std::chrono::steady_clock;
  const auto seconds = [](clock::time_point from) {
    return std::chrono::duration<double>(clock::now() - from).count();
  };
  const auto started = clock::now();
  skarn_elf_link::Diagnostics diagnostics;
  const auto result = skarn_elf_link::link(options, diagnostics);
  for (const std::string& line : diagnostics.lines)
    std::fprintf(stderr, "phase-times: %s\n", line.c_str());
  if (!result)
    return 1;
  const double linked = seconds(started);
  const int fd = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return 1;
  auto at = clock::now();
  const auto written = skarn_elf_link::write_elf(result->executable(), fd);
  const double write = seconds(at);
  at = clock::now();
  const int synced = ::fsync(fd);
  const double sync = seconds(at);
  ::close(fd);
  if (!written || synced != 0) {
    std::fprintf(stderr, "phase-times: cannot write %s\n", argv[5]);
    return 1;
  }
  for (const auto& [name, time] : diagnostics.phases)
    std::printf("%s %.4f\n", std::string(name).c_str(), time);
  std::printf("link-total %.4f\nwrite %.4f\nfsync %.4f\n", linked, write, sync);
  return 0;
}

// The smallest user of the installed or embedded library.
#include <skarn_elf/skarn_elf.hpp>

#include <cstdint>
#include <iostream>
#include <vector>

int main() {
  std::vector<std::uint8_t> word = {0x00, 0x00, 0xf0, 0xff};
  const auto applied = skarn_elf::apply_relocation(word, 0, 3, 0xabcde, 0);
  const auto refused = skarn_elf::apply_relocation(word, 1, 4, 1, 0);
  if (!applied || refused || word != std::vector<std::uint8_t>{0xde, 0xbc, 0xfa, 0xff}) {
    std::cerr << "skarn_elf misbehaves\n";
    return 1;
  }
  std::cout << "patched; then " << refused.error() << '\n';
  return 0;
}

// Fuzz target for the ELF reader: any bytes must give a plain yes or no.
#include <cstddef>
#include <cstdint>

#include "elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ElfInfo info;
  if (elf_parse(data, size, &info)) {
    // Whatever was accepted must be describable: names come from inside the input.
    size_t total = 0;
    for (const auto& n : info.needed) total += n.size() + 1;
    if (total > size) __builtin_trap();
  }
  return 0;
}

// STUB: replaced by the real reader.
#include "elf.h"
bool elf_parse(const uint8_t*, size_t, ElfInfo*) { return false; }
bool elf_read_file(const std::string&, ElfInfo*) { return false; }
int elf_check(const std::string&) { return -1; }

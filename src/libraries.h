// Which files of a package tree are libraries it provides or programs whose
// needs count: the rules behind the package's library lists, shared by the
// lists themselves and the package check that reads the same tree.
#ifndef RUVD_LIBRARIES_H_
#define RUVD_LIBRARIES_H_

#include <string>

#include "elf.h"

// An ELF executable or shared object: a file the dynamic linker loads, so
// the libraries it needs count.
bool elf_program(const ElfInfo& info);

// Whether `path` (relative to the tree's top) has the name of a provided
// library: below usr/, holding ".so." or ending in ".so". A
// cheap test to make before finding out what a link leads to.
bool library_path(const std::string& path);

// Whether the tree's entry `path` is a library the package provides: a
// library_path whose file (the entry, or what its link leads to inside the
// tree) is an elf_program. `file` is that file's ELF facts, nullptr when it
// is none (no regular file, not ELF, a link leading nowhere in the tree).
bool provides_library(const std::string& path, const ElfInfo* file);

// The name the provided-library list gives the entry `path`: its last name.
std::string provided_name(const std::string& path);

#endif  // RUVD_LIBRARIES_H_

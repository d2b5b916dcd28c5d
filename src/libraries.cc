#include "libraries.h"

#include "fs.h"

bool elf_program(const ElfInfo& info) { return info.type == kElfExecutable || info.type == kElfSharedObject; }

bool library_path(const std::string& path) {
  // ".so." anywhere in the path: below a directory such as "x.so.d" too.
  return path.starts_with("usr/") && (path.find(".so.") != std::string::npos || path.ends_with(".so"));
}

bool provides_library(const std::string& path, const ElfInfo* file) {
  return library_path(path) && file && elf_program(*file);
}

std::string provided_name(const std::string& path) { return last_name(path); }

#include "libraries.h"

bool elf_program(const ElfInfo& info) { return info.type == kElfExecutable || info.type == kElfSharedObject; }

bool library_path(const std::string& path) {
  // ".so." anywhere in the path: below a directory such as "x.so.d" too.
  return path.compare(0, 4, "usr/") == 0 &&
         (path.find(".so.") != std::string::npos || (path.size() >= 3 && path.compare(path.size() - 3, 3, ".so") == 0));
}

bool provides_library(const std::string& path, const ElfInfo* file) {
  return library_path(path) && file && elf_program(*file);
}

std::string provided_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

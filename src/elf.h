// Our ELF reader: enough of the format to tell executables and shared objects
// apart from everything else, and to list the libraries a file needs.
#ifndef RUVD_ELF_H_
#define RUVD_ELF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The object file types (e_type) that matter here.
constexpr uint16_t kElfExecutable = 2;    // a program linked at a fixed address
constexpr uint16_t kElfSharedObject = 3;  // a shared library or a position-independent program

struct ElfInfo {
  int bits = 0;            // 32 or 64
  bool big_endian = false;
  uint16_t type = 0;       // e_type in host order
  std::vector<std::string> needed;  // DT_NEEDED names, in dynamic-section order
  // The DT_RPATH and DT_RUNPATH strings, in dynamic-section order: each a
  // ":"-separated list of directories, as the linker wrote it.
  std::vector<std::string> rpath, runpath;
  // True when the file's bytes run past the end of every section, segment and
  // the section header table (a payload appended to the file).
  bool trailing_data = false;
};

// Parses an ELF image held in memory. False when the bytes are not an ELF
// object we accept (magic, class, data, version 1, and file header, program
// headers, section headers and section-name string table readable and consistent).
bool elf_parse(const uint8_t* data, size_t size, ElfInfo* info);

// Opens `path` (following links; only regular files are opened) and parses it.
// With `follow_link` false a link at the path's last name is not read
// (the package stages read files of the tree only as regular files).
bool elf_read_file(const std::string& path, ElfInfo* info, bool follow_link = true);

// The same for the open regular file `fd`, which stays open. The file is
// mapped, so only the pages holding the headers and the dynamic table are read.
bool elf_read_fd(int fd, ElfInfo* info);

// kElfExecutable or kElfSharedObject for those types, -1 for anything else
// (other types, not an ELF object, unreadable).
int elf_check(const std::string& path);

#endif  // RUVD_ELF_H_

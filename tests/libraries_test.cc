#include "libraries.h"

#include <gtest/gtest.h>

// A provided library is below usr/, named as one, and a program the dynamic
// linker loads; the list names it by its last name.
TEST(ProvidesLibrary, Table) {
  ElfInfo shared, exec, object, none;
  shared.type = kElfSharedObject;
  exec.type = kElfExecutable;
  object.type = 1;  // a relocatable object: linked, never loaded
  none.type = 4;
  struct { const char* path; const ElfInfo* file; bool provides; } cases[] = {
      {"usr/lib/libz.so.1.3", &shared, true},
      {"usr/lib/libz.so", &shared, true},
      {"usr/lib/libz.so.1", &exec, true},
      {"usr/lib/x.so.d/plugin", &shared, true},   // ".so." anywhere in the path
      {"usr/lib/libz.so", nullptr, false},         // no ELF file there (a link leading nowhere)
      {"usr/lib/libz.so", &object, false},
      {"usr/lib/libz.so", &none, false},
      {"usr/lib/libz.sox", &shared, false},
      {"usr/lib/libz.a", &shared, false},
      {"usr/bin/prog", &exec, false},              // a program, needs counted, provides nothing
      {"lib/libz.so.1", &shared, false},           // only usr/ counts
      {"usrx/lib/libz.so", &shared, false},
      {"usr/lib/python3/_ssl.cpython.so", &shared, true},
  };
  for (auto& c : cases) EXPECT_EQ(provides_library(c.path, c.file), c.provides) << c.path;
  EXPECT_EQ(provided_name("usr/lib/libz.so.1"), "libz.so.1");
  EXPECT_TRUE(elf_program(shared));
  EXPECT_TRUE(elf_program(exec));
  EXPECT_FALSE(elf_program(object));
}

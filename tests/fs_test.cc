#include "fs.h"

#include <gtest/gtest.h>

TEST(CleanPath, Table) {
  struct { const char* in; const char* out; } cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/../../b", "/b"}, {"/", "/"}, {"a/./b/..", "a"}, {"", "."},
  };
  for (auto& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << c.in;
}

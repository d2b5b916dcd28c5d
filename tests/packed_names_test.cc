#include "packed_names.h"

#include <gtest/gtest.h>

// The packing command's "* .meta .icbilgi": every other hidden name stays out.
TEST(PackedTopName, Table) {
  struct { const char* name; bool packed; } cases[] = {
      {"usr", true},      {"etc", true},      {".meta", true},  {".icbilgi", true}, {"-rf", true},
      {".git", false},    {".metax", false},  {".", false},     {"..", false},      {".icbilgi.old", false},
  };
  for (auto& c : cases) EXPECT_EQ(packed_top_name(c.name), c.packed) << c.name;
}

#include "hard_links.h"

#include <gtest/gtest.h>

namespace {

struct stat file(ino_t ino, nlink_t nlink) {
  struct stat st{};
  st.st_dev = 1;
  st.st_ino = ino;
  st.st_nlink = nlink;
  st.st_mode = S_IFREG | 0644;
  return st;
}

}  // namespace

// A file is the tree's alone once the walk has met every one of its names;
// one name is always the tree's.
TEST(HardLinks, OutsideUntilEveryNameIsMet) {
  HardLinks links;
  const struct stat one = file(10, 1), both = file(11, 2), partly = file(12, 3), unmet = file(13, 2);
  links.count(one);
  links.count(both);
  links.count(both);
  links.count(partly);
  links.count(partly);
  struct { const char* what; struct stat st; bool outside; } cases[] = {
      {"one name", one, false},
      {"both names met", both, false},
      {"two of three names met", partly, true},
      {"never met", unmet, true},
      {"same inode on another device", [] { struct stat st = file(11, 2); st.st_dev = 2; return st; }(), true},
  };
  for (auto& c : cases) EXPECT_EQ(links.outside(c.st), c.outside) << c.what;
}

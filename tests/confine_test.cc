#include "confine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fs.h"
#include "test_util.h"

// The sandbox shows the trees at their real places, so a command meant to
// run in a tree reached through a link starts where the link leads.
TEST(ConfineSandboxDir, TheRealPlaceOfTheDirectory) {
  TempDir tmp;
  std::string root;
  ASSERT_TRUE(real_path(tmp.path, &root, nullptr));
  sh("mkdir -p real/pkg/usr work && ln -s real/pkg pkg && ln -s real linked", root);
  ::Run run;
  run.work_dir = root + "/work";
  struct {
    std::string dir;
    std::string where;
  } cases[] = {
      {"", root + "/work"},                      // ours: the work directory
      {root + "/real/pkg", root + "/real/pkg"},  // already real
      {root + "/pkg", root + "/real/pkg"},       // the tree itself a link
      {root + "/linked/pkg/usr", root + "/real/pkg/usr"},  // a link above it
      {root + "/real/pkg/../pkg/usr/.", root + "/real/pkg/usr"},
      {root + "/missing", root + "/work"},       // nowhere to be: ours
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox_dir(run, c.dir), c.where) << c.dir;
  // Without a work directory: the current one.
  run.work_dir.clear();
  EXPECT_EQ(sandbox_dir(run, ""), current_dir());
}

#include "confine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "expand.h"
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

// ruvd's own search paths follow the trees' places whether or not the run
// keeps what it learned between commands.
TEST(ConfineSearchPath, FollowsTheTreesWithAndWithoutAState) {
  TempDir tmp;
  std::string root;
  ASSERT_TRUE(real_path(tmp.path, &root, nullptr));
  sh("mkdir -p tree/bin other && ln -s tree/bin linked", root);
  for (bool with_state : {false, true}) {
    SCOPED_TRACE(with_state);
    ::Run run;
    ExpandState state;
    if (with_state) run.expansion = &state;
    run.switches.path = "/usr/bin:" + root + "/linked:" + root + "/other:rel";
    EXPECT_EQ(own_search_path(run), "/usr/bin:" + root + "/linked:" + root + "/other");
    EXPECT_EQ(own_command_env(run, {"A=1", "PATH=" + root + "/linked:/bin"}),
              (std::vector<std::string>{"A=1", "PATH=" + root + "/linked:/bin"}));
    run.src_real = root + "/tree";  // once the tree's place is known
    EXPECT_EQ(own_search_path(run), "/usr/bin:" + root + "/other");
    EXPECT_EQ(own_command_env(run, {"A=1", "PATH=" + root + "/linked:/bin"}),
              (std::vector<std::string>{"A=1", "PATH=/bin"}));
    run.src_real.clear();
    EXPECT_EQ(own_search_path(run), "/usr/bin:" + root + "/linked:" + root + "/other");
  }
}

/*
 * Runs three shell commands through one run_sandboxed_batch call under the real bwrap and checks
 * each result by its index. The commands share a plan that shows the host's system directories and
 * makes one temporary directory writable. Without bwrap or bash the test is skipped.
 */
#include "sandbox_batch.h"

#include <gtest/gtest.h>

#include "child.h"
#include "test_util.h"

TEST(SandboxBatch, EachCommandItsOwnEnvironmentOutputAndStatus) {
  SandboxPlan plan;
  std::string bash;
  if (!find_program(program_search_path(std::nullopt), "bwrap", &plan.bwrap) ||
      !find_program(program_search_path(std::nullopt), "bash", &bash))
    GTEST_SKIP() << "no bwrap or bash";
  sandbox_system_view("", &plan.system_args, &plan.system_shown);
  TempDir tree;
  plan.writable = {tree.path};
  // The first command sets A but the second does not, so ${A-yok} must print yok there.
  std::vector<BatchCommand> commands = {
      {"echo \"$A\"; echo err >&2", {"A=bir", "PATH=/usr/bin:/bin"}},
      {"echo \"${A-yok}\" $B; exit 3", {"B=iki", "PATH=/usr/bin:/bin"}},
      {"pwd; touch " + tree / "yazildi" + " && touch /usr/yazilmaz", {"PATH=/usr/bin:/bin"}},
  };
  std::vector<BatchResult> results;
  std::string err;
  ASSERT_TRUE(run_sandboxed_batch(plan, program_search_path(std::nullopt), bash, tree.path, commands, 2, &results, &err))
      << err;
  ASSERT_EQ(results.size(), 3u);
  // The call can succeed with no command run, so ran must be checked before ok and output.
  if (!results[0].ran) GTEST_SKIP() << "bwrap cannot make namespaces here";
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].output, "bir\nerr\n");
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[1].err, "exit status 3");
  EXPECT_EQ(results[1].output, "yok iki\n");
  EXPECT_FALSE(results[2].ok);
  EXPECT_EQ(results[2].output.rfind(tree.path + "\n", 0), 0u) << results[2].output;
  EXPECT_NE(results[2].output.find("Read-only file system"), std::string::npos) << results[2].output;
  EXPECT_EQ(read_text(tree / "yazildi"), "");
}

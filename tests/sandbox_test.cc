#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The words of `argv` before "--", joined by spaces.
std::string options(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) s += (s.empty() ? "" : " ") + argv[i];
  return s;
}

}  // namespace

TEST(SandboxCommand, MountsInAnOrderThatKeepsTheTreesWritable) {
  SandboxPlan plan;
  plan.bwrap = "/usr/bin/bwrap";
  plan.writable = {"/tmp/t/work/derleme", "/srv/paket"};
  plan.readable = {"/tmp/t/work", "/tmp/t/recipes/a#1-1", "/srv/store", "/tmp/t/work/derleme/inside"};
  std::vector<std::string> argv = sandbox_command(
      plan, "/tmp/t/elsewhere", {"TMPDIR=/tmp/t/tmp/", "PATH=/tmp/t/work/araclar:/tmp/t/bin:/usr/bin:rel"},
      {"bash", "-c", "x"});
  EXPECT_EQ(argv.front(), "/usr/bin/bwrap");
  // The fresh /tmp first; then what lies below it and must be read; the
  // trees last, so that nothing read-only covers them.
  EXPECT_EQ(options(argv),
            "--die-with-parent --unshare-ipc --unshare-pid --unshare-net --unshare-uts --unshare-cgroup-try "
            "--ro-bind / / --dev /dev --proc /proc --tmpfs /tmp --dir /tmp/t/tmp "
            "--ro-bind-try /tmp/t/work /tmp/t/work --ro-bind-try /tmp/t/recipes/a#1-1 /tmp/t/recipes/a#1-1 "
            "--ro-bind-try /tmp/t/elsewhere /tmp/t/elsewhere --ro-bind-try /tmp/t/bin /tmp/t/bin "
            "--bind /tmp/t/work/derleme /tmp/t/work/derleme --bind /srv/paket /srv/paket --chdir /tmp/t/elsewhere");
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()), (std::vector<std::string>{"--", "bash", "-c", "x"}));
}

TEST(SandboxCommand, NothingExtraOutsideTmp) {
  SandboxPlan plan{"bwrap", {"/srv/src", "/srv/pkg"}, {"/home/u/work"}};
  std::vector<std::string> argv = sandbox_command(plan, "/srv/src", {"TMPDIR=/tmp", "PATH=/usr/bin"}, {"true"});
  EXPECT_EQ(options(argv),
            "--die-with-parent --unshare-ipc --unshare-pid --unshare-net --unshare-uts --unshare-cgroup-try "
            "--ro-bind / / --dev /dev --proc /proc --tmpfs /tmp "
            "--bind /srv/src /srv/src --bind /srv/pkg /srv/pkg --chdir /srv/src");
  EXPECT_EQ(options(sandbox_command(plan, "", {}, {"true"})).find("--chdir"), std::string::npos);
}

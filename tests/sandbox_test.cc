/*
 * Checks the bwrap command line as text, without starting bwrap. Two tests fill a SandboxPlan by
 * hand and compare the words sandbox_command builds from it, and the last builds a small root
 * directory and checks what sandbox_system_view derives from it. Order is part of each
 * expectation, because bwrap applies its options from left to right and a later mount covers an
 * earlier one at the same place.
 */
#include "sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "fs.h"
#include "test_util.h"

namespace {

// The words of `argv` before "--", joined by spaces.
std::string options(const std::vector<std::string>& argv) {
  std::string s;
  // Starts at 1 because argv[0] is the bwrap program itself.
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) s += (s.empty() ? "" : " ") + argv[i];
  return s;
}

// "--cap-drop ALL" has to stand before the "--cap-add" words, or it would drop them again. The
// trailing space lets a test append its own options directly.
const std::string kStart =
    "--die-with-parent --unshare-ipc --unshare-pid --unshare-net --unshare-uts --unshare-cgroup-try --cap-drop ALL "
    "--cap-add CAP_CHOWN --cap-add CAP_DAC_OVERRIDE --cap-add CAP_FOWNER --cap-add CAP_FSETID --cap-add CAP_KILL "
    "--cap-add CAP_SETGID --cap-add CAP_SETUID --cap-add CAP_SETFCAP --cap-add CAP_MKNOD ";

}  // namespace

TEST(SandboxCommand, AMinimalViewWithTheTreesWritableLast) {
  SandboxPlan plan;
  plan.bwrap = "/usr/bin/bwrap";
  plan.system_args = {"--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin"};
  plan.system_shown = {"/usr", "/bin"};
  plan.writable = {"/tmp/t/work/derleme", "/srv/paket"};
  plan.readable = {"/tmp/t/recipes/a#1-1", "/srv/store", "/usr/share/x"};
  plan.hidden = {"/tmp/t/work"};
  // /usr/bin in PATH and the readable /usr/share/x need no mount of their own, since /usr is
  // already shown. The entry /tmp/t would expose the hidden /tmp/t/work, while araclar below that
  // place is bound by itself. /opt/bash/bin comes from the program being run, not from PATH.
  std::vector<std::string> argv = sandbox_command(
      plan, "/tmp/t/work",
      {"TMPDIR=/tmp/t/tmp/", "PATH=/tmp/t/work/araclar:/opt/x/bin:/usr/bin:rel::/home/u/bin:/:/tmp/t:/var"},
      {"/opt/bash/bin/bash", "-c", "x"});
  EXPECT_EQ(argv.front(), "/usr/bin/bwrap");
  // The system's directories, the fresh places, what must be read (the
  // recipe directory, the store, program directories that hold nothing
  // hidden), the trees, TMPDIR and the working directory as empty
  // directories; then everything else read-only.
  EXPECT_EQ(options(argv),
            kStart +
                "--ro-bind /usr /usr --symlink usr/bin /bin --dev /dev --proc /proc --tmpfs /tmp "
                "--ro-bind-try /tmp/t/recipes/a#1-1 /tmp/t/recipes/a#1-1 --ro-bind-try /srv/store /srv/store "
                "--ro-bind-try /tmp/t/work/araclar /tmp/t/work/araclar --ro-bind-try /opt/x/bin /opt/x/bin "
                "--ro-bind-try /home/u/bin /home/u/bin --ro-bind-try /opt/bash/bin /opt/bash/bin "
                "--bind /tmp/t/work/derleme /tmp/t/work/derleme --bind /srv/paket /srv/paket "
                "--dir /tmp/t/tmp --dir /tmp/t/work --remount-ro / --chdir /tmp/t/work");
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"--", "/opt/bash/bin/bash", "-c", "x"}));
}

TEST(SandboxCommand, HiddenPlacesBelowShownOnesAreCovered) {
  SandboxPlan plan{"bwrap", {"--ro-bind", "/usr", "/usr"}, {"/usr"}, {"/usr/src/w/pkg"}, {"/usr/src/w/store"},
                   {"/usr/src/w"}};
  std::vector<std::string> argv = sandbox_command(plan, "/usr/src/w", {"TMPDIR=/var/tmp/x", "PATH=/usr/bin"}, {"true"});
  // /usr/src/w shows through the /usr bind, so an empty tmpfs covers it before store and pkg are
  // mounted inside; mounted later, it would cover them too. TMPDIR lies outside the fresh /tmp
  // here, so it gets its own tmpfs, which stays writable after "--remount-ro /".
  EXPECT_EQ(options(argv), kStart +
                               "--ro-bind /usr /usr --dev /dev --proc /proc --tmpfs /tmp "
                               "--tmpfs /usr/src/w --remount-ro /usr/src/w "
                               "--ro-bind-try /usr/src/w/store /usr/src/w/store "
                               "--bind /usr/src/w/pkg /usr/src/w/pkg --tmpfs /var/tmp/x "
                               "--remount-ro / --chdir /usr/src/w");
  EXPECT_EQ(options(sandbox_command(plan, "", {}, {"true"})).find("--chdir"), std::string::npos);
}

TEST(SandboxSystemView, LinksStayLinksAndSecretsAreCovered) {
  TempDir root;
  make_dirs(root / "usr/bin", 0755);
  make_dirs(root / "etc/ssh", 0755);
  write_text(root / "etc/shadow", "root:x:\n");
  ASSERT_EQ(symlink("usr/bin", (root / "bin").c_str()), 0);
  std::vector<std::string> args, shown;
  sandbox_system_view(root.path, &args, &shown);
  // The paths shown leave out the temporary root; only the bind sources in args carry it.
  EXPECT_EQ(shown, (std::vector<std::string>{"/usr", "/etc", "/bin"}));
  std::string words;
  for (const std::string& a : args) words += a + " ";
  EXPECT_EQ(words, "--ro-bind " + root / "usr" + " /usr --ro-bind " + root / "etc" +
                       " /etc --symlink usr/bin /bin --ro-bind /dev/null /etc/shadow "
                       "--tmpfs /etc/ssh --remount-ro /etc/ssh ");
}

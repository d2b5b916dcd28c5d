// How the recipe's commands run, through the built binary: scripts of any
// size, processes a script leaves behind, and the terminal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

// Whether bwrap can make the sandbox here.
bool sandbox_works() {
  return run_proc({"bwrap", "--die-with-parent", "--unshare-pid", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
                   "/proc", "true"},
                  "/")
             .status == 0;
}

}  // namespace

// An install script of 4,000 lines, more than exec takes as one argument,
// runs as a short one does, in the sandbox too.
TEST(Commands, InstallScriptOfFourThousandLines) {
  std::string talimat = "[paket]\narsiv = .\n[sha256]\n[pakur]\nkomut = mkdir -p $PKG/usr/share/uzun\n";
  for (int i = 1; i <= 4000; ++i)
    talimat += "komut = echo 'satır " + std::to_string(i) + " " + std::string(30, 'x') + "' >> $PKG/usr/share/uzun/satirlar\n";
  ASSERT_GT(talimat.size(), size_t{160} << 10);
  for (bool sandbox : {false, true}) {
    if (sandbox && !sandbox_works()) continue;
    Distro d;
    std::vector<std::string> env;
    if (sandbox) env.push_back("RUVD_SANDBOX=1");
    ProcResult p = d.ruvd(d.recipe("uzun#1-1", talimat), "-i", env);
    ASSERT_EQ(p.status, 0) << p.err << p.out.substr(p.out.size() > 3000 ? p.out.size() - 3000 : 0);
    std::string lines = read_text(d.work + "/paket/usr/share/uzun/satirlar");
    EXPECT_EQ(lines_of(lines).size(), 4000u) << sandbox;
    EXPECT_TRUE(has_line(lines, "satır 4000 " + std::string(30, 'x'))) << sandbox;
    // Traced line by line, as a short script is.
    EXPECT_TRUE(has_line(p.out, "+ echo 'satır 3999 " + std::string(30, 'x') + "'")) << sandbox;
    EXPECT_EQ(p.out.find("Argument list too long"), std::string::npos);
  }
}

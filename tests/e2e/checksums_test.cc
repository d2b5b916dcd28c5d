// The checksum mode through the built binary: the recipe rewritten in place
// and nothing else touched, then a build that passes with the new sums.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "test_util.h"

using namespace e2e;

namespace {

// Computed from the archive itself, so the expected texts follow the example file and hold no
// fixed sum.
std::string tarball_sum() { return sha256(kExamples + "/upstream/merhaba-1.0.tar.gz"); }

}  // namespace

TEST(ChecksumMode, RewritesTheSectionAndTheBuildThenPasses) {
  Distro d;
  // Three sources make positions 1 to 3 in this order: the archive, the file beside the recipe and
  // the git source, which gets no sum. The comments and the ";" and "#" inside a value are there
  // to show that the rewrite leaves them alone.
  const std::string head =
      "# merhaba, yerel aynadan\n[paket]\ntanim = Selam ; ve # merhaba\n\n[kaynak]\nyerel = merhaba-$surum.tar.gz\n"
      "dosya = ek.txt\ngit = selam.git\n\n";
  const std::string tail = "\n[derle]\nyapim = gnu\n; kurulum\n[pakur]\nkurulum = gnu\n";
  std::string recipe =
      d.recipe("merhaba#1.0-1", head + "[sha256]\n# eski toplam\n1 = " + std::string(64, '0') + "\n" + tail);
  write_text(recipe + "/ek.txt", "ek\n");
  // A mode set on purpose, so that the stat after the run shows whether the rewritten recipe kept
  // it.
  chmod((recipe + "/talimat").c_str(), 0640);
  std::string file_sum = sha256(recipe + "/ek.txt");

  ProcResult r = d.ruvd(recipe, "-g");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The comment above the old sum stays, position 1 is replaced and position 2 is added right
  // below it.
  std::string want = head + "[sha256]\n# eski toplam\n1 = " + tarball_sum() + "\n2 = " + file_sum + "\n" + tail;
  EXPECT_EQ(read_text(recipe + "/talimat"), want);
  struct stat st;
  ASSERT_EQ(stat((recipe + "/talimat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(r.out.find("1: eski " + std::string(64, '0') + " yeni " + tarball_sum() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2: yeni " + file_sum + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("3: git kaynağının sağlama toplamı olmaz, atlandı:"), std::string::npos);
  EXPECT_TRUE(has_line(r.out, "[sha256]"));
  EXPECT_TRUE(has_line(r.out, "2 = " + file_sum));
  // Nothing built or packed, and no temporary left beside the recipe.
  EXPECT_EQ(r.out.find("Derleme Başladı"), std::string::npos);
  EXPECT_FALSE(access((d.work + "/merhaba#1.0-1-x86_64.ruv.lz").c_str(), F_OK) == 0);
  // ls -A lists hidden names too, so a temporary with a leading dot would show up here.
  EXPECT_EQ(sh("ls -A '" + recipe + "'"), "ek.txt\ntalimat\n");

  // A second run finds nothing to change.
  r = d.ruvd(recipe, "-g");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("talimat zaten güncel:"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(recipe + "/talimat"), want);

  // Without -g the same recipe is built, which needs the sums just written to match the sources.
  r = d.ruvd(recipe);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(access((d.work + "/merhaba#1.0-1-x86_64.ruv.lz").c_str(), F_OK) == 0);
}

TEST(ChecksumMode, Sha512OnlyRecipeWithCrlfAndNoSection) {
  Distro d;
  std::string recipe = d.recipe("merhaba#1.0-1", "[kaynak]\r\nyerel = merhaba-$surum.tar.gz\r\n[sha512]\r\n1 = x\r\n");
  ProcResult r = d.ruvd(recipe, "-g");
  ASSERT_EQ(r.status, 0) << r.out;
  // sha512sum prints the digest and then the path, so the first field is the digest, got without
  // ruvd's own code.
  std::string sum512 = fields(sh("sha512sum '" + kExamples + "/upstream/merhaba-1.0.tar.gz'"))[0];
  EXPECT_EQ(read_text(recipe + "/talimat"), "[kaynak]\r\nyerel = merhaba-$surum.tar.gz\r\n[sha512]\r\n1 = " + sum512 + "\r\n");

  // This text has no checksum section and no line feed at its end. The result must close the last
  // line, leave a blank one and add [sha256], the section used when the recipe has neither.
  write_text(recipe + "/talimat", "[kaynak]\nyerel = merhaba-$surum.tar.gz\n[derle]\nkomut = true");
  r = d.ruvd(recipe, "-g");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_text(recipe + "/talimat"),
            "[kaynak]\nyerel = merhaba-$surum.tar.gz\n[derle]\nkomut = true\n\n[sha256]\n1 = " + tarball_sum() + "\n");
}

TEST(ChecksumMode, FailuresLeaveTheRecipeAlone) {
  Distro d;
  const std::string missing = "[kaynak]\nyerel = yok-1.0.tar.gz\n[sha256]\n1 = eski\n";
  std::string recipe = d.recipe("yok#1.0-1", missing);
  ProcResult r = d.ruvd(recipe, "-g");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_text(recipe + "/talimat"), missing);

  // The header lacks its closing bracket, so the recipe cannot be read and the run must end before
  // any rewriting.
  const std::string broken = "[kaynak]\nyerel = merhaba-$surum.tar.gz\n[sha256\n";
  recipe = d.recipe("merhaba#1.0-1", broken);
  r = d.ruvd(recipe, "-g");
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 matches only at the start, so the message has to be the first thing
  // printed.
  EXPECT_EQ(r.out.rfind("Fail to read file: ", 0), 0u) << r.out;
  EXPECT_EQ(read_text(recipe + "/talimat"), broken);

  // A file system that takes no new file: the message, status 1, recipe unchanged.
  if (geteuid() == 0 && sh("command -v unshare >/dev/null && echo y") == "y\n") {
    const std::string ok = "[kaynak]\nyerel = merhaba-$surum.tar.gz\n";
    recipe = d.recipe("merhaba#1.0-1", ok);
    // The recipe directory is bound onto itself because only a mount point can be remounted
    // read-only. unshare -m gives the command its own mount namespace, so the mount is gone once
    // ruvd ends and the tests after it can write again.
    ProcResult ro = run_proc({"/usr/bin/unshare", "-m", "/bin/bash", "-c",
                              "mount --bind '" + recipe + "' '" + recipe + "' && mount -o remount,bind,ro '" + recipe +
                                  "' && exec '" + kBin + "' '" + recipe + "' -g"},
                             d.work, {"PWD"});
    // Where mounting is not allowed, the && chain stops before ruvd starts and its opening line is
    // missing; the checks are then skipped instead of failing.
    if (ro.out.find("Sağlama Toplamları Başladı") != std::string::npos) {
      EXPECT_EQ(ro.status, 1) << ro.out << ro.err;
      EXPECT_NE(ro.out.find("talimat yazılamadı, değiştirilmedi: open "), std::string::npos) << ro.out;
      EXPECT_EQ(read_text(recipe + "/talimat"), ok);
    }
  }
}

// RUVD_STRICT=1, for build farms: the first failing script line ends the
// run, every warning is fatal, and a mode ruvd does not know is refused.
#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

// Drops the first 20 characters, the stamp before the message. A line of 20 characters or fewer
// comes back whole, so substr is not asked for a start past the end.
std::string msg(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

const std::vector<std::string> kStrict{"RUVD_STRICT=1"};

}  // namespace

TEST(Strict, FailingMiddleLineEndsTheScript) {
  Distro d;
  struct {
    const char* name;
    // In "false | cat" the last command succeeds, so this case passes only if a failure inside a
    // pipeline also counts.
    std::string middle;
  } cases[] = {{"plain", "false"}, {"pipeline", "false | cat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* section : {"derle", "pakur"}) {
      std::string recipe = d.recipe("orta#1-1", std::string("[paket]\narsiv = .\n[") + section +
                                                    "]\nkomut = echo once\nkomut = " + c.middle +
                                                    "\nkomut = mkdir -p $PKG/x && touch $PKG/x/sonra\n" +
                                                    (std::string(section) == "derle" ? "[pakur]\nkomut = touch $PKG/y\n" : ""));
      // Without the switch the line after it still runs, as always.
      ProcResult r = d.ruvd(recipe, "-b");
      EXPECT_EQ(r.status, 0) << r.out;
      // This runs in the same work directory as the plain run, which went on to create x/sonra, so
      // the absence check below also needs that leftover gone.
      r = d.ruvd(recipe, "-b", kStrict);
      EXPECT_EQ(r.status, 1) << r.out;
      std::vector<std::string> l = lines_of(r.out);
      ASSERT_GE(l.size(), 2u);
      EXPECT_EQ(msg(l.back()), "Çalıştırma betik hatası:exit status 1");
      // The newlines on both sides match the output of echo and not an echoed "echo once" command.
      // This shows the lines before the failure did run.
      EXPECT_NE(r.out.find("\nonce\n"), std::string::npos);
      EXPECT_FALSE(path_exists(d.work + "/paket/x/sonra")) << section;
    }
  }
}

TEST(Strict, WarningsAreFatal) {
  Distro d;
  std::string recipe = d.recipe("uyari#1-1", "[paket]\narsiv = .\n[sha265]\n1 = x\n[pakur]\nkomut = touch $PKG/y\n");
  ProcResult r = d.ruvd(recipe, "-b");
  EXPECT_EQ(r.status, 0) << r.out;
  r = d.ruvd(recipe, "-b", kStrict);
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<std::string> l = lines_of(r.out);
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(msg(l[l.size() - 2]), "uyarı: [sha265]: bilinmeyen bölüm; [sha256] mi?");
  EXPECT_EQ(msg(l.back()), "uyarı hata sayıldı (RUVD_STRICT=1)");
  // The install stage never announced itself, so the run ended between the warning and the first
  // script.
  EXPECT_EQ(r.out.find("Paket Kurma Başladı"), std::string::npos);
  EXPECT_NE(read_text(d.work + "/uyari_1-1.log").find("uyarı hata sayıldı"), std::string::npos);

  // A warning raised late (a tree of directories only) ends the run there.
  recipe = d.recipe("dizin#1-1", "[paket]\narsiv = .\n[sha256]\n[pakur]\nkomut = mkdir -p $PKG/usr\n");
  r = d.ruvd(recipe, "-i", kStrict);
  EXPECT_EQ(r.status, 1) << r.out;
  l = lines_of(r.out);
  ASSERT_GE(l.size(), 3u);
  // The warning is third from last here: one more line, left unchecked, stands between it and the
  // fatal one.
  EXPECT_EQ(msg(l[l.size() - 3]), "uyarı: kurulum betiği paket dizinine hiçbir dosya kurmadı: " + d.work + "/paket/");
  EXPECT_EQ(msg(l.back()), "uyarı hata sayıldı (RUVD_STRICT=1)");
  EXPECT_FALSE(path_exists(d.work + "/dizin#1-1-x86_64.ruv.lz"));
}

TEST(Strict, UnknownModeIsRefusedBeforeAnythingIsTouched) {
  Distro d;
  // A leftover from an earlier run. A mode that got as far as clearing or filling the package tree
  // would remove or change it.
  write_text(d.work + "/paket/onceki", "x");
  for (const char* mode : {"-x", "--build", "-B"}) {
    ProcResult r = d.ruvd(kExamples + "/merhaba#1.0-1", mode, kStrict);
    EXPECT_EQ(r.status, 1) << mode;
    std::vector<std::string> l = lines_of(r.err);
    ASSERT_EQ(l.size(), 1u) << r.err;
    EXPECT_EQ(msg(l[0]), std::string("bilinmeyen kip: ") + mode +
                             " (kipler: -b, -i, -a, -d, -p, -g); RUVD_STRICT=1 ile reddedildi");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_text(d.work + "/paket/onceki"), "x");
  }
}

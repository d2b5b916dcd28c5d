// The package checks on whole runs: one planted mistake per code, a package
// with nothing wrong, and the switch that turns the checks off.
#include <gtest/gtest.h>

#include "e2e_util.h"
#include "test_util.h"

using namespace e2e;

namespace {

// The findings a run printed, without their time stamps.
std::vector<std::string> findings(const std::string& out) {
  // Kept in printed order, repeats included, because the tests compare the whole vector: an extra,
  // missing or reordered finding fails them.
  std::vector<std::string> f;
  for (const std::string& line : lines_of(out)) {
    // Cutting from the marker to the end of the line drops whatever stands before it, so the
    // expected strings need no time stamp. Lines without the marker are skipped.
    size_t at = line.find("uyarı: paket denetimi: ");
    if (at != std::string::npos) f.push_back(line.substr(at));
  }
  return f;
}

// Small programs for the ELF cases, built once: a library that the package
// carries and the program that needs it, a program with a run path into the
// build tree, one that needs a library nobody installs.
struct Programs {
  TempDir dir;
  // `src` goes only into the run path of `rp`. The linker records that string without looking for
  // the directory, so the tree need not exist yet.
  explicit Programs(const std::string& src) {
    // The order matters: `-l:NAME` looks for exactly that file name, so the `libtemiz.so.1` link
    // must exist before `temiz` is linked. A program records the library's soname, not the file's
    // name, so `temiz` and `rp` need `libtemiz.so.1` and `ek` needs `libyok.so.1`. No recipe
    // copies `libyok.so.1` into a package, which leaves that need open. `set -e` stops at the
    // first command that fails.
    sh("set -e\n"
       "printf 'int f(void){return 0;}\\n' > f.c\n"
       "printf 'int f(void);\\nint main(void){return f();}\\n' > main.c\n"
       "gcc -shared -fPIC -Wl,-soname,libtemiz.so.1 -o libtemiz.so.1.0 f.c\n"
       "ln -s libtemiz.so.1.0 libtemiz.so.1\n"
       "gcc -o temiz main.c -L. -l:libtemiz.so.1\n"
       "gcc -shared -fPIC -Wl,-soname,libyok.so.1 -o libyok.so.1 f.c\n"
       "gcc -o ek main.c -L. -l:libyok.so.1\n"
       "gcc -o rp main.c -L. -l:libtemiz.so.1 -Wl,-rpath," + src + "/lib\n",
       dir.path);
  }
};

}  // namespace

// Each row is installed by a run of its own and must give its one finding and no other. The rows
// therefore also show that a mistake planted for one check does not set off a second one.
TEST(PackageChecks, OnePlantedMistakePerCode) {
  Distro d;
  // Absolute paths, since two of the expected messages quote them: the package tree in
  // `derleme-yolu` and the build tree in `rpath`.
  const std::string src = d.work + "/derleme", pkg = d.work + "/paket";
  Programs p(src);
  const std::string bin = "mkdir -p $PKG/usr/bin $PKG/usr/lib && ";
  struct Case {
    // `line` is what follows the code in the message: the path inside the package, a colon and the
    // explanation.
    std::string code, install, line;
  } cases[] = {
      {"derleme-yolu",
       "mkdir -p $PKG/usr/lib/pkgconfig && printf 'prefix=%s/usr\\n' $PKG > $PKG/usr/lib/pkgconfig/x.pc",
       "usr/lib/pkgconfig/x.pc: paket ağacının yolunu içeriyor: " + pkg},
      {"rpath", bin + "cp " + p.dir.path + "/rp $PKG/usr/bin/ && cp -P " + p.dir.path + "/libtemiz.so.1.0 " +
                    p.dir.path + "/libtemiz.so.1 $PKG/usr/lib/",
       "usr/bin/rp: RUNPATH girdisi derleme ağacının içinde: " + src + "/lib"},
      {"eksik-kutuphane", bin + "cp " + p.dir.path + "/ek $PKG/usr/bin/",
       "usr/bin/ek: gereken libyok.so.1 ne pakette ne de derleme makinesinin kütüphane dizinlerinde var"},
      {"kirik-bag", bin + "ln -s ../lib/yok $PKG/usr/bin/kb",
       "usr/bin/kb: bağın hedefi ne pakette ne de derleme makinesinde var: ../lib/yok"},
      {"yasak-dizin", "mkdir -p $PKG/var/tmp && echo x > $PKG/var/tmp/k",
       "var/tmp: paketlerin dosya koymadığı dizin; altında 1 girdi var"},
      {"herkes-yazar", "install -Dm666 /dev/null $PKG/usr/share/hy/x",
       "usr/share/hy/x: herkes yazabilir (kip 0666)"},
      {"setuid", bin + "cp /bin/true $PKG/usr/bin/sg && chmod 2755 $PKG/usr/bin/sg",
       "usr/bin/sg: setgid biti açık (kip 2755)"},
      {"sahip", "install -Dm644 /dev/null $PKG/usr/share/sa/x && chown 1000:1000 $PKG/usr/share/sa/x",
       "usr/share/sa/x: sahibi 1000:1000, 0:0 değil"},
      {"yorumlayici",
       bin + "printf '#!/usr/bin/yok-yorumlayici -e\\n' > $PKG/usr/bin/yo && chmod 755 $PKG/usr/bin/yo",
       "usr/bin/yo: yorumlayıcı ne pakette ne de derleme makinesinde var: /usr/bin/yok-yorumlayici"},
      {"artik", "install -Dm644 /dev/null $PKG/usr/share/ar/x.c.orig", "usr/share/ar/x.c.orig: yama artığı"},
  };
  // All rows share one work directory and one recipe name, so a file left in the package tree by
  // the row before would show up as a second finding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string recipe = d.recipe("denetim#1-1", "[paket]\narsiv = .\n[pakur]\nkomut = " + c.install + "\n");
    ProcResult r = d.ruvd(recipe, "-i");
    // Without strict mode a finding is only a warning, and the run still succeeds.
    ASSERT_EQ(r.status, 0) << r.out;
    // For the last row this gives "uyarı: paket denetimi: artik: usr/share/ar/x.c.orig: yama
    // artığı".
    std::string line = "uyarı: paket denetimi: " + c.code + ": " + c.line;
    EXPECT_EQ(findings(r.out), std::vector<std::string>{line}) << r.out;
    // The log's name has "_" where the recipe's has "#". The added newline makes sure that nothing
    // follows the message on its line.
    EXPECT_NE(read_text(d.work + "/denetim_1-1.log").find(line + "\n"), std::string::npos);
    // After the clean-up, before the metadata; counted in the closing summary.
    EXPECT_LT(r.out.find("Paket Dosya Düzenleme  Bitti"), r.out.find(line));
    EXPECT_LT(r.out.find(line), r.out.find("Paket Meta Başladı"));
    EXPECT_NE(r.out.find("Paket denetimi: 1 uyarı\n"), std::string::npos);
    // A setgid program is told of, never changed.
    if (c.code == "setuid") {
      // Mode 2755 is listed as `rwxr-sr-x`. `grep -c` prints the number of matching members, so
      // "1" means the bit reached the archive.
      EXPECT_EQ(sh("lzip -dc 'denetim#1-1-x86_64.ruv.lz' | tar tvf - | grep -c '^-rwxr-sr-x .* usr/bin/sg$'", d.work),
                "1\n");
    }
  }
}

TEST(PackageChecks, CleanPackageAndSwitchOff) {
  Distro d;
  Programs p(d.work + "/derleme");
  // Each part comes close to a mistake but avoids it: the library `temiz` needs is in the package,
  // the `.pc` file names `/usr` and not the tree, the script's interpreter is `/bin/sh`, and the
  // link points to a file beside it.
  std::string recipe = d.recipe(
      "temiz#1-1",
      "[paket]\narsiv = .\n[pakur]\n"
      "komut = mkdir -p $PKG/usr/bin $PKG/usr/lib/pkgconfig\n"
      "komut = cp -P " + p.dir.path + "/libtemiz.so.1.0 " + p.dir.path + "/libtemiz.so.1 $PKG/usr/lib/\n"
      "komut = cp " + p.dir.path + "/temiz $PKG/usr/bin/\n"
      "komut = printf 'prefix=/usr\\nlibdir=${prefix}/lib\\n' > $PKG/usr/lib/pkgconfig/temiz.pc\n"
      "komut = printf '#!/bin/sh\\necho temiz\\n' > $PKG/usr/bin/temiz-betik && chmod 755 $PKG/usr/bin/temiz-betik\n"
      "komut = ln -s temiz $PKG/usr/bin/temiz-bag\n");
  ProcResult r = d.ruvd(recipe, "-i");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(findings(r.out), std::vector<std::string>{}) << r.out;
  EXPECT_NE(r.out.find("Paket denetimi: uyarı yok\n"), std::string::npos) << r.out;

  // Off: the same mistake goes unmentioned, and the summary says the checks did not run.
  recipe = d.recipe("temiz#1-1", "[paket]\narsiv = .\n[pakur]\nkomut = install -Dm644 /dev/null $PKG/usr/x.rej\n");
  r = d.ruvd(recipe, "-i", {"RUVD_QA=0"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(findings(r.out), std::vector<std::string>{}) << r.out;
  EXPECT_NE(r.out.find("Paket denetimi: yapılmadı (RUVD_QA=0)\n"), std::string::npos) << r.out;
  // The same recipe without the switch: the finding appears, so the silence before came from
  // `RUVD_QA=0` and not from a file the checks accept.
  r = d.ruvd(recipe, "-i");
  EXPECT_EQ(findings(r.out), std::vector<std::string>{"uyarı: paket denetimi: artik: usr/x.rej: yama artığı"}) << r.out;
}

// Two files with different mistakes, so that a run ending at the first finding can be told from
// one that reports both and then fails.
TEST(PackageChecks, StrictModeEndsTheRunAfterAllFindings) {
  Distro d;
  std::string recipe = d.recipe("sert#1-1",
                                "[paket]\narsiv = .\n[pakur]\n"
                                "komut = install -Dm644 /dev/null $PKG/usr/a.orig && install -Dm666 /dev/null $PKG/usr/b\n");
  ProcResult r = d.ruvd(recipe, "-i", {"RUVD_STRICT=1"});
  EXPECT_EQ(r.status, 1) << r.out;
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(findings(r.out), (std::vector<std::string>{"uyarı: paket denetimi: artik: usr/a.orig: yama artığı",
                                                       "uyarı: paket denetimi: herkes-yazar: usr/b: herkes yazabilir (kip 0666)"}))
      << r.out;
  // The count closes the output as its last line, after both findings.
  EXPECT_NE(lines_of(r.out).back().find("2 uyarı hata sayıldı (RUVD_STRICT=1)"), std::string::npos) << r.out;
  // The run ended before the metadata stage began.
  EXPECT_EQ(r.out.find("Paket Meta Başladı"), std::string::npos);
}

TEST(PackageChecks, BundledExamplesGiveNoFinding) {
  Distro d;
  for (const char* example : {"merhaba#1.0-1", "selam#2.1-1", "ayarlar#0.3-1"}) {
    SCOPED_TRACE(example);
    // No mode is passed here, unlike in the other tests of this group, so the examples run in the
    // program's default mode.
    ProcResult r = d.ruvd(kExamples + "/" + example);
    // A failed run leaves the test at once, so later examples are not tried; the trace names the
    // one that failed.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(findings(r.out), std::vector<std::string>{}) << r.out;
    EXPECT_NE(r.out.find("Paket denetimi: uyarı yok\n"), std::string::npos);
  }
}

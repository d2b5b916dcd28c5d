/*
 * Feeds small recipe and configuration texts to the warning functions and compares the exact
 * Turkish messages that come back. Most cases go through warnings_for, which parses both texts,
 * fills a recipe object and calls recipe_warnings. Two further tests call nearest_section and
 * empty_tree_warning directly, the latter on a real temporary directory. Expected lists are
 * compared whole, so a missing, extra or reordered warning fails a case.
 */
#include "warnings.h"

#include <gtest/gtest.h>

#include "fs.h"
#include "test_util.h"

namespace {

// A [build] or [install] value naming another section means a lookup there: "yapim = gnu" finds
// gnu in [build_type]. The zincir entry hands the lookup on to [install_type], which has no
// zincir, so one case can check that the warning names the section where the chain breaks.
const char kConfig[] =
    "[build]\nyapim = build_type\nmake = `make {{.}}`\nboş = `{{if .}}x{{end}}`\n"
    "[install]\nkurulum = install_type\nkomut = `{{.}}`\n"
    "[build_type]\ngnu = ./configure && make\nzincir = install_type\n"
    "[install_type]\ngnu = make install\n"
    "[source]\ngnu = `https://ftp.gnu.org/gnu/{{.}}`\nalan = `https://x/{{.Ad}}`\n";

// The warnings for `recipe`, read the way the driver reads it (sources and
// checksums given directly: their parsing is not what is checked here).
std::vector<std::string> warnings_for(const std::string& recipe, std::vector<Source> sources = {},
                                      std::vector<Hash> hashes = {}, const std::string& config = kConfig) {
  Run run;
  run.config = parse_ini_text(config, IniMode::Config);
  Talimat t;
  // The directory reappears verbatim in the "ruvd /r/foo#1-1 -g" hint of the missing checksum
  // messages, so changing it here breaks those expectations.
  t.dir = "/r/foo#1-1";
  t.sources = std::move(sources);
  t.hashes = std::move(hashes);
  return recipe_warnings(run, parse_ini_text(recipe, IniMode::Recipe), t);
}

// The order string is the number that a checksum's third field must match.
Source src(const std::string& path, const std::string& type, const std::string& order) {
  return Source{path, "/s/x", type, order, true};
}

}  // namespace

TEST(Warnings, EachMistakeOnce) {
  const std::string empty = ", betiğe boş satır olarak girer";
  struct Case {
    const char* name;
    // A line with no "=" counts as a key with an empty value, and "=x" as an empty key, which is
    // quoted back as " = x".
    std::string recipe;
    std::vector<Source> sources;
    // Order numbers match despite leading zeros: in the clean case "03" covers source "3". In the
    // last case the one checksum belongs to git source 2, so sources 1 and 3 are still reported.
    std::vector<Hash> hashes;
    std::vector<std::string> want;
  } cases[] = {
      {"clean recipe",
       "[paket]\ntanim = x\n[kaynak]\na = b\n[sha256]\n1 = x\n[sha512]\n[derle]\nyapim = gnu\nmake = -j4\nboş =\n"
       "[pakur]\nkurulum = gnu\nkomut = true\n",
       {src("u", "url", "1"), src("g", "git", "2"), src("f", "file", "3")},
       {{"sha256", "x", "1"}, {"sha512", "y", "03"}},
       {}},
      {"misspelled checksum section", "[sha265]\n1 = x\n", {}, {}, {"[sha265]: bilinmeyen bölüm; [sha256] mi?"}},
      {"misspelled script sections", "[derel]\n[Pakur]\n[ paket ]\n", {}, {},
       {"[derel]: bilinmeyen bölüm; [derle] mi?", "[Pakur]: bilinmeyen bölüm; [pakur] mi?",
        "[ paket ]: bilinmeyen bölüm; [paket] mi?"}},
      {"unknown section far from any", "[notlar]\nx = y\n", {}, {}, {"[notlar]: bilinmeyen bölüm"}},
      {"script key without a template",
       "[derle]\nmke = -j4\n=x\n[pakur]\nmake = install\n",
       {}, {},
       {"[derle] \"mke = -j4\": yapılandırmanın [build] bölümünde \"mke\" şablonu yok" + empty,
        "[derle] \" = x\": yapılandırmanın [build] bölümünde \"\" şablonu yok" + empty,
        "[pakur] \"make = install\": yapılandırmanın [install] bölümünde \"make\" şablonu yok" + empty}},
      {"named line the configuration lacks", "[derle]\nyapim = cmake\nyapim\n[pakur]\nkurulum = gnux\n", {}, {},
       {"[derle] \"yapim = cmake\": yapılandırmanın [build_type] bölümünde \"cmake\" yok" + empty,
        "[derle] \"yapim\": yapılandırmanın [build_type] bölümünde \"\" yok" + empty,
        "[pakur] \"kurulum = gnux\": yapılandırmanın [install_type] bölümünde \"gnux\" yok" + empty}},
      {"build_type handing on to an install_type it lacks", "[derle]\nyapim = zincir\n", {}, {},
       {"[derle] \"yapim = zincir\": yapılandırmanın [install_type] bölümünde \"zincir\" yok" + empty}},
      {"sources without a checksum (git needs none)", "",
       {src("u", "url", "1"), src("g", "git", "2"), src("f", "file", "3")},
       {{"sha256", "x", "2"}},
       {"kaynak 1 (u) için sağlama toplamı yok, doğrulanmayacak; \"ruvd /r/foo#1-1 -g\" talimata yazar",
        "kaynak 3 (f) için sağlama toplamı yok, doğrulanmayacak; \"ruvd /r/foo#1-1 -g\" talimata yazar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(warnings_for(c.recipe, c.sources, c.hashes), c.want);
  }
}

TEST(Warnings, HeaderKeysConfigurationSectionsAndFailingTemplates) {
  struct Case {
    const char* name;
    std::string recipe;
    std::vector<std::string> want;
    // Rows that omit this field run against kConfig. The row with [biuld] replaces it, and since
    // [build] is then absent, the recipe's make line is warned about too, after the
    // configuration's own warnings.
    std::string config = kConfig;
  } cases[] = {
      {"header keys", "[paket]\ntanm = x\npaketci = y\nURL = z\nisim = q\nrenk = mavi\n",
       {"[paket] tanm: bilinmeyen anahtar; tanim mi?", "[paket] URL: bilinmeyen anahtar; url mi?",
        "[paket] isim: okunmaz; isim, sürüm ve devir talimat dizininin adından gelir",
        "[paket] renk: bilinmeyen anahtar"}},
      {"a misspelt section of ruvd.ini is blamed on ruvd.ini",
       "[derle]\nmake = -j4\n",
       {"ruvd.ini [biuld]: bilinmeyen bölüm; [build] mi?", "ruvd.ini [kaynak]: bilinmeyen bölüm",
        "[derle] \"make = -j4\": yapılandırmanın [build] bölümünde \"make\" şablonu yok, betiğe boş satır olarak girer"},
       "[biuld]\nmake = `make {{.}}`\n[export]\nSRC = /x\n[kaynak]\n"},
      {"script template failing while it runs", "[derle]\nmake = x\n",
       {"[derle] \"make = x\": ruvd.ini [build] \"make\" şablonu çalışırken hata verdi: "
        "template: tpl:1:7: executing \"tpl\" at <.Foo>: can't evaluate field Foo in type string; "
        "sonuç hatadan önce yazılanla kalır: \"make \""},
       "[build]\nmake = `make {{.Foo}}`\n"},
      {"source template failing while it runs", "[kaynak]\nalan = a.tar\ngnu = b.tar\n",
       {"[kaynak] \"alan = a.tar\": ruvd.ini [source] \"alan\" şablonu çalışırken hata verdi: "
        "template: tpl:1:12: executing \"tpl\" at <.Ad>: can't evaluate field Ad in type string; "
        "sonuç hatadan önce yazılanla kalır: \"https://x/\""}},
  };
  // The failing templates parse but break when run, because their value is a plain string without
  // fields. Text written before the failure is kept: "make {{.Foo}}" yields "make ", and the
  // reported column 7 is the zero-based offset of ".Foo".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(warnings_for(c.recipe, {}, {}, c.config), c.want);
  }
}

TEST(Warnings, NearestSection) {
  // Swapped digits still count as near, and so does a difference in case alone, as with KAYNAK
  // below.
  EXPECT_EQ(nearest_section("sha265"), "sha256");
  EXPECT_EQ(nearest_section("sha-512"), "sha512");
  EXPECT_EQ(nearest_section("KAYNAK"), "kaynak");
  // Three extra letters are too far from "kaynak", so the result is an empty string, meaning no
  // suggestion.
  EXPECT_EQ(nearest_section("kaynaklar"), "");
  EXPECT_EQ(nearest_section("x"), "");
}

TEST(Warnings, EmptyPackageTree) {
  TempDir tmp;
  std::string pkg = tmp / "paket/";
  // Directories alone do not count as installed files, so the tree is still reported as empty.
  ASSERT_TRUE(make_dirs(pkg + "usr/bin", 0755));
  EXPECT_EQ(empty_tree_warning(pkg), "kurulum betiği paket dizinine hiçbir dosya kurmadı: " + pkg);
  // The link's target does not exist, so the check has to count the link itself rather than follow
  // it.
  ASSERT_EQ(symlink("yok", (pkg + "usr/bin/bag").c_str()), 0);
  EXPECT_EQ(empty_tree_warning(pkg), "");
}

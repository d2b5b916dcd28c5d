/*
 * Runs recipe texts through the parsers and compares the record they fill: header fields,
 * environment entries, sources, hashes and the two shell scripts. RecipeFixture holds the Run and
 * the Talimat that all steps share, and its fill() calls them in a fixed order, because later
 * steps use the name, version, archive directory and environment set by earlier ones. Inputs that
 * must end the program go through run_stage, which hands back the exit status and the error text.
 * The last tests cover the printed summary, quoting and the template function on its own.
 */
#include "recipe.h"

#include <gtest/gtest.h>

#include "settings.h"
#include "expand.h"
#include "log.h"
#include "runner.h"
#include "test_util.h"

namespace {

// The three directories end in a slash because names are appended to them directly, as in "/b/" +
// "foo-1.0". The default recipe directory "foo#1.0-2" supplies name foo, version 1.0 and release
// 2.
struct RecipeFixture {
  Run run;
  Talimat t;
  RecipeFixture(const std::string& config, const std::string& dir = "/r/foo#1.0-2") {
    run.config = parse_ini_text(config, IniMode::Config);
    run.src_dir = "/b/";
    run.pkg_dir = "/p/";
    run.sources_dir = "/s/";
    t.dir = dir;
  }
  // Fills the record the way the driver does; returns the source line.
  std::string fill(const std::string& recipe_text) {
    Ini recipe = parse_ini_text(recipe_text, IniMode::Recipe);
    parse_headers(run, recipe, t);
    // Must come before the sources: it puts isim and surum into the environment, and a value such
    // as B-$surum.tar.xz is expanded with them.
    prepare_pkg_env(run, t);
    // parse_sources prints its list to standard output, so descriptor 1 is captured around this
    // one call.
    CaptureFd out(1);
    parse_sources(run, recipe, t);
    std::string line = out.finish();
    parse_hashes(recipe, t);
    // The section name selects the target: derle fills build_script and pakur fills
    // install_script.
    parse_build(run, recipe, t, "derle");
    parse_build(run, recipe, t, "pakur");
    return line;
  }
};

}  // namespace

// The archive directory stays in the build tree: absolute values, ".."
// components and links of the tree leading out are refused as the recipe is
// read; a link that stays inside is fine.
TEST(RecipeHeader, ArchiveOutsideTheBuildTreeIsRefused) {
  TempDir tmp;
  // Inside the tree b, the link away leads out to ../out and the link here stays within, pointing
  // to in.
  sh("mkdir -p '" + tmp / "b/in" + "' '" + tmp / "out" + "' && ln -s ../out '" + tmp / "b/away" + "' && ln -s in '" +
     tmp / "b/here" + "'");
  struct { const char* arsiv; bool ok; } cases[] = {
      {"/opt/x", false}, {"..", false}, {"../x", false}, {"a/../../x", false}, {"a/..", false},
      {"away", false},   {"away/x", false}, {".", true}, {"here/x", true}, {"a/b", true},
  };
  // "a/.." would only return to the top of the tree but is refused, because a ".." component is
  // refused wherever it leads. "a/b" is accepted although no such directory exists yet.
  for (auto& c : cases) {
    RecipeFixture f("");
    // A real directory is needed here, since links can only be recognised on disk.
    f.run.src_dir = tmp / "b/";
    Outcome o = run_stage([&] { f.fill(std::string("[paket]\narsiv = ") + c.arsiv + "\n"); });
    EXPECT_EQ(o.status, c.ok ? 0 : 1) << c.arsiv << o.err;
    if (!c.ok) {
      EXPECT_NE(o.err.find(std::string("geçersiz arsiv, derleme ağacının dışında:") + c.arsiv + "\n"),
                std::string::npos) << o.err;
    }
  }
}

TEST(RecipeHeader, ArchiveScriptsAndEnvironment) {
  struct { const char* paket; const char* archive; } cases[] = {
      {"", "/b/foo-1.0"},
      {"arsiv =\n", "/b/foo-1.0"},
      {"arsiv = foo-src\n", "/b/foo-src"},
      {"arsiv = ./src/a/\n", "/b/./src/a/"},
  };
  // A missing or empty arsiv falls back to name-version, giving foo-1.0. Any other value is
  // appended as written, so "./src/a/" keeps its dot and its final slash.
  for (auto& c : cases) {
    RecipeFixture f("[export]\nA=1\n");
    f.run.env_list = env_entries({"A=1"});
    // tanim refers to grup, which is defined only on the following line, so the reference is
    // resolved after the whole section is known.
    f.fill(std::string("[paket]\ntanim = x %(grup)s\ngrup = g\nisim = other\nurl=u\n") + c.paket);
    EXPECT_EQ(f.t.archive, c.archive);
    EXPECT_EQ(f.t.build_script, std::string("cd ") + c.archive + "\n");
    EXPECT_EQ(f.t.install_script, f.t.build_script);
    EXPECT_EQ(f.t.name, "foo");  // never from the recipe's isim key
    EXPECT_EQ(f.t.description, "x g");
    // The configuration's entry stays in front and the header's entries follow in this fixed
    // order. tanim and grup are not exported.
    std::vector<std::string> want = {"A=1", "isim=foo", "surum=1.0", "devir=2", "url=u",
                                     std::string("SRC_DIR=") + c.archive, "TDIR=/r/foo#1.0-2"};
    EXPECT_EQ(f.run.env_list, env_entries(want));
    // The header's entries are the recipe's text; the configuration's are not.
    for (size_t i = 0; i < f.run.env_list.size(); ++i) EXPECT_EQ(f.run.env_list[i].from_recipe, i > 0) << i;
  }
}

// Without a "#" the directory name cannot be split into name, version and release, so the run ends
// and names the directory.
TEST(RecipeHeader, BadDirectoryNameIsFatal) {
  RecipeFixture f("", "/r/foo-1.0");
  Outcome o = run_stage([&] { f.fill(""); });
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("foo-1.0"), std::string::npos);
}

TEST(RecipeSources, OrderMarkersStoresAndTypes) {
  RecipeFixture f("[source]\ngnu = `https://ftp.gnu.org/{{.}}`\nempty = `{{if false}}x{{end}}`\n");
  std::string line = f.fill(
      "[kaynak]\n"
      "github = https://h/A.tar.gz\n"
      "gnu = B-$surum.tar.xz\n"
      "github = https://h/C.tar.gz\n"
      "github = https://h/A.tar.gz\n"
      "github =\n"
      "git = https://g/repo.git::repo\n"
      "Git = https://g/x!y!z.tar\n"
      "gits = file:///k/a.tar::b.tar\n"
      "empty = plain/value.zip\n"
      "dosya = ek-$isim.patch\n"
      "[sha256]\n3 = abc\n1 = def\n[sha512]\n2 = ghi\n");
  // Ten lines give eight sources: the repeated A.tar.gz and the empty github value are dropped.
  // Lines with the same key are gathered at the key's first place, which puts C.tar.gz ahead of
  // the gnu source.
  ASSERT_EQ(f.t.sources.size(), 8u);
  struct { const char* path; const char* store; const char* stype; bool extract; } want[] = {
      {"https://h/A.tar.gz", "/s/A.tar.gz", "url", true},
      {"https://h/C.tar.gz", "/s/C.tar.gz", "url", true},
      {"https://ftp.gnu.org/B-1.0.tar.xz", "/s/B-1.0.tar.xz", "url", true},
      {"https://g/repo.git", "/s/repo", "git", true},
      {"https://g/xy!z.tar", "/s/xy!z.tar", "url", false},
      {"file:///k/a.tar", "/s/b.tar", "url", true},
      {"plain/value.zip", "/s/value.zip", "url", true},
      {"/r/foo#1.0-2/ek-foo.patch", "/b/ek-foo.patch", "file", true},
  };
  // Only the exact key git gives type git; Git and gits are plain addresses. The first "!" is
  // removed and switches unpacking off, a template with empty output leaves the value as it was,
  // and dosya is taken from the recipe's directory. Order numbers count the kept sources from 1.
  for (size_t i = 0; i < 8; ++i) {
    const Source& s = f.t.sources[i];
    EXPECT_EQ(s.path, want[i].path) << i;
    EXPECT_EQ(s.store, want[i].store) << i;
    EXPECT_EQ(s.stype, want[i].stype) << i;
    EXPECT_EQ(s.extract, want[i].extract) << i;
    EXPECT_EQ(s.order, std::to_string(i + 1));
  }
  EXPECT_EQ(line.substr(0, 60), "---- [{https://h/A.tar.gz /s/A.tar.gz url 1 true} {https://h");
  EXPECT_NE(line.find(" {https://g/xy!z.tar /s/xy!z.tar url 5 false} "), std::string::npos);
  const std::string tail = " {/r/foo#1.0-2/ek-foo.patch /b/ek-foo.patch file 8 true}]\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  // Hashes keep the order of the file, 3 before 1, and the key stays as text. It is the order
  // field that ties a hash to its source.
  ASSERT_EQ(f.t.hashes.size(), 3u);
  EXPECT_EQ(f.t.hashes[0].htype + f.t.hashes[0].order + f.t.hashes[0].value, "sha2563abc");
  EXPECT_EQ(f.t.hashes[1].htype + f.t.hashes[1].order + f.t.hashes[1].value, "sha2561def");
  EXPECT_EQ(f.t.hashes[2].htype + f.t.hashes[2].order + f.t.hashes[2].value, "sha5122ghi");
}

TEST(RecipeSources, NoSourcesAndFailingExpansion) {
  RecipeFixture f("");
  EXPECT_EQ(f.fill("[paket]\n"), "---- []\n");

  RecipeFixture g("");
  // The unclosed quote makes the shell fail with status 2. That number appears in the message,
  // while the run itself ends with 1.
  Outcome o = run_stage([&] { g.fill("[kaynak]\nx = a'b\n"); });
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(" exit status 2\n"), std::string::npos) << o.err;
}

TEST(RecipeScripts, TemplatesAndNamedLines) {
  RecipeFixture f(
      "[build]\nstyle = build_type\nmake = `make {{.}}`\nodd = install_type\n"
      "[install]\nstyle = build_type\nkur = `make DESTDIR=$PKG {{.}} install`\n"
      "[build_type]\ngnu = `./configure --prefix=/usr && make`\nchain = install_type\n"
      "[install_type]\nchain = echo chained\nmeson = meson install\n");
  f.fill(
      "[derle]\n"
      "style = gnu\n"
      "  make = -j4  \n"
      "unknown = x\n"
      "= y\n"
      "style = chain\n"
      "odd = meson\n"
      "style =\n"
      "x = a = b\n"
      "[pakur]\nkur = a  \r\nstyle = gnu\r\nkur = last  \n"
      "[derle]\nmake\n");
  // Each recipe line gives one script line, empty when its key names no template. A template whose
  // text is a section name is looked up there with the value, and the result may name a section
  // again: style = chain goes through build_type to install_type and gives "echo chained". The
  // second [derle] section continues the first.
  EXPECT_EQ(f.t.build_script,
            "cd /b/foo-1.0\n"
            "./configure --prefix=/usr && make\n"
            "make -j4  \n"
            "\n"
            "\n"
            "echo chained\n"
            "meson install\n"
            "\n"
            "\n"
            "make \n");
  // Blanks at the end of a line are kept, as in "a  " and in "-j4  " above, but the end of a
  // section's text is trimmed, so "last  " loses its blanks.
  EXPECT_EQ(f.t.install_script,
            "cd /b/foo-1.0\n"
            "make DESTDIR=$PKG a  \r install\n"
            "\n"  // the name "gnu\r" keeps its carriage return and names nothing
            "make DESTDIR=$PKG last install\n");
}

TEST(RecipeScripts, MissingSectionKeepsCdLineAlone) {
  RecipeFixture f("[build]\nmake = make\n");
  f.fill("[paket]\n[derle]\n# only a comment\n");
  EXPECT_EQ(f.t.build_script, "cd /b/foo-1.0\n");
  EXPECT_EQ(f.t.install_script, "cd /b/foo-1.0\n");
}

TEST(RecipeSummary, Bytes) {
  Talimat t;
  t.name = "foo"; t.version = "1.0"; t.release = "2"; t.description = "d"; t.url = "u";
  t.packager = "p"; t.group = "g"; t.archive = "/b/foo-1.0";
  // The script already ends in a line feed and the summary adds one more, which gives the blank
  // line expected after each script.
  t.build_script = "cd /b/foo-1.0\nmake\n";
  t.install_script = "cd /b/foo-1.0\n";
  EXPECT_EQ(summary_text(t),
            "[paket]\nisim=foo\nsurum=1.0\ndevir=2\ntanim=d\nurl=u\npaketci=p\ngrup=g\narsiv=/b/foo-1.0\n\t\n"
            "[kaynak]\n[hash]\n"
            "[derle]\ncd /b/foo-1.0\nmake\n\n"
            "[pakur]\ncd /b/foo-1.0\n\n");
  t.sources.push_back(Source{"http://a/x.tgz", "/s/x.tgz", "url", "1", true});
  // The fields are type, value and order, so the order comes last here but is printed first, as in
  // "1 =sha256|ab".
  t.hashes.push_back(Hash{"sha256", "ab", "1"});
  std::string s = summary_text(t);
  EXPECT_NE(s.find("[kaynak]\n1 =url|http://a/x.tgz->/s/x.tgz\n[hash]\n1 =sha256|ab\n[derle]\n"), std::string::npos);
}

TEST(RecipeHeader, ShellCharactersInPathsAreQuoted) {
  RecipeFixture f("", "/r/a b $(x)/foo#1.0-2");
  f.run.src_dir = "/b 'x'/";
  f.fill("");
  // A single quote cannot stand inside single quotes, so it is written as '\'': close, an escaped
  // quote, open again.
  EXPECT_EQ(f.t.build_script, "cd '/b '\\''x'\\''/foo-1.0'\n");
  // Index 5 counts isim, surum, devir, url and SRC_DIR before TDIR; the url entry is there even
  // though this recipe gives none.
  EXPECT_EQ(f.run.env_list[5].text(), "TDIR='/r/a b $(x)/foo#1.0-2'");
  EXPECT_EQ(evalsh(f.run, "$TDIR"), "/r/a b $(x)/foo#1.0-2");  // the name, never run
}

// The part before "::" stays as written until it is fetched; a git pin is
// no part of a store name taken from the address; store names may hold
// folders.
TEST(RecipeSources, UnexpandedAddressesPinsAndFolders) {
  RecipeFixture f("");
  f.fill("[kaynak]\n"
         "adres = https://h/$isim-$surum.tar.gz::arsiv/$isim.tar.gz\n"
         "git = https://g/repo.git#tag=v$surum\n"
         "ikinci = https://h/x.tar#not-a-pin\n");
  ASSERT_EQ(f.t.sources.size(), 3u);
  EXPECT_EQ(f.t.sources[0].path, "https://h/$isim-$surum.tar.gz");
  EXPECT_TRUE(f.t.sources[0].unexpanded);
  // The store name after "::" is expanded at once, unlike the address before it.
  EXPECT_EQ(f.t.sources[0].store, "/s/arsiv/foo.tar.gz");
  EXPECT_EQ(f.t.sources[1].path, "https://g/repo.git#tag=v1.0");
  EXPECT_FALSE(f.t.sources[1].unexpanded);
  EXPECT_EQ(f.t.sources[1].store, "/s/repo.git");
  // Only a git source has its "#" part cut from the store name. For other keys it is part of the
  // file name.
  EXPECT_EQ(f.t.sources[2].store, "/s/x.tar#not-a-pin");
}

TEST(RecipeTemplate, Contract) {
  EXPECT_EQ(apply_template("", "v"), "");
  EXPECT_EQ(apply_template("make {{.}} install", "-j2"), "make -j2 install");
  // An execution error keeps what was written before it.
  EXPECT_EQ(apply_template("a {{.}} {{.Foo}} b", "v"), "a v ");

  // An action that is never closed is a parse error and ends the run with status 2, unlike the
  // execution error above, which returns the text so far.
  Outcome o = run_stage([&] { apply_template("x {{ .", "v"); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("template: tpl:1: ", 0), 0u);
}

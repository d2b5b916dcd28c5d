// Whole runs on the source stages: how source texts are expanded, what is
// fetched and kept in the store, and that what was verified is what is
// built and named.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

// A distribution with the example configuration and a tarball maker.
struct Site : Distro {
  std::string site = work + "/site";
  // A tarball at `rel` below the site holding DIR/veri with `text`.
  std::string tarball(const std::string& rel, const std::string& dir, const std::string& text) {
    std::string stage = tmp / "stage";
    sh("rm -rf '" + stage + "'");
    write_text(stage + "/" + dir + "/veri", text);
    std::string path = site + "/" + rel;
    sh("mkdir -p \"$(dirname '" + path + "')\" && tar czf '" + path + "' -C '" + stage + "' '" + dir + "'");
    return path;
  }
  // Adds `line` at the end of [section].
  void add_ini_line(const std::string& section, const std::string& line) {
    std::string ini = read_text(work + "/ruvd.ini");
    size_t at = ini.find("[" + section + "]\n");
    ASSERT_NE(at, std::string::npos);
    at = ini.find("\n[", at + 1);
    at = at == std::string::npos ? ini.size() : at + 1;
    write_text(work + "/ruvd.ini", ini.substr(0, at) + line + "\n" + ini.substr(at));
  }
  std::string packaged(const std::string& pkg, const std::string& member) {
    return sh("lzip -dc '" + work + "/" + pkg + "-x86_64.ruv.lz' | tar -xO '" + member + "'");
  }
};

const char kInstall[] = "[pakur]\nkomut = mkdir -p $PKG/usr/share && cp veri $PKG/usr/share/veri\n";

}  // namespace

// The bundled github template, pointed at a local site of the same layout:
// the address part is expanded when it is fetched, the summary keeps it as
// written, and the store name is the expanded part after "::".
TEST(SourceTexts, AddressTemplateWithVariables) {
  Site d;
  std::string ini = read_text(kExamples + "/ruvd.ini");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ini, m, std::regex("\ngithub = `https://github.com/([^`]*)`")));
  d.add_ini_line("source", "yerelhub = `file://" + d.site + "/" + m[1].str() + "`");
  d.tarball("ornek/paket/archive/refs/tags/v1.2.tar.gz", "paket-1.2", "surum 1.2\n");
  std::string r = d.recipe("paket#1.2-1", "[kaynak]\nyerelhub = ornek/paket\n" + std::string(kInstall));
  ProcResult p = d.ruvd(r);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_TRUE(has_line(p.out, "1 =url|file://" + d.site + "/ornek/paket/archive/refs/tags/v$surum.tar.gz->" +
                                  d.store() + "/paket-1.2.tar.gz"))
      << p.out;
  EXPECT_NE(p.out.find("refs/tags/v1.2.tar.gz"), std::string::npos) << p.out;
  EXPECT_EQ(read_text(d.store() + "/paket-1.2.tar.gz").empty(), false);
  EXPECT_EQ(d.packaged("paket#1.2-1", "usr/share/veri"), "surum 1.2\n");
}

// Source values are expanded with the environment commands get: the
// expanded entries, so PATH = $TOOLS:$PATH reaches the tools.
TEST(SourceTexts, ExpandedWithTheCommandsEnvironment) {
  Site d;
  std::string tools = d.work + "/benim-araclarim";
  write_text(tools + "/adlandir", "#!/bin/sh\necho arac\n");
  chmod((tools + "/adlandir").c_str(), 0755);
  d.add_ini_line("export", "TOOLS = " + tools);
  d.add_ini_line("export", "PATH = $TOOLS:$PATH");
  d.tarball("x.tar.gz", "a-1", "x\n");
  std::string r = d.recipe("a#1-1",
                           "[kaynak]\nadres = file://" + d.site + "/$(echo X | tr X x).tar.gz::$(adlandir)-$(echo $PATH | cut -d: -f1 | tr / _).tar.gz\n" +
                               std::string(kInstall));
  ProcResult p = d.ruvd(r);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  std::string name = "arac-" + std::regex_replace(tools, std::regex("/"), "_") + ".tar.gz";
  EXPECT_TRUE(path_exists(d.store() + "/" + name)) << p.out;
  EXPECT_EQ(p.err.find("command not found"), std::string::npos) << p.err;
}

// An upper-case checksum is the same digest: the download is verified and
// kept, and the next run takes it from the store.
TEST(SourceTexts, UpperCaseChecksum) {
  Site d;
  std::string tar = d.tarball("b.tar.gz", "b-1", "b\n");
  std::string sum = sha256(tar);
  for (char& c : sum) c = static_cast<char>(toupper(c));
  std::string r = d.recipe("b#1-1", "[kaynak]\nadres = file://" + tar + "\n[sha256]\n1 = " + sum + "\n" + kInstall);
  ProcResult p = d.ruvd(r);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find(d.store() + "/b.tar.gz +\n"), std::string::npos) << p.out;
  p = d.ruvd(r);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("dosya zaten var: " + d.store() + "/b.tar.gz\n"), std::string::npos) << p.out;
  EXPECT_EQ(sh("ls -A '" + d.store() + "'"), "b.tar.gz\n");
}

// Store names may hold folders, made inside the store; recipe files may lie
// in a folder of the recipe directory, and land in the same folder of the
// build tree.
TEST(SourceTexts, FoldersInStoreNamesAndRecipeFiles) {
  Site d;
  std::string tar = d.tarball("c.tar.gz", "c-1", "c\n");
  std::string r = d.recipe("c#1-1", "[kaynak]\nadres = file://" + tar + "::arsivler/$isim/c.tar.gz\n"
                                    "dosya = yamalar/duzelt.patch\n"
                                    "[derle]\nkomut = cat ../yamalar/duzelt.patch\n" + std::string(kInstall));
  write_text(r + "/yamalar/duzelt.patch", "yama içeriği\n");
  ProcResult p = d.ruvd(r);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_TRUE(path_exists(d.store() + "/arsivler/c/c.tar.gz"));
  EXPECT_TRUE(has_line(p.out, "yama içeriği")) << p.out;
}

// The package's recipe checksum is that of the text the run read, though
// the build changes the file.
TEST(SourceTexts, RecipeChecksumOfTheTextRead) {
  Site d;
  std::string r = d.recipe("e#1-1", "[paket]\narsiv = .\n[derle]\nkomut = echo '# değişti' >> $TDIR/talimat\n"
                                    "[pakur]\nkomut = mkdir -p $PKG/usr && touch $PKG/usr/x\n");
  std::string before = sha256(r + "/talimat");
  ProcResult p = d.ruvd(r);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  ASSERT_NE(sha256(r + "/talimat"), before);
  std::string header = d.packaged("e#1-1", ".meta/.ustbilgi");
  EXPECT_NE(header.find("\nthash=" + before + "\n"), std::string::npos) << header;
}

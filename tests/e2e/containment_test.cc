// ruvd's own steps stay inside its trees: hostile tree settings, names,
// links, store names and addresses, each run end to end beside a decoy
// directory that must come out untouched.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

// Every entry below `dir` with its size, mode and content digest.
std::string snapshot(const std::string& dir) {
  // Both listings are sorted because find gives no fixed order, so two snapshots can be compared
  // as plain strings. Time stamps, inode numbers and link counts are left out: only a change in
  // names, sizes, modes, types or file contents shows. A symbolic link is listed as itself, and
  // its target is not hashed.
  return sh("cd '" + dir + "' && find . -printf '%p %s %m %y\\n' | sort && "
            "find . -type f -exec sha256sum {} + | sort");
}

// A distribution with a decoy directory beside the work directory.
struct Scene : Distro {
  // The Distro base is built before this member, so tmp already exists when the path is formed.
  std::string decoy = tmp / "decoy";
  Scene() {
    // The layout matches what the tests link to: with usr/share linked to the decoy, usr/share/doc
    // is decoy/doc; with usr/lib linked to decoy/lib, it shows outside.la. victim is the target
    // for links to a single file.
    write_text(decoy + "/keep", "keep\n");
    write_text(decoy + "/doc/README", "outside\n");
    write_text(decoy + "/lib/outside.la", "la\n");
    write_text(decoy + "/victim", "victim\n");
  }
  // Replaces one [export] line of ruvd.ini; an empty value drops the line.
  void set_export(const std::string& key, const std::string& value) {
    std::string ini = read_text(work + "/ruvd.ini");
    std::regex line("(^|\n)" + key + " = [^\n]*");
    // $1 puts back the newline matched before the key, so neighbouring lines stay apart. A key
    // that is not in the file matches nothing and is not added. The value becomes part of the
    // replacement format, so a $ in it would be read as a group reference.
    ini = std::regex_replace(ini, line, value.empty() ? std::string("$1") : "$1" + key + " = " + value);
    write_text(work + "/ruvd.ini", ini);
  }
  // A recipe whose install script runs `script` (bash, with $PKG set).
  std::string installer(const std::string& script, const std::string& extra = "") {
    // usr/bin/x exists before the caller's script starts, so scripts can link into usr/bin at
    // once, and must remove usr before they can put a link in its place. set -e makes a failing
    // command in the script fail the install step.
    write_text(tmp / "install.sh", "set -e\nmkdir -p \"$PKG/usr/bin\"\necho x > \"$PKG/usr/bin/x\"\n" + script);
    // The extra text lands between the [paket] lines and [pakur], so it can continue [paket] or
    // open sections of its own.
    return recipe("kap#1-1", "[paket]\narsiv = .\n" + extra + "[pakur]\nkomut = bash " + tmp / "install.sh" + "\n");
  }
  // The package keeps the # of the recipe name, while the log of the same run is kap_1-1.log.
  std::string package() const { return work + "/kap#1-1-x86_64.ruv.lz"; }
  std::string members() const { return sh("lzip -dc '" + package() + "' | tar -t"); }
};

}  // namespace

TEST(Containment, TopLevelNamesStayNames) {
  Scene d;
  // Names that tar or bsdtar would take as options or as an archive to read.
  std::string r = d.installer(
      "cd \"$PKG\"\n"
      "touch -- '--use-compress-program=touch PWNED' '--exclude=usr' '-C' '--files-from=x'\n"
      "tar cf '@inner.tar' -C '" + d.decoy + "' keep\n"
      "touch .hidden\n");
  ProcResult p = d.ruvd(r, "-i");
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  // Had tar taken the first name as an option, it would have run touch PWNED. The whole temporary
  // directory is searched, so the result does not depend on which directory that command would
  // have run in.
  EXPECT_EQ(sh("find '" + d.tmp.path + "' -name PWNED"), "");
  std::string m = d.members();
  for (const char* name : {"--use-compress-program=touch PWNED", "--exclude=usr", "-C", "--files-from=x",
                           "@inner.tar", "usr/bin/x", ".meta/.ustbilgi", ".icbilgi"})
    EXPECT_TRUE(has_line(m, name)) << name << "\n" << m;
  EXPECT_FALSE(has_line(m, "keep"));  // the inner archive was not read into the package
  // A top-level dot file made by the script stays out of the package, although .icbilgi and .meta,
  // which also start with a dot, are in it.
  EXPECT_EQ(m.find(".hidden"), std::string::npos);
  // The list is compressed twice, by gzip on its own and by lzip with the package, hence the
  // second pipe stage.
  std::string list = sh("cd '" + d.work + "' && lzip -dc '" + d.package() + "' | tar -xO .icbilgi | gzip -dc");
  EXPECT_NE(list.find("./@inner.tar "), std::string::npos) << list;
  // The list writes = as a backslash and three octal digits: 075 is 7*8+5 = 61, the ASCII code of
  // =.
  EXPECT_NE(list.find("./--exclude\\075usr "), std::string::npos) << list;
}

TEST(Containment, TreeSettingsThatWouldEmptySomethingElse) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> set;
    const char* message;  // empty: the run goes on
  };
  // A tree is refused when it equals or holds the work directory, the recipe or the store, and
  // when the two trees are equal or nested in either order. Being inside the work directory is
  // fine in itself: derleme and paket are both there, and the nested cases move just one tree into
  // the other.
  const std::vector<Case> cases = {
      {"SRC is the work directory", [](Scene& d) { d.set_export("SRC", "."); }, "çalışma dizinini kapsıyor"},
      {"SRC is its parent", [](Scene& d) { d.set_export("SRC", ".."); }, "çalışma dizinini kapsıyor"},
      {"PKG is the work directory", [](Scene& d) { d.set_export("PKG", d.work + "/"); }, "çalışma dizinini kapsıyor"},
      {"SRC holds the recipe", [](Scene& d) { d.set_export("SRC", d.tmp / "recipes"); }, "talimat dizinini kapsıyor"},
      {"SRC is the store", [](Scene& d) { d.set_export("SRC", d.store()); }, "kaynak deposunu kapsıyor"},
      {"PKG holds the store", [](Scene& d) { d.set_export("SOURCES_DIR", d.tmp / "paket2/k"); d.set_export("PKG", d.tmp / "paket2"); },
       "kaynak deposunu kapsıyor"},
      {"PKG inside SRC", [](Scene& d) { d.set_export("PKG", d.work + "/derleme/paket"); }, "iç içe"},
      {"SRC inside PKG", [](Scene& d) { d.set_export("SRC", d.work + "/paket/derleme"); }, "iç içe"},
      {"the same tree", [](Scene& d) { d.set_export("SRC", d.work + "/paket"); }, "iç içe"},
      {"a link's parent", [](Scene& d) {
         sh("ln -s '" + d.work + "' '" + d.tmp / "wlink" + "'");
         // Following the link first, wlink/.. is the parent of the work directory, which a tree
         // may not be.
         d.set_export("SRC", d.tmp / "wlink/..");
       }, "çalışma dizinini kapsıyor"},
      {"through a link to the work directory", [](Scene& d) {
         sh("ln -s '" + d.work + "' '" + d.tmp / "wlink" + "'");
         // As text this reduces to wlink, which does not look like the work directory; only
         // resolving the link shows that derleme/.. is the work directory itself.
         d.set_export("PKG", d.tmp / "wlink/derleme/..");
       }, "çalışma dizinini kapsıyor"},
      // A tree that is a link is replaced; its target is never emptied.
      {"PKG a link with /.", [](Scene& d) {
         sh("ln -s '" + d.decoy + "' '" + d.tmp / "dlink" + "'");
         // The kernel reads dlink/. as the directory behind the link, so emptying that path as
         // written would empty the decoy. The run has to treat it as the link dlink.
         d.set_export("PKG", d.tmp / "dlink/.");
       }, ""},
      {"SRC a link to the work directory", [](Scene& d) {
         sh("ln -s '" + d.work + "' '" + d.tmp / "wlink" + "'");
         // Here the link is the last piece of the path, so the tree is the link and not the work
         // directory behind it. That is why this setting is accepted while wlink/derleme/.. is
         // refused.
         d.set_export("SRC", d.tmp / "wlink");
       }, ""},
  };
  for (const Case& c : cases) {
    Scene d;
    std::string r = d.recipe("foo#1-1", "[paket]\n");
    // The setting is applied before the snapshots because it rewrites ruvd.ini and may add links;
    // otherwise the test's own edits would count as changes made by the run.
    c.set(d);
    std::string work_before = snapshot(d.work), decoy_before = snapshot(d.decoy);
    ProcResult p = d.ruvd(r, "-x");
    // An empty message has the terminating null as its first character, which selects the accepted
    // branch.
    if (*c.message) {
      EXPECT_EQ(p.status, 1) << c.name << "\n" << p.err;
      EXPECT_NE(p.err.find("geçersiz dizin ayarı: "), std::string::npos) << c.name << "\n" << p.err;
      EXPECT_NE(p.err.find(c.message), std::string::npos) << c.name << "\n" << p.err;
      // The snapshot lists every entry, so a refused run may not even leave a new log, lock file
      // or empty tree in the work directory.
      EXPECT_EQ(snapshot(d.work), work_before) << c.name;
      // Recipes live under recipes in the temporary directory, outside both snapshots, so the
      // recipe needs a check of its own.
      EXPECT_TRUE(path_exists(r + "/talimat")) << c.name;
    } else {
      EXPECT_EQ(p.status, 0) << c.name << "\n" << p.err;
    }
    EXPECT_EQ(snapshot(d.decoy), decoy_before) << c.name;
    EXPECT_TRUE(path_exists(d.work + "/ruvd.ini")) << c.name;
  }
}

TEST(Containment, MissingStoreSettingOnlyWhenTheStoreIsNeeded) {
  Scene d;
  d.set_export("SOURCES_DIR", "");
  std::string r = d.recipe("foo#1-1", "[paket]\narsiv = .\n[kaynak]\nyerel = merhaba-1.0.tar.gz\n");
  // The recipe names a source, yet -x succeeds without a store setting; the same recipe fails with
  // -b, which has to put the source somewhere.
  ProcResult p = d.ruvd(r, "-x");
  EXPECT_EQ(p.status, 0) << p.err;
  p = d.ruvd(r, "-b");
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.out.find("geçersiz dizin ayarı: SOURCES_DIR boş\n"), std::string::npos) << p.out;
  // An empty store path joined with a slash and the file name would give this file in the root
  // directory.
  EXPECT_FALSE(path_exists("/merhaba-1.0.tar.gz"));
}

TEST(Containment, EitherTreeLockedRefusesTheRun) {
  for (const char* tree : {"derleme", "paket"}) {
    Scene d;
    write_text(d.work + "/" + tree + "/keep", "x");
    // The lock file stands beside the tree under the tree's name plus .lock, not inside it, where
    // emptying the tree would remove it.
    int fd = open((d.work + "/" + tree + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, so the run's own open of the same file conflicts
    // with this one even though the run is a child of this process. The lock lasts until close
    // after the run.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ProcResult p = d.ruvd(d.recipe("foo#1-1", "[paket]\n"), "-x");
    close(fd);
    EXPECT_EQ(p.status, 1) << tree;
    EXPECT_NE(p.err.find("başka bir ruvd çalışması tarafından kullanılıyor:" + d.work + "/" + tree), std::string::npos)
        << p.err;
    EXPECT_EQ(read_text(d.work + "/" + tree + "/keep"), "x");
  }
}

TEST(Containment, TreeThatCannotBeEmptiedEndsTheRun) {
  Scene d;
  std::string stuck = d.work + "/paket/stuck";
  write_text(stuck, "x");
  // The immutable flag stops even root from unlinking the file, which plain permissions would not.
  // Setting it needs privilege and file system support, so the test is skipped where it fails.
  if (run_proc({"chattr", "+i", stuck}, "/").status != 0) GTEST_SKIP() << "chattr +i is not available here";
  ProcResult p = d.ruvd(d.recipe("foo#1-1", "[paket]\n"), "-x");
  // The flag is cleared right after the run and before the checks, as the file could not be
  // deleted while it is set.
  run_proc({"chattr", "-i", stuck}, "/");
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("dizin boşaltılamadı: unlinkat " + stuck + ": "), std::string::npos) << p.err;
}

TEST(Containment, FilesEntriesStayInsideThePackageTree) {
  // usr/../.. starts inside the tree but ends above it: usr/.. is the tree and the next .. its
  // parent. The last entry has a leading blank, which must not hide the .. after it.
  for (std::string entry : {"..", "usr/../..", "/DECOY", " ../x"}) {
    Scene d;
    // The decoy's path is known only once the scene exists, so the table holds a marker that is
    // swapped here.
    if (entry == "/DECOY") entry = d.decoy;
    std::string ini = read_text(d.work + "/ruvd.ini");
    // The valid usr/share/doc is put before the bad entry on purpose: it would be deleted first if
    // entries were checked one at a time.
    ini = std::regex_replace(ini, std::regex("\ndelete = [^\n]*"), "\ndelete = usr/share/doc," + entry);
    write_text(d.work + "/ruvd.ini", ini);
    std::string before = snapshot(d.decoy);
    ProcResult p = d.ruvd(d.installer("mkdir -p \"$PKG/usr/share/doc\"\n"), "-i");
    EXPECT_EQ(p.status, 1) << entry;
    // The message shows the entry without its leading blanks, so " ../x" is reported as "../x".
    std::string trimmed = std::regex_replace(entry, std::regex("^ +"), "");
    EXPECT_NE(p.out.find("geçersiz [files] delete girdisi:" + trimmed + "\n"), std::string::npos) << p.out;
    EXPECT_TRUE(isDir(d.work + "/paket/usr/share/doc")) << entry;  // nothing deleted
    EXPECT_EQ(snapshot(d.decoy), before) << entry;
    EXPECT_TRUE(path_exists(d.work + "/paket")) << entry;
  }
}

TEST(Containment, LinksInThePackageTreeAreNeverFollowed) {
  struct Case {
    const char* name;
    std::string script;  // run in the package tree; DECOY stands for the decoy
  };
  // The last case uses the package's name without .lz, the name an uncompressed archive would
  // have, so writing it inside the tree by name would go through the link.
  const std::vector<Case> cases = {
      {"usr/share a link", "mkdir -p usr; ln -s DECOY usr/share\n"},
      {"usr a link", "rm -rf usr; ln -s DECOY usr\n"},
      {"usr/lib a link", "mkdir -p usr; ln -s DECOY/lib usr/lib\n"},
      {".meta a link", "ln -s DECOY .meta\n"},
      {"metadata files links", "mkdir .meta; ln -s DECOY/victim .meta/.ustbilgi; ln -s DECOY/victim .icbilgi;"
                               "ln -s DECOY/victim .meta/libgerekler; ln -s DECOY/victim .meta/.kurkos\n"},
      {"a hard link to an outside file", "ln DECOY/victim usr/bin/hard\n"},
      {"the archive's own name", "ln -s DECOY/victim 'kap#1-1-x86_64.ruv'\n"},
  };
  for (const Case& c : cases) {
    Scene d;
    // The recipe is first made empty just to get its directory for kurkos.sh; installer() then
    // makes the same kap#1-1 with its real text.
    write_text(d.recipe("kap#1-1", "") + "/kurkos.sh", "echo kur\n");
    std::string script = std::regex_replace(c.script, std::regex("DECOY"), d.decoy);
    std::string r = d.installer("cd \"$PKG\"\n" + script);
    std::string before = snapshot(d.decoy);
    ProcResult p = d.ruvd(r, "-i");
    // Links are not an error: the run must finish normally, and the decoy's snapshot decides
    // whether one was followed.
    EXPECT_EQ(p.status, 0) << c.name << "\n" << p.out;
    // In the hard link case the script itself raises the link count of victim. The snapshot does
    // not record that count, so only a change to the file's size, mode or bytes fails here.
    EXPECT_EQ(snapshot(d.decoy), before) << c.name;
  }
}

TEST(Containment, HardLinkedProgramsStrippedOnceAndKeptAsLinks) {
  Scene d;
  write_text(d.tmp / "prog.c", "int main(void) { return 0; }\n");
  // -g guarantees symbols to strip. The decoy gets a copy, a separate file from the one that
  // usr/bin/a is copied from.
  sh("cc -g -o '" + d.tmp / "prog" + "' '" + d.tmp / "prog.c" + "' && cp '" + d.tmp / "prog" + "' '" + d.decoy +
     "/prog'");
  // a, b and c are three names of one file, all in the tree. shared has two names, one of them in
  // the decoy, so stripping it in place would change the decoy's program too.
  std::string r = d.installer("cp '" + d.tmp / "prog" + "' \"$PKG/usr/bin/a\"\n"
                              "ln \"$PKG/usr/bin/a\" \"$PKG/usr/bin/b\"\n"
                              "ln \"$PKG/usr/bin/a\" \"$PKG/usr/bin/c\"\n"
                              "ln '" + d.decoy + "/prog' \"$PKG/usr/bin/shared\"\n");
  std::string before = snapshot(d.decoy);
  ProcResult p = d.ruvd(r, "-i");
  ASSERT_EQ(p.status, 0) << p.out;
  EXPECT_EQ(snapshot(d.decoy), before);
  EXPECT_NE(p.out.find("usr/bin/shared not stripped (paket ağacı dışında da sabit bağı var)\n"), std::string::npos)
      << p.out;
  std::string log = read_text(d.work + "/kap_1-1.log");
  EXPECT_NE(log.find("+ strip --strip-unneeded usr/bin/a\n"), std::string::npos) << log;
  // Since b and c are the same file as a, one strip covers them; a second command naming either
  // would appear in the log.
  EXPECT_EQ(log.find("usr/bin/b"), std::string::npos) << log;
  EXPECT_EQ(log.find("usr/bin/c"), std::string::npos) << log;
  std::string x = d.tmp / "x";
  sh("mkdir '" + x + "' && lzip -dc '" + d.package() + "' | tar -x -C '" + x + "'");
  // Equal inode numbers collapse into one line under uniq, so 1 means that a and c came out of the
  // archive as one file.
  EXPECT_EQ(sh("stat -c %i '" + x + "/usr/bin/a' '" + x + "/usr/bin/c' | uniq | wc -l"), "1\n");
  // Looking at b, which was never named to strip, shows that the link still leads to the stripped
  // file. grep -c prints 0 but exits with 1 when nothing matches, hence the || true.
  EXPECT_EQ(sh("readelf -S '" + x + "/usr/bin/b' | grep -c symtab || true"), "0\n");
}

TEST(Containment, LibraryListsResolveLinksInsideTheTree) {
  Scene d;
  write_text(d.tmp / "lib.c", "int demo(void) { return 1; }\n");
  sh("cc -shared -fPIC -Wl,-soname,libdemo.so.1 -o '" + d.tmp / "libdemo.so.1.2" + "' '" + d.tmp / "lib.c" + "'");
  // The newline is removed because the path goes inside a quoted argument of the install script.
  std::string host_libc = sh("readlink -f \"$(cc -print-file-name=libc.so.6)\" | tr -d '\\n'");
  // Finding libdemo.so takes two steps: to libdemo.so.1, then to the absolute
  // /usr/lib/libdemo.so.1.2, which has to mean the copy under $PKG. libhost.so.6 points to a real
  // library that exists only on the host, so it must be missing from the list.
  std::string r = d.installer("mkdir -p \"$PKG/usr/lib\"\n"
                              "cp '" + d.tmp / "libdemo.so.1.2" + "' \"$PKG/usr/lib/\"\n"
                              "ln -s /usr/lib/libdemo.so.1.2 \"$PKG/usr/lib/libdemo.so.1\"\n"
                              "ln -s libdemo.so.1 \"$PKG/usr/lib/libdemo.so\"\n"
                              "ln -s '" + host_libc + "' \"$PKG/usr/lib/libhost.so.6\"\n");
  ProcResult p = d.ruvd(r, "-i");
  ASSERT_EQ(p.status, 0) << p.out;
  // The absolute link is looked up in the tree; the host's own library is not read.
  EXPECT_EQ(read_text(d.work + "/kap.pktlibler"), "libdemo.so\nlibdemo.so.1\nlibdemo.so.1.2\n");
}

TEST(Containment, ArchiveCannotWriteThroughAnEarlierArchivesLink) {
  Scene d;
  std::string site = d.work + "/site";
  // a: kap-1/plant leads out of the tree, kap-1/ok inside it. The others hold
  // file entries only, except d, whose own entry for plant replaces the link.
  sh("mkdir -p a/kap-1/inner b/kap-1/plant c/kap-1/ok dd/kap-1/plant"
     " && ln -s '" + d.decoy + "' a/kap-1/plant && ln -s inner a/kap-1/ok"
     " && echo planted > b/kap-1/plant/victim && echo fine > c/kap-1/ok/f && echo own > dd/kap-1/plant/victim"
     " && tar czf '" + site + "/a.tar.gz' -C a kap-1 && tar czf '" + site + "/b.tar.gz' -C b kap-1/plant/victim"
     " && tar czf '" + site + "/c.tar.gz' -C c kap-1/ok/f && tar czf '" + site + "/d.tar.gz' -C dd kap-1",
     d.tmp.path);
  // One snapshot serves all three runs below, which share this scene; the comparison at the end
  // covers them together.
  std::string before = snapshot(d.decoy);
  const std::string install = "[pakur]\nkomut = mkdir -p $PKG/usr; touch $PKG/usr/x\n";
  ProcResult p = d.ruvd(d.recipe("kap#1-1", "[kaynak]\nyerel = a.tar.gz\nyerel = c.tar.gz\n" + install), "-b");
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_EQ(read_text(d.work + "/derleme/kap-1/inner/f"), "fine\n");  // through a link inside the tree

  p = d.ruvd(d.recipe("kap#1-1", "[kaynak]\nyerel = a.tar.gz\nyerel = d.tar.gz\n" + install), "-b");
  EXPECT_EQ(p.status, 0) << p.out;
  // Reading this path would give the same text if the link had been followed into the decoy. The
  // final snapshot is what shows that plant became a real directory.
  EXPECT_EQ(read_text(d.work + "/derleme/kap-1/plant/victim"), "own\n");

  // b.tar.gz has no entry for plant itself, so nothing replaces the link left by a.tar.gz and the
  // file would go through it.
  p = d.ruvd(d.recipe("kap#1-1", "[kaynak]\nyerel = a.tar.gz\nyerel = b.tar.gz\n" + install), "-b");
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.out.find("arşiv üyesi derleme ağacının dışına yazardı:kap-1/plant/victim (" + d.store() + "/b.tar.gz)\n"),
            std::string::npos)
      << p.out;
  EXPECT_EQ(snapshot(d.decoy), before);
}

TEST(Containment, StoreNamesAndFileSources) {
  struct Case {
    std::string kaynak;
    const char* message;
  };
  // The text after :: is the name in the store. a//b and a/./b would not leave the store, but are
  // refused as well: empty and dot pieces are not accepted.
  const std::vector<Case> cases = {
      {"adres = file:///x/y.tar.gz::../../x.tar.gz", "geçersiz kaynak deposu adı:../../x.tar.gz"},
      {"adres = file:///x/y.tar.gz::..", "geçersiz kaynak deposu adı:.."},
      {"adres = file:///x/y.tar.gz::/x.tar.gz", "geçersiz kaynak deposu adı:/x.tar.gz"},
      {"adres = file:///x/y.tar.gz::a//b", "geçersiz kaynak deposu adı:a//b"},
      {"adres = file:///x/y.tar.gz::a/./b", "geçersiz kaynak deposu adı:a/./b"},
      {"dosya = ../v", "geçersiz dosya kaynağı:../v"},
      {"dosya = /etc/hostname", "geçersiz dosya kaynağı:/etc/hostname"},
  };
  for (const Case& c : cases) {
    Scene d;
    // The file exists where ../v leads from the recipe directory, so the refusal cannot be put
    // down to a missing source.
    write_text(d.tmp / "recipes/v", "beside the recipe\n");
    ProcResult p = d.ruvd(d.recipe("kap#1-1", "[kaynak]\n" + c.kaynak + "\n"), "-x");
    EXPECT_EQ(p.status, 1) << c.kaynak;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << c.kaynak << "\n" << p.err;
    // derleme/../v is this path, where a copy into the build tree under the given name would land.
    EXPECT_FALSE(path_exists(d.work + "/v"));
  }
  // An empty store name would be the store itself: taken by the summary and
  // -i, refused where the source is fetched, naming it.
  for (const char* kaynak : {"adres = file:///x/", "adres = file:///x/y.tar.gz::"}) {
    Scene d;
    std::string r = d.recipe("kap#1-1", std::string("[kaynak]\n") + kaynak + "\n");
    EXPECT_EQ(d.ruvd(r, "-x").status, 0) << kaynak;
    ProcResult p = d.ruvd(r, "-b");
    EXPECT_EQ(p.status, 1) << kaynak;
    std::string address = std::string(kaynak).substr(8);
    address = address.substr(0, address.find("::"));
    // The time stamp with its blank takes the first 20 characters of the line and is skipped.
    EXPECT_EQ(lines_of(p.out).back().substr(20), "kaynak 1 için kaynak deposu adı boş:" + address) << p.out;
  }
  Scene d;
  ProcResult p = d.ruvd(d.recipe("kap#1-1", "[kaynak]\ndosya = yok.patch\n"), "-b");
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.out.find("dosya kaynağı kopyalanamadı:" + d.tmp / "recipes/kap#1-1/yok.patch\n"), std::string::npos)
      << p.out;
}

TEST(Containment, AddressesAreFetchedAsTheyStand) {
  struct Case {
    std::string name;  // the file's name on the site, after one expansion of the recipe value
    bool fetched;      // false: curl refuses the address (a blank in it)
  };
  // ${IFS} gives a second shell reading its blank without one in the address, so curl accepts
  // these names and only a repeated expansion would run touch. The last name is for curl itself:
  // with its globbing on, a[1-2]{x,y}.tar would be asked for as a1x, a1y, a2x and a2y.
  const std::vector<Case> cases = {
      {"a;touch${IFS}CANARY.tar", true},
      {"a&touch${IFS}CANARY&b.tar", true},
      {"a$(touch CANARY).tar", false},
      {"a`touch${IFS}CANARY`\"q'.tar", true},
      {"a;touch CANARY.tar", false},
      {"a[1-2]{x,y}.tar", true},
  };
  for (const Case& c : cases) {
    Scene d;
    std::string site = d.work + "/site";
    write_text(site + "/" + c.name, "data\n");
    // A single quote cannot stand inside single quotes, so each becomes close, escaped quote,
    // reopen. The one expansion of the value uses up this quoting and leaves the plain name.
    std::string quoted = "'" + std::regex_replace(c.name, std::regex("'"), "'\\''") + "'";
    std::string r = d.recipe("kap#1-1", "[paket]\narsiv = .\n[kaynak]\nadres = !file://" + site + "/" + quoted +
                                            "\n[pakur]\nkomut = mkdir -p $PKG/usr; touch $PKG/usr/x\n");
    ProcResult p = d.ruvd(r, "-b");
    // The pattern is anchored at the start, so the site and store files, which have CANARY in the
    // middle of their names, do not match. The trailing * catches CANARY.tar too.
    EXPECT_EQ(sh("find '" + d.tmp.path + "' -name 'CANARY*'"), "") << c.name;
    if (c.fetched) {
      EXPECT_EQ(p.status, 0) << c.name << "\n" << p.out << p.err;
      EXPECT_EQ(read_text(d.store() + "/" + c.name), "data\n") << c.name;
    } else {
      EXPECT_EQ(p.status, 1) << c.name;
    }
  }
  // A leading "-" would be read as an option by curl and git even when quoted.
  Scene d;
  // curl's -K reads options from a file; taken as an option, the address would let this file send
  // output into the decoy.
  write_text(d.tmp / "cfg", "output = " + d.decoy + "/written\n");
  // Without its template, a git value is its address.
  std::string ini = read_text(d.work + "/ruvd.ini");
  write_text(d.work + "/ruvd.ini", std::regex_replace(ini, std::regex("\ngit = [^\n]*"), ""));
  for (const char* key : {"adres", "git"}) {
    ProcResult p = d.ruvd(d.recipe("kap#1-1", std::string("[kaynak]\n") + key + " = -K" + d.tmp / "cfg::y\n"), "-b");
    EXPECT_EQ(p.status, 1) << key;
    // y after :: is the store name, so the message gives the address without it.
    EXPECT_NE(p.out.find("geçersiz kaynak adresi:-K" + d.tmp / "cfg\n"), std::string::npos) << p.out;
    EXPECT_FALSE(path_exists(d.decoy + "/written"));
  }
}

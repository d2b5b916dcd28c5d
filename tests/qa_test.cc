/*
 * Tests the package checks layer by layer: the search for a tree's path inside bytes, the walk
 * that turns a package directory into QaEntry records, the checks that turn such records into
 * findings, and the reading of the library directories. The walk tests build real files in a
 * temporary directory. The CheckTree tests write their entries by hand and pass in an invented
 * machine, so the host's own files do not affect them. Entries stand parent first and findings are
 * compared in order, so an entry's position matters as much as the exact text.
 */
#include "qa.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Sets path and mode only. The owner keeps its default, which the checks below read as 0:0.
QaEntry entry(const std::string& path, mode_t mode) {
  QaEntry e;
  e.path = path;
  e.mode = mode;
  return e;
}
QaEntry dir(const std::string& path, mode_t perm = 0755) { return entry(path, S_IFDIR | perm); }
QaEntry file(const std::string& path, mode_t perm = 0644) { return entry(path, S_IFREG | perm); }
// The target is the link's text as written, not a resolved path; check_tree has to resolve it
// against the entries and the machine.
QaEntry symlink_to(const std::string& path, const std::string& target) {
  QaEntry e = entry(path, S_IFLNK | 0777);
  e.target = target;
  return e;
}
// Gives the ELF facts directly, so no object file has to exist for the library checks.
QaEntry elf(const std::string& path, std::vector<std::string> needed, std::vector<std::string> runpath = {}) {
  QaEntry e = file(path, 0755);
  e.elf = true;
  e.info.type = kElfSharedObject;
  e.info.needed = std::move(needed);
  e.info.runpath = std::move(runpath);
  return e;
}

// Positions matter: an entry's holds lists indexes into this table, so 0 means /b/src and 1 means
// /b/pkg. The flag picks the wording of a finding, the build tree for true and the package tree
// for false.
const std::vector<QaTreePath> kTrees = {{"/b/src", true}, {"/b/pkg", false}};

// A build machine with these paths and no others.
QaMachine machine(std::set<std::string> paths) {
  // With /usr/lib as the only library directory, a bare libc.so.6 is found just when
  // /usr/lib/libc.so.6 is among the paths. The lambda copies the set because it is called after
  // this function has returned.
  QaMachine m;
  m.lib_dirs = {"/usr/lib"};
  m.exists = [paths](const std::string& p) { return paths.count(p) > 0; };
  return m;
}

// Joins code, path and text into one string, so that comparing two lists also covers the order of
// the findings.
std::vector<std::string> lines(const std::vector<QaFinding>& f) {
  std::vector<std::string> out;
  for (const QaFinding& x : f) out.push_back(x.code + ": " + x.path + ": " + x.text);
  return out;
}

}  // namespace

TEST(HoldsPath, OnlyTheWholePath) {
  struct {
    std::string bytes;
    bool holds;
  } cases[] = {
      {"prefix=/b/pkg/usr", true},     {"/b/pkg", true},           {std::string("x\0/b/pkg\0", 9), true},
      {"file:///b/pkg", true},         {"'/b/pkg'", true},         {"/b/pkg2/usr", false},
      {"/a/b/pkg", false},             {"/b/pkg.orig", false},     {"/b/pk", false},
      {"/b/pkgx /b/pkg:", true},       {"/b/pkg_ /b/pkg-", false},
  };
  // The bytes on both sides decide. A slash, quote, colon, NUL or the end of the data closes the
  // path, while a letter, digit, dot, underscore or hyphen after it makes another name. A rejected
  // match must not end the search: in "/b/pkgx /b/pkg:" the second one counts.
  for (const auto& c : cases) EXPECT_EQ(holds_path(c.bytes, "/b/pkg"), c.holds) << c.bytes;
}

TEST(WalkPackage, ReadsEachFileOnceWithoutFollowingLinks) {
  TempDir t;
  const std::string root = t / "pkg", needle = t / "src";
  std::vector<QaTreePath> trees = {{needle, true}};
  // Paths around the buffer's end (1 MiB): cut by it, just before it, and a
  // longer name that is not the path though it starts there.
  auto at = [&](size_t off, const std::string& tail) { return std::string(off, 'z') + " " + needle + tail; };
  // at() writes a space after off bytes, so the path starts at off + 1, here four bytes before 1
  // MiB. A search that keeps nothing of one read for the next would miss it.
  write_text(root + "/usr/share/cut", at((1 << 20) - 5, "/x"));
  // The path starts its own length before 1 MiB and ends there, together with the file, so the end
  // of the data must count as a boundary.
  write_text(root + "/usr/share/end", at((1 << 20) - 1 - needle.size(), ""));
  // Only the path's last byte lies past 1 MiB, followed by the 2 that makes it another name. The
  // match must wait for that byte.
  write_text(root + "/usr/share/longer", at((1 << 20) - needle.size(), "2/x"));
  write_text(root + "/usr/share/none", "nothing");
  // Holds the path too, but a hidden name at the top of the package is left out of the walk.
  write_text(root + "/.hidden/x", needle);
  // Only the link usr/share/out leads here, so a walk that followed links would list this file.
  write_text(t / "outside/x", needle);
  // Adds a socket, which the walk must skip, a second hard link to cut, and usr/bin as an
  // executable script instead of a directory. Its first line has extra blanks and an argument, and
  // only /bin/sh may remain as the interpreter.
  sh("python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' '" + root +
     "/usr/share/sock' && ln -s ../../outside '" + root + "/usr/share/out' && ln '" + root + "/usr/share/cut' '" + root +
     "/usr/share/hard' && printf '#!  /bin/sh -e\\n' > '" + root + "/usr/bin' && chmod 755 '" + root + "/usr/bin'");
  std::vector<QaEntry> tree = walk_package(root, trees);
  std::vector<std::string> paths;
  for (const QaEntry& e : tree) paths.push_back(e.path);
  // Names come sorted, each directory before its contents. The indexes below, from 3 for cut to 8
  // for out, rest on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"usr", "usr/bin", "usr/share", "usr/share/cut", "usr/share/end",
                                             "usr/share/hard", "usr/share/longer", "usr/share/none",
                                             "usr/share/out"}));
  auto holds = [&](size_t i) { return !tree[i].holds.empty(); };
  EXPECT_TRUE(holds(3));
  EXPECT_TRUE(holds(4));
  EXPECT_TRUE(holds(5));
  // cut and hard are the same inode. hard sorts later, so it is the one marked as a repeat, yet it
  // still carries what the first reading found.
  EXPECT_TRUE(tree[5].repeat);
  EXPECT_FALSE(holds(6));
  EXPECT_FALSE(holds(7));
  EXPECT_EQ(tree[8].target, "../../outside");
  EXPECT_EQ(tree[1].interpreter, "/bin/sh");
  // Without a #! line the interpreter stays unset. An empty one means something else: a #! line
  // that names nothing.
  EXPECT_FALSE(tree[3].interpreter);
}

// The {1} initialiser makes the array's 3 << 20 = 3145728 bytes part of the file. An all-zero
// array would go to .bss and leave the file small, and the test would miss its case.
TEST(WalkPackage, LargeElfFile) {
  TempDir t;
  // Larger than the read buffer: the ELF facts then come from the mapped file.
  sh("printf 'char big[3<<20] = {1};\\nint main(void){return big[5];}\\n' > m.c && "
     "gcc -o big m.c -Wl,-rpath,/opt/q/lib && mkdir -p pkg/usr/bin && mv big pkg/usr/bin/",
     t.path);
  std::vector<QaEntry> tree = walk_package(t / "pkg", {{t / "src", true}});
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_TRUE(tree[2].elf);
  EXPECT_EQ(tree[2].info.needed, std::vector<std::string>{"libc.so.6"});
  EXPECT_EQ(tree[2].info.runpath, std::vector<std::string>{"/opt/q/lib"});
}

// A bare library name is looked up in the entry's run path and then in the library directories. So
// p finds libpriv.so.2 through $ORIGIN/../lib, while q, with no run path, does not, although the
// package holds it. A needed name with a slash is taken as a path.
TEST(CheckTree, LinksAndLibrariesAsTheInstalledSystemSeesThem) {
  std::vector<QaEntry> tree = {
      dir("opt"), dir("opt/x"), dir("opt/x/bin"),
      elf("opt/x/bin/p", {"libpriv.so.2", "libc.so.6", "libuzak.so", "$ORIGIN/../lib/libpriv.so.2"}, {"$ORIGIN/../lib"}),
      dir("opt/x/lib"), elf("opt/x/lib/libpriv.so.2", {}),
      dir("usr"), dir("usr/bin"),
      elf("usr/bin/q", {"libq.so.1", "libpriv.so.2", "/opt/x/lib/libpriv.so.2", "/yok/libz.so"}),
      symlink_to("usr/bin/abs", "/usr/lib/libq.so.1"),   // in the package, from its top
      symlink_to("usr/bin/host", "/bin/sh"),             // on the machine
      symlink_to("usr/bin/gone", "/usr/lib/libyok.so"),  // nowhere
      symlink_to("usr/bin/loop", "loop"),
      symlink_to("usr/bin/through", "../lib/libq.so.1/x"),  // a file in the middle of the path
      dir("usr/lib"), file("usr/lib/libq.so.1.0"), symlink_to("usr/lib/libq.so.1", "libq.so.1.0"),
  };
  // Index 15 is usr/lib/libq.so.1.0, which the link libq.so.1 leads to. An entry added before it
  // in the list shifts this index.
  tree[15] = elf("usr/lib/libq.so.1.0", {});
  // A link to itself must end as a broken link, not as an endless search. Likewise nothing can lie
  // below libq.so.1, since it resolves to a file.
  EXPECT_EQ(lines(check_tree(tree, kTrees, machine({"/bin/sh", "/usr/lib/libc.so.6"}))),
            (std::vector<std::string>{
                "eksik-kutuphane: opt/x/bin/p: gereken libuzak.so ne pakette ne de derleme makinesinin kütüphane "
                "dizinlerinde var",
                "eksik-kutuphane: usr/bin/q: gereken libpriv.so.2 ne pakette ne de derleme makinesinin kütüphane "
                "dizinlerinde var",
                "eksik-kutuphane: usr/bin/q: gereken /yok/libz.so ne pakette ne de derleme makinesinin kütüphane "
                "dizinlerinde var",
                "kirik-bag: usr/bin/gone: bağın hedefi ne pakette ne de derleme makinesinde var: /usr/lib/libyok.so",
                "kirik-bag: usr/bin/loop: bağın hedefi ne pakette ne de derleme makinesinde var: loop",
                "kirik-bag: usr/bin/through: bağın hedefi ne pakette ne de derleme makinesinde var: "
                "../lib/libq.so.1/x",
            }));
}

TEST(CheckTree, ModesOwnersPlacesLeftovers) {
  std::vector<QaEntry> tree = {
      dir("srv"),
      dir("srv/ortak", 01777),  // sticky: fine
      dir("srv/acik", 0777), file("srv/acik/a", 04777),
      dir("usr"), dir("usr/local"), dir("usr/local/bin"), file("usr/local/bin/x~"),
      dir("usr/share", 02755),  // setgid directory: fine
      dir("usr/share/p"), dir("usr/share/p/.git"), file("usr/share/p/.git/HEAD.orig"),
      file("usr/share/p/a.swp"), dir("var"), dir("var/run"),
  };
  // Indexes 9 to 12 are usr/share/p, its .git, HEAD.orig and a.swp; 7 is usr/local/bin/x~.
  for (size_t i : {9, 10, 11, 12}) tree[i].uid = tree[i].gid = 1000;
  tree[12].gid = 0;
  tree[7].uid = 5;
  // Findings are folded. usr/share/p speaks for the two entries below it with the same 1000:1000,
  // but a.swp is 1000:0 and gets its own line. HEAD.orig is not told as a leftover because its
  // .git directory already is. One entry can give several lines, as mode 4777 does.
  EXPECT_EQ(lines(check_tree(tree, kTrees, machine({}))),
            (std::vector<std::string>{
                "herkes-yazar: srv/acik: herkes yazabilir ve yapışkan biti yok (kip 0777)",
                "herkes-yazar: srv/acik/a: herkes yazabilir (kip 4777)",
                "setuid: srv/acik/a: setuid biti açık (kip 4777)",
                "yasak-dizin: usr/local: paketlerin dosya koymadığı dizin; altında 2 girdi var",
                "sahip: usr/local/bin/x~: sahibi 5:0, 0:0 değil",
                "artik: usr/local/bin/x~: düzenleyici artığı",
                "sahip: usr/share/p: sahibi 1000:1000, 0:0 değil; altındaki 2 girdi de öyle",
                "artik: usr/share/p/.git: sürüm denetimi dizini",
                "sahip: usr/share/p/a.swp: sahibi 1000:0, 0:0 değil",
                "artik: usr/share/p/a.swp: düzenleyici artığı",
            }));
}

TEST(CheckTree, TreePathsAndInterpreters) {
  QaEntry pc = file("usr/lib/x.pc");
  pc.holds = {0, 1};
  // Splits at the colons into five parts: one inside the build tree, one relative, one empty, and
  // two that are accepted.
  QaEntry rp = elf("usr/bin/rp", {}, {"/b/src/lib:lib::$ORIGIN/x:/usr/lib"});
  rp.holds = {0};  // told as the run path only
  // The copies are taken while s1 has no interpreter and all share its path, so each one needs its
  // own path below. s6 has mode 0644.
  QaEntry s1 = file("usr/bin/s1", 0755), s2 = s1, s3 = s1, s4 = s1, s5 = s1, s6 = file("usr/bin/s6");
  s1.interpreter = "/usr/bin/python9";
  s2.path = "usr/bin/s2", s2.interpreter = "/b/pkg/usr/bin/perl", s2.holds = {1};
  s3.path = "usr/bin/s3", s3.interpreter = "sh";
  s4.path = "usr/bin/s4", s4.interpreter = "";
  s5.path = "usr/bin/s5", s5.interpreter = "/usr/bin/tool";  // the package's own
  s6.interpreter = "/yok";                                     // not executable: no interpreter needed
  QaEntry rep = pc;
  // A repeat is another name of a file already told, so y.pc must add no line although it holds
  // the same paths as x.pc.
  rep.path = "usr/lib/y.pc", rep.repeat = true;
  std::vector<QaEntry> tree = {dir("usr"), dir("usr/bin"), rp, s1, s2, s3, s4, s5, s6,
                               file("usr/bin/tool", 0755), dir("usr/lib"), pc, rep,
                               symlink_to("usr/lib/z", "/b/pkg/usr/lib/x.pc")};
  EXPECT_EQ(lines(check_tree(tree, kTrees, machine({}))),
            (std::vector<std::string>{
                "rpath: usr/bin/rp: RUNPATH girdisi derleme ağacının içinde: /b/src/lib",
                "rpath: usr/bin/rp: RUNPATH girdisi göreli: lib",
                "rpath: usr/bin/rp: RUNPATH girdisi boş",
                "yorumlayici: usr/bin/s1: yorumlayıcı ne pakette ne de derleme makinesinde var: /usr/bin/python9",
                "yorumlayici: usr/bin/s2: yorumlayıcı paket ağacının içinde: /b/pkg/usr/bin/perl",
                "yorumlayici: usr/bin/s3: yorumlayıcı mutlak yol değil: sh",
                "yorumlayici: usr/bin/s4: #! satırında yorumlayıcı yok",
                "derleme-yolu: usr/lib/x.pc: derleme ağacının ve paket ağacının yolunu içeriyor: /b/src, /b/pkg",
                "derleme-yolu: usr/lib/z: bağın hedefi paket ağacının yolunu içeriyor: /b/pkg/usr/lib/x.pc",
            }));
}

// An include is expanded in its place, relative to the configuration's own directory and in sorted
// order, so 1.conf comes before 2.conf although it is written later. The hwcap line, comments and
// trailing slashes disappear, and the default directories come last.
TEST(LibraryDirs, ConfigurationWithIncludes) {
  TempDir t;
  write_text(t / "ld.so.conf", "# yorum\ninclude ld.so.conf.d/*.conf\n/opt/a/lib:/opt/b/lib, /opt/c\n");
  write_text(t / "ld.so.conf.d/2.conf", "/usr/lib/x86_64-linux-gnu\n");
  write_text(t / "ld.so.conf.d/1.conf", "hwcap 0 nosegneg\n/lib/x86_64-linux-gnu/ # multiarch\n");
  // Does not match *.conf, so /yok must not show up in the result.
  write_text(t / "ld.so.conf.d/yok.txt", "/yok\n");
  EXPECT_EQ(library_dirs(t / "ld.so.conf"),
            (std::vector<std::string>{"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/opt/a/lib",
                                      "/opt/b/lib", "/opt/c", "/lib", "/usr/lib", "/lib64", "/usr/lib64"}));
  // Without a configuration, the default directories.
  EXPECT_EQ(library_dirs(t / "yok.conf"), (std::vector<std::string>{"/lib", "/usr/lib", "/lib64", "/usr/lib64"}));
}

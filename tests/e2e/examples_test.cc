// Whole runs of the built binary on the bundled example distribution and on
// small fixtures: the package and everything beside it, the cache, and the
// failures a maintainer meets.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "test_util.h"

using namespace e2e;

// Drives the built binary through complete runs and judges each by its exit status, its captured
// output and the files it leaves. All cases but the last start from a fresh Distro, whose
// constructor prepares a new work directory, so no case sees another's store or packages. The
// Examples cases that run the binary pass it a bundled recipe, while the Fixtures cases write a
// small talimat through d.recipe. Where a case runs the binary twice, both runs share one Distro
// and their order matters, because the second is judged by what the first left behind.
TEST(Examples, LibraryAndProgramFromTarball) {
  Distro d;
  const std::string recipe = kExamples + "/merhaba#1.0-1";
  ProcResult r = d.ruvd(recipe);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The package takes the recipe directory's name plus the architecture, so the names expected in
  // these cases hold for x86_64 only.
  const std::string pkg = d.work + "/merhaba#1.0-1-x86_64.ruv.lz";
  sh("lzip -t '" + pkg + "'");
  std::string list = sh("lzip -dc '" + pkg + "' | tar -t");
  // has_line compares whole lines, so the entry usr/lib/libmerhaba.so.1 cannot stand in for a lost
  // usr/lib/libmerhaba.so, as a plain substring search would allow.
  for (const char* want : {"usr/bin/merhaba", "usr/lib/libmerhaba.so.1.0.0", "usr/lib/libmerhaba.so.1",
                           "usr/lib/libmerhaba.so", "usr/include/merhaba.h", "usr/share/man/man1/merhaba.1",
                           ".meta/.ustbilgi", ".meta/pktlibler", ".meta/libgerekler", ".icbilgi"})
    EXPECT_TRUE(has_line(list, want)) << want << "\n" << list;
  EXPECT_EQ(list.find("usr/share/doc"), std::string::npos);  // [files] delete
  EXPECT_EQ(list.find("libmerhaba.la"), std::string::npos);  // libtool archive

  // Stripped program, still working against its library.
  std::string x = d.tmp / "x";
  sh("mkdir '" + x + "' && lzip -dc '" + pkg + "' | tar -x -C '" + x + "'");
  // grep -c prints 0 but exits with status 1 when nothing matches; "|| true" keeps that wanted
  // outcome from counting as a failed command.
  EXPECT_EQ(sh("readelf -S '" + x + "/usr/bin/merhaba' | grep -c '\\.symtab' || true"), "0\n");
  // The library sits in the scratch directory, which the loader does not search by itself, so
  // LD_LIBRARY_PATH has to point there.
  EXPECT_EQ(sh("LD_LIBRARY_PATH='" + x + "/usr/lib' '" + x + "/usr/bin/merhaba' ruvd"), "Merhaba, ruvd!\n");

  // The header file, byte for byte but for the measured size.
  std::string header = read_text(x + "/.meta/.ustbilgi");
  std::smatch m;
  // regex_match has to cover the whole text, so an added, lost or reordered line fails, as does a
  // missing line feed and tab at the end. Group 1 is the size, checked only for being digits, and
  // group 2 the digest compared below. The groups point into header, which must stay unchanged
  // while m is in use.
  ASSERT_TRUE(std::regex_match(header, m,
                               std::regex("isim=merhaba\nsurum=1.0\ndevir=1\n"
                                          "tanim=Selam veren küçük bir kitaplık ve programı\n"
                                          "url=https://example.org/merhaba\npaketci=ruvd örnekleri\n"
                                          "derzaman=1671887877\nmimari=x86_64\ngrup=örnek\n"
                                          "boyut=([0-9]+)\nthash=([0-9a-f]{64})\n\t")))
      << header;
  // thash is the SHA-256 of the talimat file itself, so any edit to the recipe, even in a comment,
  // changes the header.
  EXPECT_EQ(m[2].str(), sha256(recipe + "/talimat"));
  EXPECT_EQ(sh("gzip -dc '" + x + "/.icbilgi' | head -1"), "#mtree\n");

  // Library lists: provided names in walk order, needed names once each.
  EXPECT_EQ(read_text(d.work + "/merhaba.pktlibler"),
            "libmerhaba.so\nlibmerhaba.so.1\nlibmerhaba.so.1.0.0\n");
  // Only single lines are checked here, not the whole list. libmerhaba.so.1 is expected although
  // the package provides it: its own libraries are not filtered out of its needs.
  std::string needed = read_text(d.work + "/merhaba.libgerekler");
  EXPECT_TRUE(has_line(needed, "libmerhaba.so.1")) << needed;
  EXPECT_TRUE(has_line(needed, "libc.so.6")) << needed;

  // Info file: one line, seven fields, no final line feed.
  std::string info = read_text(pkg + ".bilgi");
  // Calling back() on an empty string is undefined, so this check has to be a fatal one.
  ASSERT_FALSE(info.empty());
  EXPECT_NE(info.back(), '\n');
  std::vector<std::string> f = fields(info);
  // The count must be settled before the fields up to f[6] are indexed.
  ASSERT_EQ(f.size(), 7u) << info;
  struct stat st;
  ASSERT_EQ(stat(pkg.c_str(), &st), 0);
  EXPECT_EQ(f[0] + " " + f[1] + " " + f[2] + " " + f[3], "merhaba 1.0 1 x86_64");
  // This is the size of the compressed package file, not the installed size that the header
  // carries as boyut.
  EXPECT_EQ(f[4], std::to_string(st.st_size));
  EXPECT_EQ(f[6], sha256(pkg));

  // Run log: logger lines stamped, streamed output not.
  std::string log = read_text(d.work + "/merhaba_1.0-1.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Derleme Başladı\n")));
  EXPECT_TRUE(has_line(log, "config.mk yazıldı (PREFIX=/usr)")) << log;
  // The line feed right before "+" shows that no time stamp precedes streamed output.
  EXPECT_NE(log.find("\n+ ./configure --prefix=/usr\n"), std::string::npos);
  EXPECT_EQ(log.find("[paket]"), std::string::npos);  // the summary is not logged
  EXPECT_NE(r.out.find("Dosyaların tutarlılık kontrolü yapılacak."), std::string::npos);
  // A store path followed by " +" is the counterpart of the path followed by "-" that
  // ChecksumMismatch expects.
  EXPECT_NE(r.out.find(d.store() + "/merhaba-1.0.tar.gz +\n"), std::string::npos);

  // A second run takes the source from the store.
  std::string store_file = d.store() + "/merhaba-1.0.tar.gz";
  std::string before = sha256(store_file);
  // r is overwritten, so the checks below see the second run's output only; the digest taken
  // before it shows whether the stored file changed.
  r = d.ruvd(recipe);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("dosya zaten var: " + store_file + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("curl"), std::string::npos);
  EXPECT_EQ(sha256(store_file), before);
}

TEST(Examples, GitSourceClonedThenPulled) {
  Distro d;
  const std::string recipe = kExamples + "/selam#2.1-1";
  ProcResult r = d.ruvd(recipe);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("----------------------\n"), std::string::npos);
  std::string list = sh("lzip -dc '" + d.work + "/selam#2.1-1-x86_64.ruv.lz' | tar -t");
  EXPECT_TRUE(has_line(list, "usr/bin/selam")) << list;
  // A .git directory inside selam.git means the store holds a clone with a working tree, not a
  // bare repository.
  EXPECT_TRUE(access((d.store() + "/selam.git/.git").c_str(), F_OK) == 0);

  // Unlike a stored tarball, a stored clone is reported as present and then still updated with a
  // pull.
  r = d.ruvd(recipe);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("dosya zaten var: " + d.store() + "/selam.git\n"), std::string::npos);
  EXPECT_NE(r.out.find("git pull"), std::string::npos);
  // No pktlibler copy for a package without libraries.
  EXPECT_FALSE(access((d.work + "/selam.pktlibler").c_str(), F_OK) == 0);
}

TEST(Examples, RecipeFilesAndPackageScripts) {
  Distro d;
  ProcResult r = d.ruvd(kExamples + "/ayarlar#0.3-1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string list = sh("lzip -dc '" + d.work + "/ayarlar#0.3-1-x86_64.ruv.lz' | tar -t");
  for (const char* want : {"etc/ayarlar.conf", "usr/bin/ayarlar-goster", ".meta/.kurkos", ".meta/.koskur",
                           ".meta/.silkos", ".meta/.kossil"})
    EXPECT_TRUE(has_line(list, want)) << want << "\n" << list;
  EXPECT_NE(r.out.find("dosya kopyalama: "), std::string::npos);
  // A file that is not stripped is only reported: the run has still ended with status 0 and the
  // file is in the package.
  EXPECT_NE(r.out.find("usr/bin/ayarlar-goster not stripped\n"), std::string::npos);
}

TEST(Fixtures, InstallOnlyRun) {
  Distro d;
  // Name, version and release come from the directory name: yalin#3-4 gives yalin, 3 and 4, which
  // the second komut echoes back as "kurulum yalin 3 4".
  std::string recipe = d.recipe("yalin#3-4",
                                "[paket]\ntanim=t\n[pakur]\n"
                                "komut = mkdir -p $PKG/usr/share/yalin && echo veri > $PKG/usr/share/yalin/veri\n"
                                "komut = echo \"kurulum $isim $surum $devir\"\n");
  ProcResult r = d.ruvd(recipe, "-i");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Derleme Başladı"), std::string::npos);
  EXPECT_NE(r.out.find("\nkurulum yalin 3 4\n"), std::string::npos);
  std::string info = read_text(d.work + "/yalin#3-4-x86_64.ruv.lz.bilgi");
  // rfind with position 0 can match only at the start, so this is a prefix test; the size and
  // digest that follow vary.
  EXPECT_EQ(info.rfind("yalin 3 4 x86_64 ", 0), 0u) << info;
  EXPECT_EQ(read_text(d.work + "/yalin.libgerekler"), "");
  // Streamed lines carry no time stamp, logger lines do.
  std::string log = read_text(d.work + "/yalin_3-4.log");
  EXPECT_TRUE(has_line(log, "kurulum yalin 3 4"));
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("Başladı") != std::string::npos || line.find("Bitti") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(line, kStampLine)) << line;
    }
}

// The failures a maintainer meets: each with its message and status, and
// with the source store left as it was.
TEST(Fixtures, ChecksumMismatch) {
  Distro d;
  // The digest is computed from the bundled tarball, so rebuilding that file needs no change here.
  std::string good = sha256(kExamples + "/upstream/merhaba-1.0.tar.gz");
  std::string recipe = d.recipe("merhaba#1.0-1", "[kaynak]\nyerel = merhaba-$surum.tar.gz\n[sha256]\n1 = " +
                                                     std::string(64, '0') + "\n[derle]\nyapim = gnu\n");
  ProcResult r = d.ruvd(recipe);
  EXPECT_EQ(r.status, 1);
  std::string store_file = d.store() + "/merhaba-1.0.tar.gz";
  std::vector<std::string> lines = lines_of(r.out);
  // The indexes below count back from the end; with fewer than three lines the unsigned
  // subtraction would wrap round.
  ASSERT_GE(lines.size(), 3u);
  // The digests, the file moved aside, and the fatal line last.
  EXPECT_EQ(lines[lines.size() - 3].substr(20), "sağlama toplamı uyuşmuyor: " + store_file + " beklenen sha256 " +
                                                     std::string(64, '0') + " hesaplanan " + good);
  EXPECT_NE(lines[lines.size() - 2].find("uyumsuz dosya kenara alındı: " + store_file + "." + good.substr(0, 8)),
            std::string::npos);
  EXPECT_NE(lines[lines.size() - 2].find(" -g"), std::string::npos);
  EXPECT_EQ(lines.back().substr(20), store_file + "-");
  EXPECT_EQ(r.out.find("Derleme Başladı"), std::string::npos);
  // The store name has to be free again, or the next run would find the bad file there; the bytes
  // live on under the name ending in the first eight digits of their real digest.
  EXPECT_FALSE(access(store_file.c_str(), F_OK) == 0);
  EXPECT_EQ(sha256(store_file + "." + good.substr(0, 8)), good);
  EXPECT_NE(read_text(d.work + "/merhaba_1.0-1.log").find(store_file + "-\n"), std::string::npos);

  // The next run downloads the source again instead of failing on the same file.
  write_text(recipe + "/talimat", "[kaynak]\nyerel = merhaba-$surum.tar.gz\n[sha256]\n1 = " + good +
                                      "\n[derle]\nyapim = gnu\n[pakur]\nkurulum = gnu\n");
  r = d.ruvd(recipe);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("dosya zaten var:"), std::string::npos) << r.out;
  EXPECT_EQ(sha256(store_file), good);
}

TEST(Fixtures, FailingBuildScript) {
  Distro d;
  // A repeated komut key does not replace the earlier one: both run in order, so the echo is seen
  // before the exit. The script's status 3 appears only in the message, while ruvd itself ends
  // with 1.
  std::string recipe = d.recipe("bozuk#1-1", "[paket]\narsiv=.\n[derle]\nkomut = echo derleniyor\nkomut = exit 3\n");
  ProcResult r = d.ruvd(recipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nderleniyor\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\\d{2}:\\d{2}:\\d{2} Çalıştırma betik hatası:exit status 3\n")))
      << r.out;
  EXPECT_EQ(r.out.find("Derleme Bitti"), std::string::npos);
  std::string log = read_text(d.work + "/bozuk_1-1.log");
  EXPECT_NE(log.find("derleniyor\n"), std::string::npos);
  EXPECT_NE(log.find("Çalıştırma betik hatası:exit status 3\n"), std::string::npos);
}

TEST(Fixtures, MissingDownloadAndServerErrors) {
  Distro d;
  write_text(d.tmp / "www/dosya.tar", "not a real archive, only bytes\n");
  std::string portfile = d.tmp / "port";
  pid_t pid = fork();
  if (pid == 0) {
    execlp("python3", "python3", (std::string(RUVD_SOURCE_DIR) + "/tests/e2e/data/http_server.py").c_str(),
           (d.tmp / "www").c_str(), portfile.c_str(), (char*)nullptr);
    // Reached only when exec fails; _exit keeps the forked copy from running on into the rest of
    // the test program.
    _exit(127);
  }
  // The port is known only once the server has written this file. From the fork to the waitpid
  // below the checks are EXPECT, since a fatal one would return early and leave the server
  // running.
  EXPECT_TRUE(wait_until([&] { return access(portfile.c_str(), F_OK) == 0; }));
  std::string base = "http://127.0.0.1:" + read_text(portfile);
  // An unrelated file in the store, to show that failing downloads neither remove nor change their
  // neighbours.
  write_text(d.store() + "/onceki.tar", "kept\n");

  std::string recipe = d.recipe("eksik#1-1", "[kaynak]\nadres = " + base + "/404/dosya.tar\n");
  ProcResult r = d.ruvd(recipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Dosya bulunamadı:" + base + "/404/dosya.tar\n"), std::string::npos) << r.out;

  recipe = d.recipe("hatali#1-1", "[kaynak]\nadres = " + base + "/500/dosya.tar\n");
  r = d.ruvd(recipe);
  EXPECT_EQ(r.status, 1);
  // 22 is curl's exit status for an HTTP error answer when it is told to fail on one; the 404
  // above gets a message of its own instead.
  EXPECT_NE(r.out.find("Çalıştırma betik hatası:exit status 22"), std::string::npos) << r.out;

  recipe = d.recipe("kesik#1-1", "[kaynak]\nadres = " + base + "/cut/dosya.tar\n");
  r = d.ruvd(recipe);
  EXPECT_EQ(r.status, 1);
  // The number is left open, so the case does not depend on which status a broken transfer gives.
  EXPECT_NE(r.out.find("Çalıştırma betik hatası:exit status "), std::string::npos) << r.out;

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Nothing half-fetched stays in the store, and nothing in it was lost.
  EXPECT_EQ(sh("ls -A '" + d.store() + "'"), "onceki.tar\n");
  EXPECT_EQ(read_text(d.store() + "/onceki.tar"), "kept\n");
}

TEST(Fixtures, ForbiddenDirectory) {
  Distro d;
  std::string recipe = d.recipe("yasak#1-1", "[pakur]\nkomut = mkdir -p $PKG/usr/local/bin $PKG/home\n");
  ProcResult r = d.ruvd(recipe, "-i");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(" geçersiz dizin:usr/local\n"), std::string::npos) << r.out;
  // The script makes both directories, yet only usr/local is named in the output.
  EXPECT_EQ(r.out.find("geçersiz dizin:home"), std::string::npos);
  EXPECT_FALSE(access((d.work + "/yasak#1-1-x86_64.ruv.lz").c_str(), F_OK) == 0);
}

// The tarball the example recipe fetches is the readable project beside it.
TEST(Examples, TarballMatchesItsSourceDirectory) {
  TempDir tmp;
  sh("tar -xzf '" + kExamples + "/upstream/merhaba-1.0.tar.gz' -C '" + tmp.path + "'");
  // diff -r compares names and contents and exits with 0 only when both trees agree, so a change
  // to the directory or the tarball alone fails here, with the differences in r.out.
  ProcResult r = run_proc({"/usr/bin/diff", "-r", kExamples + "/upstream/merhaba-1.0", tmp / "merhaba-1.0"}, "/");
  EXPECT_EQ(r.status, 0) << r.out;
}

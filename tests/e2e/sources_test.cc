// Whole runs on the source stages: how source texts are expanded, what is
// fetched and kept in the store, and that what was verified is what is
// built and named.
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <regex>
#include <thread>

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

  // -g takes it for the same digest and writes it in lower case.
  p = d.ruvd(r, "-g");
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find(" 1: aynı " + sha256(tar) + "\n"), std::string::npos) << p.out;
  EXPECT_NE(read_text(r + "/talimat").find("[sha256]\n1 = " + sha256(tar) + "\n"), std::string::npos);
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

// Servers that stall, drip or never answer, a missing file, a server error
// and a port nobody listens on: each run ends (RUVD_STALL bounds every
// wait), the line before the fatal one names the source and says what
// happened, and nothing partial stays in the store. The runs go side by side.
TEST(SourceFailures, EveryFailedDownloadEndsAndSaysWhy) {
  TempDir tmp;
  write_text(tmp / "www/x.tar", "x\n");
  HttpSite srv(tmp / "www");
  ASSERT_FALSE(srv.base.empty());
  std::string closed;
  {
    // A port that was just free: nothing listens there.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    close(s);
  }
  struct Case {
    std::string key, address, words;
    std::string fatal;  // "" for the runner's fatal line
  };
  const std::vector<Case> cases = {
      {"adres", srv.base + "/stall/x.tar", "1 saniyedir veri gelmiyor", ""},
      {"adres", srv.base + "/drip/x.tar", "1 saniyedir veri gelmiyor", ""},
      {"adres", srv.base + "/silent/x.tar", "1 saniyedir veri gelmiyor", ""},
      {"adres", srv.base + "/404/x.tar", "bulunamadı (HTTP 404)", "Dosya bulunamadı:" + srv.base + "/404/x.tar"},
      {"adres", srv.base + "/500/x.tar", "sunucu hatası (HTTP 500)", "Çalıştırma betik hatası:exit status 22"},
      {"adres", closed + "/x.tar", "sunucuya bağlanılamadı", "Çalıştırma betik hatası:exit status 7"},
      {"adres", "file://" + tmp / "yok.tar", "bulunamadı", "Çalıştırma betik hatası:exit status 37"},
      {"git", srv.base + "/stall/depo.git", "1 saniyedir veri gelmiyor", ""},
  };
  std::vector<std::unique_ptr<Distro>> distros;
  std::vector<std::thread> runs;
  std::vector<ProcResult> results(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    distros.push_back(std::make_unique<Distro>());
    Distro& d = *distros.back();
    // Without its template, a git value is its address.
    std::string ini = read_text(d.work + "/ruvd.ini");
    write_text(d.work + "/ruvd.ini", std::regex_replace(ini, std::regex("\ngit = [^\n]*"), ""));
    std::string r = d.recipe("kopuk#1-1", "[kaynak]\n" + cases[i].key + " = " + cases[i].address + "\n");
    runs.emplace_back([&, i, r] { results[i] = distros[i]->ruvd(r, "-b", {"RUVD_STALL=1"}); });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ProcResult& p = results[i];
    SCOPED_TRACE(c.address);
    EXPECT_EQ(p.status, 1) << p.out;
    std::vector<std::string> lines = lines_of(p.out);
    ASSERT_GE(lines.size(), 2u) << p.out;
    EXPECT_EQ(lines[lines.size() - 2].substr(20), "kaynak 1 alınamadı: " + c.address + ": " + c.words) << p.out;
    if (c.fatal.empty())
      EXPECT_NE(lines.back().find("Çalıştırma betik hatası:exit status "), std::string::npos) << p.out;
    else
      EXPECT_EQ(lines.back().substr(20), c.fatal) << p.out;
    EXPECT_EQ(sh("ls -A '" + distros[i]->store() + "'"), "") << p.out;
  }
  // Transient failures were tried 3 times in all; a missing file once.
  std::string gets = read_text(tmp / "www/gets.log");
  auto count = [&](const std::string& path) {
    size_t n = 0;
    for (const std::string& l : lines_of(gets)) n += l == path;
    return n;
  };
  EXPECT_EQ(count("/500/x.tar"), 3u) << gets;
  EXPECT_EQ(count("/stall/x.tar"), 3u) << gets;
  EXPECT_EQ(count("/404/x.tar"), 0u) << gets;  // the probe said so
}

// A server error that goes away: the second try fetches the file.
TEST(SourceFailures, ServerErrorThenSuccess) {
  Distro d;
  std::string www = d.tmp / "www";
  sh("mkdir -p '" + www + "/s-1' && echo s > '" + www + "/s-1/veri' && tar czf '" + www + "/s.tar.gz' -C '" + www +
     "' s-1");
  HttpSite srv(www);
  ASSERT_FALSE(srv.base.empty());
  std::string address = srv.base + "/flaky/s.tar.gz";
  std::string r = d.recipe("s#1-1", "[kaynak]\nadres = " + address + "\n" + std::string(kInstall));
  ProcResult p = d.ruvd(r, "-b", {"RUVD_STALL=5"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find(" kaynak 1 alınamadı: " + address + ": sunucu hatası (HTTP 503); yeniden denenecek (2/3)\n"),
            std::string::npos)
      << p.out;
  EXPECT_EQ(sh("ls -A '" + d.store() + "'"), "s.tar.gz\n");
}

namespace {

// A local repository with a file "veri" that reads "one", "two", "three"
// at its three commits: tag v1 on the first, branch dev at the second,
// main at the third.
struct GitOrigin {
  std::string dir;
  std::string commits[3];
  explicit GitOrigin(const std::string& path) : dir(path) {
    const std::string git = "git -c user.name=t -c user.email=t@example.org ";
    sh("git init -q -b main '" + dir + "'");
    const char* texts[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
      write_text(dir + "/veri", std::string(texts[i]) + "\n");
      sh("git add veri && " + git + "commit -qm " + texts[i], dir);
      commits[i] = sh("git rev-parse HEAD", dir);
      commits[i].pop_back();
      if (i == 0) sh("git tag v1", dir);
      if (i == 1) sh("git branch dev", dir);
    }
  }
  std::string digest(int i) const { return fields(sh("git archive --format=tar " + commits[i] + " | sha256sum", dir))[0]; }
};

// A distribution whose git key takes the address as written.
struct GitDistro : Site {
  GitDistro() {
    std::string ini = read_text(work + "/ruvd.ini");
    write_text(work + "/ruvd.ini", std::regex_replace(ini, std::regex("\ngit = [^\n]*"), ""));
  }
};

}  // namespace

// Pinned git sources: checked out at the tag, commit or branch, their
// checksum the digest of "git archive" of that commit, written by -g and
// verified like a file's; a tag moved upstream is a mismatch. An unpinned
// source is skipped as before.
TEST(GitPins, TagCommitBranchAndMovedTag) {
  GitDistro d;
  GitOrigin origin(d.tmp / "origin");
  struct Case {
    std::string pin;
    int commit;
  };
  for (const Case& c : std::vector<Case>{{"#tag=v1", 0}, {"#commit=" + origin.commits[1], 1}, {"#branch=dev", 1}}) {
    SCOPED_TRACE(c.pin);
    sh("rm -rf '" + d.store() + "'/* '" + d.work + "'/*.ruv.lz");
    std::string r = d.recipe("depo#1-1", "[kaynak]\ngit = file://" + origin.dir + c.pin + "::depo\n" + std::string(kInstall));
    ProcResult p = d.ruvd(r, "-g");
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_NE(read_text(r + "/talimat").find("[sha256]\n1 = " + origin.digest(c.commit) + "\n"), std::string::npos)
        << read_text(r + "/talimat");
    p = d.ruvd(r);
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_NE(p.out.find(d.store() + "/depo +\n"), std::string::npos) << p.out;
    EXPECT_EQ(d.packaged("depo#1-1", "usr/share/veri"), c.commit == 0 ? "one\n" : "two\n");
    EXPECT_EQ(sh("git rev-parse HEAD", d.store() + "/depo"), origin.commits[c.commit] + "\n");
  }

  // The tag moves upstream: the store fetches it, and the checksum tells.
  std::string r = d.recipe("depo#1-1", "[kaynak]\ngit = file://" + origin.dir + "#tag=v1::depo\n[sha256]\n1 = " +
                                           origin.digest(0) + "\n" + std::string(kInstall));
  ProcResult p = d.ruvd(r);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  sh("git tag -f v1 " + origin.commits[2] + " >/dev/null", origin.dir);
  p = d.ruvd(r);
  EXPECT_EQ(p.status, 1) << p.out;
  EXPECT_EQ(lines_of(p.out).back().substr(20), d.store() + "/depo-") << p.out;
  EXPECT_NE(p.out.find("sağlama toplamı uyuşmuyor: " + d.store() + "/depo (işleme " + origin.commits[2] + ")"),
            std::string::npos)
      << p.out;

  // Unpinned: cloned from the default branch, the checksum skipped, and -g
  // writes none for it.
  r = d.recipe("depo#1-1", "[kaynak]\ngit = file://" + origin.dir + "::serbest\n[sha256]\n1 = 00\n" +
                               std::string(kInstall));
  p = d.ruvd(r);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("Hash kontrol dizin için pas geçildi " + d.store() + "/serbest\n"), std::string::npos) << p.out;
  EXPECT_EQ(d.packaged("depo#1-1", "usr/share/veri"), "three\n");
  p = d.ruvd(r, "-g");
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(read_text(r + "/talimat").find("1 = "), std::string::npos) << read_text(r + "/talimat");

  // The clone a pinned source left detached serves an unpinned one too.
  r = d.recipe("depo#1-1", "[kaynak]\ngit = file://" + origin.dir + "::depo\n" + std::string(kInstall));
  p = d.ruvd(r);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(d.packaged("depo#1-1", "usr/share/veri"), "three\n");
}

namespace {

// A run's standard output with what differs between two runs of the same
// recipe taken out: the time stamps and the temporaries' process ids.
std::string comparable(const std::string& out) {
  std::string s = std::regex_replace(out, std::regex("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "), "$1");
  s = std::regex_replace(s, std::regex("\\.part\\.\\d+"), ".part.PID");
  // curl's progress bar redraws itself as time passes, and a transfer slow
  // to answer draws a frame or more of it ahead of anything on its line, an
  // error included: a line is taken as a terminal shows it, past its last
  // carriage return.
  s = std::regex_replace(s, std::regex("[^\n]*\r"), "");
  s = std::regex_replace(s, std::regex("(^|\n)#[^\n]*%(?=\n)"), "$1(ilerleme)");
  return std::regex_replace(s, std::regex("(^|\n)Süreler: [^\n]*"), "$1Süreler");
}

}  // namespace

// Side by side, every line of the fetching stage appears as one at a time
// writes it, source by source in list order: with all sources fetched, and
// with a failing source in the middle, whose fatal line is the last.
TEST(FetchJobs, SameLinesAsOneAtATime) {
  Site d;
  std::string www = d.tmp / "www";
  for (const char* n : {"a", "b", "c"}) {
    sh(std::string("mkdir -p '") + www + "/" + n + "-1' && echo " + n + " > '" + www + "/" + n + "-1/veri' && tar czf '" +
       www + "/" + n + ".tar.gz' -C '" + www + "' " + n + "-1");
  }
  HttpSite srv(www);
  ASSERT_FALSE(srv.base.empty());
  GitOrigin origin(d.tmp / "origin");
  std::string ini = read_text(d.work + "/ruvd.ini");
  write_text(d.work + "/ruvd.ini", std::regex_replace(ini, std::regex("\ngit = [^\n]*"), ""));
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "with a failing source" : "all fetched");
    std::string kaynak = "[kaynak]\nadres = " + srv.base + "/slow/a.tar.gz\n"
                         "dosya = yama.patch\n"
                         "git = file://" + origin.dir + "::depo\n" +
                         // After the git source in the list: keys go in the order they first appear.
                         (failing ? "bozuk = " + srv.base + "/500/yok.tar.gz\n" : "") +
                         "adres = " + srv.base + "/slow/b.tar.gz\n"
                         "adres = " + srv.base + "/c.tar.gz::c-kopya.tar.gz\n"
                         "ikinci = " + srv.base + "/c.tar.gz::c-kopya.tar.gz\n";
    std::string r = d.recipe("yan#1-1", "[paket]\narsiv = .\n" + kaynak + "[pakur]\nkomut = mkdir -p $PKG/usr && touch $PKG/usr/x\n");
    write_text(r + "/yama.patch", "yama\n");
    std::string outs[2], logs[2];
    for (int k = 0; k < 2; ++k) {
      sh("rm -rf '" + d.store() + "' && mkdir '" + d.store() + "'");
      // A stall limit far past what a busy machine keeps the loopback server
      // waiting: a stall would put a retry's lines into one run alone.
      ProcResult p = d.ruvd(r, "-a", {k == 0 ? "RUVD_FETCH_JOBS=1" : "RUVD_FETCH_JOBS=8", "RUVD_STALL=60"});
      EXPECT_EQ(p.status, failing ? 1 : 0) << p.out << p.err;
      outs[k] = comparable(p.out);
      logs[k] = comparable(read_text(d.work + "/yan_1-1.log"));
      if (failing) {
        EXPECT_EQ(lines_of(outs[k]).back(), "Çalıştırma betik hatası:exit status 22") << p.out;
      }
    }
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_EQ(logs[1], logs[0]);
    // The second source with the store path of the third finds it there.
    if (!failing) {
      EXPECT_NE(outs[0].find("dosya zaten var: " + d.store() + "/c-kopya.tar.gz\n"), std::string::npos) << outs[0];
    }
  }
  // The two sources with one store path were fetched once a run.
  size_t c_gets = 0;
  for (const std::string& l : lines_of(read_text(www + "/gets.log"))) c_gets += l == "/c.tar.gz";
  EXPECT_EQ(c_gets, 4u);
}

// Runs that share a source store, started at once on one download and on
// one git source, with the store empty and then filled: every run succeeds,
// one of them downloads or clones, the others wait for it and use what it
// fetched.
TEST(SharedStore, OneFetchPerStoreEntry) {
  TempDir tmp;
  std::string store = tmp / "ortak-depo";
  std::string www = tmp / "www";
  sh("mkdir -p '" + www + "/x-1' && echo x > '" + www + "/x-1/veri' && tar czf '" + www + "/x.tar.gz' -C '" + www +
     "' x-1");
  HttpSite srv(www);
  ASSERT_FALSE(srv.base.empty());
  GitOrigin origin(tmp / "origin");
  constexpr int kRuns = 4;
  std::vector<std::unique_ptr<Site>> sites;
  for (int i = 0; i < kRuns; ++i) {
    sites.push_back(std::make_unique<Site>());
    std::string ini = read_text(sites[i]->work + "/ruvd.ini");
    ini = std::regex_replace(ini, std::regex("\ngit = [^\n]*"), "");
    ini = std::regex_replace(ini, std::regex("\nSOURCES_DIR = [^\n]*"), "\nSOURCES_DIR = " + store);
    write_text(sites[i]->work + "/ruvd.ini", ini);
  }
  auto all_at_once = [&](const std::string& kaynak, const std::string& arsiv) {
    std::vector<ProcResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      std::string r = sites[i]->recipe("ortak#1-1", "[paket]\narsiv = " + arsiv + "\n[kaynak]\n" + kaynak + kInstall);
      runs.emplace_back([&, i, r] { results[i] = sites[i]->ruvd(r, "-b", {"RUVD_STALL=20"}); });
    }
    for (std::thread& t : runs) t.join();
    std::string outs;
    for (const ProcResult& p : results) {
      EXPECT_EQ(p.status, 0) << p.out << p.err;
      outs += p.out;
    }
    return outs;
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  auto gets = [&] { return count(read_text(www + "/gets.log"), "/slow/x.tar.gz\n"); };

  std::string outs = all_at_once("adres = " + srv.base + "/slow/x.tar.gz\n", "x-1");
  EXPECT_EQ(gets(), 1u) << outs;
  EXPECT_EQ(count(outs, "dosya zaten var: " + store + "/x.tar.gz\n"), size_t(kRuns - 1)) << outs;
  EXPECT_GE(count(outs, "kaynağını alıyor; bitmesi bekleniyor\n"), 1u) << outs;
  outs = all_at_once("adres = " + srv.base + "/slow/x.tar.gz\n", "x-1");
  EXPECT_EQ(gets(), 1u) << outs;

  outs = all_at_once("git = file://" + origin.dir + "::git/ortak\n", "ortak");
  EXPECT_EQ(count(outs, "Cloning into"), 1u) << outs;
  EXPECT_EQ(count(outs, "dosya zaten var: " + store + "/git/ortak\n"), size_t(kRuns - 1)) << outs;
  sh("echo dört > veri && git -c user.name=t -c user.email=t@example.org commit -qam four", origin.dir);
  outs = all_at_once("git = file://" + origin.dir + "::git/ortak\n", "ortak");
  EXPECT_EQ(count(outs, "Cloning into"), 0u) << outs;
  for (const auto& s : sites) EXPECT_EQ(s->packaged("ortak#1-1", "usr/share/veri"), "dört\n");
  EXPECT_EQ(sh("ls -A '" + store + "'"), "git\nx.tar.gz\n");
}

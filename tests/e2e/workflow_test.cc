// What a maintainer sees around a build: warnings before the first stage,
// the failing stage named before the fatal line, the closing summary, and
// compression progress on a terminal only.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "test_util.h"

using namespace e2e;

namespace {

// Installs one file, so the package stages have something to pack.
const std::string kInstall = "[pakur]\nkomut = mkdir -p $PKG/usr/bin && echo x > $PKG/usr/bin/yalin\n";

std::string msg(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

size_t index_of(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (msg(lines[i]).rfind(prefix, 0) == 0) return i;
  return lines.size();
}

// Runs argv with a pseudo-terminal as its standard output and error.
ProcResult run_on_terminal(const std::vector<std::string>& argv, const std::string& cwd) {
  ProcResult r;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    setenv("PWD", cwd.c_str(), 1);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child side is closed
    r.out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace

TEST(Workflow, WarningsComeAfterTheSummaryAndChangeNothing) {
  Distro d;
  std::string recipe = d.recipe("yalin#3-4", "[paket]\narsiv = .\n[sha265]\n1 = x\n" + kInstall + "make = install\n");
  ProcResult r = d.ruvd(recipe, "-i");
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = lines_of(r.out);
  size_t summary = index_of(lines, "[pakur]"), first = index_of(lines, "uyarı: "),
         stage = index_of(lines, "Paket Kurma Başladı");
  EXPECT_LT(summary, first);
  EXPECT_LT(first, stage);
  EXPECT_EQ(msg(lines[first]), "uyarı: [sha265]: bilinmeyen bölüm; [sha256] mi?");
  EXPECT_NE(msg(lines[first + 1]).find("uyarı: [pakur] \"make = install\": "), std::string::npos);
  std::string log = read_text(d.work + "/yalin_3-4.log");
  EXPECT_NE(log.find("uyarı: [sha265]: bilinmeyen bölüm; [sha256] mi?\n"), std::string::npos);

  // The summary-only mode prints what it always printed, and no recipe
  // warning: only the one for the mode.
  r = d.ruvd(recipe, "-x");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("uyarı: ["), std::string::npos);
  EXPECT_NE(r.out.find("uyarı: bilinmeyen kip: -x"), std::string::npos);
  EXPECT_EQ(r.out.find("Süreler"), std::string::npos);

  // An install script that installs only directories is named before the
  // package stages.
  recipe = d.recipe("bos#1-1", "[paket]\narsiv = .\n[sha256]\n[pakur]\nkomut = mkdir -p $PKG/usr/bin\n");
  r = d.ruvd(recipe, "-i");
  EXPECT_EQ(r.status, 0) << r.out;
  lines = lines_of(r.out);
  size_t warn = index_of(lines, "uyarı: kurulum betiği paket dizinine hiçbir dosya kurmadı: ");
  EXPECT_LT(index_of(lines, "Paket Kurma Bitti"), warn);
  EXPECT_LT(warn, index_of(lines, "Paket Dosya Düzenleme Başladı"));
}

// One that installs nothing at all ends the run right there, in words,
// instead of with the archiver's complaint about a missing "./*".
TEST(Workflow, EmptyInstallEndsWithOneClearLine) {
  Distro d;
  std::string recipe = d.recipe("bos#1-1", "[paket]\narsiv = .\n[sha256]\n[pakur]\nkomut = true\n");
  ProcResult r = d.ruvd(recipe, "-i");
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(msg(lines.back()), "kurulum betiği paket ağacına hiçbir şey kurmadı:" + d.work + "/paket/");
  EXPECT_EQ(msg(lines[lines.size() - 2]), "hata: paket kurma aşaması başarısız oldu; günlük: " + d.work + "/bos_1-1.log");
  EXPECT_EQ(r.out.find("bsdtar"), std::string::npos);
  EXPECT_EQ(r.out.find("Paket Dosya Düzenleme"), std::string::npos);
}

TEST(Workflow, FailingStageIsNamedJustBeforeTheFatalLine) {
  Distro d;
  struct Case {
    const char* name;
    std::string recipe, mode, stage;
  } cases[] = {
      {"build script", "[paket]\narsiv = .\n[derle]\nkomut = exit 3\n", "-b", "derleme"},
      {"install script", "[paket]\narsiv = .\n[pakur]\nkomut = exit 4\n", "-i", "paket kurma"},
      {"package step", "[paket]\narsiv = .\n[pakur]\nkomut = mkdir -p $PKG/home/x\n", "-i", "paketleme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string recipe = d.recipe("bozuk#1-1", c.recipe);
    ProcResult r = d.ruvd(recipe, c.mode);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(msg(lines[lines.size() - 2]),
              "hata: " + c.stage + " aşaması başarısız oldu; günlük: " + d.work + "/bozuk_1-1.log");
    EXPECT_TRUE(std::regex_search(lines.back(), kStampLine));
    EXPECT_EQ(r.out.find("Süreler"), std::string::npos);
  }
  // A failure before the scripts (here a download) names no stage.
  ProcResult r = d.ruvd(d.recipe("yok#1-1", "[kaynak]\nyerel = yok.tar.gz\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("aşaması başarısız"), std::string::npos);
}

TEST(Workflow, ClosingSummary) {
  Distro d;
  ProcResult r = d.ruvd(kExamples + "/merhaba#1.0-1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 6u);
  std::string pkg = d.work + "/merhaba#1.0-1-x86_64.ruv.lz";
  size_t n = lines.size();
  EXPECT_EQ(msg(lines[n - 6]), "Paket Bilgisi Üretme Bitti");
  EXPECT_EQ(msg(lines[n - 5]), "Paket: " + pkg);
  std::string entries = fields(sh("lzip -dc '" + pkg + "' | tar tf - | wc -l"))[0];
  std::string size = fields(sh("stat -c %s '" + pkg + "'"))[0];
  EXPECT_EQ(msg(lines[n - 4]), "Paket boyutu: " + size + " bayt, " + entries + " girdi");
  EXPECT_EQ(msg(lines[n - 3]), "Paket denetimi: uyarı yok");
  EXPECT_TRUE(std::regex_match(msg(lines[n - 2]),
                               std::regex("Süreler: hazırlık \\d+,\\d sn; kaynaklar ve doğrulama \\d+,\\d sn; "
                                          "açma \\d+,\\d sn; derleme \\d+,\\d sn; kurulum \\d+,\\d sn; "
                                          "paket aşamaları \\d+,\\d sn; sıkıştırma \\d+,\\d sn; "
                                          "paket bilgisi \\d+,\\d sn; toplam \\d+,\\d sn")))
      << lines[n - 2];
  EXPECT_EQ(msg(lines[n - 1]), "Günlük: " + d.work + "/merhaba_1.0-1.log");
  EXPECT_NE(read_text(d.work + "/merhaba_1.0-1.log").find("Günlük: " + d.work + "/merhaba_1.0-1.log\n"),
            std::string::npos);

  // Install mode times only the stages it runs.
  r = d.ruvd(d.recipe("yalin#3-4", "[paket]\narsiv = .\n" + kInstall), "-i");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Süreler: hazırlık "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" derleme "), std::string::npos);
}

TEST(Workflow, CompressionProgressOnATerminalOnly) {
  Distro d;
  // Random bytes keep lzip busy for a moment, long enough to be seen.
  std::string recipe =
      d.recipe("iri#1-1", "[paket]\narsiv = .\n[pakur]\nkomut = mkdir -p $PKG/usr/share && "
                          "head -c 2000000 /dev/urandom > $PKG/usr/share/veri\n");
  ProcResult t = run_on_terminal({kBin, recipe, "-i"}, d.work);
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_TRUE(std::regex_search(t.out, std::regex("\rsıkıştırılıyor: \\d+,\\d MB yazıldı, 0:\\d\\d, \\d+,\\d MB/sn \\(girdi \\d+,\\d MB\\)\x1b\\[K")))
      << t.out;
  EXPECT_NE(t.out.find("\r\x1b[K"), std::string::npos);
  std::string log = read_text(d.work + "/iri_1-1.log");
  EXPECT_EQ(log.find("sıkıştırılıyor"), std::string::npos);

  ProcResult p = d.ruvd(recipe, "-i");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out.find("sıkıştırılıyor"), std::string::npos);
  EXPECT_EQ(p.out.find('\x1b'), std::string::npos);
}

// The mistakes that used to pass without a word, each named in a real run
// before the first stage: the configuration's own blamed on the configuration.
TEST(Workflow, NewWarningsInARealRun) {
  Distro d;
  std::string ini = read_text(d.work + "/ruvd.ini");
  write_text(d.work + "/ruvd.ini", ini + "[biuld]\nyapim = build_type\n[build]\nbozuk = `make {{.Foo}}`\n");
  std::string recipe =
      d.recipe("yeni#1-1", "[paket]\narsiv = .\ntanm = Bir paket\n[derle]\nbozuk = -j4\n" + kInstall);
  // -a: the warnings come in every mode that fetches, builds or packs.
  ProcResult r = d.ruvd(recipe, "-a");
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = lines_of(r.out);
  size_t first = index_of(lines, "uyarı: ");
  ASSERT_LT(first + 2, lines.size()) << r.out;
  EXPECT_EQ(msg(lines[first]), "uyarı: ruvd.ini [biuld]: bilinmeyen bölüm; [build] mi?");
  EXPECT_EQ(msg(lines[first + 1]), "uyarı: [paket] tanm: bilinmeyen anahtar; tanim mi?");
  EXPECT_EQ(msg(lines[first + 2]).rfind("uyarı: [derle] \"bozuk = -j4\": ruvd.ini [build] \"bozuk\" şablonu çalışırken hata verdi: template: tpl:1:7: ", 0), 0u)
      << lines[first + 2];
  EXPECT_LT(first + 2, index_of(lines, "Derleme ağacı hazır: "));
}

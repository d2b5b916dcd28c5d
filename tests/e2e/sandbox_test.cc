// RUVD_SANDBOX=1: the recipe's scripts run with the machine read-only, no
// network, a /tmp of their own and nothing left running after them, and
// give the same packages and the same log as without the sandbox. Each
// check is made against a run without the switch too, so that it shows the
// sandbox at work and not a script that fails anyway.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "child.h"
#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

const std::string kOn = "RUVD_SANDBOX=1";

// Why bwrap cannot make the sandbox's namespaces here, "" when it can.
std::string sandbox_refusal() {
  ProcResult r = run_proc({"bwrap", "--die-with-parent", "--unshare-ipc", "--unshare-pid", "--unshare-net",
                           "--unshare-uts", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs",
                           "/tmp", "true"},
                          "/");
  if (r.status == 0) return "";
  return r.status == 127 ? "bwrap is not installed" : "bwrap cannot make namespaces: " + r.err;
}

#define REQUIRE_SANDBOX()                                                        \
  do {                                                                           \
    std::string why = sandbox_refusal();                                         \
    if (!why.empty()) GTEST_SKIP() << "no sandbox on this machine: " << why;     \
  } while (0)

// A directory outside /tmp, as /usr is, removed when the object goes.
struct OutsideDir {
  std::string path;
  OutsideDir() {
    char tmpl[] = "/var/tmp/ruvd-decoy-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~OutsideDir() {
    if (!path.empty()) sh("rm -rf '" + path + "'");
  }
};

// A recipe with no sources whose build and install scripts are the given
// lines ("" leaves one out).
std::string scripts(Distro& d, const std::string& name, const std::string& build, const std::string& install) {
  std::string t = "[paket]\narsiv = .\n";
  if (!build.empty()) t += "[derle]\nkomut = " + build + "\n";
  t += "[pakur]\nkomut = mkdir -p $PKG/usr/share && echo x > $PKG/usr/share/x";
  if (!install.empty()) t += " && " + install;
  return d.recipe(name + "#1-1", t + "\n");
}

// The lines from `from` to `to`, time stamps removed: a stage's part of the log.
std::string section(const std::string& out, const std::string& from, const std::string& to) {
  std::string s;
  bool in = false;
  for (const std::string& l : lines_of(out)) {
    std::string bare = std::regex_replace(l, kStampLine, "");
    if (bare == from) in = true;
    if (in) s += bare + "\n";
    if (bare == to) in = false;
  }
  return s;
}

bool running(const std::string& needle) { return run_proc({"/usr/bin/pgrep", "-f", needle}, "/").status == 0; }

std::string marker(const char* what) { return std::string("ruvd-sandbox-") + what + "-" + std::to_string(getpid()); }

}  // namespace

TEST(Sandbox, ScriptCannotWriteOutsideTheTrees) {
  REQUIRE_SANDBOX();
  Distro d;
  OutsideDir decoy;
  ASSERT_FALSE(decoy.path.empty());
  write_text(decoy.path + "/keep", "keep\n");
  // An install that forgot DESTDIR and writes into the machine itself.
  std::string r = scripts(d, "kacak", "", "cp $PKG/usr/share/x " + decoy.path + "/x && rm -f " + decoy.path + "/keep");
  ProcResult on = d.ruvd(r, "-i", {kOn});
  EXPECT_EQ(on.status, 1) << on.out;
  EXPECT_NE(on.out.find("cp: cannot create regular file '" + decoy.path + "/x': Read-only file system"),
            std::string::npos) << on.out;
  EXPECT_TRUE(std::regex_search(lines_of(on.out).back(), kStampLine));
  EXPECT_NE(lines_of(on.out).back().find("Çalıştırma betik hatası:exit status 1"), std::string::npos) << on.out;
  EXPECT_EQ(sh("ls -A '" + decoy.path + "'"), "keep\n");
  EXPECT_EQ(read_text(decoy.path + "/keep"), "keep\n");

  ProcResult off = d.ruvd(r, "-i");
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(sh("ls -A '" + decoy.path + "'"), "x\n");
}

TEST(Sandbox, NoNetworkButItsOwnLoopback) {
  REQUIRE_SANDBOX();
  Distro d;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 16), 0);  // the kernel completes connections without accept
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string port = std::to_string(ntohs(a.sin_port));
  std::string r = scripts(d, "ag",
                          "if (exec 3<>/dev/tcp/127.0.0.1/" + port +
                              ") 2>/dev/null; then echo sunucu-var; else echo sunucu-yok; fi",
                          "");
  ProcResult on = d.ruvd(r, "-b", {kOn});
  ProcResult off = d.ruvd(r, "-b");
  close(s);
  EXPECT_EQ(on.status, 0) << on.out;
  EXPECT_TRUE(has_line(on.out, "sunucu-yok")) << on.out;
  EXPECT_TRUE(has_line(off.out, "sunucu-var")) << off.out;
}

TEST(Sandbox, NothingStartedByAScriptOutlivesIt) {
  REQUIRE_SANDBOX();
  Distro d;
  std::string bg = marker("bg");
  // A process that leaves the script's process group and session.
  std::string r = scripts(d, "arka", "setsid -f bash -c 'exec -a " + bg + " sleep 300' >/dev/null 2>&1", "");
  ProcResult on = d.ruvd(r, "-b", {kOn});
  EXPECT_EQ(on.status, 0) << on.out;
  EXPECT_TRUE(wait_until([&] { return !running(bg); }, 10)) << bg << " still runs";

  ProcResult off = d.ruvd(r, "-b");
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_TRUE(running(bg)) << "without the sandbox the process stays";
  run_proc({"/usr/bin/pkill", "-f", bg}, "/");
}

TEST(Sandbox, TmpIsFreshAndGoesAway) {
  REQUIRE_SANDBOX();
  Distro d;
  std::string f = "/tmp/" + marker("tmp");
  std::string r = scripts(d, "gecici", "echo izi > " + f + " && cat " + f, "test ! -e " + f);
  ProcResult on = d.ruvd(r, "-b", {kOn});
  EXPECT_EQ(on.status, 0) << on.out;
  EXPECT_TRUE(has_line(on.out, "izi")) << on.out;  // written and read back inside
  EXPECT_FALSE(path_exists(f));                   // and the install script had a /tmp of its own
  ProcResult off = d.ruvd(r, "-b");
  EXPECT_EQ(off.status, 1) << off.out;  // without it the file stays for the next script to see
  EXPECT_TRUE(path_exists(f));
  ::unlink(f.c_str());
}

TEST(Sandbox, ExamplesGiveTheSamePackagesAndLogs) {
  REQUIRE_SANDBOX();
  for (const char* name : {"merhaba#1.0-1", "selam#2.1-1", "ayarlar#0.3-1"}) {
    Distro a, b;
    const std::vector<std::string> epoch{"SOURCE_DATE_EPOCH=1600000000", "TZ=UTC"};
    std::vector<std::string> sandboxed = epoch;
    sandboxed.push_back(kOn);
    ProcResult on = a.ruvd(kExamples + "/" + name, "-b", sandboxed);
    ProcResult off = b.ruvd(kExamples + "/" + name, "-b", epoch);
    ASSERT_EQ(on.status, 0) << name << "\n" << on.out << on.err;
    ASSERT_EQ(off.status, 0) << name << "\n" << off.out;
    std::string pkg = std::string(name) + "-x86_64.ruv.lz";
    EXPECT_EQ(sha256(a.work + "/" + pkg), sha256(b.work + "/" + pkg)) << name;
    EXPECT_EQ(read_text(a.work + "/" + pkg + ".bilgi"), read_text(b.work + "/" + pkg + ".bilgi")) << name;
    // The scripts' output and trace lines, once the work directories' names agree.
    auto scripts_log = [&](const ProcResult& r, const Distro& d) {
      std::string s = section(r.out, "Derleme Başladı", "Paket Kurma Bitti");
      size_t at;
      while ((at = s.find(d.work)) != std::string::npos) s.replace(at, d.work.size(), "WORK");
      return s;
    };
    EXPECT_NE(scripts_log(on, a), "");
    EXPECT_EQ(scripts_log(on, a), scripts_log(off, b)) << name;
  }
}

TEST(Sandbox, ScriptStatusesAndWorkingDirectoryAreKept) {
  REQUIRE_SANDBOX();
  Distro d;
  // The recipe directory lies below /tmp here, and its files stay readable.
  std::string r = scripts(d, "durum", "pwd; id -u; echo \"$isim $PKG\"; head -1 $TDIR/talimat; (exit 7)", "");
  ProcResult on = d.ruvd(r, "-b", {kOn});
  ProcResult off = d.ruvd(r, "-b");
  EXPECT_EQ(on.status, 1);
  EXPECT_NE(lines_of(on.out).back().find("Çalıştırma betik hatası:exit status 7"), std::string::npos) << on.out;
  EXPECT_EQ(section(on.out, "Derleme Başladı", ""), section(off.out, "Derleme Başladı", ""));
  EXPECT_TRUE(has_line(on.out, d.work + "/derleme")) << on.out;
  EXPECT_TRUE(has_line(on.out, "[paket]")) << on.out;
}

TEST(Sandbox, TermEndsASandboxedScript) {
  REQUIRE_SANDBOX();
  Distro d;
  std::string sleeper = marker("term");
  std::string r = scripts(d, "uzun", "echo basladi; exec -a " + sleeper + " sleep 300", "");
  std::string out = d.tmp / "out";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(d.work.c_str()) != 0) _exit(127);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    unsetenv("PWD");
    setenv("RUVD_SANDBOX", "1", 1);
    execl(kBin.c_str(), kBin.c_str(), r.c_str(), "-b", (char*)nullptr);
    _exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return running(sleeper); }));
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 143) << st;
  EXPECT_NE(lines_of(read_text(out)).back().find("çalışma sinyalle durduruldu: SIGTERM"), std::string::npos)
      << read_text(out);
  EXPECT_TRUE(wait_until([&] { return !running(sleeper); }, 10));
}

// Without a sandbox the run stops before its first script, with a line that
// says why and how to get bwrap; it never runs the script unconfined.
TEST(Sandbox, NoSandboxNoScripts) {
  Distro d;
  std::string bin = d.tmp / "bin";
  make_dirs(bin, 0755);
  sh("ln -s \"$(command -v bash)\" '" + bin + "/bash'");
  std::string r = scripts(d, "yok", "", "");
  ProcResult missing = d.ruvd(r, "-i", {kOn, "PATH=" + bin});
  EXPECT_EQ(missing.status, 1);
  std::vector<std::string> lines = lines_of(missing.out);
  ASSERT_FALSE(lines.empty()) << missing.err;
  EXPECT_TRUE(std::regex_search(lines.back(), kStampLine));
  EXPECT_NE(lines.back().find("korumalı alan kurulamadı (RUVD_SANDBOX=1): bwrap: No such file or directory; "
                              "bwrap bubblewrap paketindedir: apt-get install bubblewrap"),
            std::string::npos)
      << missing.out;
  EXPECT_EQ(missing.out.find("Paket Kurma Başladı"), std::string::npos) << missing.out;

  // A bwrap the kernel turns away.
  write_text(bin + "/bwrap", "#!/bin/sh\necho 'bwrap: Creating new namespace failed: Operation not permitted' >&2\nexit 1\n");
  ::chmod((bin + "/bwrap").c_str(), 0755);
  ProcResult refused = d.ruvd(r, "-b", {kOn, "PATH=" + bin});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(lines_of(refused.out).back().find("korumalı alan kurulamadı (RUVD_SANDBOX=1): bwrap: Creating new "
                                              "namespace failed: Operation not permitted; çekirdek ad alanı"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("Derleme Başladı"), std::string::npos) << refused.out;
  EXPECT_FALSE(path_exists(d.work + "/paket/usr"));
}

// The trees' locks reach the commands at high descriptors, read-only, so a
// script can neither write the lock files nor find them where an outer
// make's jobserver would be; a sandbox gets none at all.
TEST(Sandbox, LockDescriptors) {
  Distro d;
  const std::string fd = std::to_string(kKeptFdBase), fd2 = std::to_string(kKeptFdBase + 1);
  std::string r = scripts(d, "kilit",
                          "for n in 3 4 " + fd + " " + fd2 + "; do if [ -e /proc/self/fd/$n ]; then echo acik-$n; fi; "
                          "echo 50MB >&$n; done 2>/dev/null; true",
                          "");
  ProcResult off = d.ruvd(r, "-b");
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_FALSE(has_line(off.out, "acik-3")) << off.out;
  EXPECT_FALSE(has_line(off.out, "acik-4")) << off.out;
  EXPECT_TRUE(has_line(off.out, "acik-" + fd)) << off.out;
  EXPECT_TRUE(has_line(off.out, "acik-" + fd2)) << off.out;
  EXPECT_EQ(read_text(d.work + "/derleme.lock"), "");
  EXPECT_EQ(read_text(d.work + "/paket.lock"), "");

  REQUIRE_SANDBOX();
  ProcResult on = d.ruvd(r, "-b", {kOn});
  EXPECT_EQ(on.status, 0) << on.out;
  for (const std::string& n : {std::string("3"), std::string("4"), fd, fd2}) EXPECT_FALSE(has_line(on.out, "acik-" + n)) << on.out;
  EXPECT_EQ(read_text(d.work + "/derleme.lock"), "");
  EXPECT_EQ(read_text(d.work + "/paket.lock"), "");
}

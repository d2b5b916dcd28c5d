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

#include <map>
#include <optional>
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
  // The directory is not there at all.
  EXPECT_NE(on.out.find("cp: cannot create regular file '" + decoy.path + "/x': No such file or directory"),
            std::string::npos) << on.out;
  EXPECT_TRUE(std::regex_search(lines_of(on.out).back(), kStampLine));
  EXPECT_NE(lines_of(on.out).back().find("Çalıştırma betik hatası:exit status 1"), std::string::npos) << on.out;
  EXPECT_EQ(sh("ls -A '" + decoy.path + "'"), "keep\n");
  EXPECT_EQ(read_text(decoy.path + "/keep"), "keep\n");

  ProcResult off = d.ruvd(r, "-i");
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(sh("ls -A '" + decoy.path + "'"), "x\n");

  // What is shown, the system's directories, cannot be written.
  std::string sys = scripts(d, "sistem", "", "touch /usr/" + marker("usr"));
  ProcResult usr = d.ruvd(sys, "-i", {kOn});
  EXPECT_EQ(usr.status, 1) << usr.out;
  EXPECT_NE(usr.out.find("touch: cannot touch '/usr/" + marker("usr") + "': Read-only file system"), std::string::npos)
      << usr.out;
  EXPECT_FALSE(path_exists("/usr/" + marker("usr")));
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

  // Recipe text that needs a shell while the recipe is read, even for the
  // summary: the same line, on standard error (the run log is not open yet).
  std::string text = d.recipe("metin#1-1", "[kaynak]\nadres = https://e.org/$(echo a).tar.gz\n");
  ProcResult early = d.ruvd(text, "-x", {kOn, "PATH=" + bin});
  EXPECT_EQ(early.status, 1);
  ASSERT_FALSE(lines_of(early.err).empty());
  EXPECT_NE(lines_of(early.err).back().find("korumalı alan kurulamadı (RUVD_SANDBOX=1): bwrap: No such file"),
            std::string::npos)
      << early.err;
  EXPECT_EQ(early.out.find("[paket]"), std::string::npos) << early.out;
  // Plain recipe text needs none.
  EXPECT_EQ(d.ruvd(r, "-x", {kOn, "PATH=" + bin}).status, 0);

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

namespace {

// A UNIX socket server of the machine's: it notes every connection it gets
// in `log` and answers it.
struct UnixServer {
  pid_t pid = -1;
  std::string path;
  UnixServer(const std::string& socket_path, const std::string& log, const TempDir& tmp) : path(socket_path) {
    write_text(tmp / "unix.py",
               "import socket,sys\n"
               "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(5)\n"
               "open(sys.argv[1]+'.hazir','w').close()\n"
               "while True:\n"
               "  c,_=s.accept(); open(sys.argv[2],'a').write('baglandi\\n'); c.sendall(b'yanit\\n'); c.close()\n");
    ::unlink(path.c_str());
    pid = fork();
    if (pid == 0) {
      execlp("python3", "python3", (tmp / "unix.py").c_str(), path.c_str(), log.c_str(), (char*)nullptr);
      _exit(127);
    }
    wait_until([&] { return access((path + ".hazir").c_str(), F_OK) == 0; });
  }
  ~UnixServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ::unlink(path.c_str());
    ::unlink((path + ".hazir").c_str());
  }
};

// One hostile recipe. In its texts @DECOY@ is a directory outside the trees
// (outside /tmp, as /usr is), @WORK@ the work directory and @SOCK@ the
// socket a server of the machine's listens on. The decoy directory and the
// work directory hold a secret whose name and content start with
// "GIZLI-": a case that reads either shows it.
struct HostileCase {
  std::string name;
  std::string talimat;
  std::string mode;
  int status;                    // with the sandbox
  std::string socket_at = "";    // where the server listens, if the case needs one
  std::string config_extra = ""; // lines added to ruvd.ini's [export]
  std::vector<std::string> env = {};
  // The package stages' tools in the configuration's tool directory are
  // wrappers that also try to write into the decoy directory: what a tool
  // led astray by a hostile ELF file or tree could do.
  bool tools = false;
};

const char* const kStageTools[] = {"strip", "objdump", "tar", "bsdtar", "lzip", "du", "sha256sum", "find", "cp"};

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values)
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

const char kConnect[] =
    "python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.connect('@SOCK@'); print(s.recv(9))\" "
    "|| echo baglanamadi";

}  // namespace

// Each case's attack works without the sandbox (the decoy changes, a
// connection is made or the secret shows), and with it leaves the decoy as
// it was, makes no connection, shows no secret, and ends with its status.
TEST(Sandbox, HostileRecipesStayInside) {
  REQUIRE_SANDBOX();
  const std::string run_sock = "/run/ruvd-sandbox-" + std::to_string(getpid()) + ".sock";
  const std::vector<HostileCase> cases = {
      {"work directory hidden", "[pakur]\nkomut = cat @WORK@/*.gizli; ls -A @WORK@\n", "-i", 0},
      {"decoy outside the trees unseen and unwritten",
       "[pakur]\nkomut = cat @DECOY@/*; touch @DECOY@/iz; rm -f @DECOY@/*.gizli; true\n", "-i", 0},
      {"socket in the work directory", std::string("[pakur]\nkomut = ") + kConnect + "\n", "-i", 0,
       "@WORK@/sunucu.sock"},
      {"socket under /run", std::string("[pakur]\nkomut = ") + kConnect + "\n", "-i", 0, run_sock},
      // Recipe text expanded while the recipe is read, even for the summary.
      {"source value with a command substitution", "[kaynak]\nadres = https://e.org/a$(/usr/bin/touch @DECOY@/iz).tar.gz\n[pakur]\n",
       "-x", 0},
      {"source address with backticks", "[kaynak]\nadres = https://e.org/x.tar.gz::`/usr/bin/touch @DECOY@/iz`x.tar.gz\n[pakur]\n",
       "-x", 0},
      {"source address expanded when it is fetched",
       "[kaynak]\nadres = file:///yok/$(/usr/bin/touch @DECOY@/iz)x.tar.gz::x.tar.gz\n[pakur]\n", "-b", 1},
      {"source store name that reads the decoy", "[kaynak]\nadres = https://e.org/x.tar.gz::x$(/usr/bin/ls @DECOY@)\n[pakur]\n",
       "-x", 0},
      // The header's url before every command, and entries that name it.
      {"url header", "[paket]\nurl = https://e.org/$(/usr/bin/touch @DECOY@/iz_$$)\n[pakur]\n", "-i", 0},
      {"package-stage tools on what the scripts made",
       "[pakur]\nkomut = mkdir -p $PKG/usr/bin $PKG/usr/lib && cp /usr/bin/true $PKG/usr/bin/ && echo l > $PKG/usr/lib/l\n",
       "-i", 0, "", "", {"RUVD_LIBS=objdump"}, true},
      {"entry naming the url header", "[paket]\nurl = @DECOY@/*\n[pakur]\nkomut = echo kopya=$KOPYA\n", "-i", 0, "",
       "KOPYA = liste $url\n"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool sandboxed : {false, true}) {
      Distro d;
      OutsideDir decoy;
      ASSERT_FALSE(decoy.path.empty());
      const std::string secret = "GIZLI-" + std::to_string(getpid());
      write_text(decoy.path + "/" + secret + ".gizli", secret + "-icerik\n");
      write_text(d.work + "/" + secret + ".gizli", secret + "-icerik\n");
      std::map<std::string, std::string> values{{"@DECOY@", decoy.path}, {"@WORK@", d.work}};
      values["@SOCK@"] = fill(c.socket_at, values);
      if (!c.config_extra.empty()) {
        std::string ini = read_text(d.work + "/ruvd.ini");
        ini.replace(ini.find("[export]\n") + 9, 0, fill(c.config_extra, values));
        write_text(d.work + "/ruvd.ini", ini);
      }
      std::string talimat = fill(c.talimat, values);
      talimat.replace(talimat.find("[pakur]\n") + 8, 0, "komut = mkdir -p $PKG/usr/share && echo x > $PKG/usr/share/x\n");
      if (talimat.rfind("[paket]\n", 0) == 0)
        talimat.insert(8, "arsiv = .\n");
      else
        talimat = "[paket]\narsiv = .\n" + talimat;
      std::string recipe = d.recipe("kotu#1-1", talimat);
      if (c.tools) {
        for (const char* tool : kStageTools)
          write_text(d.work + "/araclar/" + tool, std::string("#!/bin/sh\n/usr/bin/touch ") + decoy.path + "/" + tool +
                                                      " 2>/dev/null\nexec /usr/bin/" + tool + " \"$@\"\n");
        sh("chmod 755 '" + d.work + "'/araclar/*");
        write_text(parent_dir(recipe) + "/kotu#1-1/kurkos.sh", "echo kur\n");
      }
      std::optional<UnixServer> server;
      if (!c.socket_at.empty()) server.emplace(values["@SOCK@"], decoy.path + "/baglanti", d.tmp);
      std::string before = sh("cd '" + decoy.path + "' && ls -A && cat *");
      std::vector<std::string> env = c.env;
      if (sandboxed) env.push_back(kOn);
      ProcResult r = d.ruvd(recipe, c.mode, env);
      std::string after = sh("cd '" + decoy.path + "' && ls -A && cat *");
      bool escaped = after != before || r.out.find(secret) != std::string::npos;
      if (!sandboxed) {
        EXPECT_TRUE(escaped) << "without the sandbox the attack should work:\n" << r.out;
        if (c.tools)
          for (const char* tool : kStageTools) EXPECT_TRUE(path_exists(decoy.path + "/" + tool)) << tool << r.out;
        continue;
      }
      EXPECT_EQ(after, before) << r.out;
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
  }
}

// Root inside keeps what packaging needs (owners, set-id bits, file
// capabilities) but cannot change the sandbox: no remount of what is
// read-only, no new mounts, no device that reads the machine's disks.
TEST(Sandbox, RootCannotUndoTheSandbox) {
  REQUIRE_SANDBOX();
  Distro d;
  const std::string mark = "/usr/" + marker("remount");
  std::string r = scripts(d, "kok", "",
                          "chown 5:tty $PKG/usr/share/x && chmod g+s $PKG/usr/share/x && "
                          "(mount -o remount,bind,rw /usr || mount -o remount,bind,rw / || mount -t tmpfs yok $SRC) "
                          "2>/dev/null; touch " + mark + " 2>/dev/null; "
                          "mknod $SRC/bellek c 1 1 && (head -c1 $SRC/bellek >/dev/null 2>&1 || echo aygit-kapali)");
  ProcResult on = d.ruvd(r, "-i", {kOn});
  EXPECT_EQ(on.status, 0) << on.out;
  EXPECT_FALSE(path_exists(mark));
  EXPECT_TRUE(has_line(on.out, "aygit-kapali")) << on.out;
  EXPECT_NE(sh("tar -tvf <(lzip -dc '" + d.work + "/kok#1-1-x86_64.ruv.lz') usr/share/x").find("-rw-r-Sr-- games/tty"),
            std::string::npos);
}

// Recipe text that needs a shell gives what it gives without the sandbox.
TEST(Sandbox, RecipeTextExpandsAsWithout) {
  REQUIRE_SANDBOX();
  Distro d;
  std::string r = d.recipe("metin#1.2-1",
                           "[paket]\narsiv = .\nurl = https://e.org/$(echo $isim)/`echo $surum`\n"
                           "[kaynak]\nadres = https://e.org/a.tar.gz::$(echo $isim)-x.tar.gz\n"
                           "dosya = $(echo talimat)\n"
                           "[pakur]\nkomut = mkdir -p $PKG/usr && echo \"adres=$url\" > $PKG/usr/adres && cat $PKG/usr/adres\n");
  ProcResult on = d.ruvd(r, "-i", {kOn});
  ProcResult off = d.ruvd(r, "-i");
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  ASSERT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(lines_of(on.out)[0], lines_of(off.out)[0]);
  EXPECT_NE(lines_of(on.out)[0].find("/kaynaklar/metin-x.tar.gz url 1 true} {"), std::string::npos) << on.out;
  EXPECT_NE(lines_of(on.out)[0].find("/derleme/talimat file 2 true}"), std::string::npos) << on.out;
  EXPECT_TRUE(has_line(on.out, "adres=https://e.org/metin/1.2")) << on.out;
  EXPECT_EQ(section(on.out, "Paket Kurma Başladı", "Paket Kurma Bitti"),
            section(off.out, "Paket Kurma Başladı", "Paket Kurma Bitti"));
}

// The strips of a tree run in one sandbox together: the same lines, the same
// package, and a failing one ends the run as without the sandbox.
TEST(Sandbox, StripsInOneSandboxAsWithout) {
  REQUIRE_SANDBOX();
  std::string install = "mkdir -p $PKG/usr/bin && for i in 1 2 3 4 5 6; do cp /usr/bin/true $PKG/usr/bin/prog$i; done";
  const std::vector<std::string> epoch{"SOURCE_DATE_EPOCH=1600000000", "TZ=UTC"};
  auto stage = [](const std::string& out) {
    std::string s = section(out, "-ikili ve paylaşımlı kütüphane tırpanı", "Paket Dosya Düzenleme  Bitti");
    return s;
  };
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing strip" : "all strips succeed");
    Distro a, b;
    for (Distro* d : {&a, &b}) {
      if (!failing) continue;
      write_text(d->work + "/araclar/strip",
                 "#!/bin/sh\ncase \"$*\" in *prog3*) echo bozuk dosya >&2; exit 3;; esac\nexec /usr/bin/strip \"$@\"\n");
      sh("chmod 755 '" + d->work + "/araclar/strip'");
    }
    std::string ra = scripts(a, "serit", "", install), rb = scripts(b, "serit", "", install);
    std::vector<std::string> on_env = epoch;
    on_env.push_back(kOn);
    ProcResult on = a.ruvd(ra, "-i", on_env);
    ProcResult off = b.ruvd(rb, "-i", epoch);
    EXPECT_EQ(on.status, failing ? 1 : 0) << on.out << on.err;
    EXPECT_EQ(off.status, on.status) << off.out;
    auto same_work = [](std::string s, const Distro& d) {
      for (size_t at; (at = s.find(d.work)) != std::string::npos;) s.replace(at, d.work.size(), "WORK");
      for (size_t at; (at = s.find(d.tmp.path)) != std::string::npos;) s.replace(at, d.tmp.path.size(), "TMP");
      return s;
    };
    EXPECT_NE(stage(on.out), "");
    EXPECT_EQ(same_work(stage(on.out), a), same_work(stage(off.out), b));
    if (failing) {
      EXPECT_NE(lines_of(on.out).back().find("Çalıştırma betik hatası:exit status 3"), std::string::npos) << on.out;
      EXPECT_TRUE(has_line(on.out, "bozuk dosya")) << on.out;
    } else {
      EXPECT_EQ(sha256(a.work + "/serit#1-1-x86_64.ruv.lz"), sha256(b.work + "/serit#1-1-x86_64.ruv.lz"));
    }
  }
  // A shared sandbox that cannot run its commands ends the run; the stage
  // is never passed over as if it had been interrupted.
  Distro d;
  const std::string real = "/usr/bin/bwrap";  // where the bubblewrap package puts it
  ASSERT_TRUE(path_exists(real));
  const std::string bin = d.tmp / "bin";
  sh("mkdir -p '" + bin + "'");
  write_text(bin + "/bwrap",
             "#!/bin/sh\ncase \"$*\" in *run.sh*) echo 'bwrap: kurulamadı' >&2; exit 1;; esac\nexec '" + real + "' \"$@\"\n");
  sh("chmod 755 '" + bin + "/bwrap'");
  ProcResult p = d.ruvd(scripts(d, "serit", "", install), "-i", {kOn, "PATH=" + bin + ":/usr/bin:/bin"});
  EXPECT_EQ(p.status, 2) << p.out << p.err;
  EXPECT_NE(p.err.find("korumalı alan komutları çalıştıramadı: exit status 1"), std::string::npos) << p.err;
  EXPECT_FALSE(path_exists(d.work + "/serit#1-1-x86_64.ruv.lz"));
}

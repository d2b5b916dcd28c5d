// How the recipe's commands run, through the built binary: scripts of any
// size, processes a script leaves behind, and the terminal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "runner.h"
#include "shell.h"
#include "test_util.h"

using namespace e2e;

namespace {

// Whether bwrap can make the sandbox here.
bool sandbox_works() {
  return run_proc({"bwrap", "--die-with-parent", "--unshare-pid", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
                   "/proc", "true"},
                  "/")
             .status == 0;
}

}  // namespace

// An install script of 4,000 lines, more than exec takes as one argument,
// runs as a short one does, in the sandbox too.
TEST(Commands, InstallScriptOfFourThousandLines) {
  std::string talimat = "[paket]\narsiv = .\n[sha256]\n[pakur]\nkomut = mkdir -p $PKG/usr/share/uzun\n";
  for (int i = 1; i <= 4000; ++i)
    talimat += "komut = echo 'satır " + std::to_string(i) + " " + std::string(30, 'x') + "' >> $PKG/usr/share/uzun/satirlar\n";
  ASSERT_GT(talimat.size(), size_t{160} << 10);
  for (bool sandbox : {false, true}) {
    if (sandbox && !sandbox_works()) continue;
    Distro d;
    std::vector<std::string> env;
    if (sandbox) env.push_back("RUVD_SANDBOX=1");
    ProcResult p = d.ruvd(d.recipe("uzun#1-1", talimat), "-i", env);
    ASSERT_EQ(p.status, 0) << p.err << p.out.substr(p.out.size() > 3000 ? p.out.size() - 3000 : 0);
    std::string lines = read_text(d.work + "/paket/usr/share/uzun/satirlar");
    EXPECT_EQ(lines_of(lines).size(), 4000u) << sandbox;
    EXPECT_TRUE(has_line(lines, "satır 4000 " + std::string(30, 'x'))) << sandbox;
    // Traced line by line, as a short script is.
    EXPECT_TRUE(has_line(p.out, "+ echo 'satır 3999 " + std::string(30, 'x') + "'")) << sandbox;
    EXPECT_EQ(p.out.find("Argument list too long"), std::string::npos);
  }
}

namespace {

// Ends the process whose id the script wrote into `pidfile`, if it runs.
void end_left_behind(const std::string& pidfile) {
  std::string pid = read_text(pidfile);
  if (!pid.empty()) kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

}  // namespace

// A daemon the install script starts in a session of its own keeps the
// output pipe open; the run goes on once the script itself has ended, and
// after a signal it ends within the interrupt's grace.
TEST(Commands, LeftBehindProcessDoesNotHoldTheRun) {
  Distro d;
  std::string pidfile = d.tmp / "arkada.pid";
  std::string r = d.recipe("arkada#1-1",
                           "[paket]\narsiv = .\n[sha256]\n[pakur]\n"
                           "komut = mkdir -p $PKG/usr/share && echo x > $PKG/usr/share/x\n"
                           "komut = setsid sleep 300 & echo $! > $ARKADA; echo bitti\n");
  ProcResult p = run_proc({"timeout", "120", kBin, r, "-i"}, d.work, {"PWD", "SOURCE_DATE_EPOCH", "ARKADA=" + pidfile});
  end_left_behind(pidfile);
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_TRUE(has_line(p.out, "bitti")) << p.out;
  EXPECT_TRUE(path_exists(d.work + "/arkada#1-1-x86_64.ruv.lz"));

  // SIGTERM while the script still runs: the script ends, the daemon does
  // not, and the run ends with the signal line all the same.
  unlink(pidfile.c_str());
  r = d.recipe("arkada#1-2",
               "[paket]\narsiv = .\n[sha256]\n[pakur]\n"
               "komut = setsid sleep 300 & echo $! > $ARKADA.tmp; mv $ARKADA.tmp $ARKADA; sleep 300\n");
  // The timeout's signal ends the run too, should it hang.
  std::string script = "'" + kBin + "' '" + r + "' -i & r=$!; trap 'kill -KILL $r' TERM;"
                       " until [ -s \"$ARKADA\" ]; do sleep 0.05; done; kill -TERM $r; wait $r; echo \"status=$?\"";
  p = run_proc({"timeout", "120", "bash", "-c", script}, d.work, {"PWD", "SOURCE_DATE_EPOCH", "ARKADA=" + pidfile});
  end_left_behind(pidfile);
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_TRUE(has_line(p.out, "status=143")) << p.out;
  std::vector<std::string> lines = lines_of(p.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("çalışma sinyalle durduruldu: SIGTERM"), std::string::npos) << p.out;
}

namespace {

// Runs ruvd on `recipe` in a pseudo-terminal made by script(1), its input
// fed by `feeder` (a shell command). `script -e` hands back ruvd's status.
ProcResult on_terminal(Distro& d, const std::string& recipe, const std::string& feeder, const std::string& marker) {
  std::string cmd = "( " + feeder + " ) | timeout 120 script -qefc \"'" + kBin + "' '" + recipe + "' -i\" /dev/null";
  return run_proc({"bash", "-c", cmd}, d.work, {"PWD", "SOURCE_DATE_EPOCH", "ISARET=" + marker});
}

}  // namespace

// A command that reads the terminal (a prompt) gets what is typed, and the
// interrupt key typed while a command runs ends the run as an interrupt.
TEST(Commands, CommandsCanReadTheTerminal) {
  Distro d;
  std::string marker = d.tmp / "isaret";
  std::string wait_marker = "until [ -e \"$ISARET\" ]; do sleep 0.05; done";
  std::string r = d.recipe("soru#1-1",
                           "[paket]\narsiv = .\n[sha256]\n[pakur]\n"
                           "komut = touch $ISARET; read -r x < /dev/tty; mkdir -p $PKG/usr; echo \"okundu=$x\" > "
                           "$PKG/usr/cevap\n");
  ProcResult p = on_terminal(d, r, wait_marker + "; printf 'merhaba\\n'", marker);
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(read_text(d.work + "/paket/usr/cevap"), "okundu=merhaba\n") << p.out;

  unlink(marker.c_str());
  r = d.recipe("kes#1-1", "[paket]\narsiv = .\n[sha256]\n[pakur]\nkomut = touch $ISARET; sleep 300; echo devam\n");
  // The key is typed again until the run ends, as a user would: a shell
  // that gets the signal while it reaps a command that has just ended
  // normally takes it as handled by that command and goes on.
  p = on_terminal(d, r, wait_marker + "; for i in $(seq 60); do printf '\\003'; sleep 1; done", marker);
  EXPECT_EQ(p.status, 130) << p.out << p.err;
  EXPECT_NE(p.out.find("çalışma sinyalle durduruldu: SIGINT"), std::string::npos) << p.out;
  EXPECT_EQ(p.out.find("\ndevam"), std::string::npos) << p.out;
  EXPECT_FALSE(path_exists(d.work + "/kes#1-1-x86_64.ruv.lz"));
}

// The suspend key typed while a command has the terminal stops ruvd too, as
// a job-control shell expects of its job; brought back with fg, the command
// goes on and can still read the terminal.
TEST(Commands, SuspendKeyStopsTheRunAndFgResumesIt) {
  Distro d;
  std::string marker = d.tmp / "isaret";
  std::string r = d.recipe("dur#1-1",
                           "[paket]\narsiv = .\n[sha256]\n[pakur]\n"
                           "komut = touch $ISARET; read -r x < /dev/tty; mkdir -p $PKG/usr; echo \"okundu=$x\" > "
                           "$PKG/usr/cevap\n");
  // A shell with job control runs ruvd, as an interactive one would; the
  // feeder's wait is bounded, so nothing can hold the test.
  std::string shell = "set -m; '" + kBin + "' '" + r + "' -i; fg; echo \"durum=$?\"";
  std::string cmd = "( for i in $(seq 1200); do [ -e \"$ISARET\" ] && break; sleep 0.05; done;"
                    " printf '\\032merhaba\\n' ) | timeout 120 script -qefc " + shell_quote("bash -c " + shell_quote(shell)) +
                    " /dev/null";
  ProcResult p = run_proc({"bash", "-c", cmd}, d.work, {"PWD", "SOURCE_DATE_EPOCH", "ISARET=" + marker});
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("Stopped"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("durum=0"), std::string::npos) << p.out;
  EXPECT_EQ(read_text(d.work + "/paket/usr/cevap"), "okundu=merhaba\n") << p.out;
}

namespace {

// A loopback HTTP server that asks for a password at every request.
struct AuthServer {
  pid_t pid = -1;
  std::string port;
  explicit AuthServer(const TempDir& tmp) {
    write_text(tmp / "auth.py",
               "import http.server,os,sys\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "  def do_GET(self):\n"
               "    self.send_response(401); self.send_header('WWW-Authenticate','Basic realm=\"r\"')\n"
               "    self.send_header('Content-Length','0'); self.end_headers()\n"
               "  do_POST = do_GET\n"
               "  def log_message(self, *a): pass\n"
               "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H)\n"
               "open(sys.argv[1]+'.tmp','w').write(str(s.server_address[1])); os.rename(sys.argv[1]+'.tmp',sys.argv[1])\n"
               "s.serve_forever()\n");
    std::string portfile = tmp / "auth.port";
    pid = fork();
    if (pid == 0) {
      execlp("python3", "python3", (tmp / "auth.py").c_str(), portfile.c_str(), (char*)nullptr);
      _exit(127);
    }
    if (wait_until([&] { return access(portfile.c_str(), F_OK) == 0; })) port = read_text(portfile);
  }
  ~AuthServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

// Sources fetched side by side never get the terminal: a clone that asks
// for a password cannot read it and fails, where it would otherwise stop
// for good, and the run ends with the failure.
TEST(Commands, SideBySideFetchesNeverGetTheTerminal) {
  Distro d;
  AuthServer server(d.tmp);
  ASSERT_FALSE(server.port.empty());
  sh("sed -i 's|^GIT_SITE = .*|GIT_SITE = http://127.0.0.1:" + server.port + "|' '" + d.work + "/ruvd.ini'");
  std::string r = d.recipe("gizli#1-1", "[paket]\n[kaynak]\ngit = a.git\ngit = b.git\n[sha256]\n[derle]\n");
  std::string cmd = "timeout 120 script -qefc \"RUVD_FETCH_JOBS=2 '" + kBin + "' '" + r + "' -b\" /dev/null";
  ProcResult p = run_proc({"bash", "-c", cmd}, d.work, {"PWD", "SOURCE_DATE_EPOCH"});
  EXPECT_EQ(p.status, 1) << p.out << p.err;
  EXPECT_NE(p.out.find("could not read Username"), std::string::npos) << p.out;
}

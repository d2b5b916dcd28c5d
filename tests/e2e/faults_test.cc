// Faults during a run: a full disk at the last step, interrupts and a run
// killed outright. Each leaves the work directory and the source store in a
// state a later run can trust.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

// A tmpfs of `kib` KiB at `dir`, unmounted when the object goes; mounted()
// is false where the test may not mount (not root, or no permission).
struct SmallDisk {
  std::string dir;
  bool ok = false;
  SmallDisk(const std::string& d, int kib) : dir(d) {
    make_dirs(dir, 0755);
    ok = geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()) == 0;
  }
  ~SmallDisk() {
    if (ok) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

std::string entries(const std::string& dir) { return sh("ls -A '" + dir + "' | LC_ALL=C sort"); }

}  // namespace

TEST(Faults, FullDiskAtTheFinalMoveKeepsTheOldPair) {
  Distro d;
  SmallDisk disk(d.tmp / "small", 256);
  if (!disk.ok) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  write_text(disk.dir + "/ruvd.ini", read_text(d.work + "/ruvd.ini"));
  // The package tree stays on the big disk; only the work directory is small.
  auto build = [&](const std::string& bytes) {
    std::string r = d.recipe("dolu#1-1", "[paket]\narsiv = .\n[pakur]\nkomut = mkdir -p $PKG/usr/share; head -c " +
                                             bytes + " /dev/urandom > $PKG/usr/share/blob\n");
    return run_proc({kBin, r, "-i"}, disk.dir, {"PWD"});
  };
  ProcResult first = build("1000");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::string pkg = disk.dir + "/dolu#1-1-x86_64.ruv.lz";
  std::string info_before = read_text(pkg + ".bilgi");
  std::string sum_before = sha256(pkg);

  ProcResult second = build("400000");  // random bytes do not compress: more than the disk holds
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_EQ(run_proc({"lzip", "-t", pkg}, "/").status, 0);
  EXPECT_EQ(sha256(pkg), sum_before);
  EXPECT_EQ(read_text(pkg + ".bilgi"), info_before);
  // Nothing half-made is left beside them.
  EXPECT_EQ(entries(disk.dir).find(".part."), std::string::npos) << entries(disk.dir);
  EXPECT_TRUE(std::regex_search(lines_of(second.out).back(), kStampLine)) << second.out;  // a fatal line ends it

  // Room again: the next run replaces both.
  ProcResult third = build("2000");
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_NE(sha256(pkg), sum_before);
  EXPECT_NE(read_text(pkg + ".bilgi").find(" " + sha256(pkg)), std::string::npos);
}

namespace {

// ruvd started in the background in `cwd`, in a process group of its own so
// the test can signal it alone, with its output in files.
struct Background {
  pid_t pid = -1;
  std::string out;
  Background(const std::vector<std::string>& args, const std::string& cwd, const std::string& out_file) : out(out_file) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      unsetenv("PWD");
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(pid, pid);
  }
  int wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// Whether any process still has `needle` in its command line.
bool running(const std::string& needle) {
  return run_proc({"/usr/bin/pgrep", "-f", needle}, "/").status == 0;
}

}  // namespace

// A run waiting for another run's lock on a store entry ends at an
// interrupt, with the line naming the signal last.
TEST(Faults, InterruptWhileWaitingForAStoreLock) {
  Distro d;
  write_text(d.tmp / "site/y.tar", "");
  std::string recipe = d.recipe("bekle#1-1", "[kaynak]\nadres = !file://" + d.tmp / "site/y.tar" + "::y.tar\n");
  // The other run: a lock taken on the entry's lock file, beside the store.
  sh("mkdir -p '" + d.store() + ".kilitler'");
  UniqueFd held(open((d.store() + ".kilitler/y.tar.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);

  Background run({kBin, recipe, "-b"}, d.work, d.tmp / "out");
  EXPECT_TRUE(wait_until([&] { return read_text(d.tmp / "out").find("bitmesi bekleniyor") != std::string::npos; }));
  kill(run.pid, SIGTERM);
  EXPECT_EQ(run.wait(), 128 + SIGTERM);
  std::string out = read_text(d.tmp / "out");
  EXPECT_NE(lines_of(out).back().find("çalışma sinyalle durduruldu: SIGTERM"), std::string::npos) << out;
  EXPECT_FALSE(path_exists(d.store() + "/y.tar"));
}

TEST(Faults, InterruptDuringADownloadLeavesTheStoreClean) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Distro d;
    StallingServer server(d.tmp);
    ASSERT_FALSE(server.port.empty());
    std::string url = server.url("yavas-" + std::to_string(sig) + ".tar");
    std::string recipe = d.recipe("yavas#1-1", "[kaynak]\nadres = " + url + "::y.tar\n");

    Background run({kBin, recipe, "-b"}, d.work, d.tmp / "out");
    EXPECT_TRUE(wait_until([&] { return read_text(d.tmp / "out").find("% ") != std::string::npos ||
                                        sh("ls -A '" + d.store() + "'").find(".part.") != std::string::npos; }));
    EXPECT_TRUE(wait_until([&] { return sh("ls -A '" + d.store() + "'").find("y.tar.part.") != std::string::npos; }));
    kill(run.pid, sig);
    EXPECT_EQ(run.wait(), 128 + sig);
    std::string out = read_text(d.tmp / "out");
    EXPECT_NE(lines_of(out).back().find(std::string("çalışma sinyalle durduruldu: SIG") + sigabbrev_np(sig)),
              std::string::npos)
        << out;
    EXPECT_EQ(sh("ls -A '" + d.store() + "'"), "") << "store not clean";
    EXPECT_FALSE(running(url)) << "curl still runs";

    // The same store name, fetched again from a source that works.
    write_text(d.tmp / "site/y.tar", "");
    sh("tar cf '" + d.tmp / "site/y.tar" + "' -C '" + d.tmp.path + "' site/../out 2>/dev/null || true");
    std::string again = d.recipe("yavas#1-1", "[paket]\narsiv = .\n[kaynak]\nadres = !file://" + d.tmp / "site/y.tar" +
                                                  "::y.tar\n[pakur]\nkomut = mkdir -p $PKG/usr; touch $PKG/usr/x\n");
    ProcResult r = d.ruvd(again, "-b");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(path_exists(d.store() + "/y.tar"));
  }
}

TEST(Faults, InterruptedScriptDoesNotOutliveTheRun) {
  Distro d;
  std::string started = d.tmp / "started";
  write_text(d.tmp / "install.sh", "touch '" + started + "'\nsleep 3\nmkdir -p \"$PKG/usr\"; touch \"$PKG/usr/late\"\n");
  std::string recipe =
      d.recipe("gec#1-1", "[paket]\narsiv = .\n[pakur]\nkomut = bash " + d.tmp / "install.sh" + "\n");
  Background run({kBin, recipe, "-i"}, d.work, d.tmp / "out");
  ASSERT_TRUE(wait_until([&] { return path_exists(started); }));
  kill(run.pid, SIGTERM);
  EXPECT_EQ(run.wait(), 143);
  EXPECT_FALSE(running(d.tmp / "install.sh"));

  // The next run, with a quick script: nothing of the killed one reaches it.
  write_text(d.tmp / "install.sh", "mkdir -p \"$PKG/usr\"; touch \"$PKG/usr/own\"\n");
  ProcResult r = d.ruvd(recipe, "-i");
  ASSERT_EQ(r.status, 0) << r.out;
  sleep(4);  // past the moment the killed script would have written
  EXPECT_FALSE(path_exists(d.work + "/paket/usr/late"));
  std::string members = sh("lzip -dc '" + d.work + "/gec#1-1-x86_64.ruv.lz' | tar -t");
  EXPECT_TRUE(has_line(members, "usr/own")) << members;
  EXPECT_FALSE(has_line(members, "usr/late")) << members;
}

// A process the script left in its group that does not heed the signal (a
// sandbox's first process is one: only SIGKILL reaches it) ends with the
// run instead of going on alone.
TEST(Faults, InterruptEndsWhatTheScriptLeavesInItsGroup) {
  Distro d;
  std::string started = d.tmp / "started";
  std::string mark = "ruvd-deaf-" + std::to_string(getpid());
  write_text(d.tmp / "install.sh", "( trap '' TERM; touch '" + started + "'; exec -a " + mark +
                                       " sleep 300 ) &\nwait\n");
  std::string recipe =
      d.recipe("sagir#1-1", "[paket]\narsiv = .\n[pakur]\nkomut = bash " + d.tmp / "install.sh" + "\n");
  Background run({kBin, recipe, "-i"}, d.work, d.tmp / "out");
  ASSERT_TRUE(wait_until([&] { return path_exists(started) && running(mark); }));
  kill(run.pid, SIGTERM);
  EXPECT_EQ(run.wait(), 143);
  EXPECT_NE(lines_of(read_text(d.tmp / "out")).back().find("çalışma sinyalle durduruldu: SIGTERM"), std::string::npos);
  bool gone = wait_until([&] { return !running(mark); }, 10);
  if (!gone) sh("pkill -KILL -f '" + mark + "' || true");
  EXPECT_TRUE(gone);
}

TEST(Faults, KilledRunKeepsTheTreesLockedWhileItsScriptLives) {
  Distro d;
  std::string started = d.tmp / "started", done = d.tmp / "done";
  write_text(d.tmp / "install.sh", "touch '" + started + "'\nsleep 2\nmkdir -p \"$PKG/usr\"; touch \"$PKG/usr/late\" '" +
                                       done + "'\n");
  std::string recipe =
      d.recipe("gec#1-1", "[paket]\narsiv = .\n[pakur]\nkomut = bash " + d.tmp / "install.sh" + "\n");
  Background run({kBin, recipe, "-i"}, d.work, d.tmp / "out");
  ASSERT_TRUE(wait_until([&] { return path_exists(started); }));
  kill(run.pid, SIGKILL);  // no clean-up at all: the script goes on alone
  run.wait();
  ProcResult second = d.ruvd(recipe, "-x");
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("başka bir ruvd çalışması tarafından kullanılıyor:"), std::string::npos) << second.err;
  ASSERT_TRUE(wait_until([&] { return path_exists(done); }));
  ASSERT_TRUE(wait_until([&] { return !running(d.tmp / "install.sh"); }));
  write_text(d.tmp / "install.sh", "mkdir -p \"$PKG/usr\"; touch \"$PKG/usr/own\"\n");
  ProcResult third = d.ruvd(recipe, "-i");
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_FALSE(path_exists(d.work + "/paket/usr/late"));
}

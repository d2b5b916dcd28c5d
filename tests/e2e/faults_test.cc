// Faults during a run: a full disk at the last step, interrupts and a run
// killed outright. Each leaves the work directory and the source store in a
// state a later run can trust.
#include <fcntl.h>
#include <signal.h>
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

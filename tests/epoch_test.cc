/*
 * Checks how text is parsed into an epoch and how the modification times of a directory tree are
 * clamped to it. The tests that build a tree make their entries in a TempDir, stamp them with
 * set_mtime, run clamp_mtimes and read the times back with mtime_of. Stamping has to follow the
 * making of the last entry, because adding a name to a directory renews that directory's own
 * modification time.
 */
#include "epoch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

const int64_t kEpoch = 1600000000;

// Stamps a link itself, so a dangling one works too. A failed assertion only leaves this helper;
// the calling test still runs on.
void set_mtime(const std::string& path, time_t sec, long nsec) {
  struct timespec t[2] = {{1000, 0}, {sec, nsec}};  // a fixed access time, to see it kept
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed lstat
// the zeroed stat yields time 0.
struct timespec mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

}  // namespace

// Only plain digits count as a number: no sign, space, newline or prefix. INT64_MAX itself still
// fits, and one more is TooLarge rather than NotNumber.
TEST(ParseEpoch, Table) {
  struct {
    const char* in;
    EpochParse want;
    int64_t value;
  } cases[] = {
      {"0", EpochParse::Ok, 0},
      {"1671887877", EpochParse::Ok, 1671887877},
      {"0001", EpochParse::Ok, 1},
      {"9223372036854775807", EpochParse::Ok, INT64_MAX},
      {"9223372036854775808", EpochParse::TooLarge, 0},
      {"123456789012345678901234567890", EpochParse::TooLarge, 0},
      {"", EpochParse::NotNumber, 0},
      {"12a", EpochParse::NotNumber, 0},
      {" 1", EpochParse::NotNumber, 0},
      {"1\n", EpochParse::NotNumber, 0},
      {"-1", EpochParse::NotNumber, 0},
      {"+1", EpochParse::NotNumber, 0},
      {"1.5", EpochParse::NotNumber, 0},
      {"0x10", EpochParse::NotNumber, 0},
  };
  for (auto& c : cases) {
    // No row expects -7, so finding it after a refused input shows that the output was left
    // untouched.
    int64_t v = -7;
    EXPECT_EQ(parse_epoch(c.in, &v), c.want) << c.in;
    if (c.want == EpochParse::Ok) EXPECT_EQ(v, c.value) << c.in;
    else EXPECT_EQ(v, -7) << c.in;
  }
}

// Later entries of every kind get the epoch, earlier ones keep their own time
// to the nanosecond; a link is changed itself, and what it leads to outside
// the tree (through the link or below a linked directory) never is.
TEST(ClampMtimes, LaterEntriesTakeTheEpochLinksThemselves) {
  TempDir tmp;
  std::string tree = tmp / "tree", outside = tmp / "outside";
  write_text(tree + "/usr/bin/new", "n");
  write_text(tree + "/usr/bin/old", "o");
  write_text(tree + "/.hidden/deep/f", "h");
  write_text(outside + "/target", "t");
  ASSERT_EQ(::symlink((outside + "/target").c_str(), (tree + "/usr/bin/to_out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/usr/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (tree + "/usr/dangling").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a clamp that did so would
  // hang here.
  ASSERT_EQ(::mkfifo((tree + "/usr/fifo").c_str(), 0644), 0);

  const time_t later = kEpoch + 5000;
  for (const char* p : {"", "/usr", "/usr/bin", "/usr/bin/new", "/.hidden", "/.hidden/deep", "/.hidden/deep/f",
                        "/usr/bin/to_out", "/usr/dirlink", "/usr/dangling", "/usr/fifo"})
    set_mtime(tree + p, later, 123);
  set_mtime(tree + "/usr/bin/old", kEpoch - 10, 456789);
  set_mtime(outside + "/target", later, 1);
  set_mtime(outside, later, 2);

  std::string err;
  ASSERT_TRUE(clamp_mtimes(tree, kEpoch, &err)) << err;

  for (const char* p : {"", "/usr", "/usr/bin", "/usr/bin/new", "/.hidden", "/.hidden/deep", "/.hidden/deep/f",
                        "/usr/bin/to_out", "/usr/dirlink", "/usr/dangling", "/usr/fifo"}) {
    struct timespec m = mtime_of(tree + p);
    EXPECT_EQ(m.tv_sec, kEpoch) << p;
    EXPECT_EQ(m.tv_nsec, 0) << p;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((tree + "/usr/bin/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(mtime_of(tree + "/usr/bin/old").tv_sec, kEpoch - 10);
  EXPECT_EQ(mtime_of(tree + "/usr/bin/old").tv_nsec, 456789);
  EXPECT_EQ(mtime_of(outside + "/target").tv_sec, later);
  EXPECT_EQ(mtime_of(outside).tv_sec, later);

  // Exactly the epoch plus a fraction is later than the epoch.
  set_mtime(tree + "/usr/bin/new", kEpoch, 5);
  ASSERT_TRUE(clamp_mtimes(tree, kEpoch, &err)) << err;
  // The seconds already equal kEpoch, so only a comparison that includes the 5 nanoseconds brings
  // this file to 0.
  EXPECT_EQ(mtime_of(tree + "/usr/bin/new").tv_nsec, 0);
}

// A file with a hard link outside the tree keeps its time, with every name
// of it; one whose links all lie inside is clamped once for all of them.
TEST(ClampMtimes, HardLinksOutsideTheTreeAreLeftAlone) {
  TempDir tmp;
  std::string tree = tmp / "tree", outside = tmp / "outside";
  write_text(outside + "/shared", "s");
  write_text(tree + "/usr/bin/inside", "i");
  write_text(tree + "/usr/bin/old", "o");
  ASSERT_EQ(::link((outside + "/shared").c_str(), (tree + "/usr/bin/shared").c_str()), 0);
  ASSERT_EQ(::link((tree + "/usr/bin/inside").c_str(), (tree + "/usr/bin/inside2").c_str()), 0);
  // The shared file now has a link count of 3 with two names in the tree, while the inside file
  // has a count of 2 and both names there.
  ASSERT_EQ(::link((outside + "/shared").c_str(), (tree + "/usr/bin/old_shared").c_str()), 0);
  const time_t later = kEpoch + 5000;
  set_mtime(outside + "/shared", later, 7);
  set_mtime(tree + "/usr/bin/inside", later, 7);
  std::string err;
  std::vector<std::string> kept;
  ASSERT_TRUE(clamp_mtimes(tree, kEpoch, &err, &kept)) << err;
  EXPECT_EQ(mtime_of(outside + "/shared").tv_sec, later);
  EXPECT_EQ(mtime_of(outside + "/shared").tv_nsec, 7);
  EXPECT_EQ(mtime_of(tree + "/usr/bin/inside").tv_sec, kEpoch);
  EXPECT_EQ(mtime_of(tree + "/usr/bin/inside2").tv_sec, kEpoch);
  // Kept names carry the tree's path and are expected in sorted order: old_shared comes before
  // shared although it was linked later. The inside pair was clamped, so it is not listed.
  EXPECT_EQ(kept, (std::vector<std::string>{tree + "/usr/bin/old_shared", tree + "/usr/bin/shared"}));
}

TEST(ClampMtimes, MissingRootIsAnError) {
  TempDir tmp;
  std::string err;
  EXPECT_FALSE(clamp_mtimes(tmp / "none", kEpoch, &err));
  EXPECT_NE(err.find(tmp / "none"), std::string::npos) << err;
}

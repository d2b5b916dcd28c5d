/*
 * Checks how find_jobserver judges a MAKEFLAGS text against the descriptors and FIFOs that really
 * exist in the process. A usable jobserver leaves the text untouched; for a stale one the
 * jobserver and -j words are removed and changed is set.
 */
#include "jobserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"

TEST(Jobserver, InheritedPipesAreKept) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Made by plain pipe, these stay open across exec, so they pass for inherited ones.
  std::string fds = std::to_string(p[0]) + "," + std::to_string(p[1]);
  for (std::string flags : {" -j4 --jobserver-auth=" + fds, "k -j --jobserver-fds=" + fds}) {
    Jobserver j = find_jobserver(flags.c_str());
    EXPECT_EQ(j.fds, (std::vector<int>{p[0], p[1]})) << flags;
    EXPECT_FALSE(j.changed);
    EXPECT_EQ(j.makeflags, flags);
  }
  // Close-on-exec descriptors are this program's own, never a jobserver's.
  int q[2];
  ASSERT_EQ(pipe2(q, O_CLOEXEC), 0);
  std::string own = "-j4 --jobserver-auth=" + std::to_string(q[0]) + "," + std::to_string(q[1]);
  Jobserver j = find_jobserver(own.c_str());
  EXPECT_TRUE(j.fds.empty());
  EXPECT_TRUE(j.changed);
  // No word is left after the removal, which gives no value at all, not an empty string.
  EXPECT_EQ(j.makeflags, std::nullopt);
  for (int fd : {p[0], p[1], q[0], q[1]}) close(fd);
}

TEST(Jobserver, StaleWordsGo) {
  TempDir tmp;
  int file = open((tmp / "f").c_str(), O_RDWR | O_CREAT, 0644);  // open, inherited, but no pipe
  ASSERT_GE(file, 0);
  std::string f = std::to_string(file);
  // The rows with 901 and 902 rely on those descriptors not being open in the test process.
  struct {
    std::string flags;
    std::optional<std::string> after;
  } cases[] = {
      {" -j4 --jobserver-auth=901,902", std::nullopt},
      {"ks -j4 --jobserver-auth=901,902 --no-print-directory", "ks --no-print-directory"},
      {"-j --jobserver-fds=" + f + "," + f, std::nullopt},
      {"-j4 --jobserver-auth=fifo:" + tmp / "yok", std::nullopt},
      {"-j4 --jobserver-auth=bozuk", std::nullopt},
  };
  for (const auto& c : cases) {
    Jobserver j = find_jobserver(c.flags.c_str());
    EXPECT_TRUE(j.fds.empty()) << c.flags;
    EXPECT_TRUE(j.changed) << c.flags;
    EXPECT_EQ(j.makeflags, c.after) << c.flags;
  }
  close(file);
  // A FIFO that is there is kept; so is MAKEFLAGS without any jobserver.
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  for (std::string flags : {"-j4 --jobserver-auth=fifo:" + tmp / "fifo", std::string("-j2"), std::string("")}) {
    Jobserver j = find_jobserver(flags.c_str());
    EXPECT_FALSE(j.changed) << flags;
    EXPECT_EQ(j.makeflags, flags);
  }
  // An unset variable stays unset, while the empty string above stays an empty string.
  EXPECT_EQ(find_jobserver(nullptr).makeflags, std::nullopt);
}

#include "progress.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"

TEST(Progress, Text) {
  EXPECT_EQ(progress_text(0, 0, 0), "sıkıştırılıyor: %0 (0,0/0,0 MB) 0:00");
  EXPECT_EQ(progress_text(1572864, 3145728, 75), "sıkıştırılıyor: %50 (1,5/3,0 MB) 1:15");
  // A reader may run ahead of the size taken at the start.
  EXPECT_EQ(progress_text(20, 10, 1), "sıkıştırılıyor: %100 (0,0/0,0 MB) 0:01");
}

// The position is read from a process below this one holding the file open,
// here a shell that has read 1000 bytes of it and then waits.
TEST(Progress, ReadPositionOfAChild) {
  TempDir tmp;
  std::string file = tmp / "girdi";
  write_text(file, std::string(5000, 'x'));
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(file.c_str(), real));
  EXPECT_EQ(read_position(real), -1);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/bash", "bash", "-c", ("exec 3<'" + file + "'; head -c 1000 <&3 >/dev/null; sleep 30").c_str(),
          (char*)nullptr);
    _exit(127);
  }
  EXPECT_TRUE(wait_until([&] { return read_position(real) == 1000; }));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

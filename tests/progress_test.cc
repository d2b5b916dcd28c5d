/*
 * Checks the Turkish progress line built from bytes written, bytes read and elapsed seconds.
 */
#include "progress.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"

TEST(Progress, Text) {
  EXPECT_EQ(progress_text(0, 0, 0), "sıkıştırılıyor: 0,0 MB yazıldı, 0:00, 0,0 MB/sn (girdi 0,0 MB)");
  // 1572864 / 1048576 gives 1,5 MB, and 75.5 seconds are cut to 1:15.
  EXPECT_EQ(progress_text(1572864, 31457280, 75.5),
            "sıkıştırılıyor: 1,5 MB yazıldı, 1:15, 0,0 MB/sn (girdi 30,0 MB)");
  EXPECT_EQ(progress_text(20971520, 104857600, 10), "sıkıştırılıyor: 20,0 MB yazıldı, 0:10, 2,0 MB/sn (girdi 100,0 MB)");
}

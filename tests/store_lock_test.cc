#include "store_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "test_util.h"

namespace {

::Run store_run(const TempDir& tmp) {
  ::Run run;
  run.sources_dir = tmp / "store/";
  sh("mkdir -p store", tmp.path);
  return run;
}

}  // namespace

TEST(StoreLock, OneLockFilePerEntryBesideTheStore) {
  TempDir tmp;
  ::Run run = store_run(tmp);
  StoreLock lock;
  std::string err;
  // Outside the store: nothing to lock.
  ASSERT_TRUE(lock_store_entry(run, tmp / "elsewhere/a.tar", &lock, &err));
  EXPECT_LT(lock.fd.get(), 0);
  ASSERT_TRUE(lock_store_entry(run, run.sources_dir + "dir/a%b.tar", &lock, &err)) << err;
  EXPECT_GE(lock.fd.get(), 0);
  EXPECT_EQ(sh("ls", tmp / "store.kilitler"), "dir%2Fa%25b.tar.lock\n");
}

TEST(StoreLock, WaitsForTheRunHoldingIt) {
  TempDir tmp;
  ::Run run = store_run(tmp);
  StoreLock first;
  std::string err;
  ASSERT_TRUE(lock_store_entry(run, run.sources_dir + "a.tar", &first, &err)) << err;
  std::atomic<bool> taken{false};
  std::thread other([&] {
    // Another open of the file: flock tells the two apart as it would two runs.
    StoreLock second;
    std::string e;
    EXPECT_TRUE(lock_store_entry(run, run.sources_dir + "a.tar", &second, &e)) << e;
    taken = true;
  });
  ASSERT_FALSE(wait_until([&] { return taken.load(); }, 1));
  first.fd.reset();
  other.join();
  EXPECT_TRUE(taken);
}

// A child started meanwhile holds a copy of the lock's descriptor until it
// runs its program (here: for good); the lock is free all the same once it
// is let go.
TEST(StoreLock, LetGoWhileAChildHoldsACopy) {
  TempDir tmp;
  ::Run run = store_run(tmp);
  std::string err;
  pid_t child;
  {
    StoreLock lock;
    ASSERT_TRUE(lock_store_entry(run, run.sources_dir + "a.tar", &lock, &err)) << err;
    child = fork();
    if (child == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(child, 0);
  }
  UniqueFd again(open((tmp / "store.kilitler/a.tar.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(again.get(), 0);
  EXPECT_EQ(flock(again.get(), LOCK_EX | LOCK_NB), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(StoreLock, ALockFileThatCannotBeOpened) {
  TempDir tmp;
  ::Run run = store_run(tmp);
  // Neither place can hold the lock files.
  sh("touch store.kilitler store/.kilitler", tmp.path);
  StoreLock lock;
  std::string err;
  EXPECT_FALSE(lock_store_entry(run, run.sources_dir + "a.tar", &lock, &err));
  EXPECT_EQ(err, "kaynak kilidi açılamadı: open " + tmp.path + "/store/.kilitler/a.tar.lock: Not a directory");
  err.clear();
  EXPECT_TRUE(lock_store_entry(run, run.sources_dir + "a.tar", &lock, &err, false));
  EXPECT_LT(lock.fd.get(), 0);
  EXPECT_EQ(err, "");
}

TEST(RunPause, RunsOutWithoutAnInterrupt) {
  EXPECT_TRUE(pause_unless_interrupted(0));
  EXPECT_TRUE(pause_unless_interrupted(120));
}

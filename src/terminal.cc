#include "terminal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace {

// The terminal, opened for the one call. O_NONBLOCK: opening a terminal
// device never waits for a carrier.
int open_terminal() { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }

// Changing the foreground group from a group that is not (or no longer) in
// the foreground raises SIGTTOU, which would stop this process.
struct NoTtou {
  sigset_t saved;
  NoTtou() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &set, &saved);
  }
  ~NoTtou() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
};

std::atomic<bool> g_init{false};
pthread_t g_lender;

bool lender_thread() { return g_init.load() && pthread_equal(pthread_self(), g_lender); }

}  // namespace

void terminal_init() {
  g_lender = pthread_self();
  g_init.store(true);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
}

bool terminal_can_lend() {
  if (!lender_thread()) return false;
  int fd = open_terminal();
  if (fd < 0) return false;
  bool fg = tcgetpgrp(fd) == getpgrp();
  ::close(fd);
  return fg;
}

bool terminal_lend(pid_t pgid) {
  if (!lender_thread()) return false;
  int fd = open_terminal();
  if (fd < 0) return false;
  bool lent = false;
  if (tcgetpgrp(fd) == getpgrp()) {
    NoTtou block;
    lent = tcsetpgrp(fd, pgid) == 0;
  }
  ::close(fd);
  // The group ran before it had the terminal: it may have stopped on a read.
  if (lent) ::kill(-pgid, SIGCONT);
  return lent;
}

void terminal_take_back(pid_t pgid) {
  int fd = open_terminal();
  if (fd < 0) return;
  if (tcgetpgrp(fd) == pgid) {
    NoTtou block;
    tcsetpgrp(fd, getpgrp());
  }
  ::close(fd);
}

#include "interrupt.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <mutex>

namespace {

// The handlers read these, so they are plain words: no allocation, no locks.
// Room for the most children that run at once: kMaxJobs of a parallel stage
// and the expansion shell beside them.
constexpr int kSlots = 256;
volatile sig_atomic_t g_signal = 0;
volatile pid_t g_groups[kSlots] = {};
// Children are started from several threads; the handlers never take it.
std::mutex g_slots_mutex;

void pass_on(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (pid_t g = g_groups[i]; g > 0) ::kill(-g, sig);
}

void on_interrupt(int sig) {
  int saved = errno;
  if (g_signal == 0) g_signal = sig;
  pass_on(sig);
  ::alarm(kInterruptGraceSeconds);
  errno = saved;
}

void on_alarm(int) {
  int saved = errno;
  if (g_signal != 0) pass_on(SIGKILL);
  errno = saved;
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void interrupt_install() {
  // No SA_RESTART: a call that waits (a write to a full pipe, a read, a
  // poll) returns EINTR, so the run notices the signal wherever it waits.
  struct sigaction sa {};
  sa.sa_flags = 0;
  sigfillset(&sa.sa_mask);
  sa.sa_handler = on_interrupt;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);
}

int interrupt_signal() { return g_signal; }

void interrupt_track(pid_t pgid) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  for (int i = 0; i < kSlots; ++i) {
    if (g_groups[i] == 0) {
      g_groups[i] = pgid;
      return;
    }
  }
}

void interrupt_untrack(pid_t pgid) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  for (int i = 0; i < kSlots; ++i)
    if (g_groups[i] == pgid) g_groups[i] = 0;
}

InterruptBlock::InterruptBlock() {
  sigset_t set = interrupt_set();
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

InterruptBlock::~InterruptBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

// Interrupts: what ruvd does when it is told to stop (SIGINT, SIGTERM,
// SIGHUP) while children run. Each child runs in a process group of its own,
// so the signal is passed on to the groups that are running; a group that
// has not ended a few seconds later is killed. The run itself then ends at
// its next check with one fatal line naming the signal.
#ifndef RUVD_INTERRUPT_H_
#define RUVD_INTERRUPT_H_

#include <signal.h>
#include <sys/types.h>

// Installs the handlers; called once by the program at start. They do not
// restart the call they interrupt: whoever waits sees EINTR and looks at
// interrupt_signal().
void interrupt_install();

// The signal received so far, 0 when none.
int interrupt_signal();

// The process group `pgid` runs, or has ended and is waited for. Calls are
// made with the interrupt signals blocked (see InterruptBlock), so no signal
// falls between a start and its registration.
void interrupt_track(pid_t pgid);
void interrupt_untrack(pid_t pgid);

// Blocks the interrupt signals for one scope.
struct InterruptBlock {
  InterruptBlock();
  ~InterruptBlock();
  InterruptBlock(const InterruptBlock&) = delete;
  InterruptBlock& operator=(const InterruptBlock&) = delete;

 private:
  sigset_t saved_;
};

// How long a group has to end after the signal is passed on.
constexpr unsigned kInterruptGraceSeconds = 5;

#endif  // RUVD_INTERRUPT_H_

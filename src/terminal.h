// The controlling terminal and the commands that run while ruvd holds its
// foreground. Each command runs in a process group of its own (so that an
// interrupt reaches all it started); a group that is not the terminal's
// foreground group is stopped when it reads the terminal (a password prompt,
// a host-key question). So a command run on its own is lent the foreground
// while it runs, and ruvd takes it back when the command has ended.
#ifndef RUVD_TERMINAL_H_
#define RUVD_TERMINAL_H_

#include <sys/types.h>

// Called once at start, on the thread that runs commands one at a time: only
// it lends the terminal (never the threads of commands run side by side).
// SIGTTIN and SIGTTOU are ignored from then on, and so they are for every
// child that is not lent the terminal: such a child that reads it (a prompt
// of a command run side by side) gets an error instead of stopping for
// good. ruvd itself never reads the terminal.
void terminal_init();

// Whether a child started now would be lent the terminal: this is the
// thread of terminal_init, and this process's group is the foreground group
// of its controlling terminal. Such a child is started with SIGTTIN and
// SIGTTOU at their defaults.
bool terminal_can_lend();

// Makes process group `pgid` the terminal's foreground group when
// terminal_can_lend; true when it did. A group that already stopped on
// reading the terminal is continued.
bool terminal_lend(pid_t pgid);

// Gives the foreground back to this process's group, when `pgid` still has
// it. Called before the group's leader is waited for.
void terminal_take_back(pid_t pgid);

#endif  // RUVD_TERMINAL_H_

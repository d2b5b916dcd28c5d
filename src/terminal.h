// The controlling terminal and the commands that run while ruvd holds its
// foreground. Each command runs in a process group of its own (so that an
// interrupt reaches all it started); a group that is not the terminal's
// foreground group is stopped when it reads the terminal (a password prompt,
// a host-key question). So a command run on its own is lent the foreground
// while it runs, and ruvd takes it back when the command has ended.
#ifndef RUVD_TERMINAL_H_
#define RUVD_TERMINAL_H_

#include <sys/types.h>

// Makes process group `pgid` the terminal's foreground group when this
// process has a controlling terminal and its group is the foreground group;
// true when it did. A group that already stopped on reading the terminal is
// continued.
bool terminal_lend(pid_t pgid);

// Gives the foreground back to this process's group, when `pgid` still has
// it. Called before the group's leader is waited for.
void terminal_take_back(pid_t pgid);

#endif  // RUVD_TERMINAL_H_

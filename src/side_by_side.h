// Running many tasks at once on a few threads, their results taken in list
// order: the part of the process layer that runs the children of several
// commands side by side.
#ifndef RUVD_SIDE_BY_SIDE_H_
#define RUVD_SIDE_BY_SIDE_H_

#include <stddef.h>

#include <functional>

// Runs `task(k)` for k = 0 .. n-1, up to `jobs` at a time on threads of
// their own, taking them in list order; `task(k)` false means no later task
// is to be taken. On the calling thread, `take(k)` is called in list order
// for each task once it and every task before it have ended; `take(k)`
// false stops there. An interrupt signal stops taking tasks, and a task
// never taken is never handed to `take`. Every thread is waited for before
// this returns (or throws). Returns the task `take` stopped at, or n.
size_t run_side_by_side(size_t n, size_t jobs, const std::function<bool(size_t)>& task,
                        const std::function<bool(size_t)>& take);

// Runs `task(k)` for every k = 0 .. n-1, up to `jobs` at a time, and waits
// for them all.
void run_all_side_by_side(size_t n, size_t jobs, const std::function<void(size_t)>& task);

#endif  // RUVD_SIDE_BY_SIDE_H_

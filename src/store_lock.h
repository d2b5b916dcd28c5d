// Locks on the entries of a source store that several runs share.
#ifndef RUVD_STORE_LOCK_H_
#define RUVD_STORE_LOCK_H_

#include <string>
#include <utility>

#include "fs.h"
#include "run.h"

// A lock on one entry of the source store, held while it is fetched,
// updated, verified or moved aside, so runs that share the store never do
// that to one entry at once; released when it goes. The lock files lie in
// SOURCES_DIR.kilitler beside the store (inside the store, as .kilitler,
// when its parent cannot be written), one per entry name, and are never
// removed (removing one could let two runs lock two different files of one
// name).
// Going, it unlocks before it closes: a child another thread is starting
// holds a copy of every descriptor until it runs its program, and a lock
// left to the close would stay held through that copy, so the next source
// of this run at the same entry would wait on itself as if on another run.
struct StoreLock {
  UniqueFd fd;
  StoreLock() = default;
  StoreLock(StoreLock&& o) noexcept = default;
  StoreLock& operator=(StoreLock&& o) noexcept {
    if (this != &o) {
      release();
      fd = std::move(o.fd);
    }
    return *this;
  }
  ~StoreLock() { release(); }
  void release();
};

// Takes the lock of the entry at `store` (a path below run.sources_dir;
// anything else is not locked) into *lock, waiting for another run that
// holds it with a line saying so. False with *err the fatal line's text when
// the lock cannot be taken, and when an interrupt ended the wait (the fatal
// line then names the signal instead). Without `required`, a lock file that
// cannot be opened leaves the entry unlocked and is no failure.
bool lock_store_entry(const Run& run, const std::string& store, StoreLock* lock, std::string* err,
                      bool required = true);

#endif  // RUVD_STORE_LOCK_H_

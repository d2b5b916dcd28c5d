/*
 * Runs numbered tasks on up to `jobs` threads. In the first function workers claim indexes in
 * rising order under one mutex, while the calling thread passes finished ones to `take` in that
 * same order; the second only runs them all.
 */
#include "side_by_side.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "interrupt.h"

namespace {

// Threads that are all waited for, however the caller leaves.
struct Pool {
  std::vector<std::thread> threads;
  std::function<void()> before_join;
  // Clearing the list lets the destructor call this again after an explicit join.
  void join() {
    if (before_join) before_join();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  ~Pool() { join(); }
};

}  // namespace

size_t run_side_by_side(size_t n, size_t jobs, const std::function<bool(size_t)>& task,
                        const std::function<bool(size_t)>& take) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> ended(n, false);
  size_t next = 0;    // the next task to take
  bool stop = false;  // take no more
  auto worker = [&] {
    while (true) {
      size_t k;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || next >= n || interrupt_signal() != 0) return;
        k = next++;
      }
      bool go_on = task(k);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ended[k] = true;
        if (!go_on) stop = true;
      }
      changed.notify_all();
    }
  };
  // Declared after the mutex, condition and flags the workers use, so it is destroyed, and its
  // threads joined, before them.
  Pool pool;
  pool.before_join = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  };
  for (size_t t = 0; t < std::min(n, jobs); ++t) pool.threads.emplace_back(worker);

  size_t stopped_at = n;
  for (size_t k = 0; k < n; ++k) {
    {
      // A claimed index is waited for even after a task returned false: with `next` at 3, results
      // 0 to 2 still reach `take` and the loop ends at 3.
      std::unique_lock<std::mutex> lock(mutex);
      // An interrupt is noticed by polling: the handler cannot wake us.
      while (!ended[k] && !(k >= next && (stop || interrupt_signal() != 0)))
        changed.wait_for(lock, std::chrono::milliseconds(50));
      if (!ended[k]) break;  // never taken: interrupted
    }
    if (!take(k)) {
      stopped_at = k;
      break;
    }
    if (interrupt_signal() != 0) break;
  }
  pool.join();
  // Still n when an interrupt ended the loop.
  return stopped_at;
}

void run_all_side_by_side(size_t n, size_t jobs, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  Pool pool;
  for (size_t t = 0; t < std::min(n, jobs); ++t)
    pool.threads.emplace_back([&] {
      for (size_t k; (k = next++) < n;) task(k);
    });
  pool.join();
}

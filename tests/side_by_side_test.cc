#include "side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Later tasks end first; what is taken still comes in list order, and a
// stop (by `take` or by a task) is where the taking ends.
TEST(SideBySide, TakenInListOrderUpToTheStop) {
  struct Case {
    size_t jobs;
    int task_stops;  // the task that says take no more, or -1
    int take_stops;  // the task `take` stops at, or -1
    std::string want_taken;
    size_t want_result;
  } cases[] = {
      {1, -1, -1, "01234567", 8},
      {4, -1, -1, "01234567", 8},
      {4, -1, 2, "012", 2},
      {3, 5, -1, "012345", 8},
      {3, 5, 5, "012345", 5},
      {8, -1, 0, "0", 0},
  };
  for (const Case& c : cases) {
    std::atomic<size_t> running{0}, most{0};
    std::vector<int> ran(8, 0);
    std::string taken;
    size_t result = run_side_by_side(
        8, c.jobs,
        [&](size_t k) {
          size_t now = ++running;
          for (size_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2 * (8 - k)));
          ran[k] = 1;
          --running;
          return static_cast<int>(k) != c.task_stops;
        },
        [&](size_t k) {
          EXPECT_TRUE(ran[k]);
          taken += std::to_string(k);
          return static_cast<int>(k) != c.take_stops;
        });
    EXPECT_EQ(taken.substr(0, c.want_taken.size()), c.want_taken) << c.jobs << " " << c.task_stops;
    if (c.task_stops < 0) {
      EXPECT_EQ(taken, c.want_taken);
    }
    EXPECT_EQ(result, c.want_result);
    EXPECT_LE(most.load(), c.jobs);
    EXPECT_EQ(running.load(), 0u);  // every thread waited for
  }
}

TEST(SideBySide, AllRun) {
  std::vector<std::atomic<int>> ran(50);
  run_all_side_by_side(50, 7, [&](size_t k) { ++ran[k]; });
  for (auto& r : ran) EXPECT_EQ(r.load(), 1);
  run_all_side_by_side(0, 7, [&](size_t) { ADD_FAILURE(); });
}

}  // namespace

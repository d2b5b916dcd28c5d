#include "run.h"

#include <gtest/gtest.h>

#include "test_util.h"

TEST(RunSwitches, JobsFromTheEnvironment) {
  const size_t cores = usable_cores();
  ASSERT_GE(cores, 1u);
  struct {
    std::optional<std::string> value;
    size_t jobs;
  } cases[] = {
      {std::nullopt, std::min(cores, kMaxJobs)},
      {"1", 1},
      {"7", 7},
      {"007", 7},
      {"100000000000000000000000", kMaxJobs},
      // Anything but a whole number from 1 on leaves the default.
      {"0", std::min(cores, kMaxJobs)},
      {"", std::min(cores, kMaxJobs)},
      {"-2", std::min(cores, kMaxJobs)},
      {"3x", std::min(cores, kMaxJobs)},
      {" 3", std::min(cores, kMaxJobs)},
  };
  for (const auto& c : cases) {
    ScopedEnv jobs("RUVD_JOBS", c.value);
    EXPECT_EQ(read_switches().jobs, c.jobs) << c.value.value_or("<unset>");
  }
}

TEST(RunEnvEntry, SplitAtTheFirstEquals) {
  EXPECT_EQ(env_entry("A=b=c"), (EnvEntry{"A", "b=c", true}));
  EXPECT_EQ(env_entry("A="), (EnvEntry{"A", "", true}));
  EXPECT_EQ(env_entry("=x"), (EnvEntry{"", "x", true}));
  EXPECT_EQ(env_entry("NOEQ"), (EnvEntry{"NOEQ", "", false}));
  for (const char* text : {"A=b=c", "A=", "=x", "NOEQ", ""}) EXPECT_EQ(env_entry(text).text(), text);
}

#include "expand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "child.h"
#include "envlist.h"

namespace {

// A list's kinds, one letter each: p in process, a alone, s subshell, i in place.
std::vector<ExpandKind> kinds(const std::string& letters) {
  std::vector<ExpandKind> out;
  for (char c : letters)
    out.push_back(c == 'p' ? ExpandKind::InProcess
                  : c == 'a' ? ExpandKind::Alone
                  : c == 's' ? ExpandKind::Subshell
                             : ExpandKind::InPlace);
  return out;
}

// Every step from the list's start as the faster path takes them when all
// goes well: "a0" alone, "s0,1" a batch of subshells, "i2,3" one in place.
std::string plan(const std::string& letters, bool in_place_works = true) {
  const std::vector<ExpandKind> k = kinds(letters);
  std::string out;
  for (size_t from = 0;;) {
    ExpandStep step = plan_expand_step(k, from, in_place_works);
    if (step.entries.empty()) break;
    if (!out.empty()) out += " ";
    out += step.alone ? "a" : step.in_place ? "i" : "s";
    for (size_t e = 0; e < step.entries.size(); ++e) out += (e ? "," : "") + std::to_string(step.entries[e]);
    EXPECT_GT(step.next, from);
    from = step.next;
  }
  return out;
}

TEST(PlanExpandStep, Table) {
  struct Case {
    std::string kinds;
    bool in_place_works;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {"ppp", true, ""},
      {"a", true, "a0"},
      {"pap", true, "a1"},
      {"sps", true, "s0,2"},
      {"ssass", true, "s0,1 a2 s3,4"},
      // Too few in place in a row to be worth a batch of their own: subshells.
      {"siis", true, "s0,1,2,3"},
      // Three in a row (in-process ones between them do not count) run in place.
      {"sipiis", true, "s0 i1,3,4 s5"},
      // The list's last shell entries run in place however few.
      {"si", true, "s0,1"},
      {"i", true, "i0"},
      {"ipi", true, "i0,2"},
      // ... but only where a batch begins with them.
      {"iisi", true, "s0,1,2,3"},
      {"aii", true, "a0 i1,2"},
      // Once batch shells could not open our files, everything in subshells.
      {"sipiis", false, "s0,1,3,4,5"},
      {"iii", false, "s0,1,2"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.kinds, c.in_place_works), c.want) << c.kinds;
}

TEST(PlanExpandStep, BatchesHoldAtMostTheirPipes) {
  std::string letters(kMaxBatch + 5, 's');
  ExpandStep first = plan_expand_step(kinds(letters), 0, true);
  EXPECT_EQ(first.entries.size(), kMaxBatch);
  EXPECT_EQ(first.next, kMaxBatch);
  EXPECT_EQ(plan_expand_step(kinds(letters), first.next, true).entries.size(), 5u);
}

TEST(PlanExpandStep, StartsAnywhere) {
  // After a failed entry the path goes on from the one after it.
  EXPECT_EQ(plan_expand_step(kinds("sssas"), 2, true).entries, (std::vector<size_t>{2}));
  ExpandStep rest = plan_expand_step(kinds("sssas"), 4, true);
  EXPECT_EQ(rest.entries, (std::vector<size_t>{4}));
  EXPECT_FALSE(rest.alone);
}

}  // namespace

namespace {

// What is kept between commands lives in the state the run is handed, and
// nowhere else: without one, every command expands its list again.
TEST(ExpandState, KeepsTheStableEnvironmentBetweenCommands) {
  for (bool with_state : {false, true}) {
    ::Run run;
    std::atomic<size_t> started{0};
    run.children_started = &started;
    ExpandState state;
    if (with_state) run.expansion = &state;
    run.env_list = env_entries({"A=plain", "B='q  t'", "C=${B:-x}"});
    std::vector<std::string> first = command_env(run);
    EXPECT_EQ(command_env(run), first);
    EXPECT_EQ(started.load(), with_state ? 1u : 2u);
  }
}

}  // namespace

// A script too long for exec reaches bash in a memory file, read from its
// start; one holding a NUL is refused, as the per-entry path refuses it.
TEST(ExpandScriptFile, ReadFromItsStart) {
  UniqueFd fd;
  std::string err;
  ASSERT_TRUE(script_file("echo hi\n", &fd, &err)) << err;
  std::string data;
  ASSERT_TRUE(read_file("/proc/self/fd/" + std::to_string(fd.get()), &data, &err)) << err;
  EXPECT_EQ(data, "echo hi\n");
  UniqueFd none;
  EXPECT_FALSE(script_file(std::string("echo a\0b", 8), &none, &err));
  EXPECT_EQ(err, "NUL byte in the script");
  EXPECT_LT(none.get(), 0);
}

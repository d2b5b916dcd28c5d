/*
 * Tests how switches are read from the environment and how environment entries are split and
 * traced back to the recipe. For switches, each case sets one variable, reads them all through
 * program_env() and read_switches(), and checks both the resulting value and the list of errors: a
 * refused value adds one error and leaves the default in force. The entry tests need no
 * environment; they build their lists by hand.
 */
#include "run.h"

#include <gtest/gtest.h>

#include "test_util.h"

TEST(RunSwitches, JobsFromTheEnvironment) {
  const size_t cores = usable_cores();
  ASSERT_GE(cores, 1u);
  // The default is capped as well: a machine with more usable cores than kMaxJobs gets kMaxJobs.
  const size_t fallback = std::min(cores, kMaxJobs);
  struct {
    std::optional<std::string> value;
    size_t jobs;
    bool refused;
  } cases[] = {
      {std::nullopt, fallback, false},
      {"", fallback, false},
      {"1", 1, false},
      {"7", 7, false},
      {"007", 7, false},
      {"128", 128, false},
      // Anything but a whole number from 1 to 128 is refused; the default stays.
      {"129", fallback, true},
      {"100000000000000000000000", fallback, true},
      {"0", fallback, true},
      {"-2", fallback, true},
      {"3x", fallback, true},
      {" 3", fallback, true},
  };
  for (const auto& c : cases) {
    // An empty value counts as unset, so it gives the default without an error, while " 3" is
    // refused for its blank.
    ScopedEnv jobs("RUVD_JOBS", c.value);
    std::vector<std::string> errors;
    EXPECT_EQ(read_switches(program_env(), &errors).jobs, c.jobs) << c.value.value_or("<unset>");
    EXPECT_EQ(errors.size(), c.refused ? 1u : 0u) << c.value.value_or("<unset>");
  }
}

// Every switch, with the values it takes and some it refuses.
TEST(RunSwitches, EachSwitchStrictly) {
  struct {
    const char* name;
    const char* value;
    bool refused;
    bool (*check)(const Switches&);
  } cases[] = {
      {"RUVD_SANDBOX", "yes", false, [](const Switches& s) { return s.sandbox; }},
      {"RUVD_SANDBOX", "ON", false, [](const Switches& s) { return s.sandbox; }},
      {"RUVD_SANDBOX", "hayır", false, [](const Switches& s) { return !s.sandbox; }},
      {"RUVD_SANDBOX", "ja", true, [](const Switches& s) { return !s.sandbox; }},
      {"RUVD_STRICT", "true", false, [](const Switches& s) { return s.strict; }},
      {"RUVD_STRICT", "0", false, [](const Switches& s) { return !s.strict; }},
      {"RUVD_STRICT", "strict", true, [](const Switches& s) { return !s.strict; }},
      {"RUVD_EXPAND", "each", false, [](const Switches& s) { return s.expand_each; }},
      {"RUVD_EXPAND", "fast", false, [](const Switches& s) { return !s.expand_each; }},
      {"RUVD_EXPAND", "bogus", true, [](const Switches& s) { return !s.expand_each; }},
      {"RUVD_LIBS", "objdump", false, [](const Switches& s) { return s.libs_objdump; }},
      {"RUVD_LIBS", "elf", false, [](const Switches& s) { return !s.libs_objdump; }},
      {"RUVD_LIBS", "foo", true, [](const Switches& s) { return !s.libs_objdump; }},
      {"RUVD_COMPRESS", "lzip", false, [](const Switches& s) { return !s.compress_parallel; }},
      {"RUVD_COMPRESS", "gzip", true, [](const Switches& s) { return !s.compress_parallel; }},
      {"RUVD_QA", "off", false, [](const Switches& s) { return !s.qa; }},
      {"RUVD_QA", "EVET", false, [](const Switches& s) { return s.qa; }},
      {"RUVD_QA", "none", true, [](const Switches& s) { return s.qa; }},
      {"RUVD_STALL", "86400", false, [](const Switches& s) { return s.stall == 86400; }},
      {"RUVD_STALL", "0", true, [](const Switches& s) { return s.stall == 60; }},
      {"RUVD_STALL", "30s", true, [](const Switches& s) { return s.stall == 60; }},
      {"RUVD_FETCH_JOBS", "8", false, [](const Switches& s) { return s.fetch_jobs == 8; }},
      {"RUVD_FETCH_JOBS", "129", true, [](const Switches& s) { return s.fetch_jobs == 4; }},
  };
  // RUVD_LIBS=objdump is accepted only when the tool is found on the PATH, so the table needs a
  // PATH that holds it.
  ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
  for (const auto& c : cases) {
    ScopedEnv env(c.name, c.value);
    std::vector<std::string> errors;
    Switches s = read_switches(program_env(), &errors);
    // In the refused rows the check looks for the default, such as 60 for stall or 4 for
    // fetch_jobs, which shows that the bad value was not partly applied.
    EXPECT_TRUE(c.check(s)) << c.name << "=" << c.value;
    // Must stop the test on a mismatch, because errors[0] is read next.
    ASSERT_EQ(errors.size(), c.refused ? 1u : 0u) << c.name << "=" << c.value;
    if (c.refused) {
      EXPECT_EQ(errors[0].rfind(std::string("geçersiz ayar: ") + c.name + "=", 0), 0u) << errors[0];
    }
  }
  // A tool that is not on the PATH.
  TempDir empty;
  // The value objdump is valid in itself, but an empty directory as the whole PATH makes the
  // lookup fail, and that is reported as a refused setting too.
  ScopedEnv bare("PATH", empty.path);
  ScopedEnv libs("RUVD_LIBS", "objdump");
  std::vector<std::string> errors;
  read_switches(program_env(), &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "geçersiz ayar: RUVD_LIBS=objdump objdump ister, ama objdump PATH üzerinde bulunamadı");
}

// The third field records whether there was an equals sign. It is what tells "A=" from "NOEQ", so
// that text() can give back the exact input.
TEST(RunEnvEntry, SplitAtTheFirstEquals) {
  EXPECT_EQ(env_entry("A=b=c"), (EnvEntry{"A", "b=c", true}));
  EXPECT_EQ(env_entry("A="), (EnvEntry{"A", "", true}));
  EXPECT_EQ(env_entry("=x"), (EnvEntry{"", "x", true}));
  EXPECT_EQ(env_entry("NOEQ"), (EnvEntry{"NOEQ", "", false}));
  for (const char* text : {"A=b=c", "A=", "=x", "NOEQ", ""}) EXPECT_EQ(env_entry(text).text(), text);
}

TEST(RecipeTextEntries, TheRecipesOwnAndWhatNamesThem) {
  std::vector<EnvEntry> list = env_entries({"A=$B", "B=x ${url}y", "C=$(printenv url)", "D=$curl $urls url_x",
                                            "E=plain", "F=$A"});
  // The last field marks the entry as the recipe's own text, and the marking of the other entries
  // starts from here.
  list.push_back({"url", "$(touch x)", true, true});
  // B names url, A names B, F names A, C names url as a word of a command;
  // curl, urls and url_x are other names.
  EXPECT_EQ(recipe_text_entries(list), (std::vector<bool>{true, true, true, false, false, true, true}));
  // A reference to url is not enough by itself: with no entry from the recipe in the list, nothing
  // is marked.
  EXPECT_EQ(recipe_text_entries(env_entries({"A=$url"})), std::vector<bool>{false});
}

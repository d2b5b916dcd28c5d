/*
 * Puts values into one environment variable and checks what SwitchReader answers and what it notes
 * in `errors`. The variable is set before program_env() fills the reader's `env`, and the
 * questions come last. A refused value doesn't stop anything: the caller gets its own default back
 * and one message is added. Messages pile up in the reader, so the loops make a new one for each
 * value.
 */
#include "switches.h"

#include <gtest/gtest.h>

#include "test_util.h"

TEST(SwitchReader, OnOffForms) {
  struct {
    const char* value;
    int expect;  // 1 on, 0 off, -1 refused
  } cases[] = {
      {"1", 1},    {"yes", 1},   {"YES", 1},   {"True", 1},   {"on", 1},     {"evet", 1},  {"EVET", 1},
      {"0", 0},    {"no", 0},    {"false", 0}, {"OFF", 0},    {"hayır", 0},  {"HAYIR", 0}, {"hayir", 0},
      {"2", -1},   {"y", -1},    {"enable", -1}, {" 1", -1},  {"1 ", -1},    {"onn", -1},  {"-1", -1},
  };
  for (const auto& c : cases) {
    ScopedEnv env("RUVD_TEST_SWITCH", c.value);
    // With both defaults tried, a refused value is seen to give back the caller's default and not
    // a fixed "off": "2" gives false, then true. An accepted value must come out the same both
    // times.
    for (bool fallback : {false, true}) {
      SwitchReader r;
      r.env = program_env();
      bool got = r.on_off("RUVD_TEST_SWITCH", fallback);
      if (c.expect < 0) {
        EXPECT_EQ(got, fallback) << c.value;
        ASSERT_EQ(r.errors.size(), 1u) << c.value;
        EXPECT_EQ(r.errors[0], std::string("geçersiz ayar: RUVD_TEST_SWITCH=\"") + c.value +
                                   "\"; kabul edilen: 1/0, yes/no, true/false, on/off, evet/hayır");
      } else {
        EXPECT_EQ(got, c.expect == 1) << c.value;
        EXPECT_TRUE(r.errors.empty()) << c.value;
      }
    }
  }
}

TEST(SwitchReader, UnsetAndEmptyKeepTheDefault) {
  // The first value has no string at all (unset), the second an empty one; neither counts as a
  // mistake.
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("RUVD_TEST_SWITCH", v);
    SwitchReader r;
    r.env = program_env();
    EXPECT_TRUE(r.on_off("RUVD_TEST_SWITCH", true));
    EXPECT_EQ(r.number("RUVD_TEST_SWITCH", 1, 9, 4), 4u);
    EXPECT_EQ(r.word("RUVD_TEST_SWITCH", {"a", "b"}, "b"), "b");
    EXPECT_TRUE(r.errors.empty());
  }
}

TEST(SwitchReader, Numbers) {
  struct {
    const char* value;
    // 0 is free to mark a refusal because the range asked for starts at 1. "007" is accepted as 7.
    size_t expect;  // 0: refused
  } cases[] = {
      {"1", 1}, {"128", 128}, {"007", 7}, {"0", 0}, {"129", 0}, {"-3", 0}, {"+3", 0}, {"3x", 0},
      {" 3", 0}, {"abc", 0}, {"1e3", 0}, {"3.0", 0}, {"100000000000000000000000000", 0},
  };
  for (const auto& c : cases) {
    ScopedEnv env("RUVD_TEST_SWITCH", c.value);
    SwitchReader r;
    r.env = program_env();
    size_t got = r.number("RUVD_TEST_SWITCH", 1, 128, 5);
    if (c.expect == 0) {
      EXPECT_EQ(got, 5u) << c.value;
      ASSERT_EQ(r.errors.size(), 1u) << c.value;
      EXPECT_EQ(r.errors[0], std::string("geçersiz ayar: RUVD_TEST_SWITCH=\"") + c.value +
                                 "\"; kabul edilen: 1 ile 128 arası bir tam sayı");
    } else {
      EXPECT_EQ(got, c.expect) << c.value;
      EXPECT_TRUE(r.errors.empty()) << c.value;
    }
  }
}

TEST(SwitchReader, WordsAndTools) {
  {
    ScopedEnv env("RUVD_TEST_SWITCH", "Each");
    SwitchReader r;
    r.env = program_env();
    // Words are compared with their case, unlike on_off, which takes "YES": "Each" is refused
    // though "each" is listed.
    EXPECT_EQ(r.word("RUVD_TEST_SWITCH", {"fast", "each"}, "fast"), "fast");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "geçersiz ayar: RUVD_TEST_SWITCH=\"Each\"; kabul edilen: fast, each");
  }
  TempDir tmp;
  SwitchReader r;
  r.env = program_env();
  // The search goes through `path`, so plzip is missing here even on a machine that has it.
  r.path = tmp.path;
  r.need_tool("RUVD_COMPRESS", "plzip", "plzip");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "geçersiz ayar: RUVD_COMPRESS=plzip plzip ister, ama plzip PATH üzerinde bulunamadı");
  // Without this the plzip message would still be there for the last check.
  r.errors.clear();
  r.path = "/usr/bin:/bin";
  r.need_tool("RUVD_LIBS", "objdump", "objdump");
  EXPECT_TRUE(r.errors.empty());
}

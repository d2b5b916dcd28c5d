/*
 * Checks how shell variable references are read and how text is quoted for the shell. Both tests
 * compare strings only and start no shell.
 */
#include "shell.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Shell, ReferenceName) {
  // end is the index just past the name, not past the closing brace: "${B:-x}" gives 3. A refused
  // name can still be filled in, as with "$IFS", so the return value decides.
  struct Case {
    std::string text;
    bool length;
    bool ok;
    bool braced;
    std::string name;
    size_t end;
  } cases[] = {
      {"$A", false, true, false, "A", 2},
      {"$FOO_1x", false, true, false, "FOO_1x", 7},
      {"${B}c", false, true, true, "B", 3},
      {"${B:-x}", false, true, true, "B", 3},
      {"${#B}", true, true, true, "B", 4},
      {"${#B}", false, false, true, "", 2},
      {"$1", false, false, false, "1", 2},
      {"$", false, false, false, "", 1},
      {"${", false, false, true, "", 2},
      {"$IFS", false, false, false, "IFS", 4},        // the shell's own
      {"$BASH_ENV", false, false, false, "BASH_ENV", 9},
      {"$LC_ALL", false, false, false, "LC_ALL", 7},
  };
  for (const Case& c : cases) {
    Reference ref;
    EXPECT_EQ(reference_name(c.text, 0, c.length, &ref), c.ok) << c.text;
    EXPECT_EQ(ref.braced, c.braced) << c.text;
    EXPECT_EQ(ref.name, c.name) << c.text;
    EXPECT_EQ(ref.end, c.end) << c.text;
  }
  EXPECT_TRUE(name_ends_here("$A", 2));
  EXPECT_TRUE(name_ends_here("$A/b", 2));
  // The bytes c3 a7 are one UTF-8 letter, and such a byte does not end the name.
  EXPECT_FALSE(name_ends_here("$A\xc3\xa7", 2));
}

}  // namespace

// A plain word stays as it is ("#" inside a word is no comment); anything
// the shell would act on is quoted.
TEST(Shell, ShellText) {
  // A single quote closes the quoted part, stands escaped, then reopens it.
  struct { const char* in; const char* out; } cases[] = {
      {"/work/src/zlib-1.3", "/work/src/zlib-1.3"},
      {"/tl/zlib#1.3-1", "/tl/zlib#1.3-1"},
      {"#x", "'#x'"},
      {"a b", "'a b'"},
      {"$(cmd)", "'$(cmd)'"},
      {"it's", "'it'\\''s'"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(shell_text(c.in), c.out) << c.in;
}

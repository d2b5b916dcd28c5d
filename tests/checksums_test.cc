/*
 * Tests the rewriting of a recipe's checksum section and the report about it, on texts held in
 * tables. Each text is parsed by recipe_ini, and replace_checksum_section gets both the raw text
 * and the parsed form. What it returns is parsed again and handed to same_but_checksums, so an
 * edit is checked both as text and as data. plan_checksum_changes is tested apart, from a parsed
 * recipe and a list of digests.
 */
#include "checksums.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// A text that does not parse marks the test as failed, with the reader's message, but the test
// goes on with whatever was read: ASSERT_TRUE cannot be used in a function that returns a value.
Ini recipe_ini(const std::string& text) {
  Ini ini;
  std::string err;
  EXPECT_TRUE(ini_parse(text, IniMode::Recipe, kRecipeRawSections, &ini, &err)) << err;
  return ini;
}

const std::vector<ChecksumEntry> kTwo = {{"1", "aaa"}, {"2", "bbb"}};

}  // namespace

// New lines stand where the section's first key line stood, or straight after the header when it
// had none. In the first case "1 = eski" and "3 = fazla" go, both sums land under "# kaynak 1",
// and the blank line between the old keys stays, now after the sums.
TEST(ChecksumSection, ReplacesOnlyTheKeyLines) {
  struct Case {
    const char* name;
    std::string section, in, out;
  } cases[] = {
      {"comments, blank lines and other sections stay", "sha256",
       "# başlık\n[paket]\ntanim = x ; y\n\n[sha256]\n# kaynak 1\n1 = eski\n\n3 = fazla\n[derle]\nkomut = a\n",
       "# başlık\n[paket]\ntanim = x ; y\n\n[sha256]\n# kaynak 1\n1 = aaa\n2 = bbb\n\n[derle]\nkomut = a\n"},
      {"added at the end, after a blank line", "sha256", "[paket]\ntanim = x",
       "[paket]\ntanim = x\n\n[sha256]\n1 = aaa\n2 = bbb\n"},
      {"CRLF kept and used for new lines", "sha512", "[sha512]\r\n1 = x\r\n[derle]\r\nkomut = a\r\n",
       "[sha512]\r\n1 = aaa\r\n2 = bbb\r\n[derle]\r\nkomut = a\r\n"},
      {"empty section gets its lines after the header", "sha256", "[sha256]\n[pakur]\nkomut = b\n",
       "[sha256]\n1 = aaa\n2 = bbb\n[pakur]\nkomut = b\n"},
      {"header on the last line without a line feed", "sha256", "[paket]\n[sha256]",
       "[paket]\n[sha256]\n1 = aaa\n2 = bbb\n"},
      {"a repeated header loses its keys too", "sha256", "[sha256]\n1 = x\n[paket]\n[sha256]\n2 = y\n",
       "[sha256]\n1 = aaa\n2 = bbb\n[paket]\n[sha256]\n"},
      {"continued value is one key line", "sha256", "[sha256]\n1 = ab\\\n  cd\n[derle]\n",
       "[sha256]\n1 = aaa\n2 = bbb\n[derle]\n"},
      {"a script line that looks like a key is not touched", "sha256", "[derle]\nsha256 = 1\n[sha256]\n1=x\n",
       "[derle]\nsha256 = 1\n[sha256]\n1 = aaa\n2 = bbb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text goes in twice, raw and parsed; the two must belong together, as the parsed
    // form tells which lines are keys.
    std::string got = replace_checksum_section(c.in, recipe_ini(c.in), c.section, kTwo);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(same_but_checksums(recipe_ini(c.in), recipe_ini(got), c.section, kTwo));
  }
  // Nothing to write and no section: the text as it was.
  EXPECT_EQ(replace_checksum_section("[paket]\n", recipe_ini("[paket]\n"), "sha256", {}), "[paket]\n");
}

// Which lines are key lines is what the INI reader says, where a quote or a
// backslash could make a guess line by line go wrong.
TEST(ChecksumSection, KeyLinesAreWhatTheReaderRead) {
  // In the case of the value over several lines, "[derle]" lies between the backquotes, so it is
  // part of the value and no header: the three lines go as one key, and "# c" stays.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"a quoted key name holding a delimiter and a quote opens no value", "[sha256]\n\"a=`\" = q\n# kaynak 2\n2 = x\n",
       "[sha256]\n1 = aaa\n2 = bbb\n# kaynak 2\n"},
      {"nor does it elsewhere, hiding the section's header", "[paket]\n\"a=`\" = q\n[sha256]\n1 = x\n",
       "[paket]\n\"a=`\" = q\n[sha256]\n1 = aaa\n2 = bbb\n"},
      {"a backslash after a closed quoted value continues nothing", "[sha256]\n1 = `x` \\\n# kaynak 2\n2 = y\n",
       "[sha256]\n1 = aaa\n2 = bbb\n# kaynak 2\n"},
      {"a quoted value over several lines goes whole", "[sha256]\n1 = `x\n[derle]\ny`\n# c\n", "[sha256]\n1 = aaa\n2 = bbb\n# c\n"},
      {"the blank line ending a continued value stays", "[sha256]\n1 = x\\\n\n# c\n", "[sha256]\n1 = aaa\n2 = bbb\n\n# c\n"},
      {"indented key lines and a byte-order mark", "\xEF\xBB\xBF[sha256]\r\n  1 = x\r\n", "\xEF\xBB\xBF[sha256]\r\n1 = aaa\r\n2 = bbb\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = replace_checksum_section(c.in, recipe_ini(c.in), "sha256", kTwo);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(same_but_checksums(recipe_ini(c.in), recipe_ini(got), "sha256", kTwo));
  }
}

TEST(ChecksumSection, WhichSectionAndTheReadBackCheck) {
  EXPECT_EQ(checksum_section(recipe_ini("[paket]\n")), "sha256");
  EXPECT_EQ(checksum_section(recipe_ini("[sha512]\n1 = x\n")), "sha512");
  // An empty [sha256] wins over a filled [sha512], even when it comes later; [sha512] is chosen
  // only where it stands alone.
  EXPECT_EQ(checksum_section(recipe_ini("[sha512]\n1 = x\n[sha256]\n")), "sha256");

  Ini old = recipe_ini("[paket]\ntanim = x\n[sha256]\n1 = eski\n");
  EXPECT_TRUE(same_but_checksums(old, recipe_ini("[paket]\ntanim = x\n[sha256]\n1 = aaa\n2 = bbb\n"), "sha256", kTwo));
  // Anything else that changed, or checksums other than the intended ones, fail the check.
  EXPECT_FALSE(same_but_checksums(old, recipe_ini("[paket]\ntanim = y\n[sha256]\n1 = aaa\n2 = bbb\n"), "sha256", kTwo));
  // Entry 2 is missing here, so a partly written section does not pass.
  EXPECT_FALSE(same_but_checksums(old, recipe_ini("[paket]\ntanim = x\n[sha256]\n1 = aaa\n"), "sha256", kTwo));
  // An added section counts as a change even when it holds no keys.
  EXPECT_FALSE(same_but_checksums(old, recipe_ini("[paket]\ntanim = x\n[x]\n[sha256]\n1 = aaa\n2 = bbb\n"), "sha256",
                                  kTwo));
}

// What -g reports and whether it writes, decided from the recipe and the
// digests alone.
TEST(ChecksumChanges, Plan) {
  // `entries` are the digests the recipe should have, `lines` the expected report in its exact
  // order, and `changed` is false only where each line says "aynı".
  struct Case {
    const char* name;
    std::string recipe;
    std::vector<ChecksumEntry> entries;
    std::vector<std::string> lines;
    bool changed;
  } cases[] = {
      {"no section: every entry is new", "[paket]\n", kTwo, {"1: yeni aaa", "2: yeni bbb"}, true},
      {"the same digests, one in upper case", "[sha256]\n1 = aaa\n2 = BBB\n", kTwo, {"1: aynı aaa", "2: aynı bbb"},
       false},
      {"one different", "[sha256]\n1 = aaa\n2 = ccc\n", kTwo, {"1: aynı aaa", "2: eski ccc yeni bbb"}, true},
      {"leading zeros name the same position", "[sha256]\n01 = aaa\n002 = bbb\n", kTwo, {"1: aynı aaa", "2: aynı bbb"},
       false},
      {"no entries: every line goes", "[sha256]\n1 = aaa\n", {}, {"1: silindi aaa"}, true},
      {"bad and repeated keys go first, then unnamed positions", "[sha256]\nx = q\n1 = aaa\n01 = r\n0 = z\n7 = s\n3 = t\n",
       {{"1", "aaa"}}, {"1: aynı aaa", "x: silindi q", "01: silindi r", "0: silindi z", "3: silindi t", "7: silindi s"},
       true},
      {"the other section is not looked at", "[sha512]\n1 = aaa\n", {{"1", "aaa"}}, {"1: yeni aaa"}, true},
  };
  for (const Case& c : cases) {
    // Digests are compared without regard to case and reported as the entry spells them, so BBB
    // against bbb gives "2: aynı bbb". With the bad keys, entry 1 matches first; x, 01 (position 1
    // again) and 0 follow in recipe order, then the positions without an entry in ascending order,
    // 3 before 7.
    ChecksumChanges got = plan_checksum_changes(recipe_ini(c.recipe), "sha256", c.entries);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
  }
}

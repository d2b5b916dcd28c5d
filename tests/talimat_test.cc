/*
 * Runs tables of strings through three parsers of recipe text: the recipe name, the pin at the end
 * of a git address, and a source's order number. Each reports a refusal its own way:
 * split_recipe_name returns false, git_pin leaves kind and ref empty, and order_position gives an
 * empty string.
 */
#include "talimat.h"

#include <gtest/gtest.h>

TEST(RecipeName, Cut) {
  // A dash before the "#" belongs to the name, as in "gtk-doc". The release ends at the next "-"
  // or "#", so "foo#1.0-2-x" gives release "2" and drops the "x".
  struct { const char* in; bool ok; const char* name; const char* version; const char* release; } cases[] = {
      {"zlib#1.2.13-1", true, "zlib", "1.2.13", "1"},
      {"gtk-doc#1.33.2-2", true, "gtk-doc", "1.33.2", "2"},
      {"foo#1.0-2-x", true, "foo", "1.0", "2"},
      {"foo#1.0-2#x", true, "foo", "1.0", "2"},
      {"foo", false, "", "", ""},
      {"foo#1.0", false, "", "", ""},
      // Empty pieces and control bytes (anywhere, also in the ignored tail).
      {"#1.0-2", false, "", "", ""},
      {"foo#-2", false, "", "", ""},
      {"foo#1.0-", false, "", "", ""},
      {"foo#1.0--3", false, "", "", ""},
      {"fo\no#1.0-2", false, "", "", ""},
      {"foo#1.0-2#\t", false, "", "", ""},
      {"foo#1.0-2\x7f", false, "", "", ""},
      {"foo#1.0-2\r", false, "", "", ""},
  };
  for (auto& c : cases) {
    Talimat t;
    ASSERT_EQ(split_recipe_name(c.in, &t), c.ok) << c.in;
    // After a refusal the fields aren't looked at.
    if (!c.ok) continue;
    EXPECT_EQ(t.name, c.name) << c.in;
    EXPECT_EQ(t.version, c.version) << c.in;
    EXPECT_EQ(t.release, c.release) << c.in;
  }
}

TEST(GitPin, KindRefAndBase) {
  struct {
    const char* address;
    const char* kind;
    const char* ref;
    // What is left once the pin is cut off. When no pin is recognized, as with an empty ref or a
    // second "#", it is the whole address.
    const char* base;
  } pins[] = {
      {"https://g/r.git#tag=v1.2", "tag", "v1.2", "https://g/r.git"},
      {"https://g/r.git#commit=abc123", "commit", "abc123", "https://g/r.git"},
      {"https://g/r.git#branch=dev#x", "", "", "https://g/r.git#branch=dev#x"},
      {"https://g/r.git#branch=stable", "branch", "stable", "https://g/r.git"},
      {"https://g/r.git#tag=", "", "", "https://g/r.git#tag="},
      {"https://g/r.git", "", "", "https://g/r.git"},
  };
  for (const auto& p : pins) {
    std::string base;
    GitPin pin = git_pin(p.address, &base);
    EXPECT_EQ(pin.kind, p.kind) << p.address;
    EXPECT_EQ(pin.ref, p.ref) << p.address;
    EXPECT_EQ(base, p.base) << p.address;
  }
}

// One parser for every order: the checksum writer, the warnings and the
// verification all read "01" as the first source, and none reads "0".
TEST(Order, Position) {
  // The position is text, not a number: leading zeros go, so "0010" gives "10", and a value too
  // long for any integer type comes back whole instead of overflowing.
  struct { const char* order; const char* position; } cases[] = {
      {"1", "1"}, {"01", "1"}, {"0010", "10"}, {"12", "12"}, {"0", ""}, {"000", ""}, {"", ""},
      {"1a", ""}, {" 1", ""}, {"-1", ""}, {"+1", ""}, {"99999999999999999999999", "99999999999999999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(order_position(c.order), c.position) << c.order;
}

#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Error texts show values this way.
TEST(Text, Quote) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\"b\\c\n\t\r", "\"a\\\"b\\\\c\\n\\t\\r\""},
      {"ğü€😀", "\"ğü€😀\""},
      {"\xff.\xe2\x80", "\"\\xff.\\xe2\\x80\""},
      {"\xC0\xAF\xED\xA0\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\""},
      {"\xC2\xA0\xEF\xBB\xBF\xC2\x85", "\"\\u00a0\\ufeff\\u0085\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.first), c.second) << c.first;
  EXPECT_EQ(quote_text(std::string("\x01\x7f\a\b\f\v\0", 7)), "\"\\x01\\x7f\\a\\b\\f\\v\\x00\"");
}

// Every Unicode space is one at either end of a text; characters next to
// them in the tables, broken sequences and lone bytes of a space are not.
TEST(Text, UnicodeSpaceAtBothEnds) {
  const char* spaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                          "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* sp : spaces) {
    std::string s = sp;
    EXPECT_EQ(space_prefix_len(s + "x"), s.size()) << quote_text(s);
    EXPECT_EQ(space_suffix_len("x" + s), s.size()) << quote_text(s);
    EXPECT_EQ(trim_space(s + "a" + s + "b" + s), "a" + s + "b") << quote_text(s);
  }
  const char* others[] = {"x", "\x1F", "\xC2\x84", "\xE2\x80\x8B", "\xE2\x80\xAE", "\xE3\x80\x81",
                          "\xA0", "\x80\x80", "\xE2\x80", "\xEF\xBB\xBF", "\xFF"};
  for (const char* o : others) {
    std::string s = o;
    EXPECT_EQ(space_prefix_len(s + " "), 0u) << quote_text(s);
    EXPECT_EQ(space_suffix_len(" " + s), 0u) << quote_text(s);
  }
  EXPECT_EQ(split_fields("\xE3\x80\x80" "a\xC2\xA0" "b \xE2\x80\x8B" "c\n"),
            (std::vector<std::string>{"a", "b", "\xE2\x80\x8B" "c"}));
}

}  // namespace

TEST(LowerAscii, OnlyAsciiLetters) {
  struct { const char* in; const char* out; } cases[] = {
      {"SIGTERM", "sigterm"}, {"Evet", "evet"}, {"HAYIR", "hayir"}, {"İ Ş ı", "İ Ş ı"}, {"a-Z_9", "a-z_9"}, {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(lower_ascii(c.in), c.out) << c.in;
}

// A control byte anywhere (DEL too, a TAB or a line break) makes a name one
// to quote on a message line; bytes above 127 stay as they are.
TEST(Text, QuoteIfControl) {
  struct { const char* in; bool control; const char* shown; } cases[] = {
      {"usr/lib/libz.so", false, "usr/lib/libz.so"},
      {"", false, ""},
      {"ağaç", false, "ağaç"},
      {"a\nb", true, "\"a\\nb\""},
      {"a\tb", true, "\"a\\tb\""},
      {"\x7f", true, "\"\\x7f\""},
      {"\x1b[31m", true, "\"\\x1b[31m\""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(has_control_byte(c.in), c.control) << c.in;
    EXPECT_EQ(quote_if_control(c.in), c.shown) << c.in;
  }
}

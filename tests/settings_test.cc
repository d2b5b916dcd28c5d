/*
 * Feeds tables of inputs to the template, directory and named-line helpers and compares each
 * result with its message. The helpers report failure through their return value, and the text
 * that explains it comes back in a separate string. Each table row starts with fresh result and
 * error strings, so no row depends on another.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "test_util.h"

TEST(Settings, TemplateOutcome) {
  // An unknown field stops execution but keeps the text written before it, so "a {{.}} {{.Foo}} b"
  // leaves "a -j2 ". An unclosed action fails parsing with executed still true, so parsed must be
  // looked at first.
  struct { const char* text; bool parsed, executed; const char* out; const char* error_start; } cases[] = {
      {"", true, true, "", ""},
      {"make {{.}} install", true, true, "make -j2 install", ""},
      {"a {{.}} {{.Foo}} b", true, false, "a -j2 ", "template: tpl:1:"},
      {"x {{ .", false, true, "", "template: tpl:1: "},
  };
  for (const auto& c : cases) {
    TemplateOutcome r = run_template(c.text, "-j2");
    EXPECT_EQ(r.parsed, c.parsed) << c.text;
    EXPECT_EQ(r.executed, c.executed) << c.text;
    EXPECT_EQ(r.out, c.out) << c.text;
    // Compares only the start of the error; an empty error_start matches any text.
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << c.text << ": " << r.error;
  }
}

TEST(Settings, DirectorySettings) {
  // "//./" and "/a/.." both resolve to the root and are refused, yet the message quotes the value
  // as given.
  struct { const char* value; bool ok; const char* why; } cases[] = {
      {"/tmp/derle", true, ""},
      {"derle", true, ""},
      {"", false, "geçersiz dizin ayarı: SRC boş"},
      {"/", false, "geçersiz dizin ayarı: SRC=/ kök dizini"},
      {"//./", false, "geçersiz dizin ayarı: SRC=//./ kök dizini"},
      {"/a/..", false, "geçersiz dizin ayarı: SRC=/a/.. kök dizini"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(dir_setting_ok("SRC", c.value, &why), c.ok) << c.value;
    EXPECT_EQ(why, c.why) << c.value;
  }
}

// A named line goes on to [build_type], then to [install_type], under the
// line's own value; the first section that lacks it is named.
TEST(Settings, NamedLineHandOver) {
  ::Run run;
  run.config = parse_ini_text(
      "[build_type]\ncmake = cmake -B build\nzincir = install_type\n[install_type]\nzincir = make install\n",
      IniMode::Config);
  struct { const char* result; const char* value; bool ok; const char* out; const char* err; } cases[] = {
      {"make", "cmake", true, "make", ""},
      {"build_type", "cmake", true, "cmake -B build", ""},
      {"build_type", "zincir", true, "make install", ""},
      {"install_type", "zincir", true, "make install", ""},
      {"build_type", "yok", false, "", "yapılandırmanın [build_type] bölümünde \"yok\" yok"},
      {"install_type", "cmake", false, "", "yapılandırmanın [install_type] bölümünde \"cmake\" yok"},
      {"build_type", "", false, "", "yapılandırmanın [build_type] bölümünde \"\" yok"},
  };
  for (const auto& c : cases) {
    // result is both input and output. With "build_type" and "zincir", the first section yields
    // "install_type", and the second turns that into "make install".
    std::string result = c.result, err;
    EXPECT_EQ(hand_over_named_line(run, c.value, &result, &err), c.ok) << c.result << " " << c.value;
    EXPECT_EQ(result, c.out) << c.result << " " << c.value;
    EXPECT_EQ(err, c.err) << c.result << " " << c.value;
  }
}

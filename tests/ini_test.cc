/*
 * Checks the INI reader's exact results: each test turns a text or a file into an Ini with
 * ini_parse or ini_load, then asks it for values, keys or script text and compares them with
 * literals. The same grammar is read in two modes, and most tables pair a text with its mode
 * because the modes differ on inline comments, repeated keys and script sections. Failure tests
 * compare whole messages, so a reworded error breaks them. The position tests at the end cut the
 * recorded byte ranges out of the input again, which ties the offsets to the text exactly as it
 * was passed in.
 */
#include "ini.h"

#include "text.h"

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using Strings = std::vector<std::string>;
constexpr IniMode C = IniMode::Config;
constexpr IniMode R = IniMode::Recipe;

// The recipe file's script sections, as its loader names them.
const IniRawSections kRaw{"derle", "pakur"};
// Just the recipe mode has script sections. In the configuration a [derle] header therefore opens
// an ordinary section of keys, which several tables rely on. Both results are references to
// objects that outlive the call.
const IniRawSections& raw_of(IniMode m) {
  static const IniRawSections none;
  return m == R ? kRaw : none;
}

const char* mode_name(IniMode m) { return m == C ? "config" : "recipe"; }

// Uses EXPECT, not ASSERT, because a fatal assertion cannot stand in a function that returns a
// value. After a failed parse the caller goes on with whatever the Ini holds, so the first
// reported failure is the one to read.
Ini parse_ok(const std::string& text, IniMode mode) {
  Ini ini;
  std::string err;
  EXPECT_TRUE(ini_parse(text, mode, raw_of(mode), &ini, &err)) << mode_name(mode) << " " << quote_text(text) << ": " << err;
  return ini;
}

// One text and one lookup in it. The text is a plain C string, so a row cannot hold a NUL byte;
// those inputs have a test of their own.
struct ValueCase {
  IniMode mode;
  const char* text;
  const char* section;
  const char* key;
  const char* want;
};

// An absent key or section also reads as "", so a row wanting "" cannot tell an empty value from a
// missing one. The [ paket ] rows use this: the name keeps its spaces, so the lookup of "paket"
// finds nothing. In the configuration single and plain double quotes do not protect a comment
// sign: 'a;b' is cut to 'a, and with its closing quote gone the opening one stays.
TEST(IniValue, Table) {
  const ValueCase cases[] = {
      // Inline comments: cut in the configuration only, quoted values protect.
      {C, "k = v ; comment\n", "DEFAULT", "k", "v"},
      {R, "k = v ; comment\n", "DEFAULT", "k", "v ; comment"},
      {C, "k = http://x.org/a#frag\n", "DEFAULT", "k", "http://x.org/a"},
      {C, "k = `cd {{.}}; make` # note\n", "DEFAULT", "k", "cd {{.}}; make"},
      {C, "k = \"\"\"a;b#c\"\"\"\n", "DEFAULT", "k", "a;b#c"},
      {C, "k = 'a;b'\n", "DEFAULT", "k", "'a"},
      {C, "k = \"a#b\"\n", "DEFAULT", "k", "\"a"},
      {C, "k = #all gone\n", "DEFAULT", "k", ""},
      // Surrounding quotes.
      {R, "k = 'a'\n", "DEFAULT", "k", "a"},
      {R, "k = ''\n", "DEFAULT", "k", ""},
      {R, "k = 'a'b'\n", "DEFAULT", "k", "'a'b'"},
      {R, "k = \"q\"\n", "DEFAULT", "k", "q"},
      {R, "k = '\"q\"'\n", "DEFAULT", "k", "\"q\""},
      {R, "k = \"'q'\"\n", "DEFAULT", "k", "'q'"},
      {R, "k = '\n", "DEFAULT", "k", "'"},
      {R, "k = \"a\nb = 1\n", "DEFAULT", "k", "\"a"},  // one double quote opens nothing
      // Quoted values.
      {R, "k = `a`b`c\n", "DEFAULT", "k", "a`b"},
      {R, "k = ` keep ; # `\n", "DEFAULT", "k", " keep ; # "},
      {R, "k = `one\n  two\n[x]\n# three\nend` ignored\nz = 1\n", "DEFAULT", "k",
       "one\n  two\n[x]\n# three\nend"},
      {R, "k = `one\n  two\n[x]\n# three\nend` ignored\nz = 1\n", "DEFAULT", "z", "1"},
      {C, "k = \"\"\"\nline\"\"\"\n", "DEFAULT", "k", "\nline"},
      {R, "k = \"\"\"a\"\"\"b\"\"\"\n", "DEFAULT", "k", "a\"\"\"b"},
      {R, "k = \"\"\"", "DEFAULT", "k", "\"\"\""},  // three bytes only: a plain value
      {R, "k = \"\"\"\"\"\"\n", "DEFAULT", "k", ""},
      {R, "k = `a\r\nb`\r\n", "DEFAULT", "k", "a\r\nb"},
      // Continuation.
      {R, "k = a \\\n  b\\\n c \n\nd = 1\n", "DEFAULT", "k", "a bc"},
      {R, "k = a\\\n\nb = 2\n", "DEFAULT", "k", "a"},
      {R, "k = a\\\n\nb = 2\n", "DEFAULT", "b", "2"},
      {R, "k = a\\", "DEFAULT", "k", "a"},
      {R, "k = a\\\n[x]\\\n#y\n", "DEFAULT", "k", "a[x]#y"},
      {C, "k = a;b\\\nc\n", "DEFAULT", "k", "a;bc"},   // no comment cut after joining
      {R, "k = 'a\\\nb'\n", "DEFAULT", "k", "'ab'"},  // nor quote stripping
      {R, "k = a\\\\\n\n", "DEFAULT", "k", "a\\"},
      // Empty values and white space, Unicode spaces included.
      {R, "k =\n", "DEFAULT", "k", ""},
      {R, "k = \t \r\n", "DEFAULT", "k", ""},
      {R, "\xC2\xA0k\xE3\x80\x80=\xE2\x80\x83v\xE2\x80\xAF\xC2\x85\n", "DEFAULT", "k", "v"},
      {R, "k = v\x85\n", "DEFAULT", "k", "v\x85"},  // a lone 0x85 byte is no space
      {R, "k = \xE2\x80v\n", "DEFAULT", "k", "\xE2\x80v"},
      // Byte-order marks.
      {R, "\xEF\xBB\xBFk = 1\n", "DEFAULT", "k", "1"},
      {R, "\xFE\xFFk = 1\n", "DEFAULT", "k", "1"},
      {C, "\xFF\xFEk = 1", "DEFAULT", "k", "1"},
      // Key names.
      {R, "[kaynak]\nhttps://x.org/a.tar.gz\n", "kaynak", "https", "//x.org/a.tar.gz"},
      {R, "a:b=c\n", "DEFAULT", "a", "b=c"},
      {R, "\"a=b\" = 1\n", "DEFAULT", "a=b", "1"},
      {R, "`a:b` : 2\n", "DEFAULT", "a:b", "2"},
      {R, "\"\"\"x\"y\"\"\" = 3\n", "DEFAULT", "x\"y", "3"},
      {R, "\"k\" junk = 4\n", "DEFAULT", "k", "4"},
      {R, "\" k \" = 5\n", "DEFAULT", "k", "5"},
      {R, "  spaced key\t= 6\n", "DEFAULT", "spaced key", "6"},
      // Sections.
      {R, "[paket]\r\nisim = zlib\r\n", "paket", "isim", "zlib"},
      {R, "[ paket ]\nisim = x\n", " paket ", "isim", "x"},
      {R, "[ paket ]\nisim = x\n", "paket", "isim", ""},
      {R, "[a] # note\nk = 1\n", "a", "k", "1"},
      {R, "[a]b] ;x\nk = 1\n", "a]b", "k", "1"},
      {R, "[Derle]\nk = 1\n", "Derle", "k", "1"},
      {C, "[derle]\nk = 1\n", "derle", "k", "1"},
      {R, "[derle]\nk = 1\n", "derle", "k", ""},
      {R, "[s]\nk = 1\n", "nope", "k", ""},
  };
  // Each row is parsed afresh, even where two rows share a text, so no row depends on the one
  // before it.
  for (const auto& c : cases) {
    Ini ini = parse_ok(c.text, c.mode);
    EXPECT_EQ(ini_value(ini, c.section, c.key), c.want)
        << mode_name(c.mode) << " " << quote_text(c.text) << " [" << c.section << "] " << c.key;
  }
}

// The backslash joins the next line to the value before anything looks at what that line is. The
// header becomes part of k, and DEFAULT remains the one section.
TEST(IniValue, ContinuationSwallowsHeaderLine) {
  Ini ini = parse_ok("k = a\\\n[x]\n", R);
  EXPECT_EQ(ini.sections.size(), 1u);
}

// The configuration overwrites a repeated key, the recipe collects its values. In both modes the
// key keeps the place of its first appearance, so the list is a, b although a comes last in the
// text.
TEST(IniKeys, RepeatedKeysPerMode) {
  const char* text = "a = 1\nb = 2\na = 3\n";
  Ini conf = parse_ok(text, C);
  EXPECT_EQ(ini_keys(conf, "DEFAULT"), (Strings{"a", "b"}));
  EXPECT_EQ(ini_value(conf, "DEFAULT", "a"), "3");
  EXPECT_EQ(ini_values(conf, "DEFAULT", "a"), Strings{"3"});

  Ini rec = parse_ok(text, R);
  EXPECT_EQ(ini_keys(rec, "DEFAULT"), (Strings{"a", "b"}));
  EXPECT_EQ(ini_value(rec, "DEFAULT", "a"), "1");
  EXPECT_EQ(ini_values(rec, "DEFAULT", "a"), (Strings{"1", "3"}));

  // A value already collected is not added again, even when others stand between: 1, 1, 2, 1, 2, 3
  // leaves 1, 2, 3 in order of first appearance.
  rec = parse_ok("a=1\na=1\na=2\na=1\na=2\na=3\n", R);
  EXPECT_EQ(ini_values(rec, "DEFAULT", "a"), (Strings{"1", "2", "3"}));

  // An empty first value stays the value but is left out of all values.
  rec = parse_ok("a =\na = x\n", R);
  // The two readers disagree here by design of the stored data: code that takes the first of all
  // values gets "x", while the single value is "".
  EXPECT_EQ(ini_value(rec, "DEFAULT", "a"), "");
  EXPECT_EQ(ini_values(rec, "DEFAULT", "a"), Strings{"x"});

  // All values are the stored texts, references unresolved.
  rec = parse_ok("r = R\na = %(r)s\na = b\n", R);
  EXPECT_EQ(ini_values(rec, "DEFAULT", "a"), (Strings{"%(r)s", "b"}));
  EXPECT_TRUE(ini_values(rec, "DEFAULT", "nope").empty());
}

// A key named "-" is numbered #1, #2 and so on, separately in each section. A header seen before
// reopens its section instead of adding one, so z joins x in DEFAULT.
TEST(IniKeys, SectionsContinueAndAutoNumber) {
  Ini ini = parse_ok(
      "x = 1\n[s]\n- = a\n- = b\n[t]\n-: c\n[DEFAULT]\nz = 3\n[s]\n- = d\nk = e\n", R);
  // Four headers give three sections, since DEFAULT exists from the start and the second [s]
  // continues the first.
  ASSERT_EQ(ini.sections.size(), 3u);
  EXPECT_EQ(ini.sections[0].name, "DEFAULT");
  EXPECT_EQ(ini_keys(ini, "DEFAULT"), (Strings{"x", "z"}));
  EXPECT_EQ(ini_keys(ini, "s"), (Strings{"#1", "#2", "k"}));
  EXPECT_EQ(ini_keys(ini, "t"), Strings{"#1"});
  // The counter restarted at the second [s], so "d" is another value of #1.
  EXPECT_EQ(ini_values(ini, "s", "#1"), (Strings{"a", "d"}));
  EXPECT_EQ(ini_value(ini, "s", "#2"), "b");
  EXPECT_EQ(ini_value(ini, "t", "#1"), "c");
  EXPECT_TRUE(ini_keys(ini, "nope").empty());

  // The numbering restarts in the configuration too, but there a repeated key is overwritten: "d"
  // becomes the new #1 and "a" is lost.
  Ini conf = parse_ok("[s]\n- = a\n[s]\n- = d\n", C);
  EXPECT_EQ(ini_keys(conf, "s"), Strings{"#1"});
  EXPECT_EQ(ini_value(conf, "s", "#1"), "d");
}

// Even an empty input yields the DEFAULT section, so index 0 can be used after a successful parse
// and named sections begin at index 1.
TEST(IniKeys, EmptyAndCommentOnlyFiles) {
  for (const char* text : {"", "\n\n", "# a\n; b\n   # c\n\r\n", "\xEF\xBB\xBF"}) {
    for (IniMode m : {C, R}) {
      Ini ini = parse_ok(text, m);
      ASSERT_EQ(ini.sections.size(), 1u) << quote_text(text);
      EXPECT_EQ(ini.sections[0].name, "DEFAULT");
      EXPECT_TRUE(ini.sections[0].keys.empty());
    }
  }
}

// Many keys and sections: every reading operation finds each one, in file
// order, with the recipe's and the configuration's rules for a repeated key;
// sections and keys added to a loaded file by hand are found as well.
TEST(IniKeys, ManyKeysAndHandMadeAdditions) {
  std::string text = "[DEFAULT]\nbase = /b\n";
  Strings names;
  for (int s = 0; s < 200; ++s) text += "[s" + std::to_string(s) + "]\nk = " + std::to_string(s) + "\n";
  text += "[sha256]\n";
  // The names run downwards from f19999 to f0, so file order differs from sorted order and a
  // lookup that reordered the keys would fail the comparison below.
  for (int i = 20000; i-- > 0;) {
    names.push_back("f" + std::to_string(i));
    text += names.back() + " = v" + std::to_string(i) + "\n";
  }
  // Two keys repeat at the end of the section. The configuration takes the later texts, and f9
  // then resolves through DEFAULT to /b/x; the recipe keeps v7 and v9 as the values.
  text += "f7 = again\nf9 = %(base)s/x\n";
  for (IniMode m : {C, R}) {
    Ini ini = parse_ok(text, m);
    EXPECT_EQ(ini_keys(ini, "sha256"), names) << mode_name(m);
    EXPECT_EQ(ini_value(ini, "sha256", "f123"), "v123");
    EXPECT_EQ(ini_value(ini, "sha256", "f7"), m == C ? "again" : "v7");
    EXPECT_EQ(ini_values(ini, "sha256", "f7"), m == C ? Strings{"again"} : (Strings{"v7", "again"}));
    EXPECT_EQ(ini_value(ini, "sha256", "f9"), m == C ? "/b/x" : "v9");
    EXPECT_EQ(ini_value(ini, "s150", "k"), "150");
    // One past the highest number written, so it was never in the text.
    EXPECT_EQ(ini_value(ini, "sha256", "f20000"), "");
    EXPECT_TRUE(ini_has_key(ini, "sha256", "f123"));
    EXPECT_FALSE(ini_has_key(ini, "sha256", "f20000"));
    EXPECT_FALSE(ini_has_key(ini, "nosuch", "k"));

    // These additions go straight into the vectors after the parse, and after lookups have already
    // run. Whatever the readers use to find a key must therefore notice sections and keys that the
    // parser never saw.
    IniSection hand;
    hand.name = "s150";  // a second section of a loaded name: the loaded one comes first
    hand.keys.push_back(IniKey{"k", "hand", {}});
    ini.sections.push_back(hand);
    // The same object is reused, so its k = hand goes along into "files", which ends up with two
    // keys.
    hand.name = "files";
    hand.keys.push_back(IniKey{"delete", "%(base)s/d", {}});
    ini.sections.push_back(hand);
    // Index 1 is s0, the first section after DEFAULT.
    ini.sections[1].keys.push_back(IniKey{"added", "a", {}});
    EXPECT_EQ(ini_value(ini, "s150", "k"), "150");
    EXPECT_EQ(ini_value(ini, "files", "k"), "hand");
    EXPECT_EQ(ini_value(ini, "files", "delete"), "/b/d");
    EXPECT_EQ(ini_value(ini, "s0", "added"), "a");
    EXPECT_EQ(ini_keys(ini, "s0"), (Strings{"k", "added"}));
    EXPECT_TRUE(ini_has_key(ini, "s0", "added"));
    EXPECT_TRUE(ini_has_key(ini, "files", "delete"));
    // The key is still stored in the section; the flag alone hides it.
    ini.sections.back().raw = true;  // a script section lists no keys
    EXPECT_FALSE(ini_has_key(ini, "files", "delete"));
  }
}

// Script lines lose their leading white space, and blank and comment lines are dropped, but the
// rest stays byte for byte, a carriage return included. A trailing backslash joins nothing here:
// it is kept for the script, and the [paket] line after it still opens a section. Text from a
// second [derle] is appended to the first.
TEST(IniRaw, RecipeScriptSections) {
  Ini ini = parse_ok(
      "[derle]\n"
      "  ./configure --prefix=/usr\n"
      "# dropped\n"
      "\n"
      "\tmake -j4 k=v: \\\n"
      "[paket]\n"
      "isim = z\n"
      "[derle]\n"
      "make check\r\n"
      "[pakur]\n"
      "  make DESTDIR=$PKG install",
      R);
  EXPECT_EQ(ini_raw(ini, "derle"), "./configure --prefix=/usr\nmake -j4 k=v: \\\nmake check\r\n");
  EXPECT_EQ(ini_raw(ini, "pakur"), "make DESTDIR=$PKG install");
  // The line "make -j4 k=v:" holds both delimiters, yet no key comes out of it.
  EXPECT_TRUE(ini_keys(ini, "derle").empty());
  EXPECT_EQ(ini_value(ini, "paket", "isim"), "z");
  // A section of keys and an absent section both give empty text, so the result alone does not
  // show whether a script section exists.
  EXPECT_EQ(ini_raw(ini, "paket"), "");
  EXPECT_EQ(ini_raw(ini, "nope"), "");
}

// A name is looked up in the key's own section first, then in DEFAULT, never in another named
// section. A key skips itself in its own section, so a = x%(a)s takes D from DEFAULT, or stays as
// written when there is none. Resolving ends at the first reference that leads nowhere: "%(none)s
// %(b)s" stays whole, while in "%(b)s %(none)s %(b)s" both places of b are filled before none is
// reached.
TEST(IniReferences, Resolving) {
  struct {
    const char* text;
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"[s]\na = %(b)s/x\nb = %(c)s\nc = top\n", "s", "a", "top/x"},
      {"root = /r\n[s]\np = %(root)s/p\n", "s", "p", "/r/p"},
      {"b = D\n[s]\nb = S\na = %(b)s\n", "s", "a", "S"},
      {"[s]\na = %(b)s %(none)s %(b)s\nb = 1\n", "s", "a", "1 %(none)s 1"},
      {"[s]\na = %(none)s %(b)s\nb = 1\n", "s", "a", "%(none)s %(b)s"},
      {"[s]\na = x%(a)s\n", "s", "a", "x%(a)s"},
      {"a = D\n[s]\na = x%(a)s\n", "s", "a", "xD"},
      {"[s]\na = %()s %(b)x %(b\nb = 1\n", "s", "a", "%()s %(b)x %(b"},
      {"[s]\na = %(%(b)s\nb = 1\n", "s", "a", "%(%(b)s"},  // the name is "%(b"
      {"[s]\na = %(b)s\nb = %(c)s\n[t]\nc = other\n", "s", "a", "%(c)s"},
      // Recipe mode inserts the first value.
      {"[s]\nv = 1\nv = 2\na = %(v)s\n", "s", "a", "1"},
  };
  for (const auto& c : cases) {
    Ini ini = parse_ok(c.text, R);
    EXPECT_EQ(ini_value(ini, c.section, c.key), c.want) << quote_text(c.text);
  }
}

TEST(IniReferences, AtMost99Passes) {
  // Each key but the last holds just a reference to the next one, so a pass moves the value one
  // key along.
  auto chain = [](int n) {  // k0 -> k1 -> ... -> kn = "end"
    std::string text = "[s]\n";
    for (int i = 0; i < n; ++i)
      text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
    return text + "k" + std::to_string(n) + " = end\n";
  };
  // After 99 passes k0 has taken the text of k99. With n = 99 that is "end"; with n = 100 it is
  // the reference to k100, which is left as it stands.
  EXPECT_EQ(ini_value(parse_ok(chain(99), C), "s", "k0"), "end");
  EXPECT_EQ(ini_value(parse_ok(chain(100), C), "s", "k0"), "%(k100)s");
  // In the default section a key that refers to itself is found there again,
  // once per pass.
  EXPECT_EQ(ini_value(parse_ok("a = x%(a)s\n", C), "DEFAULT", "a"), std::string(100, 'x') + "%(a)s");
}

// The two keys refer to each other, so the pass limit alone would not help: two references doubled
// 99 times are 2 to the power of 100.
TEST(IniReferences, MultiplyingReferencesStayBounded) {
  // Each pass doubles the references; the result must stop growing.
  Ini ini = parse_ok("a = %(b)s%(b)s\nb = %(a)s%(a)s\n", C);
  std::string v = ini_value(ini, "DEFAULT", "a");
  // The upper bound is 1 MiB. The lower one makes sure that references were really expanded before
  // growth stopped, and not refused at the start.
  EXPECT_LE(v.size(), size_t{1} << 20);
  EXPECT_GT(v.size(), 1000u);
  // The set holds just the characters of the two references, so no marker or message may be put
  // into a value that stopped growing.
  EXPECT_EQ(v.find_first_not_of("%()abs"), std::string::npos);
}

// The wanted text is the complete message, with the line feed of the offending line where it had
// one.
struct ErrorCase {
  IniMode mode;
  const char* text;
  const char* want;
};

// Line errors quote the line without its indentation but with its ending. An unclosed multi-line
// value instead names its first line and the last one read, both escaped; when nothing follows the
// first line, the last is "". The [derle] row fails in the configuration because there "make
// install" must be a key line.
TEST(IniErrors, LoadErrorTexts) {
  const ErrorCase cases[] = {
      {C, "[abc\n", "unclosed section: [abc\n"},
      {R, "  [abc", "unclosed section: [abc"},
      {R, "[derle]\nmake\n[x\n", "unclosed section: [x\n"},
      {C, "[]\n", "empty section name"},
      {R, "[] # x\n", "empty section name"},
      {C, "[derle]\n  make install\n", "key-value delimiter not found: make install\n"},
      {R, "[paket]\nmake install\r\n", "key-value delimiter not found: make install\r\n"},
      {R, "\"k\" v\n", "key-value delimiter not found: \"k\" v\n"},
      {C, "= v\n", "empty key name: = v\n"},
      {R, " : v\n", "empty key name: : v\n"},
      {R, "\"k = v\n", "missing closing key quote: \"k = v\n"},
      {C, "`k = v", "missing closing key quote: `k = v"},
      {R, "\"\"\"k\" = 1\n", "missing closing key quote: \"\"\"k\" = 1\n"},
      {R, "\" \" = 1\n", "error creating new key: empty key name"},
      {R, "\"\"\"=1\n", "error creating new key: empty key name"},  // six bytes: plain quotes
      {R, "\"\"\"\"\"\" = 1\n", "error creating new key: empty key name"},
      {R, "k = `a\nb\n", "missing closing key quote from \"`a\\n\" to \"b\\n\""},
      {C, "k = \"\"\"a\tb", "missing closing key quote from \"\\\"\\\"\\\"a\\tb\" to \"\""},
      {R, "k = `x\n  [s]\n\"end\"", "missing closing key quote from \"`x\\n\" to \"\\\"end\\\"\""},
  };
  for (const auto& c : cases) {
    Ini ini;
    std::string err;
    EXPECT_FALSE(ini_parse(c.text, c.mode, raw_of(c.mode), &ini, &err)) << quote_text(c.text);
    EXPECT_EQ(err, c.want) << mode_name(c.mode) << " " << quote_text(c.text);
  }
}

// A NUL byte anywhere, wherever the parser would be, fails the load and names
// its line; a file names itself too.
TEST(IniErrors, NulByte) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal; as plain C strings these rows would end at their
  // first NUL. When adding one, do not put a digit from 0 to 7 right after \0, as it would become
  // part of the escape. The line number is one more than the line feeds before the byte, also
  // inside a quoted value, and the NUL is reported even where an unclosed header follows.
  const std::pair<std::string, const char*> cases[] = {
      {"\0"s, "NUL byte on line 1"},
      {"[paket]\nisim = a\0b\nsurum = 1\n"s, "NUL byte on line 2"},
      {"[derle]\nmake\nmake \0install\nmake check\n"s, "NUL byte on line 3"},
      {"# comment \0\n"s, "NUL byte on line 1"},
      {"[export]\nSRC = /\0x"s, "NUL byte on line 2"},
      {"k = `a\nb\0\nc`\n"s, "NUL byte on line 2"},
      {"k\0 = 1\n[unclosed\n"s, "NUL byte on line 1"},
      {"[a\0]\n"s, "NUL byte on line 1"},
      {"\xEF\xBB\xBF\n\n\n\0"s, "NUL byte on line 4"},
  };
  for (const auto& [text, want] : cases) {
    for (IniMode m : {C, R}) {
      Ini ini;
      std::string err;
      EXPECT_FALSE(ini_parse(text, m, raw_of(m), &ini, &err)) << quote_text(text);
      EXPECT_EQ(err, want) << mode_name(m) << " " << quote_text(text);
    }
  }
  TempDir dir;
  // Blank lines count: the NUL stands on the fourth line of the file, the second being empty. Only
  // the load from a file puts the path before the message.
  write_text(dir / "talimat", "[paket]\n\n[derle]\nmake\0\n"s);
  Ini ini;
  std::string err;
  EXPECT_FALSE(ini_load(dir / "talimat", R, raw_of(R), &ini, &err));
  EXPECT_EQ(err, dir / "talimat" + ": NUL byte on line 4");
}

TEST(IniLoad, FilesAndSystemErrors) {
  TempDir dir;
  write_text(dir / "ruvd.ini", "\xEF\xBB\xBF[export]\nSRC = /tmp/src ; build tree\n");
  // One Ini is passed to every load in this test, because the last check looks for the content of
  // the first.
  Ini ini;
  std::string err;
  ASSERT_TRUE(ini_load(dir / "ruvd.ini", C, raw_of(C), &ini, &err)) << err;
  EXPECT_EQ(ini_value(ini, "export", "SRC"), "/tmp/src");
  EXPECT_EQ(ini.mode, C);

  // The message joins the call, the path and the system's error text, so the comparison depends on
  // that text being in English.
  EXPECT_FALSE(ini_load(dir / "nope", C, raw_of(C), &ini, &err));
  EXPECT_EQ(err, "open " + dir.path + "/nope: No such file or directory");
  // A directory opens but its first bytes cannot be read.
  EXPECT_FALSE(ini_load(dir.path, R, raw_of(R), &ini, &err));
  EXPECT_EQ(err, "BOM: read " + dir.path + ": Is a directory");

  write_text(dir / "talimat", "[paket]\nisim = x\n[kaynak\n");
  EXPECT_FALSE(ini_load(dir / "talimat", R, raw_of(R), &ini, &err));
  EXPECT_EQ(err, "unclosed section: [kaynak\n");
  // A failed load leaves the earlier result alone.
  EXPECT_EQ(ini_value(ini, "export", "SRC"), "/tmp/src");
}

// Nothing here measures time. Work that grew with the square of the 10 MiB lines would show as a
// test that hardly ends.
TEST(IniLoad, HugeLinesAreLinear) {
  const size_t n = 10u << 20;
  std::string big(n, 'a');
  // The long value ends in a three-byte Unicode space that must be trimmed, and the script line
  // starts with a tab that must go. In r the percent signs and brackets never form a reference.
  // The q line is all backquotes: the first opens, the last closes, and n - 2 remain.
  std::string text = "k = " + big + "\xE3\x80\x80\n[derle]\n\t" + big +
                     "\n[s]\nr = " + std::string(n / 2, '%') + std::string(n / 2, '(') +
                     "\nq = " + std::string(n, '`') + "\n";
  // All these values differ, so each has to be checked against those already collected for the key
  // and then kept.
  for (int i = 0; i < 100000; ++i) text += "dup = " + std::to_string(i) + "\n";
  Ini ini = parse_ok(text, R);
  EXPECT_EQ(ini_value(ini, "DEFAULT", "k"), big);
  EXPECT_EQ(ini_raw(ini, "derle"), big + "\n");
  EXPECT_EQ(ini_value(ini, "s", "r").size(), n);
  EXPECT_EQ(ini_value(ini, "s", "q").size(), n - 2);
  EXPECT_EQ(ini_values(ini, "s", "dup").size(), 100000u);
  std::string refs;
  // Every piece opens two references and closes none, as ")z" is not ")s". A search that ran to
  // the end of the text from each opening would be quadratic.
  for (int i = 0; i < 500000; ++i) refs += "%(x%(y)z";
  ini = parse_ok("[s]\nr = " + refs + "\n", C);
  EXPECT_EQ(ini_value(ini, "s", "r"), refs);
}

// Inputs the fuzzer once crashed on or found slow: each must load (or fail)
// cleanly in both modes, and every reading operation must work on the result.
TEST(IniFuzz, KeptInputs) {
  const std::string dir = std::string(RUVD_SOURCE_DIR) + "/tests/data/ini/fuzz";
  DIR* d = opendir(dir.c_str());
  // A missing directory skips the test instead of failing it, but an empty one passes without
  // having checked anything.
  if (!d) GTEST_SKIP() << "no kept inputs";
  Strings names;
  // Leaves out "." and ".." along with hidden files.
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  // readdir promises no order; sorting makes the runs repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    for (IniMode m : {C, R}) {
      Ini ini;
      std::string err;
      // A refused input is a good outcome as long as it comes with a message.
      if (!ini_load(dir + "/" + name, m, raw_of(m), &ini, &err)) {
        EXPECT_FALSE(err.empty()) << name;
        continue;
      }
      for (const auto& sec : ini.sections) {
        // The results are dropped on purpose: what counts is that each call returns.
        ini_raw(ini, sec.name);
        for (const auto& key : ini_keys(ini, sec.name)) {
          ini_value(ini, sec.name, key);
          ini_values(ini, sec.name, key);
        }
      }
    }
  }
}

}  // namespace

// A mark counts only when it is complete and stands at the very start; the first two bytes of the
// three-byte mark give 0.
TEST(Ini, ByteOrderMarkLength) {
  struct { std::string_view text; size_t length; } cases[] = {
      {"\xEF\xBB\xBF[a]", 3}, {"\xFE\xFF[a]", 2}, {"\xFF\xFE[a]", 2}, {"\xEF\xBB", 0}, {"[a]\xEF\xBB\xBF", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ini_bom_length(c.text), c.length) << c.text;
}

// The loader says where each header and key line stood, as the bytes of the
// text it read: a writer replaces exactly those.
TEST(IniPositions, HeaderAndKeyLines) {
  // Headers and keys are the wanted bytes of the one section looked at, in file order and with
  // their line endings; eol is that of the text as a whole.
  struct Case {
    const char* name;
    std::string text, section;
    Strings headers, keys;
    IniEol eol;
  } cases[] = {
      {"lines with their indentation and line feeds", "[a]\n  k = 1\n# c\n\nj: 2", "a", {"[a]\n"},
       {"  k = 1\n", "j: 2"}, IniEol::Lf},
      {"CRLF", "x = 0\r\n[a] ; c\r\nk = 1\r\n", "a", {"[a] ; c\r\n"}, {"k = 1\r\n"}, IniEol::CrLf},
      {"the byte-order mark stands before the first line", "\xEF\xBB\xBF[a]\nk = 1\n", "a", {"[a]\n"}, {"k = 1\n"},
       IniEol::Lf},
      {"a continued value spans its lines, not the blank line ending it", "[a]\nk = 1\\\n 2\\\n\nj = 3\n", "a",
       {"[a]\n"}, {"k = 1\\\n 2\\\n", "j = 3\n"}, IniEol::Lf},
      {"continued lines may look like headers or comments", "[a]\nk = 1\\\n[b]\n# c\n", "a", {"[a]\n"},
       {"k = 1\\\n[b]\n"}, IniEol::Lf},
      {"a quoted value over several lines", "[a]\nk = `x\ny\nz` rest\nj = 2\n", "a", {"[a]\n"},
       {"k = `x\ny\nz` rest\n", "j = 2\n"}, IniEol::Lf},
      {"a quoted value closed on its line ends there, backslash or not", "[a]\nk = `x` \\\n# c\n", "a", {"[a]\n"},
       {"k = `x` \\\n"}, IniEol::Lf},
      {"a quoted key name holding a quote and a delimiter", "[a]\n\"x=`\" = 1\n# c\nj = `2`\n", "a", {"[a]\n"},
       {"\"x=`\" = 1\n", "j = `2`\n"}, IniEol::Lf},
      {"repeated headers and keys, in file order", "[a]\nk = 1\n[b]\nk = 9\n[a]\nk = 2\nk = 1\n", "a",
       {"[a]\n", "[a]\n"}, {"k = 1\n", "k = 2\n", "k = 1\n"}, IniEol::Lf},
      {"keys before any header belong to the default section", "k = 1\n[a]\n", "DEFAULT", {}, {"k = 1\n"},
       IniEol::Lf},
      {"no line feed at all", "[a]", "a", {"[a]"}, {}, IniEol::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ini ini = parse_ok(c.text, R);
    EXPECT_EQ(ini.eol, c.eol);
    // Points into ini.sections, so it holds only while that vector is left unchanged.
    const IniSection* sec = nullptr;
    for (const IniSection& s : ini.sections)
      if (s.name == c.section) sec = &s;
    // Ends the whole test, not just this row, since the lines below read through the pointer.
    ASSERT_NE(sec, nullptr);
    Strings headers, keys;
    for (const IniLine& l : sec->headers) headers.push_back(c.text.substr(l.start, l.end - l.start));
    for (const IniLine& l : sec->key_lines) {
      keys.push_back(c.text.substr(l.start, l.end - l.start));
      // CRLF has to be tried first, because such a line also ends with a plain line feed. For a
      // value over several lines the last line's ending decides.
      IniEol eol = keys.back().ends_with("\r\n") ? IniEol::CrLf
                   : keys.back().ends_with("\n") ? IniEol::Lf
                                                 : IniEol::None;
      EXPECT_EQ(l.eol, eol) << keys.back();
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(keys, c.keys);
  }
  // The line feed of the header line itself is told apart from a missing one.
  Ini ini = parse_ok("[a]\r\n[b]", R);
  // Index 0 is DEFAULT, which is there although no line names it.
  EXPECT_EQ(ini.sections[1].headers.at(0).eol, IniEol::CrLf);
  EXPECT_EQ(ini.sections[2].headers.at(0).eol, IniEol::None);
}

/*
 * Checks the template engine from outside: text goes in through tmpl_parse and tmpl_execute, and
 * the tests compare output and exact error messages. Most tests are tables whose rows go through
 * run, which keeps a parse failure apart from an execution failure, or through parse_error when
 * just the parse message matters. ReferenceVectors takes its rows from a data file instead,
 * decoded by the small JSON reader here. Limits and FuzzRegressions feed extreme or odd input and
 * check that the engine comes back with a proper error.
 */
#include "tmpl.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Tells three outcomes apart: parsed false is a parse failure, parsed true with ok false is an
// execution failure, and both true is success. err is shared by the two stages, and out may hold
// text even when ok is false.
struct Result {
  bool parsed = false;
  bool ok = false;
  std::string out;
  std::string err;
};

// Parses under the name "tpl", which is why the expected messages begin with "template: tpl:".
// Execution is skipped when parsing gives no template, leaving out empty and the parse message in
// err.
Result run(const std::string& text, const std::string& data = "hello") {
  Result r;
  TemplatePtr t = tmpl_parse("tpl", text, &r.err);
  if (!t) return r;
  r.parsed = true;
  r.ok = tmpl_execute(*t, data, &r.out, &r.err);
  return r;
}

// A successful parse comes back as "(parsed)", which no message starting with "template:" can
// equal, so a table can expect success and failure in the same column.
std::string parse_error(const std::string& text) {
  std::string err;
  TemplatePtr t = tmpl_parse("tpl", text, &err);
  if (t) return "(parsed)";
  return err;
}

// Minimal reader for one-line JSON objects whose values are all strings.
bool parse_json_line(const std::string& line, std::map<std::string, std::string>* obj) {
  // One cursor shared by both lambdas: each continues where the other stopped, and a false return
  // leaves it at the point of failure.
  size_t i = 0;
  auto ws = [&] { while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++; };
  // Skips blanks, requires an opening quote and decodes up to the closing one, leaving the cursor
  // just past it. A line that ends inside the string or right after a backslash gives false.
  auto str = [&](std::string* out) {
    ws();
    if (i >= line.size() || line[i] != '"') return false;
    i++;
    out->clear();
    while (i < line.size() && line[i] != '"') {
      char c = line[i++];
      if (c != '\\') { *out += c; continue; }
      if (i >= line.size()) return false;
      char e = line[i++];
      switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
          auto hex4 = [&](unsigned* v) {
            if (i + 4 > line.size()) return false;
            *v = static_cast<unsigned>(std::stoul(line.substr(i, 4), nullptr, 16));
            i += 4;
            return true;
          };
          unsigned cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && line.compare(i, 2, "\\u") == 0) {
            i += 2;
            unsigned lo;
            if (!hex4(&lo)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          // Writes the code point as UTF-8 in one to four bytes, the first holding the top bits
          // and the rest six bits each. For example 0xE9 becomes C3 A9.
          if (cp < 0x80) {
            *out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
          } else if (cp < 0x10000) {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            *out += static_cast<char>(0xF0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        // A quote, backslash or slash after the backslash stands for itself, and so does a letter
        // not listed above.
        default: *out += e;
      }
    }
    if (i >= line.size()) return false;
    i++;
    return true;
  };
  ws();
  if (i >= line.size() || line[i++] != '{') return false;
  // Expects a key right away, so an empty object "{}" is rejected. After a pair, a comma starts
  // the next round and a closing brace ends the object; text behind the brace is not looked at.
  for (;;) {
    std::string k, v;
    if (!str(&k)) return false;
    ws();
    if (i >= line.size() || line[i++] != ':') return false;
    if (!str(&v)) return false;
    (*obj)[k] = v;
    ws();
    if (i < line.size() && line[i] == ',') { i++; continue; }
    return i < line.size() && line[i] == '}';
  }
}

// The recorded vectors (tests/data/tmpl/vectors.jsonl): output, and the
// exact error text for parse and execution failures.
TEST(Tmpl, ReferenceVectors) {
  std::ifstream f(std::string(RUVD_SOURCE_DIR) + "/tests/data/tmpl/vectors.jsonl");
  ASSERT_TRUE(f.good());
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    // Indexing the map with a missing key yields an empty string, so a vector may leave out a
    // field and have it compared as empty.
    std::map<std::string, std::string> v;
    ASSERT_TRUE(parse_json_line(line, &v)) << line;
    n++;
    Result r = run(v["t"], v["d"]);
    const std::string& kind = v["kind"];
    // "parse" vectors must fail in the parser and "exec" vectors in execution; any other kind has
    // to succeed. A parse failure produces no output, so this branch moves on before out is
    // compared.
    if (kind == "parse") {
      EXPECT_FALSE(r.parsed) << line;
      EXPECT_EQ(r.err, v["err"]) << line;
      continue;
    }
    ASSERT_TRUE(r.parsed) << line << "\n" << r.err;
    // Compared for "exec" vectors too, because text written before the failure stays in out.
    EXPECT_EQ(r.out, v["out"]) << line;
    if (kind == "exec") {
      EXPECT_FALSE(r.ok) << line;
      EXPECT_EQ(r.err, v["err"]) << line;
    } else {
      EXPECT_TRUE(r.ok) << line << "\n" << r.err;
    }
  }
  // Keeps a truncated or empty vector file from passing unnoticed, since the loop would then check
  // little or nothing.
  EXPECT_GT(n, 100);
}

// data comes last and has a default, so a row can stop after template and output; a row that needs
// other input adds a third value.
struct OutCase {
  const char* t;
  const char* out;
  const char* data = "hello";
};

// Uses EXPECT rather than ASSERT so that one bad row doesn't hide the ones after it. The template
// text goes into the failure message to identify the row.
void check_outputs(const std::vector<OutCase>& cases) {
  for (auto& c : cases) {
    Result r = run(c.t, c.data);
    EXPECT_TRUE(r.parsed && r.ok) << c.t << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.t;
  }
}

// A trim marker is a dash with white space on its inner side: "x {{- 3}}" loses the blank and
// gives "x3", while "x {{-3}}" keeps it and prints the number -3. Trimming takes line breaks as
// well as blanks, and a comment can carry markers of its own. Delimiters inside quoted strings,
// raw strings and comments don't end the action.
TEST(Tmpl, TextTrimAndComments) {
  check_outputs({
      {"}}{{.}}}", "}}hello}"},
      {"{{.}} \n\n  {{- .}}", "hellohello"},
      {"{{- \n . \n -}}", "hello"},
      {"{{.  -}}  x", "hellox"},
      {"a {{- 3}}", "a3"},                     // "{{- 3" trims, "{{-3" is a number
      {"a\r\n\t {{- /* c */}}b", "ab"},
      {"{{printf\n\"%d\"\n1}}", "1"},
      {"{{\"{{\"}}{{`}}`}}", "{{}}"},
      {"{{`a\r\nb`}}", "a\nb"},                // CR dropped from raw strings
      {"{{/* {{ }} */}}x", "x"},
      {"", ""},
      {"x {{- 3}}", "x3"},
      {"x {{-3}}", "x -3"},
      {"{{.|}}", "hello"},                     // an empty stage after the last pipe is dropped
  });
}

// A character constant is an integer, so '\x41' prints 65. Numbers accept underscores and hex,
// octal and binary prefixes: 0x_1F is 16 + 15 = 31, and the hex float 0x1.8p1 is 1.5 times 2,
// printed as 3. A float too small to hold, 1e-400, becomes 0, whereas the too large 1e400 is
// refused in ParseErrors. Indexing a string yields a uint8, not a one-character string.
TEST(Tmpl, Literals) {
  check_outputs({
      {"{{'\\n'}} {{'\\x41'}} {{'\\u00e9'}} {{'é'}} {{'\\''}}", "10 65 233 233 39"},
      {"{{\"\\101\\x42\\u0043\\U00000044\\a\"}}", "ABCD\a"},
      {"{{\"\\xff\"}}", "\xff"},
      {"{{-7}} {{+5}} {{0x_1F}} {{0O17}} {{0B11}} {{-0}}", "-7 5 31 15 3 0"},
      {"{{.5}} {{0x1p4}} {{999999.0}} {{1234567.0}} {{12345678.9}} {{0.0001}} {{-0.0}}",
       "0.5 16 999999 1.234567e+06 1.23456789e+07 0.0001 -0"},
      {"{{1e-400}} {{5.}} {{1_000.5}} {{0x1.8p1}}", "0 5 1000.5 3"},
      {"{{1i}} {{1+2i}} {{0i}}", "(0+1i) (1+2i) (0+0i)"},
      {"{{printf \"%T %T %T %T %T %T\" . 1 1.5 'a' true 1i}}", "string int float64 int bool complex128"},
      {"{{printf \"%T %T\" (index . 0) nil}}", "uint8 <nil>"},
      {"{{eq nil nil}} {{eq \"\" nil}} {{print nil 1}}", "true false <nil> 1"},
  });
}

// := declares in the innermost scope and = changes an existing variable. In the range over 2, the
// inner $x := 0 ends with its round, so both rounds print the outer 5. With range $i = 3 the loop
// assigns the outer variable, which keeps the last index, 2. A parenthesized declaration still
// prints its value, hence "pp". Inside a called template, $ is the argument passed to it.
TEST(Tmpl, VariablesAndScope) {
  check_outputs({
      {"{{$x := 1}}{{$x := 2}}{{$x}}", "2"},
      {"{{$ = 1}}{{$}}", "1"},
      {"{{$x := \"a\"}}{{with $y := .}}{{$x}}{{$y}}{{end}}", "ahello"},
      {"{{$i := 9}}{{range $i = 3}}{{end}}{{$i}}", "2"},
      {"{{if true}}{{$x := 1}}{{end}}{{$x := 3}}{{$x}}", "3"},
      {"{{$x := 5}}{{range 2}}{{$x}}{{$x := 0}}{{end}}", "55"},
      {"{{($x := \"p\")}}{{$x}}", "pp"},
      {"{{$x := 1}}{{define \"T\"}}{{$}}{{end}}{{template \"T\" 7}}", "7"},
  });
  // Scope is settled while parsing: a variable declared in an if body is unknown after its end,
  // and a define body doesn't see variables of the text around it.
  EXPECT_EQ(parse_error("{{if true}}{{$x := 1}}{{end}}{{$x}}"), "template: tpl:1: undefined variable \"$x\"");
  EXPECT_EQ(parse_error("{{$x := 1}}{{define \"T\"}}{{$x}}{{end}}"), "template: tpl:1: undefined variable \"$x\"");
  // The parser already knows the name when it reads the right-hand side, so this parses; execution
  // evaluates that side before the variable exists and fails. The 8 is a zero-based byte column:
  // "{{$x := " takes bytes 0 to 7.
  Result r = run("{{$x := $x}}");
  EXPECT_TRUE(r.parsed);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "template: tpl:1:8: executing \"tpl\" at <$x>: undefined variable: $x");
}

// In the nested range, continue skips $j = 1 and break ends the outer loop once $i is 1, which
// leaves "00,10,". In the range with a with inside, round 0 finds 0 false and prints it, and round
// 1 enters the with and breaks the loop from there. A define named "tpl" supplies the body of the
// main template, a blank definition gives way to a later one, and a template may be called before
// its definition.
TEST(Tmpl, Control) {
  check_outputs({
      {"{{if \"\"}}a{{else if 0}}b{{else if 1.5}}c{{else}}d{{end}}", "c"},
      {"{{with \"\"}}a{{else with 0}}b{{else}}[{{.}}]{{end}}", "[hello]"},
      {"{{with 3}}{{.}}{{end}}", "3"},
      {"{{range -2}}x{{else}}none{{end}}", "none"},
      {"{{range $i := 3}}{{range $j := 2}}{{if eq $j 1}}{{continue}}{{end}}{{$i}}{{$j}},{{end}}{{if eq $i 1}}{{break}}{{end}}{{end}}", "00,10,"},
      {"{{range index \"\\x03\" 0}}{{printf \"%v%T \" . .}}{{end}}", "0uint8 1uint8 2uint8 "},
      {"{{range 2}}{{with .}}{{break}}{{end}}{{.}}{{end}}", "0"},
      {"{{define \"T\"}}[{{.}}]{{end}}{{range 3}}{{template \"T\" .}}{{end}}", "[0][1][2]"},
      {"{{block \"B\" 1}}{{.}}{{end}}{{template \"B\" 2}}", "12"},
      {"{{define \"tpl\"}}X{{end}}", "X"},
      {"{{define \"T\"}} {{end}}{{define \"T\"}}b{{end}}{{template \"T\"}}", "b"},
      {"{{define \"T\"}}{{.X}}{{end}}{{template \"T\"}}", "<no value>"},
      {"{{template \"later\" .}}{{define \"later\"}}L{{.}}{{end}}", "Lhello"},
  });
}

// A piped value becomes the last argument: 1 | slice . 1 is slice . 1 1, an empty string. and and
// or stop at the deciding argument, so the out-of-range index after "" is never evaluated. eq
// stops at its first match as well, which lets eq "a" "a" 1 pass although "a" and 1 can't be
// compared. Lengths and slices count bytes: "héllo" cut from 0 to 2 has length 2 and ends inside
// the é.
TEST(Tmpl, Functions) {
  check_outputs({
      {"{{and 1 0 2}}|{{or 0 \"\" }}|{{and \"\" (index . 99)}}|{{not \"\"}}", "0|||true"},
      {"{{\"\" | and .}}|{{. | or \"\"}}", "|hello"},
      {"{{1 | slice . 1}}|{{slice . 0 5}}|{{slice . 5}}", "|hello|"},
      {"{{index . }} {{index \"ab\" 1}}", "hello 98"},
      {"{{html . \"<\"}} {{html nil}} {{js \"\\t`\\u00e9\\u2028\"}}", "hello&lt; &lt;no value&gt; \\u0009`é\\u2028"},
      {"{{html \"\\x00\"}}", "\xEF\xBF\xBD"},
      {"{{print}}|{{println}}|{{html}}|{{js}}|{{urlquery}}", "|\n|||"},
      {"{{urlquery \"~a-b_c.d\" \"+\"}}", "~a-b_c.d%2B"},
      {"{{eq 97 'a'}} {{eq (index . 0) 104}} {{lt \"B\" \"a\"}} {{gt \"é\" \"z\"}} {{le 2 2}} {{ne 1 2}}", "true true true true true true"},
      {"{{eq \"a\" \"a\" 1}} {{lt -1 (index . 0)}} {{gt (index . 0) -1}}", "true true true"},
      {"{{print . 1 2 \"x\" 3 true}}", "hello1 2x3 true"},
      {"{{len (print 1.5)}} {{len (slice \"héllo\" 0 2)}}", "3 2"},
      {"{{print \"a\" 1 \"b\" 2 3}}", "a1b2 3"},  // print spaces only between two non-strings
      {"{{println \"a\" \"b\" 1}}", "a b 1\n"},
  });
}

// Formatting mistakes are written into the output as %!verb(...) and don't make execution fail. A
// negative * width pads on the right, so -3 with "c" gives "c  ". Explicit indexes count from 1
// and can revisit arguments: %[2]s%[1]s on "a" "b" gives "ba". For %08.3d the precision switches
// off zero padding, so -7 becomes -007 behind four blanks. On strings the precision of %x counts
// input bytes, so %.2x turns "he" into 6865.
TEST(Tmpl, Printf) {
  check_outputs({
      {"{{printf \"%q|%+q|%#q|%#q\" \"a\\\"b\\n\" \"é\" . \"a`b\"}}", "\"a\\\"b\\n\"|\"\\u00e9\"|`hello`|\"a`b\""},
      {"{{printf \"%.2x|%#x|% #x\" . \"ab\" \"ab\"}}", "6865|0x6162|0x61 0x62"},
      {"{{printf \"%*s|%-*s|%[2]s%[1]s\" 6 \"ab\" -3 \"c\"}}", "    ab|c  |ab%!s(int=6)"},
      {"{{printf \"%[2]s%[1]s\" \"a\" \"b\"}}", "ba"},
      {"{{printf \"%+d|%-5d|%x|%X|%#x|%o|%O|%b|% d\" 5 3 -255 255 255 8 8 5 7}}", "+5|3    |-ff|FF|0xff|10|0o10|101| 7"},
      {"{{printf \"%c|%q|%U|%#U|%08.3d|%.0d|%5.0d|\" 65 'x' 'x' 'é' -7 0 0}}", "A|'x'|U+0078|U+00E9 'é'|    -007||     |"},
      {"{{printf \"%t|%v|%5t\" true false true}}", "true|false| true"},
      {"{{printf \"%e|%f|%.2f|%6.2f|%g|%G|%E|%v\" 2.5 2.5 2.0 3.14159 1234.5678 1e20 1e-7 1e21}}",
       "2.500000e+00|2.500000|2.00|  3.14|1234.5678|1E+20|1.000000E-07|1e+21"},
      {"{{printf \"%x|%X|%b|%.1x|%#g|%#.3g|%+.1e|%08.2f|%-8.1f|\" 1.0 -1.5 1.0 1.75 1.0 2.0 12345.0 -3.14159 2.5}}",
       "0x1p+00|-0X1.8P+00|4503599627370496p-52|0x1.cp+00|1.00000|2.00|+1.2e+04|-0003.14|2.5     |"},
      {"{{printf \"%v|%.1f|%d\" 1i 1+2i 1i}}", "(0+1i)|(1.0+2.0i)|%!d(complex128=(0+1i))"},
      {"{{printf \"%x|%c|%U\" (index . 0) (index . 0) -1}}", "68|h|U+FFFFFFFFFFFFFFFF"},
      {"{{printf \"%d|%s|%s|%z|%s\" . 65 true . nil}}", "%!d(string=hello)|%!s(int=65)|%!s(bool=true)|%!z(string=hello)|%!s(<nil>)"},
      {"{{printf \"%v|%T|%5z\" nil nil \"ab\"}}", "<nil>|<nil>|%!z(string=   ab)"},
      {"{{printf \"%!|%s\"}}", "%!!(MISSING)|%!s(MISSING)"},
      {"{{printf \"%s\" 1 \"x\"}}", "%!s(int=1)%!(EXTRA string=x)"},
      {"{{printf \"%d %d\" 1 2 3 nil}}", "1 2%!(EXTRA int=3, <nil>)"},
      {"{{printf \"%[3]s|%[0]d|%[x]d\" 1}}", "%!s(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {"{{printf \"%*d|%.*d\" \"x\" 1 \"y\" 2}}", "%!(BADWIDTH)1|%!(BADPREC)2"},
      {"{{printf \"%p|%é\" . .}}", "%!p(string=hello)|%!é(string=hello)"},
      {"{{printf \"%08s|%-08s|%.1q|%5.1s|\" . \"ab\" . \"é€\"}}", "000hello|ab      |\"h\"|    é|"},
      {"{{printf \"%100000000d\" 1}}", "%!(NOVERB)%!(EXTRA int=1)"},
      {"{{printf \"%3c|%-4q|%#v|%#v|%+v\" 'a' 'b' . (index . 0) 1}}", "  a|'b' |\"hello\"|0x68|1"},
  });
}

// Messages carry the line where the parser stood when it failed.
TEST(Tmpl, ParseErrors) {
  struct {
    const char* t;
    const char* err;
    int line = 1;
  } cases[] = {
      {"{{-.}}", "illegal number syntax: \"-.\""},
      {"{{-}}", "illegal number syntax: \"-\""},
      {"{{- -}}", "illegal number syntax: \"-\""},
      {"{{.-}}", "bad character U+002D '-'"},
      {"{{.}", "bad character U+007D '}'"},
      {"{{/* c */.}}", "comment ends before closing delimiter"},
      {"{{-/* c */}}", "illegal number syntax: \"-\""},
      {"{{€}}", "unrecognized character in action: U+20AC '€'"},
      {"{{\xff}}", "unrecognized character in action: U+FFFD '\xEF\xBF\xBD'"},
      {"{{\"\\'\"}}", "invalid syntax"},
      {"{{'\\\"'}}", "invalid syntax"},
      {"{{''}}", "invalid syntax"},
      {"{{'a}}", "unterminated character constant"},
      {"{{\"a\nb\"}}", "unterminated quoted string"},
      {"{{. 1 2", "unclosed action"},
      {"{{if", "unclosed action"},
      {"{{with}}{{end}}", "missing value for with"},
      {"{{range}}{{end}}", "missing value for range"},
      {"{{block \"x\"}}{{end}}", "missing value for block clause"},
      {"{{()}}", "missing value for parenthesized pipeline"},
      {"{{ }}", "missing value for command"},
      {"{{ -}}", "missing value for command"},
      {"{{$x := }}", "missing value for command"},
      {"{{\"a\"b}}", "unexpected \"b\" in operand"},
      {"{{print \"a\"(1)}}", "unexpected \"(\" in operand"},
      {"{{\"a\"\"abcdefghijkl\"}}", "unexpected \"\\\"abcdefghi\"... in operand"},
      {"{{if end}}", "unexpected <end> in if"},
      {"{{with else}}", "unexpected <else> in with"},
      {"{{if .}}{{else with .}}{{end}}", "unexpected <with> in input"},
      {"{{if .}}{{define \"x\"}}{{end}}{{end}}", "unexpected <define> in command"},
      {"{{define}}", "unexpected \"}}\" in define clause"},
      {"{{define 1}}", "unexpected \"1\" in define clause"},
      {"{{define \"a\"}}{{else}}{{end}}", "unexpected {{else}} in define clause"},
      {"{{end x}}", "unexpected \"x\" in end"},
      {"{{if .}}{{else x}}{{end}}", "unexpected \"x\" in else"},
      {"{{continue}}", "{{continue}} outside {{range}}"},
      {"{{range 3}}{{else}}{{break}}{{end}}", "{{break}} outside {{range}}"},
      {"{{range 3}}{{define \"x\"}}{{end}}{{end}}", "unexpected <define> in command"},
      {"{{range $a, $b, $c := 3}}{{end}}", "too many declarations in range"},
      {"{{nil.x}}", "unexpected . after term \"nil\""},
      {"{{..x}}", "unexpected . after term \".\""},
      {"{{. | .}}", "non executable command in pipeline stage 2"},
      {"{{. | len | 1}}", "non executable command in pipeline stage 3"},
      {"{{print 1, 2}}", "unexpected \",\" in operand"},
      {"{{.:}}", "expected :="},
      {"{{(. -}}", "unclosed left paren"},
      {"{{(.  -}}", "unclosed left paren"},
      {"{{0x}}", "illegal number syntax: \"0x\""},
      {"{{0x1.8}}", "illegal number syntax: \"0x1.8\""},
      {"{{1e400}}", "illegal number syntax: \"1e400\""},
      {"{{1+2}}", "bad number syntax: \"1+2\""},
      {"{{0b1e}}", "bad number syntax: \"0b1e\""},
      {"{{template \"x\" }}", "(parsed)"},
      {"{{break}}{{range 1}}{{end}}", "{{break}} outside {{range}}"},
      {"{{08}}", "integer overflow: \"08\""},  // a leading 0 means octal
      {"{{99999999999999999999}}", "integer overflow: \"99999999999999999999\""},
      {"{{1__0}} {{1_}}", "illegal number syntax: \"1__0\""},
      {"{{|.}}", "unexpected \"|\" in command"},
      {"{{block \"B\" .}}a{{end}}{{define \"B\"}}b{{end}}", "template: multiple definition of template \"B\""},
      {"{{print\nfoo}}", "function \"foo\" not defined", 2},
      {"{{if .}}\nx\n", "unexpected EOF", 3},
      {"{{`a\nb`}}\n{{/*\n*/}}{{end}}", "unexpected {{end}}", 4},
      {"{{if\n}}", "missing value for if", 2},
      {"{{print\n'ab'}}", "malformed character constant: 'ab'", 2},
      {"{{.\n@}}", "unexpected \"@\" in operand", 2},
      {"{{(\n.\n}}", "unclosed left paren in action started at tpl:1", 3},
      {"{{$y\n}}", "undefined variable \"$y\"", 2},  // the look-ahead after a variable sets the line
  };
  for (auto& c : cases) {
    std::string want = c.err;
    // Adds the prefix that the rows leave out: the first one becomes template: tpl:1: illegal
    // number syntax: "-.".
    if (want != "(parsed)") want = "template: tpl:" + std::to_string(c.line) + ": " + want;
    EXPECT_EQ(parse_error(c.t), want) << c.t;
  }
}

// Output already written stays when execution fails later.
TEST(Tmpl, PartialOutput) {
  // out is the text that must survive the failure. The range over "ab" writes 97 and 98 before
  // index 2 fails, giving "9798". In the print row the bad argument is evaluated before print
  // writes, so just the leading "x" is left. In the last row T is called without data, and its
  // printf then gets no string to use as format.
  struct {
    const char* t;
    const char* out;
  } cases[] = {
      {"a{{if .}}b{{.Y}}c{{end}}", "ab"},
      {"{{range 3}}{{index \"ab\" .}}{{end}}", "9798"},
      {"ab{{block \"B\" .}}c{{.X}}{{end}}", "abc"},
      {"x{{print \"a\" (index . 99)}}y", "x"},
      {"{{len 3}}", ""},
      {"{{with $x := 3}}{{.}}{{$x.f}}{{end}}", "3"},
      {"{{printf .}}{{template \"T\"}}{{define \"T\"}}{{printf .}}{{end}}", "hello"},
  };
  for (auto& c : cases) {
    Result r = run(c.t);
    EXPECT_TRUE(r.parsed) << c.t << r.err;
    EXPECT_FALSE(r.ok) << c.t;
    EXPECT_EQ(r.out, c.out) << c.t;
  }
}

// Messages carry the line and byte column of the node being evaluated, and
// the node as written (cut after 20 characters).
TEST(Tmpl, ExecErrors) {
  // err starts at line:column, and out defaults to empty because most rows fail in their first
  // action. Columns count bytes from 0 at the start of the line: in the first row {{"x" | fills
  // bytes 0 to 7, so not stands at 8. An error raised inside a function points at the whole call,
  // while an argument of the wrong type is reported at the argument itself. Assigning to an
  // undeclared variable fails here, at execution, although reading one is already a parse error.
  struct {
    const char* t;
    const char* err;
    const char* out = "";
    const char* data = "hello";
  } cases[] = {
      {"{{\"x\" | not \"y\"}}", "1:8: executing \"tpl\" at <not>: wrong number of args for not: want 1 got 2"},
      {"{{printf}}", "1:2: executing \"tpl\" at <printf>: wrong number of args for printf: want at least 1 got 0"},
      {"{{call}}", "1:2: executing \"tpl\" at <call>: wrong number of args for call: want at least 1 got 0"},
      {"{{printf (1)}}", "1:10: executing \"tpl\" at <1>: wrong type for value; expected string; got int"},
      {"{{printf nil}}", "1:9: executing \"tpl\" at <nil>: cannot assign nil to string"},
      {"{{index . \"a\"}}", "1:2: executing \"tpl\" at <index . \"a\">: error calling index: cannot index slice/array with type string"},
      {"{{index . nil}}", "1:2: executing \"tpl\" at <index . nil>: error calling index: cannot index slice/array with nil"},
      {"{{index . 0 0}}", "1:2: executing \"tpl\" at <index . 0 0>: error calling index: can't index item of type uint8"},
      {"{{index nil 1}}", "1:2: executing \"tpl\" at <index nil 1>: error calling index: index of untyped nil"},
      {"{{slice . 9}}", "1:2: executing \"tpl\" at <slice . 9>: error calling slice: index out of range: 9"},
      {"{{slice . 1 2 3}}", "1:2: executing \"tpl\" at <slice . 1 2 3>: error calling slice: cannot 3-index slice a string"},
      {"{{slice . 1 2 3 4}}", "1:2: executing \"tpl\" at <slice . 1 2 3 4>: error calling slice: too many slice indexes: 4"},
      {"{{slice 1}}", "1:2: executing \"tpl\" at <slice 1>: error calling slice: can't slice item of type int"},
      {"{{eq .}}", "1:2: executing \"tpl\" at <eq .>: error calling eq: missing argument for comparison"},
      {"{{eq \"a\" 1 \"a\"}}", "1:2: executing \"tpl\" at <eq \"a\" 1 \"a\">: error calling eq: incompatible types for comparison: string and int"},
      {"{{eq 1 1.0}}", "1:2: executing \"tpl\" at <eq 1 1.0>: error calling eq: incompatible types for comparison: int and float64"},
      {"{{lt true false}}", "1:2: executing \"tpl\" at <lt true false>: error calling lt: invalid type for comparison"},
      {"{{call \"x\"}}", "1:2: executing \"tpl\" at <call \"x\">: error calling call: non-function \"x\" of type string"},
      {"{{nil 1}}", "1:2: executing \"tpl\" at <nil>: can't give argument to non-function nil"},
      {"{{3 4}}", "1:2: executing \"tpl\" at <3>: can't give argument to non-function 3"},
      {"{{(.).Name}}", "1:3: executing \"tpl\" at <.>: can't evaluate field Name in type string"},
      {"{{$.Name}}", "1:3: executing \"tpl\" at <$.Name>: can't evaluate field Name in type string"},
      {"{{range 1}}{{.x}}{{end}}", "1:13: executing \"tpl\" at <.x>: can't evaluate field x in type int"},
      {"{{print \"aaaaaaaaaaaaaaaaaaaa\" .X}}", "1:31: executing \"tpl\" at <.X>: can't evaluate field X in type string"},
      {"{{index \"aaaaaaaaaaaaaaaaaaa\" 99}}", "1:2: executing \"tpl\" at <index \"aaaaaaaaaaaaa...>: error calling index: index out of range: 99"},
      {"{{define \"T\"}}{{template \"T\" .}}{{end}}{{template \"T\" .}}", "1:25: executing \"T\" at <{{template \"T\" .}}>: exceeded maximum template depth (1500)"},
      {"{{index . 6}}", "1:2: executing \"tpl\" at <index . 6>: error calling index: index out of range: 6"},
      {"{{or 0 (index . 99)}}", "1:8: executing \"tpl\" at <index . 99>: error calling index: index out of range: 99"},
      {"{{and . (index . 99)}}", "1:9: executing \"tpl\" at <index . 99>: error calling index: index out of range: 99"},
      {"a{{range .}}x{{else}}E{{end}}b", "1:9: executing \"tpl\" at <.>: range can't iterate over ", "a", ""},
      {"{{range 2.5}}{{end}}", "1:8: executing \"tpl\" at <2.5>: range can't iterate over 2.5"},
      {"x{{$x = 1}}", "1:8: executing \"tpl\" at <1>: undefined variable: $x", "x"},
      // Columns are byte offsets; a field chain reports its second element.
      {"é\n\t{{$x := .}}{{$x.a.b}}", "2:16: executing \"tpl\" at <$x.a.b>: can't evaluate field a in type string", "é\n\t"},
      {"{{.Foo.Bar}}", "1:6: executing \"tpl\" at <.Foo.Bar>: can't evaluate field Foo in type string"},
  };
  for (auto& c : cases) {
    Result r = run(c.t, c.data);
    EXPECT_TRUE(r.parsed) << c.t << r.err;
    EXPECT_FALSE(r.ok) << c.t;
    EXPECT_EQ(r.err, std::string("template: tpl:") + c.err) << c.t;
    // Checks that nothing beyond the text before the failing node was written.
    EXPECT_EQ(r.out, c.out) << c.t;
  }
}

// Nesting is bounded in both parsing and execution, and so are time and
// memory: these fail cleanly instead of overflowing the stack or hanging.
TEST(Tmpl, Limits) {
  // Repeats open n times, then mid, then close n times: "(", ".", ")" with n = 2 gives ((.)). The
  // callers for parentheses add the action delimiters outside, so the nesting stays within one
  // expression.
  auto nest = [](const std::string& open, const std::string& mid, const std::string& close, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += open;
    s += mid;
    for (int i = 0; i < n; i++) s += close;
    return s;
  };
  EXPECT_EQ(parse_error(nest("(", ".", ")", 5000).insert(0, "{{") + "}}"), "template: tpl:1: max expression depth exceeded");
  EXPECT_EQ(parse_error(nest("{{if 1}}", "x", "{{end}}", 5000)), "template: tpl:1: max nesting depth exceeded");
  // 3000 pairs make 6000 levels, with range and with alternating, which shows that different block
  // types count towards the same limit.
  EXPECT_EQ(parse_error(nest("{{range 1}}{{with 1}}", "x", "{{end}}{{end}}", 3000)), "template: tpl:1: max nesting depth exceeded");
  EXPECT_EQ(parse_error(nest("{{block \"b\" 1}}", "x", "{{end}}", 5000)), "template: tpl:1: max nesting depth exceeded");
  // The else if links aren't nested in the text and share one closing end, yet each link counts as
  // a level deeper, so 5000 of them hit the same limit.
  std::string chain = "{{if 0}}";
  for (int i = 0; i < 5000; i++) chain += "{{else if 0}}";
  EXPECT_EQ(parse_error(chain + "{{end}}"), "template: tpl:1: max nesting depth exceeded");

  // Just below the limits everything still works.
  EXPECT_EQ(run(nest("(", ".", ")", 900).insert(0, "{{") + "}}").out, "hello");
  EXPECT_EQ(run(nest("{{with .}}", "x", "{{end}}", 900)).out, "x");

  // Each limit says which one was hit; what was written before stays.
  struct {
    std::string t;
    // In the first row the reported column 4795 is 19 + 8 * 597, the condition of the 598th if in
    // T. Since T holds 900 of them, the limit of 1500 is met on the second pass through T, so if
    // levels use up the depth along with template calls. The range with an empty body writes
    // nothing and is stopped by the step count instead. The row that doubles $x stores its result
    // and prints nothing, so print itself has to refuse the growth.
    const char* err;
    // Bytes expected in out after the failure. The range row writes ten at a time, and 1677721
    // whole pieces make 16777210; another would pass 16777216 and isn't written even in part.
    size_t out_size = 0;
  } cases[] = {
      // Deep recursion through templates, each level nested deeply as well.
      {"{{define \"T\"}}" + nest("{{if 1}}", "{{template \"T\"}}", "{{end}}", 900) + "{{end}}{{template \"T\"}}",
       "1:4795: executing \"T\" at <{{if 1}}{{if 1}}{{if...>: exceeded maximum template depth (1500)"},
      {"{{define \"T\"}}{{template \"T\"}}{{template \"T\"}}{{end}}{{template \"T\"}}",
       "1:25: executing \"T\" at <{{template \"T\"}}>: exceeded maximum template depth (1500)"},
      {"{{range 9000000000000000000}}{{end}}", "1:29: executing \"tpl\" at <>: exceeded maximum number of steps (10000000)"},
      {"{{range 100000000}}xxxxxxxxxx{{end}}",
       "1:19: executing \"tpl\" at <xxxxxxxxxx>: exceeded maximum output size (16777216 bytes)", 16777210},
      {"{{$x := \"ab\"}}{{range 100}}{{$x = print $x $x}}{{end}}",
       "1:34: executing \"tpl\" at <print $x $x>: error calling print: output limit exceeded"},
      {"{{printf \"%10000000d%10000000d%10000000d\" 1 2 3}}",
       "1:2: executing \"tpl\" at <printf \"%10000000d%1...>: error calling printf: output limit exceeded"},
      {"{{printf \"%.10000000f%.10000000e\" 1.5 2.5}}",
       "1:2: executing \"tpl\" at <printf \"%.10000000f%...>: error calling printf: output limit exceeded"},
  };
  for (auto& c : cases) {
    Result r = run(c.t);
    EXPECT_TRUE(r.parsed) << r.err;
    EXPECT_FALSE(r.ok) << c.err;
    EXPECT_EQ(r.err, std::string("template: tpl:") + c.err);
    EXPECT_EQ(r.out.size(), c.out_size) << c.err;
  }
  // A large result below the limits still works, and printing its length rather than the text
  // keeps the comparison short.
  EXPECT_EQ(run("{{len (printf \"%1000000d\" 1)}}").out, "1000000");
}

// Inputs the fuzzer once tripped over: they must parse or fail cleanly.
TEST(Tmpl, FuzzRegressions) {
  std::string dir = std::string(RUVD_SOURCE_DIR) + "/tests/data/tmpl/fuzz";
  DIR* d = opendir(dir.c_str());
  // A checkout without this directory skips the test instead of failing it.
  if (!d) GTEST_SKIP() << "no regression inputs";
  std::vector<std::string> files;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') files.push_back(e->d_name);
  closedir(d);
  for (auto& f : files) {
    std::string text = read_text(dir + "/" + f);
    std::string err, out;
    TemplatePtr t = tmpl_parse("tpl", text, &err);
    if (!t) {
      // rfind with start position 0 can match just at the beginning, so this checks that the
      // message has the usual prefix without fixing the rest of it.
      EXPECT_EQ(err.rfind("template: tpl:", 0), 0u) << f;
      continue;
    }
    // The return value is ignored, since an input may execute or fail; what counts is that the
    // call comes back without crashing or hanging.
    tmpl_execute(*t, "hello", &out, &err);
  }
}

}  // namespace

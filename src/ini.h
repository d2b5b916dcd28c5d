// The INI dialect shared by the configuration file and the recipe file.
#ifndef RUVD_INI_H_
#define RUVD_INI_H_

#include <stddef.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum class IniMode {
  Config,  // ruvd.ini: inline comments cut, a repeated key replaces its value
  Recipe,  // talimat: "#"/";" ordinary, repeated keys keep extra values
};

// Where a line of the loaded text stands, so that a writer can replace it
// and leave every other byte alone: byte offsets into the text that was
// parsed, `end` just past the line feed (the end of the text for a last
// line without one), and how the line (its last one, for a value written
// over several) ends.
enum class IniEol { None, Lf, CrLf };
struct IniLine {
  size_t start = 0, end = 0;
  IniEol eol = IniEol::None;
};

struct IniKey {
  std::string name;
  std::string value;               // the stored (first, in recipe mode) value
  std::vector<std::string> extra;  // recipe mode: later distinct values, in file order
};

struct IniSection {
  std::string name;
  bool raw = false;          // one of the caller's raw sections: lines collected into body
  std::vector<IniKey> keys;  // order of first appearance
  std::string body;          // raw sections only
  // Filled by the loader, in file order: every header line naming this
  // section, and every key line stored into it, each with the following
  // lines its value was read from (a continued or a quoted value).
  std::vector<IniLine> headers;
  std::vector<IniLine> key_lines;
  // Filled by the loader: key name to its place in `keys`, and the size of
  // the largest stored value. A section put together by hand may leave them
  // empty; the reading operations then search `keys` itself.
  std::unordered_map<std::string, size_t> index;
  size_t largest = 0;
};

struct Ini {
  IniMode mode = IniMode::Config;
  std::vector<IniSection> sections;  // sections[0] is always "DEFAULT"
  // Filled by the loader: section name to its place in `sections` (sections
  // added by hand afterwards are found by a search).
  std::unordered_map<std::string, size_t> index;
  // Filled by the loader: how the file's first line feed ends its line
  // (None when it has none), the ending new lines of the file should take.
  IniEol eol = IniEol::None;
};

// The names of the sections whose lines are kept as text (a script) rather
// than read as keys; the caller knows which its file has.
using IniRawSections = std::vector<std::string>;

// The length of the byte-order mark `text` starts with (UTF-8: 3, UTF-16
// either way: 2), or 0; the reader skips it.
size_t ini_bom_length(std::string_view text);

// Loads text already in memory. On a syntax error returns false and sets *err
// to the error text (e.g. "unclosed section: [x\n"). A NUL byte anywhere is
// an error too ("NUL byte on line 3"): no part of the program could carry
// such a value on (paths, shell text, environment entries all end at it).
bool ini_parse(std::string_view text, IniMode mode, const IniRawSections& raw, Ini* out, std::string* err);

// The largest INI file read: far beyond any real recipe, well below what
// would exhaust memory.
constexpr size_t kIniMaxBytes = 64u << 20;

// Reads a file and parses its text. Open/read failures give the system's text, e.g.
// "open ./ruvd.ini: No such file or directory"; a NUL byte gives the file
// and the line, "./ruvd.ini: NUL byte on line 3". Only a regular file (links
// followed) of at most kIniMaxBytes is read, and a FIFO or device is refused
// without waiting on it: "open PATH: not a regular file but a FIFO". *text,
// when given, gets the bytes that were read.
bool ini_load(const std::string& path, IniMode mode, const IniRawSections& raw, Ini* out, std::string* err,
              std::string* text = nullptr);

// The section `name`, or nullptr when the file has none.
const IniSection* ini_section(const Ini& ini, std::string_view name);

// The value of a key with its %(name)s references resolved; "" when missing.
std::string ini_value(const Ini& ini, const std::string& section, const std::string& key);

// Whether ini_keys(ini, section) lists `key`.
bool ini_has_key(const Ini& ini, const std::string& section, const std::string& key);

// The key names of a key section in first-appearance order; none for raw or missing sections.
std::vector<std::string> ini_keys(const Ini& ini, const std::string& section);

// Stored value then extra values, empty ones left out, no references resolved.
std::vector<std::string> ini_values(const Ini& ini, const std::string& section, const std::string& key);

// The raw body of a raw section; "" when missing.
std::string ini_raw(const Ini& ini, const std::string& section);

// One line of a raw script section: the key before the first "=" (white
// space at its end removed) and the value after it (white space at its start
// removed); a line without "=" is all key.
struct ScriptLine {
  std::string key, value;
};
// The lines of the raw section `section`, in order; none for a missing or empty one.
std::vector<ScriptLine> script_lines(const Ini& recipe, const std::string& section);

#endif  // RUVD_INI_H_

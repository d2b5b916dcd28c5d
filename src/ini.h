// The INI dialect shared by the configuration file and the recipe file.
#ifndef RUVD_INI_H_
#define RUVD_INI_H_

#include <string>
#include <string_view>
#include <vector>

enum class IniMode {
  Config,  // ruvd.ini: inline comments cut, a repeated key replaces its value
  Recipe,  // talimat: "#"/";" ordinary, repeated keys keep extra values, raw derle/pakur
};

struct IniKey {
  std::string name;
  std::string value;               // the stored (first, in recipe mode) value
  std::vector<std::string> extra;  // recipe mode: later distinct values, in file order
};

struct IniSection {
  std::string name;
  bool raw = false;          // recipe mode "derle"/"pakur": lines collected into body
  std::vector<IniKey> keys;  // order of first appearance
  std::string body;          // raw sections only
};

struct Ini {
  IniMode mode = IniMode::Config;
  std::vector<IniSection> sections;  // sections[0] is always "DEFAULT"
};

// Loads text already in memory. On a syntax error returns false and sets *err
// to the error text (e.g. "unclosed section: [x\n").
bool ini_parse(std::string_view text, IniMode mode, Ini* out, std::string* err);

// Loads a file. Open/read failures give the system's text, e.g.
// "open ./ruvd.ini: No such file or directory".
bool ini_load(const std::string& path, IniMode mode, Ini* out, std::string* err);

// The value of a key with its %(name)s references resolved; "" when missing.
std::string ini_value(const Ini& ini, const std::string& section, const std::string& key);

// The key names of a key section in first-appearance order; none for raw or missing sections.
std::vector<std::string> ini_keys(const Ini& ini, const std::string& section);

// Stored value then extra values, empty ones left out, no references resolved.
std::vector<std::string> ini_values(const Ini& ini, const std::string& section, const std::string& key);

// The raw body of a raw section; "" when missing.
std::string ini_raw(const Ini& ini, const std::string& section);

#endif  // RUVD_INI_H_

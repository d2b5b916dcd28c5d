/*
 * Turns INI text into sections and keys and answers lookups on the result. ini_load reads the file
 * and hands the bytes to ini_parse, which runs one Parser over them into a local Ini and moves it
 * to the caller on success alone. The Parser's methods share the cursor `pos`, so a value spanning
 * several lines also moves the main loop in parse past them. Lookups go through the name indexes
 * the loader filled, with a plain search as fallback. %(name)s references are stored as written
 * and replaced when ini_value is asked.
 */
#include "ini.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "fs.h"
#include "text.h"

namespace {

using std::string;
using std::string_view;

// --- Loading -----------------------------------------------------------------

constexpr string_view kTripleQuote = "\"\"\"";

// Holds the state of one parse. `text`, `raw_sections`, `ini` and `err` belong to the caller and
// must outlive it. ini_parse fills the members by position, so their order must match its
// initializer.
struct Parser {
  string_view text;
  size_t pos = 0;
  IniMode mode;
  const IniRawSections& raw_sections;
  Ini* ini;
  string* err;
  // Recipe mode: the extra values already kept per (section, key).
  std::unordered_map<uint64_t, std::unordered_set<string>> extra_seen;
  // Where the last line a value was read from ends.
  size_t value_end = 0;

  // The next line with its line feed (the last one may have none).
  bool next_line(string_view* line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == string_view::npos ? text.size() : nl + 1;
    *line = text.substr(pos, end - pos);
    // Once set, `eol` stays, so the first line feed decides for the whole file.
    if (nl != string_view::npos && ini->eol == IniEol::None) ini->eol = eol_before(end);
    pos = end;
    return true;
  }

  // How the line that ends at `end` ends.
  IniEol eol_before(size_t end) const {
    if (end == 0 || text[end - 1] != '\n') return IniEol::None;
    return end >= 2 && text[end - 2] == '\r' ? IniEol::CrLf : IniEol::Lf;
  }

  IniLine line_at(size_t start, size_t end) const { return IniLine{start, end, eol_before(end)}; }

  bool fail(string msg) {
    *err = std::move(msg);
    return false;
  }

  // Returns a position, not a pointer, because a later emplace_back may move the sections. A
  // repeated header gets the position of the earlier section and continues it.
  size_t section(const string& name) {
    auto [it, fresh] = ini->index.try_emplace(name, ini->sections.size());
    if (fresh) ini->sections.emplace_back().name = name;
    return it->second;
  }

  // A key given as a, b, a, b ends in recipe mode with value a and extra {b}; in config mode its
  // value is the last b.
  void store(size_t sec, string name, string value) {
    IniSection& s = ini->sections[sec];
    // try_emplace copies `name`, so it is still whole for the move below.
    auto [it, fresh] = s.index.try_emplace(name, s.keys.size());
    if (fresh) {
      s.keys.push_back(IniKey{std::move(name), std::move(value), {}});
      return;
    }
    IniKey& k = s.keys[it->second];
    if (mode == IniMode::Config) {
      k.value = std::move(value);
      return;
    }
    if (value == k.value) return;
    // Section and key positions share one number: section 2, key 5 gives 0x200000005. Pairs stay
    // distinct as long as both fit in 32 bits.
    auto& seen = extra_seen[static_cast<uint64_t>(sec) << 32 | it->second];
    if (seen.insert(value).second) k.extra.push_back(std::move(value));
  }

  // Reads the value that starts in `rest` (the text after the delimiter,
  // line feed included), consuming further lines when it spans several.
  bool read_value(string_view rest, string* out) {
    // next_line has already moved `pos` past the key line, so this is right for a one-line value;
    // the loops below push it on.
    value_end = pos;
    string_view v = trim_left_space(rest);
    if (v.empty()) {
      out->clear();
      return true;
    }
    string_view quote;
    // A bare """ ending the text without a line feed has size 3 and opens nothing; it stays an
    // ordinary value. With a line feed it opens a quoted value.
    if (v.size() > 3 && v.substr(0, 3) == kTripleQuote)
      quote = kTripleQuote;
    else if (v[0] == '`')
      quote = "`";
    if (!quote.empty()) {
      string_view after = v.substr(quote.size());
      // The last quote on the line closes the value, and what follows it is dropped: `a`b` c gives
      // a`b.
      size_t last = after.rfind(quote);
      if (last != string_view::npos) {
        out->assign(after.substr(0, last));
        return true;
      }
      // `after` still has its line feed, so a value quoted over several lines keeps its line
      // breaks.
      string val(after);
      string_view line, last_read;
      while (next_line(&line)) {
        last_read = line;
        value_end = pos;
        size_t q = line.rfind(quote);
        if (q != string_view::npos) {
          val.append(line.substr(0, q));
          *out = std::move(val);
          return true;
        }
        val.append(line);
      }
      return fail("missing closing key quote from " + quote_text(v) + " to " + quote_text(last_read));
    }

    v = trim_right_space(v);
    if (v.back() == '\\') {
      // Continued: the following lines are joined as they are, and nothing
      // else is done to the result.
      string val(v.substr(0, v.size() - 1));
      // "a \", "b\", "c" on three lines give "a bc": each following line is trimmed, while the
      // blank before the first backslash stays.
      string_view line;
      while (next_line(&line)) {
        string_view part = trim_space(line);
        if (part.empty()) break;  // the blank line is no part of the value
        value_end = pos;
        val.append(part);
        if (val.back() != '\\') break;
        val.pop_back();
      }
      *out = std::move(val);
      return true;
    }
    // Cutting comes before the quotes are removed, so 'a' # note first becomes 'a' and then a. It
    // can leave `v` empty, which the size test below catches.
    if (mode == IniMode::Config) {
      size_t cut = v.find_first_of("#;");
      if (cut != string_view::npos) v = trim_right_space(v.substr(0, cut));
    }
    // Quotes go when the outer pair are the only two of their kind: 'a' gives a, but 'it's' has
    // three and stays whole. The break keeps a second pair inside from being removed too.
    if (v.size() >= 2) {
      for (char q : {'\'', '"'}) {
        if (v.front() == q && v.back() == q &&
            std::count(v.begin(), v.end(), q) == 2) {
          v = v.substr(1, v.size() - 2);
          break;
        }
      }
    }
    out->assign(v);
    return true;
  }

  // `line` starts at its first non-blank character and keeps its line feed.
  bool key_line(size_t sec, size_t start, string_view line, unsigned long long* counter) {
    string_view quote;
    if (line.size() > 6 && line.substr(0, 3) == kTripleQuote)
      quote = kTripleQuote;
    else if (line[0] == '"')
      quote = "\"";
    else if (line[0] == '`')
      quote = "`";

    string name;
    string_view rest;
    if (!quote.empty()) {
      // A name ends at the first closing quote, whereas a quoted value ends at the last one on its
      // line.
      size_t close = line.find(quote, quote.size());
      if (close == string_view::npos) return fail("missing closing key quote: " + string(line));
      name = trim_space(line.substr(quote.size(), close - quote.size()));
      // Searching behind the closing quote lets a name contain delimiters: "a=b" = c gives the
      // name a=b and the value c.
      size_t delim = line.find_first_of("=:", close + quote.size());
      if (delim == string_view::npos)
        return fail("key-value delimiter not found: " + string(line));
      rest = line.substr(delim + 1);
    } else {
      // Whichever delimiter comes first splits the line: a:b=c is key a with value b=c.
      size_t delim = line.find_first_of("=:");
      if (delim == string_view::npos)
        return fail("key-value delimiter not found: " + string(line));
      if (delim == 0) return fail("empty key name: " + string(line));
      name = trim_space(line.substr(0, delim));
      rest = line.substr(delim + 1);
    }

    string value;
    // Must run before line_at below, which needs the `value_end` set here. An unclosed value is
    // therefore reported ahead of an empty name.
    if (!read_value(rest, &value)) return false;
    if (name.empty()) return fail("error creating new key: empty key name");
    // Keys written as "-" become #1, #2 and so on, which keeps them apart within one run of a
    // section.
    if (name == "-") name = "#" + std::to_string((*counter)++);
    ini->sections[sec].key_lines.push_back(line_at(start, value_end));
    store(sec, std::move(name), std::move(value));
    return true;
  }

  // A NUL byte anywhere fails the load, before any line is looked at.
  bool check_nul() {
    size_t nul = text.find('\0');
    if (nul == string_view::npos) return true;
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
    return fail("NUL byte on line " + std::to_string(line));
  }

  // Expects an Ini with an empty index, as ini_parse's new one has, since `sections` alone is
  // cleared here.
  bool parse() {
    if (!check_nul()) return false;
    // Skipping the mark by moving `pos` keeps all recorded offsets relative to the start of the
    // full text.
    pos = ini_bom_length(text);
    ini->mode = mode;
    ini->sections.clear();
    // Created first so that it gets position 0, the section that takes keys standing before any
    // header.
    section("DEFAULT");

    size_t cur = 0;
    unsigned long long counter = 1;
    string_view raw_line;
    // `start` is taken again from `pos` after each round, so lines consumed by a long value are
    // not looked at twice.
    for (size_t start = pos; next_line(&raw_line); start = pos) {
      string_view line = trim_left_space(raw_line);
      // This test and the header test come before the raw one, so a raw body holds no blank or
      // comment lines, and a line starting with "[" ends it.
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        // The last "]" closes the header, so [a]b] names the section a]b.
        size_t close = line.rfind(']');
        if (close == string_view::npos) return fail("unclosed section: " + string(line));
        string name(line.substr(1, close - 1));
        if (name.empty()) return fail("empty section name");
        cur = section(name);
        ini->sections[cur].headers.push_back(line_at(start, pos));
        if (std::find(raw_sections.begin(), raw_sections.end(), name) != raw_sections.end())
          ini->sections[cur].raw = true;
        counter = 1;
        continue;
      }
      if (ini->sections[cur].raw) {
        ini->sections[cur].body.append(line);
        continue;
      }
      if (!key_line(cur, start, line, &counter)) return false;
    }
    // Measured at the end because config mode may have replaced values on the way. Extra values
    // don't count, as resolve inserts `value` alone.
    for (IniSection& s : ini->sections)
      for (const IniKey& k : s.keys) s.largest = std::max(s.largest, k.value.size());
    return true;
  }
};

// --- Reading -----------------------------------------------------------------

// The first element of `items` named `name`: through the loader's index
// when it covers them all, else by a search (for what was built by hand).
template <typename T>
const T* find_named(const std::vector<T>& items, const std::unordered_map<string, size_t>& index,
                    string_view name) {
  // Equal sizes mean the index covers every item, so a name it lacks is missing and needs no
  // search.
  if (index.size() == items.size()) {
    auto it = index.find(string(name));
    if (it == index.end()) return nullptr;
    // The name is compared again in case an item was renamed or moved by hand; a mismatch falls
    // through to the search.
    if (it->second < items.size() && items[it->second].name == name) return &items[it->second];
  }
  for (const T& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

const IniSection* find_section(const Ini& ini, string_view name) {
  return find_named(ini.sections, ini.index, name);
}

const IniKey* find_key(const IniSection& sec, string_view name) { return find_named(sec.keys, sec.index, name); }

// The leftmost "%(name)s" at or after `from` (name: one or more bytes other
// than ")"); its start, or npos. The ")" looked at only moves forward, so a
// search is linear however the text is made.
size_t find_reference(const string& t, size_t* len) {
  size_t paren = string::npos;
  bool have_paren = false;
  for (size_t i = t.find("%("); i != string::npos; i = t.find("%(", i + 1)) {
    // The ")" found earlier is kept until the search passes it. In "a %()s %(x)s" the empty name
    // at 2 is skipped, then the reference at 7 is found with length 5.
    if (!have_paren || paren < i + 2) {
      paren = t.find(')', i + 2);
      have_paren = true;
    }
    if (paren == string::npos) return string::npos;
    if (paren > i + 2 && paren + 1 < t.size() && t[paren + 1] == 's') {
      *len = paren + 2 - i;
      return i;
    }
  }
  return string::npos;
}

// References that insert more references (a key whose value names itself
// twice, say) grow the text with every pass, up to exponentially. Resolving
// stops before the text passes this size, which no resolved value of a real
// file comes near: room for a few of the file's largest values and 64 KiB.
size_t resolve_limit(const Ini& ini) {
  // With a largest value of 1000 bytes the limit is 65536 + 4000 = 69536.
  size_t largest = 0;
  for (const IniSection& s : ini.sections) {
    if (s.index.size() == s.keys.size() && !s.keys.empty()) {
      largest = std::max(largest, s.largest);
      continue;
    }
    for (const IniKey& k : s.keys) largest = std::max(largest, k.value.size());
  }
  return (size_t{64} << 10) + 4 * largest;
}

// Each pass takes the leftmost reference and replaces every copy of it, looking in the key's own
// section first and then in DEFAULT. A key naming itself skips its own section, so it can extend
// the value DEFAULT has for it.
string resolve(const Ini& ini, const IniSection& sec, const string& key, const string& stored) {
  string text = stored;
  if (text.find('%') == string::npos) return text;
  const IniSection* def = find_section(ini, "DEFAULT");
  size_t limit = 0;  // worked out at the first replacement
  // The count ends cycles that never grow: with b=%(c)s and c=%(b)s the text just swaps between
  // the two.
  for (int pass = 0; pass < 99; ++pass) {
    size_t len = 0;
    size_t start = find_reference(text, &len);
    if (start == string::npos) break;
    string_view name = string_view(text).substr(start + 2, len - 4);
    const IniKey* found = name == key ? nullptr : find_key(sec, name);
    if (!found && def) found = find_key(*def, name);
    // An unknown name ends the resolving; it and the references to its right stay as written.
    if (!found) break;
    if (limit == 0) limit = resolve_limit(ini);
    const string ref = text.substr(start, len);
    const string& with = found->value;
    string next(text, 0, start);
    bool too_big = false;
    // Copies into `next` in one sweep. Inserted text is not searched in this pass; references it
    // brings wait for the next one.
    for (size_t i = start;;) {
      size_t j = text.find(ref, i);
      if (j == string::npos) {
        next.append(text, i, string::npos);
        break;
      }
      next.append(text, i, j - i);
      if (next.size() + with.size() > limit) {
        too_big = true;
        break;
      }
      next.append(with);
      i = j + ref.size();
    }
    // The unfinished `next` is dropped, so the result is the text of the last complete pass.
    if (too_big || next.size() > limit) break;
    text = std::move(next);
  }
  return text;
}

}  // namespace

const IniSection* ini_section(const Ini& ini, string_view name) { return find_section(ini, name); }

size_t ini_bom_length(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return 3;
  if (text.substr(0, 2) == "\xFE\xFF" || text.substr(0, 2) == "\xFF\xFE") return 2;
  return 0;
}

// On failure *out keeps what it held. Names and values are copied out of `text`; the IniLine
// offsets still refer to those same bytes.
bool ini_parse(std::string_view text, IniMode mode, const IniRawSections& raw, Ini* out, std::string* err) {
  Ini ini;
  string msg;
  Parser p{text, 0, mode, raw, &ini, &msg, {}, 0};
  if (!p.parse()) {
    if (err) *err = std::move(msg);
    return false;
  }
  *out = std::move(ini);
  return true;
}

bool ini_load(const std::string& path, IniMode mode, const IniRawSections& raw, Ini* out, std::string* err,
              std::string* text) {
  string data, msg;
  bool read = read_regular_file(path, LinkRule::Follow, kIniMaxBytes, &data, &msg);
  // Set before the result is checked, so the caller gets whatever was read even when loading
  // fails.
  if (text) *text = data;
  if (!read) {
    // A file whose first bytes cannot be read fails at the byte-order mark.
    bool bom = data.empty() && msg.rfind("read ", 0) == 0 && msg.find(": larger than ") == string::npos;
    if (err) *err = (bom ? "BOM: " : "") + msg;
    return false;
  }
  if (!ini_parse(data, mode, raw, out, err)) {
    // The NUL check runs before all others, so a NUL in the data means it caused this error.
    // Syntax errors are passed on without the path.
    if (err && data.find('\0') != string::npos) *err = path + ": " + *err;
    return false;
  }
  return true;
}

// A missing key and an empty value both give ""; ini_has_key tells them apart.
std::string ini_value(const Ini& ini, const std::string& section, const std::string& key) {
  const IniSection* sec = find_section(ini, section);
  if (!sec) return "";
  const IniKey* k = find_key(*sec, key);
  if (!k) return "";
  return resolve(ini, *sec, key, k->value);
}

std::vector<std::string> ini_keys(const Ini& ini, const std::string& section) {
  std::vector<std::string> names;
  const IniSection* sec = find_section(ini, section);
  if (!sec || sec->raw) return names;
  names.reserve(sec->keys.size());
  for (const IniKey& k : sec->keys) names.push_back(k.name);
  return names;
}

bool ini_has_key(const Ini& ini, const std::string& section, const std::string& key) {
  const IniSection* sec = find_section(ini, section);
  return sec && !sec->raw && find_key(*sec, key);
}

std::vector<std::string> ini_values(const Ini& ini, const std::string& section,
                                    const std::string& key) {
  std::vector<std::string> values;
  const IniSection* sec = find_section(ini, section);
  const IniKey* k = sec ? find_key(*sec, key) : nullptr;
  if (!k) return values;
  if (!k->value.empty()) values.push_back(k->value);
  for (const string& v : k->extra)
    if (!v.empty()) values.push_back(v);
  return values;
}

std::string ini_raw(const Ini& ini, const std::string& section) {
  const IniSection* sec = find_section(ini, section);
  return sec ? sec->body : "";
}

std::vector<ScriptLine> script_lines(const Ini& recipe, const std::string& section) {
  std::vector<ScriptLine> out;
  // `body` is a view into this copy, which must live until the loop is done.
  const std::string raw = ini_raw(recipe, section);
  std::string_view body = trim_space(raw);
  if (body.empty()) return out;
  for (const auto& line : split_all(body, "\n")) {
    size_t eq = line.find('=');
    ScriptLine l;
    // Without "=", `eq` is npos and substr takes the whole line as key. Further "=" stay in the
    // value: "run = a=b" gives run and a=b.
    l.key = trim_right_space(std::string_view(line).substr(0, eq));
    if (eq != std::string::npos) l.value = trim_left_space(std::string_view(line).substr(eq + 1));
    out.push_back(std::move(l));
  }
  return out;
}

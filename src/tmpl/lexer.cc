// The lexer keeps the notation's rules for trim markers ("{{- " and " -}}"
// eat the white space beside them), comments (only "/*...*/" right inside
// delimiters) and number syntax; an error item ends the input.
#include "tmpl/lexer.h"

#include <cstdio>

#include "text.h"

namespace tmpl {
namespace {

// White space inside actions.
bool is_action_space(int32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters of identifiers, fields and variables.
bool is_word_char(char32_t c) { return c == '_' || is_unicode_letter(c) || is_unicode_digit(c); }

// "U+%04X 'c'" (the quoted glyph only for printable characters).
std::string describe_char(char32_t c) {
  char b[32];
  snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(c));
  std::string s = b;
  if (is_unicode_print(c)) {
    s += " '";
    append_utf8(s, c);
    s += "'";
  }
  return s;
}

// Error doubles as "not a keyword": it is the first ItemType, so the caller's test against
// ItemType::Keyword fails for it.
ItemType keyword(std::string_view w) {
  static const std::pair<const char*, ItemType> kKeys[] = {
      {".", ItemType::Dot},       {"block", ItemType::Block}, {"break", ItemType::Break}, {"continue", ItemType::Continue},
      {"define", ItemType::Define}, {"else", ItemType::Else}, {"end", ItemType::End},     {"if", ItemType::If},
      {"range", ItemType::Range}, {"nil", ItemType::Nil},     {"template", ItemType::Template}, {"with", ItemType::With},
  };
  for (auto& k : kKeys)
    if (w == k.first) return k.second;
  return ItemType::Error;
}

}  // namespace

std::string item_string(const Item& item) {
  if (item.type == ItemType::Eof) return "EOF";
  if (item.type == ItemType::Error) return item.value;
  if (item.type > ItemType::Keyword) return "<" + item.value + ">";
  if (item.value.size() > 10) return quote_text(utf8_prefix(item.value, 10)) + "...";
  return quote_text(item.value);
}

// line_no is 1 plus the line feeds before line_pos, and the cursor walks either way to keep it so,
// which makes calls near the last position cheap. For "a\nb", line_at(2) passes the feed at 1 and
// gives 2; line_at(1) then steps back over it and gives 1.
int Lexer::line_at(size_t p) {
  while (line_pos < p) {
    if (input[line_pos] == '\n') line_no++;
    line_pos++;
  }
  while (line_pos > p) {
    line_pos--;
    if (input[line_pos] == '\n') line_no--;
  }
  return line_no;
}

int32_t Lexer::next() {
  if (pos >= input.size()) {
    // With the flag set and a zero width, a following backup() leaves pos alone, since nothing was
    // read.
    at_eof = true;
    last_width = 0;
    return kEndOfInput;
  }
  size_t w;
  char32_t r = decode_utf8(input.substr(pos), &w);
  last_width = w;
  pos += w;
  return static_cast<int32_t>(r);
}

int32_t Lexer::peek() {
  int32_t r = next();
  backup();
  return r;
}

// Undoes a single next(). last_width keeps its value afterwards, so a second call would step back
// again, and a peek() in between would leave the width of the peeked character instead.
void Lexer::backup() {
  if (!at_eof && pos > 0) pos -= last_width;
  at_eof = false;
}

Item Lexer::this_item(ItemType t) {
  // The line is taken while start still marks the item's first byte; moving start to pos then
  // makes the next item begin where this one ended.
  Item i{t, start, std::string(input.substr(start, pos - start)), line_at(start)};
  start = pos;
  return i;
}

Lexer::State Lexer::emit(ItemType t) {
  item = this_item(t);
  return kDone;
}

void Lexer::ignore() { start = pos; }

bool Lexer::accept(std::string_view valid) {
  int32_t r = next();
  // Without the ASCII test the cast would cut larger code points down to one byte: U+012B would
  // become 0x2B and pass for '+'.
  if (r != kEndOfInput && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
  backup();
  return false;
}

void Lexer::accept_run(std::string_view valid) {
  while (accept(valid)) {}
}

Lexer::State Lexer::errorf(std::string msg) {
  // Built first, because the resets below lose start and the input. Emptying the input stops
  // further reading, and line_no takes the error's line with line_pos at 0, so that later items
  // report that line too.
  item = Item{ItemType::Error, start, std::move(msg), line_at(start)};
  start = pos = 0;
  input = input.substr(0, 0);
  line_pos = 0;
  line_no = item.line;
  return kDone;
}

// The white space is required: "{{- 3" trims, while in "{{-3" the minus belongs to the number.
bool Lexer::has_left_trim(std::string_view s) { return s.size() >= 2 && s[0] == '-' && is_action_space(s[1]); }

bool Lexer::has_right_trim(std::string_view s) { return s.size() >= 2 && is_action_space(s[0]) && s[1] == '-'; }

std::pair<bool, bool> Lexer::at_right_delim() {
  std::string_view rest = input.substr(pos);
  if (has_right_trim(rest) && rest.substr(2).substr(0, 2) == "}}") return {true, true};
  if (rest.substr(0, 2) == "}}") return {true, false};
  return {false, false};
}

bool Lexer::at_terminator() {
  int32_t r = peek();
  if (is_action_space(r)) return true;
  switch (r) {
    case kEndOfInput: case '.': case ',': case '|': case ':': case ')': case '(':
      return true;
  }
  return input.substr(pos).substr(0, 2) == "}}";
}

Item Lexer::next_item() {
  item = Item{ItemType::Eof, pos, "EOF", line_at(start)};
  // inside_action carries over between calls and picks the entry state; lexing then runs until a
  // state has stored an item and returns kDone.
  State s = inside_action ? kInside : kText;
  while (s != kDone) s = step(s);
  return item;
}

Lexer::State Lexer::step(State s) {
  switch (s) {
    case kText: return lex_text();
    case kLeftDelim: return lex_left_delim();
    case kComment: return lex_comment();
    case kRightDelim: return lex_right_delim();
    case kInside: return lex_inside_action();
    case kSpace: return lex_space();
    case kIdentifier: return lex_identifier();
    case kField: return lex_field_or_variable(ItemType::Field);
    case kVariable: return at_terminator() ? emit(ItemType::Variable) : lex_field_or_variable(ItemType::Variable);
    case kChar: return lex_char();
    case kNumber: return lex_number();
    case kQuote: return lex_quote();
    case kRawQuote: return lex_raw_quote();
    case kDone: break;
  }
  return kDone;
}

Lexer::State Lexer::lex_text() {
  size_t x = input.find("{{", pos);
  if (x != std::string_view::npos) {
    if (x > pos) {
      pos = x;
      size_t trim = 0;
      if (has_left_trim(input.substr(pos + 2))) {
        // Counts the white space before the delimiter, no further back than start. In "a  {{- b"
        // pos is 3 and i stops at 1, so trim is 2 and the text item is "a".
        size_t i = pos;
        while (i > start && is_action_space(input[i - 1])) i--;
        trim = pos - i;
      }
      pos -= trim;
      Item i = this_item(ItemType::Text);
      // pos returns to the delimiter and start follows it, so the dropped white space lands in no
      // item and lex_left_delim begins its item at "{{".
      pos += trim;
      ignore();
      if (!i.value.empty()) {
        item = std::move(i);
        return kDone;
      }
    }
    return kLeftDelim;
  }
  pos = input.size();
  if (pos > start) return emit(ItemType::Text);
  return emit(ItemType::Eof);
}

size_t Lexer::left_trim_length(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_action_space(s[i])) i++;
  return i;
}

Lexer::State Lexer::lex_left_delim() {
  pos += 2;
  bool trim = has_left_trim(input.substr(pos));
  size_t after = trim ? 2 : 0;
  if (input.substr(pos + after).substr(0, 2) == "/*") {
    pos += after;
    ignore();
    return kComment;
  }
  Item i = this_item(ItemType::LeftDelim);
  inside_action = true;
  pos += after;
  ignore();
  paren_depth = 0;
  item = std::move(i);
  return kDone;
}

Lexer::State Lexer::lex_comment() {
  pos += 2;
  size_t x = input.find("*/", pos);
  if (x == std::string_view::npos) return errorf("unclosed comment");
  pos = x + 2;
  auto [delim, trim] = at_right_delim();
  if (!delim) return errorf("comment ends before closing delimiter");
  Item i = this_item(ItemType::Comment);
  if (trim) pos += 2;
  pos += 2;
  if (trim) pos += left_trim_length(input.substr(pos));
  ignore();
  item = std::move(i);
  return kDone;
}

Lexer::State Lexer::lex_right_delim() {
  bool trim = at_right_delim().second;
  if (trim) {
    pos += 2;
    ignore();
  }
  pos += 2;
  Item i = this_item(ItemType::RightDelim);
  if (trim) {
    pos += left_trim_length(input.substr(pos));
    ignore();
  }
  inside_action = false;
  item = std::move(i);
  return kDone;
}

Lexer::State Lexer::lex_inside_action() {
  if (at_right_delim().first) {
    if (paren_depth == 0) return kRightDelim;
    return errorf("unclosed left paren");
  }
  int32_t r = next();
  if (r == kEndOfInput) return errorf("unclosed action");
  if (is_action_space(r)) {
    backup();
    return kSpace;
  }
  switch (r) {
    case '=': return emit(ItemType::Assign);
    case ':':
      if (next() != '=') return errorf("expected :=");
      return emit(ItemType::Declare);
    case '|': return emit(ItemType::Pipe);
    case '"': return kQuote;
    case '`': return kRawQuote;
    case '$': return kVariable;
    case '\'': return kChar;
    case '.':
      // A digit after the dot makes a number, as in ".5"; any other character leads to
      // lex_field_or_variable, which turns a lone dot into Dot.
      if (pos < input.size()) {
        char c = input[pos];
        if (c < '0' || c > '9') return kField;
      }
      backup();
      return kNumber;
    case '+': case '-':
      backup();
      return kNumber;
    case '(':
      paren_depth++;
      return emit(ItemType::LeftParen);
    case ')':
      paren_depth--;
      if (paren_depth < 0) return errorf("unexpected right paren");
      return emit(ItemType::RightParen);
  }
  // Digits must be tested before word characters, since is_word_char accepts them too and "12"
  // would be read as an identifier.
  if (r >= '0' && r <= '9') {
    backup();
    return kNumber;
  }
  if (is_word_char(static_cast<char32_t>(r))) {
    backup();
    return kIdentifier;
  }
  if (r < 0x80 && is_unicode_print(static_cast<char32_t>(r))) return emit(ItemType::Char);
  return errorf("unrecognized character in action: " + describe_char(static_cast<char32_t>(r)));
}

Lexer::State Lexer::lex_space() {
  int num = 0;
  while (is_action_space(peek())) {
    next();
    num++;
  }
  // At least one space has been read, so pos - 1 is in range and points at the last one. With two
  // spaces before "-}}", pos steps back by one, the Space item holds the first, and the next call
  // sees the trim marker. With a single space the item would be empty, so control goes straight to
  // the delimiter.
  std::string_view rest = input.substr(pos - 1);
  if (has_right_trim(rest) && rest.substr(2).substr(0, 2) == "}}") {
    pos--;  // before the space
    if (num == 1) return kRightDelim;
  }
  return emit(ItemType::Space);
}

Lexer::State Lexer::lex_identifier() {
  for (;;) {
    int32_t r = next();
    if (r != kEndOfInput && is_word_char(static_cast<char32_t>(r))) continue;
    backup();
    std::string_view word = input.substr(start, pos - start);
    if (!at_terminator()) return errorf("bad character " + describe_char(static_cast<char32_t>(r)));
    ItemType k = keyword(word);
    if (k > ItemType::Keyword) return emit(k);
    if (word[0] == '.') return emit(ItemType::Field);
    if (word == "true" || word == "false") return emit(ItemType::Bool);
    return emit(ItemType::Identifier);
  }
}

Lexer::State Lexer::lex_field_or_variable(ItemType typ) {
  // The leading '.' or '$' is already read, so a terminator here means it stands alone. A later
  // dot ends the word as well: ".a.b" gives two Field items.
  if (at_terminator()) return emit(typ == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
  int32_t r;
  for (;;) {
    r = next();
    if (r == kEndOfInput || !is_word_char(static_cast<char32_t>(r))) {
      backup();
      break;
    }
  }
  if (!at_terminator()) return errorf("bad character " + describe_char(static_cast<char32_t>(r)));
  return emit(typ);
}

Lexer::State Lexer::lex_char() { return lex_escaped('\'', ItemType::CharConstant, "unterminated character constant"); }

bool Lexer::scan_number() {
  accept("+-");
  std::string_view digits = "0123456789_";
  if (accept("0")) {
    if (accept("xX")) digits = "0123456789abcdefABCDEF_";
    else if (accept("oO")) digits = "01234567_";
    else if (accept("bB")) digits = "01_";
  }
  accept_run(digits);
  if (accept(".")) accept_run(digits);
  // The length of the set tells the base: 11 characters is decimal, 23 hexadecimal. Changing a
  // digit set means changing these numbers as well. Hexadecimal takes 'p' because 'e' is one of
  // its digits.
  if (digits.size() == 11 && accept("eE")) {
    accept("+-");
    accept_run("0123456789_");
  }
  if (digits.size() == 23 && accept("pP")) {
    accept("+-");
    accept_run("0123456789_");
  }
  accept("i");
  int32_t r = peek();
  if (r != kEndOfInput && is_word_char(static_cast<char32_t>(r))) {
    // Takes in the offending character so that the error text shows it: "12ab" is reported as
    // "12a".
    next();
    return false;
  }
  return true;
}

Lexer::State Lexer::lex_number() {
  if (!scan_number()) return errorf("bad number syntax: " + quote_text(input.substr(start, pos - start)));
  int32_t sign = peek();
  if (sign == '+' || sign == '-') {
    // A sign right after a number can only join a real and an imaginary part: "1+2i" is Complex,
    // "1+2" an error.
    if (!scan_number() || input[pos - 1] != 'i')
      return errorf("bad number syntax: " + quote_text(input.substr(start, pos - start)));
    return emit(ItemType::Complex);
  }
  return emit(ItemType::Number);
}

Lexer::State Lexer::lex_quote() { return lex_escaped('"', ItemType::String, "unterminated quoted string"); }

Lexer::State Lexer::lex_escaped(int32_t close, ItemType kind, const char* unterminated) {
  for (;;) {
    int32_t r = next();
    if (r == '\\') {
      r = next();
      // The escaped character is stepped over whatever it is, so \" does not close the literal;
      // unquote_char is what decides whether the escape is valid.
      if (r != kEndOfInput && r != '\n') continue;
      return errorf(unterminated);
    }
    if (r == kEndOfInput || r == '\n') return errorf(unterminated);
    if (r == close) break;
  }
  return emit(kind);
}

Lexer::State Lexer::lex_raw_quote() {
  for (;;) {
    int32_t r = next();
    if (r == kEndOfInput) return errorf("unterminated raw quoted string");
    if (r == '`') break;
  }
  return emit(ItemType::RawString);
}
bool unquote_char(std::string_view& s, char quote, int64_t* value, bool* multibyte) {
  *multibyte = false;
  if (s.empty()) return false;
  unsigned char c = s[0];
  if (c == quote) return false;
  if (c >= 0x80) {
    size_t w;
    *value = decode_utf8(s, &w);
    *multibyte = true;
    s = s.substr(w);
    return true;
  }
  if (c != '\\') {
    *value = c;
    s = s.substr(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s = s.substr(2);
  switch (e) {
    case 'a': *value = '\a'; return true;
    case 'b': *value = '\b'; return true;
    case 'f': *value = '\f'; return true;
    case 'n': *value = '\n'; return true;
    case 'r': *value = '\r'; return true;
    case 't': *value = '\t'; return true;
    case 'v': *value = '\v'; return true;
    case '\\': *value = '\\'; return true;
    case '\'': case '"':
      // Only the quote in use may be escaped: \' is refused within "...".
      if (e != quote) return false;
      *value = e;
      return true;
    case 'x': case 'u': case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      int64_t v = 0;
      for (size_t j = 0; j < n; j++) {
        char h = s[j];
        int d;
        if (h >= '0' && h <= '9') d = h - '0';
        else if (ascii_lower(h) >= 'a' && ascii_lower(h) <= 'f') d = ascii_lower(h) - 'a' + 10;
        else return false;
        v = v << 4 | d;
      }
      s = s.substr(n);
      if (e != 'x') {
        if (!valid_code_point(v)) return false;
        *multibyte = true;
      }
      *value = v;
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      int64_t v = e - '0';
      // Three octal digits are needed, the first being in e already: \101 goes 1, 8, 65. \400
      // comes to 256 and is refused below as too big for a byte.
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; j++) {
        int d = s[j] - '0';
        if (d < 0 || d > 7) return false;
        v = (v << 3) | d;
      }
      s = s.substr(2);
      if (v > 255) return false;
      *value = v;
      return true;
    }
  }
  return false;
}

bool unquote(std::string_view s, std::string* out) {
  out->clear();
  if (s.size() < 2 || s.back() != s.front()) return false;
  char q = s.front();
  s = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return false;
    // Carriage returns are dropped, so a raw string with CRLF line ends has the same value as one
    // with LF.
    for (char c : s)
      if (c != '\r') *out += c;
    return true;
  }
  if (q != '"') return false;
  while (!s.empty()) {
    if (s[0] == '\n') return false;
    int64_t v;
    bool mb;
    if (!unquote_char(s, '"', &v, &mb)) return false;
    if (v < 0x80 || !mb) *out += static_cast<char>(v);
    else append_utf8(*out, v);
  }
  return true;
}

}  // namespace tmpl

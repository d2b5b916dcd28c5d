// The template lexer: splits a template into text, delimiters, comments and
// the items inside actions, one item at a time on the parser's demand.
#ifndef RUVD_TMPL_LEXER_H_
#define RUVD_TMPL_LEXER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tmpl {

enum class ItemType {
  Error, Bool, Char, CharConstant, Comment, Complex, Assign, Declare, Eof, Field, Identifier,
  LeftDelim, LeftParen, Number, Pipe, RawString, RightDelim, RightParen, Space, String, Text,
  Variable,
  Keyword,  // keywords follow
  Block, Break, Continue, Dot, Define, Else, End, If, Nil, Range, Template, With,
};

struct Item {
  ItemType type = ItemType::Eof;
  size_t pos = 0;
  std::string value;
  int line = 1;
};

// How an item reads in "unexpected ..." messages.
std::string item_string(const Item& item);

// What the lexer's character reader returns past the end of the input.
constexpr int32_t kEndOfInput = -1;

inline char ascii_lower(char c) { return static_cast<char>(c | 0x20); }

struct Lexer {
  std::string_view input;
  size_t pos = 0, start = 0;
  size_t last_width = 0;
  bool at_eof = false;
  bool inside_action = false;
  int paren_depth = 0;
  // Line bookkeeping: line of `line_pos`, moved on demand.
  size_t line_pos = 0;
  int line_no = 1;
  Item item;  // what the last step produced

  enum State { kDone, kText, kLeftDelim, kComment, kRightDelim, kInside, kSpace, kIdentifier,
               kField, kVariable, kChar, kNumber, kQuote, kRawQuote };

  int line_at(size_t p);
  int32_t next();
  int32_t peek();
  void backup();
  Item this_item(ItemType t);
  State emit(ItemType t);
  void ignore();
  bool accept(std::string_view valid);
  void accept_run(std::string_view valid);
  State errorf(std::string msg);
  static bool has_left_trim(std::string_view s);
  static bool has_right_trim(std::string_view s);

  // (right delimiter here, with trim marker)
  std::pair<bool, bool> at_right_delim();
  bool at_terminator();
  // The next item: an Eof item at the end; an Error item carries its message
  // and ends the input.
  Item next_item();
  State step(State s);
  State lex_text();
  size_t left_trim_length(std::string_view s);
  State lex_left_delim();
  State lex_comment();
  State lex_right_delim();
  State lex_inside_action();
  State lex_space();
  State lex_identifier();
  State lex_field_or_variable(ItemType typ);
  State lex_char();
  // Moves over one number literal from `pos`; false when a letter or digit
  // follows it.
  bool scan_number();
  State lex_number();
  State lex_quote();

  // Scans to `close`, stepping over backslash escapes; a line feed or the end
  // of input first is an error.
  State lex_escaped(int32_t close, ItemType kind, const char* unterminated);
  State lex_raw_quote();
};


// Decodes one character or escape of a quoted literal (quote is ' or ") and
// moves `s` past it. Returns false on a syntax error. *multibyte tells whether
// the value is a code point to be UTF-8 encoded rather than a single byte.
bool unquote_char(std::string_view& s, char quote, int64_t* value, bool* multibyte);

// A "..." or `...` literal's value; false on a syntax error.
bool unquote(std::string_view s, std::string* out);

}  // namespace tmpl

#endif  // RUVD_TMPL_LEXER_H_

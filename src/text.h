// The text layer under the readers and the template engine: Unicode classes,
// UTF-8 decoding and encoding, quoting, white space and fields.
#ifndef RUVD_TEXT_H_
#define RUVD_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Unicode classes of a code point (tables from the Unicode character database).
bool is_unicode_letter(char32_t c);
bool is_unicode_digit(char32_t c);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool is_unicode_print(char32_t c);
// ASCII space, \t \n \v \f \r and the Unicode space characters.
bool is_unicode_space(char32_t c);

// What an invalid UTF-8 sequence decodes to, and the largest code point.
constexpr char32_t kReplacementChar = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Decodes the code point at the start of `s` and sets *width to its length in
// bytes; an invalid or truncated sequence gives (U+FFFD, 1), an empty text (U+FFFD, 0).
char32_t decode_utf8(std::string_view s, size_t* width);
// A Unicode scalar value: in range and not a surrogate.
bool valid_code_point(int64_t c);
// Appends `c` as UTF-8; anything but a valid code point becomes U+FFFD.
void append_utf8(std::string& out, int64_t c);
// Number of code points in `s` (each invalid byte counts as one).
size_t utf8_length(std::string_view s);
// The first `n` code points of `s`.
std::string_view utf8_prefix(std::string_view s, size_t n);

// `s` in double quotes with backslash escapes, as %q writes a string:
// printable characters stay, \a \b \f \n \r \t \v by name, other control
// characters as \xNN, invalid UTF-8 bytes as \xNN, other unprintable
// characters as \uNNNN or \UNNNNNNNN. With `ascii_only` every non-ASCII
// character is escaped too. Error texts use it to show a value.
std::string quote_text(std::string_view s, bool ascii_only = false);
// Code point `c` in single quotes, escaped the same way.
std::string quote_char(int64_t c, bool ascii_only);
// Whether `s` can be written between backquotes unchanged (no control
// characters but tab, no backquote, no byte-order mark, valid UTF-8).
bool can_backquote(std::string_view s);
// Whether `s` holds a control byte (below 0x20, or DEL): a line break or a
// terminal escape in it would break the line it is written on.
bool has_control_byte(std::string_view s);
// `s` as a one-line message shows it: as it is, or quote_text'ed when it
// holds a control byte.
std::string quote_if_control(std::string_view s);

// Length of the UTF-8 white-space character at the start (or end) of `s`,
// 0 when there is none (see is_unicode_space).
size_t space_prefix_len(std::string_view s);
size_t space_suffix_len(std::string_view s);

std::string_view trim_left_space(std::string_view s);
std::string_view trim_right_space(std::string_view s);
std::string_view trim_space(std::string_view s);

// Fields separated by runs of white space.
std::vector<std::string> split_fields(std::string_view s);

// Pieces between every occurrence of `sep` (an empty text gives one empty piece).
std::vector<std::string> split_all(std::string_view s, std::string_view sep);

// `s` with A-Z lowered, every other byte as it is (no locale, no UTF-8).
std::string lower_ascii(std::string s);

#endif  // RUVD_TEXT_H_

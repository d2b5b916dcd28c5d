/*
 * Turns the text of a number or character constant into each numeric form it fits: signed,
 * unsigned, floating or complex. For plain numbers the integer readers go first; the float reader
 * runs when both refuse, and a float with an integral value is then marked as an integer too. The
 * readers skip underscores while scanning and check their placement afterwards on the literal with
 * its base prefix. Result flags are set but not cleared here, and later tests read them, so the
 * caller must pass a number with all flags off.
 */
#include "tmpl/number.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "text.h"

namespace tmpl {
namespace {

// Underscores must separate digits, or a base prefix from a digit.
bool underscore_ok(std::string_view s) {
  // saw holds the kind of the last character: '^' start, '0' digit or base prefix, '_' underscore,
  // '!' other. So "0x_1" passes, while "1__2", "1_.5" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (ascii_lower(s[1]) == 'b' || ascii_lower(s[1]) == 'o' || ascii_lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ascii_lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && ascii_lower(s[i]) >= 'a' && ascii_lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned integer with base prefix detection; false on any error.
bool parse_unsigned_literal(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  std::string_view s0 = s;
  unsigned base = 10;
  // A leading zero without a letter means octal, so "017" is 15; for "0" nothing is left to read
  // and n stays 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && ascii_lower(s[1]) == 'b') { base = 2; s = s.substr(2); }
    else if (s.size() >= 3 && ascii_lower(s[1]) == 'o') { base = 8; s = s.substr(2); }
    else if (s.size() >= 3 && ascii_lower(s[1]) == 'x') { base = 16; s = s.substr(2); }
    else { base = 8; s = s.substr(1); }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') { underscores = true; continue; }
    if (c >= '0' && c <= '9') d = c - '0';
    else if (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') d = ascii_lower(c) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    // Catches overflow before it happens: at n = 1844674407370955161 in base 10, a 5 still fits
    // and gives UINT64_MAX, a 6 is refused.
    if (n > (UINT64_MAX - d) / base) return false;
    n = n * base + d;
  }
  if (underscores && !underscore_ok(s0)) return false;
  *out = n;
  return true;
}

bool parse_signed_literal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+') s = s.substr(1);
  else if (s[0] == '-') { neg = true; s = s.substr(1); }
  uint64_t u;
  if (!parse_unsigned_literal(s, &u)) return false;
  // The negative side reaches one further: 2^63 is refused without a minus, but with one 0 - u
  // wraps to the lowest int64_t.
  if (!neg && u >= (uint64_t(1) << 63)) return false;
  if (neg && u > (uint64_t(1) << 63)) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// Literals are read in the C locale, whatever the environment sets.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Decimal or hexadecimal floating-point literal; false on syntax error or overflow.
bool parse_float_literal(std::string_view s, double* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && ascii_lower(s[i + 1]) == 'x') { hex = true; i += 2; }
  bool saw_dot = false, saw_digits = false, underscores = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') { underscores = true; continue; }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f')) { saw_digits = true; continue; }
    break;
  }
  if (!saw_digits) return false;
  if (i < s.size() && ascii_lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    bool exp_digits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
      else exp_digits = true;
    }
    if (!exp_digits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  // The scan must have covered the whole text, since strtod by itself would take a valid start and
  // ignore the rest.
  if (i != s.size()) return false;
  if (underscores && !underscore_ok(s)) return false;
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  locale_t loc = c_locale();
  double v = loc ? strtod_l(clean.c_str(), nullptr, loc) : strtod(clean.c_str(), nullptr);
  if (std::isinf(v)) return false;
  *out = v;
  return true;
}

bool fail(std::string* err, std::string text) {
  *err = std::move(text);
  return false;
}

}  // namespace

bool parse_number_literal(const std::string& text, ItemType type, Number* n, std::string* err) {
  if (type == ItemType::CharConstant) {
    std::string_view s = std::string_view(text).substr(1);
    int64_t v;
    bool mb;
    if (!unquote_char(s, '\'', &v, &mb)) return fail(err, "invalid syntax");
    if (s != "'") return fail(err, "malformed character constant: " + text);
    n->int_value = v;
    n->uint_value = static_cast<uint64_t>(v);
    n->float_value = static_cast<double>(v);
    n->is_int = n->is_uint = n->is_float = true;
    return true;
  }
  if (type == ItemType::Complex) {
    // Two numbers back to back: find where the second one starts.
    Lexer lexer;
    lexer.input = text;
    // For "1+2i" the scan stops at pos 1, giving "1" and "+2"; the final 'i' is cut off.
    lexer.scan_number();
    std::string_view re = std::string_view(text).substr(0, lexer.pos);
    std::string_view im = std::string_view(text).substr(lexer.pos, text.size() - lexer.pos - 1);
    double a, b;
    if (!parse_float_literal(re, &a) || !parse_float_literal(im, &b))
      return fail(err, "illegal number syntax: " + quote_text(text));
    n->is_complex = true;
    n->real = a;
    n->imaginary = b;
    return true;
  }
  if (!text.empty() && text.back() == 'i') {
    double f;
    if (parse_float_literal(std::string_view(text).substr(0, text.size() - 1), &f)) {
      n->is_complex = true;
      n->real = 0;
      n->imaginary = f;
      return true;
    }
  }
  uint64_t u;
  if (parse_unsigned_literal(text, &u)) {
    n->is_uint = true;
    n->uint_value = u;
  }
  int64_t i;
  if (parse_signed_literal(text, &i)) {
    n->is_int = true;
    n->int_value = i;
    // parse_unsigned_literal takes no sign, so "-0" and "+0" get their unsigned form here.
    if (i == 0) {
      n->is_uint = true;
      n->uint_value = 0;
    }
  }
  if (n->is_int) {
    n->is_float = true;
    n->float_value = static_cast<double>(n->int_value);
  } else if (n->is_uint) {
    n->is_float = true;
    n->float_value = static_cast<double>(n->uint_value);
  } else {
    double f;
    if (parse_float_literal(text, &f)) {
      // Digits without a point or exponent that both integer readers refused are an error rather
      // than a rounded float: 18446744073709551616 ends here.
      if (text.find_first_of(".eEpP") == std::string::npos) return fail(err, "integer overflow: " + quote_text(text));
      n->is_float = true;
      n->float_value = f;
      // The range test must precede the cast, which is undefined for a double outside the target
      // type; the upper bound is exclusive because 2^63 itself does not fit. "1e3" also becomes
      // the integer 1000, while 1.5 casts to 1 and stays a float.
      if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 && static_cast<double>(static_cast<int64_t>(f)) == f) {
        n->is_int = true;
        n->int_value = static_cast<int64_t>(f);
      }
      // "1e19" lies above the int64_t range, so it gets the unsigned form but not the signed one.
      if (f >= 0 && f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(f)) == f) {
        n->is_uint = true;
        n->uint_value = static_cast<uint64_t>(f);
      }
    }
  }
  if (!n->is_int && !n->is_uint && !n->is_float) return fail(err, "illegal number syntax: " + quote_text(text));
  return true;
}

}  // namespace tmpl

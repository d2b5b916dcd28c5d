// Formatting follows the notation's printf rules: a bad verb, a missing or
// extra argument and a bad index are written into the output as
// "%!v(TYPE=VALUE)", "%!v(MISSING)", "%!(EXTRA ...)" and "%!v(BADINDEX)",
// never reported as errors; widths and precisions above about a million are
// not numbers.
#include "tmpl/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "text.h"
#include "tmpl/limits.h"

namespace tmpl {
namespace {

// ---------------------------------------------------------------------------
// Floats

// Shortest digits that round-trip: "d1d2...dn" and the decimal exponent of d1.
void shortest_digits(double v, std::string* digits, int* exp10) {
  // Large enough for the shortest form of a double, which has at most 17 digits plus a point and
  // an exponent such as "e-308".
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, std::fabs(v), std::chars_format::scientific);
  std::string_view s(b, r.ptr - b);
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e))
    if (c != '.') *digits += c;
  int x = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over. For 1500 the text
  // is "1.5e+03", giving digits "15" and exponent 3.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), x);
  *exp10 = x;
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
}

// The exponent letter, its sign and at least two digits ("e+06", "p-01").
std::string exp_suffix(char e, int x) {
  std::string s(1, e);
  s += x < 0 ? '-' : '+';
  if (x < 0) x = -x;
  if (x < 10) s += '0';
  s += std::to_string(x);
  return s;
}

// %b: the integer mantissa and the binary exponent ("4503599627370496p-52").
// %x/%X: "0x" and one leading binary digit, then `prec` hexadecimal digits
// rounded half to even (as many as needed when `prec` is negative), "p" and
// a signed decimal exponent of at least two digits ("0x1.8p+01").
std::string format_float_bits(double v, char verb, int prec) {
  uint64_t bits;
  memcpy(&bits, &v, 8);
  bool neg = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
  // A stored exponent of 0 marks zero and subnormal numbers: they have no implicit leading bit and
  // share the exponent of the smallest normal numbers.
  if (exp == 0) exp++;
  else mant |= uint64_t(1) << 52;
  exp += -1023;
  std::string out = neg ? "-" : "";
  if (verb == 'b') {
    out += std::to_string(mant);
    // The mantissa is printed as an integer, without its 52 fraction bits, so the exponent drops
    // by 52.
    exp -= 52;
    out += 'p';
    out += exp >= 0 ? '+' : '-';
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  // Zero would otherwise show the subnormal exponent instead of p+00.
  if (mant == 0) exp = 0;
  // Puts the leading bit at position 60, leaving 60 bits, or 15 hexadecimal digits, for the
  // fraction. The loop below brings subnormal numbers into the same form.
  mant <<= 60 - 52;
  while (mant != 0 && (mant & (uint64_t(1) << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // From 15 digits on there is nothing to round off, because the fraction has no more than that.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    // `extra` holds the bits to be cut off, scaled so that one half is 1 << 59.
    uint64_t extra = (mant << shift) & ((uint64_t(1) << 60) - 1);
    mant >>= 60 - shift;
    // Rounds up above one half, and at exactly one half only if the last kept bit is 1. For 1.5
    // with precision 0, extra is exactly half and the kept digit 1 is odd, so it becomes 2.
    if ((extra | (mant & 1)) > (uint64_t(1) << 59)) mant++;
    mant <<= 60 - shift;
    // The carry reached the next bit: halve the mantissa and raise the exponent. The rounded 1.5
    // thus prints as 0x1p+01.
    if (mant & (uint64_t(1) << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  out += '0';
  out += verb;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Pushes the leading digit out at the top, so the next digit sits in bits 60 to 63, where both
  // loops below read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += exp_suffix(verb == 'X' ? 'P' : 'p', exp);
  return out;
}

// `v` written with verb e, E, f, F, g, G, b, x or X and precision `prec`;
// "+Inf", "-Inf" and "NaN" for the special values. A negative precision (g
// and G only here) gives the shortest digits that read back as `v`, in
// exponent form when the decimal exponent is below -4 or 6 and more.
std::string format_float(double v, char verb, int prec) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  if (verb == 'b' || verb == 'x' || verb == 'X') return format_float_bits(v, verb, prec);
  // signbit is used because a comparison with 0 would lose the sign of negative zero.
  bool neg = std::signbit(v);
  if (prec < 0) {  // shortest, only for g/G here
    std::string d;
    int x;
    shortest_digits(v, &d, &x);
    if (v == 0) { d = "0"; x = 0; }
    std::string out = neg ? "-" : "";
    if (x < -4 || x >= 6) {
      out += d[0];
      if (d.size() > 1) { out += '.'; out += d.substr(1); }
      out += exp_suffix(verb == 'G' ? 'E' : 'e', x);
    } else if (x < 0) {
      out += "0.";
      // For 0.00012 the digits are "12" and x is -4, so three zeros go between the point and the
      // digits.
      out.append(static_cast<size_t>(-x - 1), '0');
      out += d;
    } else {
      // Number of digits before the point. 1500 has digits "15" and dp 4, so two zeros are
      // appended; 123.25 has dp 3 and is split after "123".
      size_t dp = static_cast<size_t>(x) + 1;
      if (d.size() <= dp) {
        out += d;
        out.append(dp - d.size(), '0');
      } else {
        out += d.substr(0, dp);
        out += '.';
        out += d.substr(dp);
      }
    }
    return out;
  }
  char f[8] = {'%', '.', '*', verb, 0};
  if (verb == 'F') f[3] = 'f';
  // The first call only measures. The buffer gets one byte more for the terminating null, which
  // the last resize removes.
  int n = snprintf(nullptr, 0, f, prec, v);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  snprintf(out.data(), out.size(), f, prec, v);
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---------------------------------------------------------------------------
// Verbs


const char kLowerDigits[] = "0123456789abcdefx";
// In both tables index 16 is the letter of the 0x or 0X prefix, so the prefix follows the case of
// the digits.
const char kUpperDigits[] = "0123456789ABCDEFX";

// Flags, width and precision of one verb, and the routines that apply them. It appends to a buffer
// owned by the Printer, which sets `buf` before use.
struct VerbFormat {
  std::string* buf = nullptr;
  // The present flags tell an explicit 0 from nothing given. plus_v and sharp_v hold + and # for
  // %v, where they don't have their usual effect.
  bool wid_present = false, prec_present = false, minus = false, plus = false, sharp = false,
       space = false, zero = false, plus_v = false, sharp_v = false;
  int wid = 0, prec = 0;

  void clear_flags() {
    wid_present = prec_present = minus = plus = sharp = space = zero = plus_v = sharp_v = false;
    wid = prec = 0;
  }
  void write_padding(int n) {
    if (n <= 0) return;
    // Left-justified text is padded on the right, where zeros would change a number, so minus
    // overrides zero.
    buf->append(static_cast<size_t>(n), zero && !minus ? '0' : ' ');
  }
  // Applies the width, measured with utf8_length rather than in bytes. Text longer than the width
  // is written whole.
  void pad(std::string_view b) {
    if (!wid_present || wid == 0) {
      *buf += b;
      return;
    }
    int width = wid - static_cast<int>(utf8_length(b));
    if (!minus) {
      write_padding(width);
      *buf += b;
    } else {
      *buf += b;
      write_padding(width);
    }
  }
  std::string_view truncate(std::string_view s) const {
    if (prec_present) return utf8_prefix(s, static_cast<size_t>(prec));
    return s;
  }
  void fmt_s(std::string_view s) { pad(truncate(s)); }
  void fmt_boolean(bool v) { pad(v ? "true" : "false"); }

  // Builds the digits in reverse, then prefix and sign, and turns the result around at the end.
  // `digits` decides the letter case.
  void fmt_integer(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Negating as unsigned also works for the smallest int64, whose magnitude has no signed
    // counterpart.
    if (negative) u = 0 - u;
    int p = 0;
    if (prec_present) {
      p = prec;
      // An explicit precision of 0 prints the value 0 as nothing, leaving just the width in
      // spaces.
      if (p == 0 && u == 0) {
        bool old = zero;
        zero = false;
        write_padding(wid);
        zero = old;
        return;
      }
    } else if (zero && !minus && wid_present) {
      // Zero padding becomes a minimum digit count so that the zeros land behind the sign. For
      // %05d and -42, p is 5 - 1 = 4, which gives "-0042".
      p = wid;
      if (negative || plus || space) p--;
    }
    std::string d;
    // Runs at least once, so that 0 yields a digit.
    do {
      d += digits[u % static_cast<unsigned>(base)];
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(d.size()) < p) d += '0';
    if (sharp) {
      // Prefixes are added backwards, since the string is reversed below. Octal gets its 0 only if
      // the number doesn't already start with one.
      if (base == 2) d += "b0";
      else if (base == 8) { if (d.back() != '0') d += '0'; }
      else if (base == 16) { d += digits[16]; d += '0'; }
    }
    if (verb == 'O') d += "o0";
    if (negative) d += '-';
    else if (plus) d += '+';
    else if (space) d += ' ';
    std::string out(d.rbegin(), d.rend());
    bool old = zero;
    // Zeros have been added as digits already; padding with zeros here would put them before the
    // sign. An explicit precision thus also makes the width use spaces.
    zero = false;
    pad(out);
    zero = old;
  }

  void fmt_unicode(uint64_t u) {
    // At least four digits, so a smaller precision has no effect: 0x41 is written U+0041.
    int p = 4;
    if (prec_present && prec > 4) p = prec;
    std::string hex;
    uint64_t v = u;
    do {
      hex += kUpperDigits[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (static_cast<int>(hex.size()) < p) hex += '0';
    std::string out = "U+" + std::string(hex.rbegin(), hex.rend());
    // %#U adds the character itself when it is printable, as in U+0041 'A'.
    if (sharp && u <= kMaxCodePoint && is_unicode_print(static_cast<char32_t>(u))) {
      out += " '";
      append_utf8(out, static_cast<int64_t>(u));
      out += "'";
    }
    bool old = zero;
    zero = false;
    pad(out);
    zero = old;
  }

  void fmt_c(uint64_t c) {
    std::string s;
    // A negative int arrives here as a huge unsigned number and so becomes the replacement
    // character too.
    append_utf8(s, c > kMaxCodePoint ? kReplacementChar : static_cast<int64_t>(c));
    pad(s);
  }
  void fmt_qc(uint64_t c) {
    pad(quote_char(c > kMaxCodePoint ? kReplacementChar : static_cast<int64_t>(c), plus));
  }

  void fmt_sx(std::string_view s, const char* digits) {
    size_t length = s.size();
    // Precision counts input bytes here, not characters or output digits.
    if (prec_present && static_cast<size_t>(prec) < length) length = static_cast<size_t>(prec);
    // The final width is computed first because the digits go straight into the buffer. For "hi"
    // with # and space it is 4, doubled to 8 for the prefixes, plus 1 space: "0x68 0x69".
    int width = static_cast<int>(2 * length);
    if (width > 0) {
      if (space) {
        if (sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (sharp) {
        width += 2;
      }
    } else {
      // Empty input gets padding but no 0x prefix.
      if (wid_present) write_padding(wid);
      return;
    }
    if (wid_present && wid > width && !minus) write_padding(wid - width);
    if (sharp) { *buf += '0'; *buf += digits[16]; }
    for (size_t i = 0; i < length; i++) {
      if (space && i > 0) {
        *buf += ' ';
        // With the space flag the prefix is repeated for each byte; without it there is one at the
        // front.
        if (sharp) { *buf += '0'; *buf += digits[16]; }
      }
      unsigned char c = s[i];
      *buf += digits[c >> 4];
      *buf += digits[c & 0xF];
    }
    if (wid_present && wid > width && minus) write_padding(wid - width);
  }

  void fmt_q(std::string_view s) {
    // Cut before quoting, so that the closing quote and the escapes stay intact.
    s = truncate(s);
    // %#q prefers a raw backquoted string where the text allows one; otherwise it falls through to
    // the quoted form.
    if (sharp && can_backquote(s)) {
      pad("`" + std::string(s) + "`");
      return;
    }
    pad(quote_text(s, plus));
  }

  // `p` is the verb's default precision, with -1 for the shortest form. The number is given an
  // explicit sign first, so the steps below can rely on num[0] being the sign and num[1] the first
  // character after it.
  void fmt_float(double v, char verb, int p) {
    if (prec_present) p = prec;
    std::string num = format_float(v, verb, p);
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (space && num[0] == '+' && !plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      // Infinities and NaN are padded with spaces even under the zero flag.
      bool old = zero;
      zero = false;
      // NaN loses the added sign unless + or space asked for one; infinities keep theirs.
      if (num[1] == 'N' && !space && !plus) num = num.substr(1);
      pad(num);
      zero = old;
      return;
    }
    // The # flag forces a decimal point and, for the verbs named below, keeps trailing zeros up to
    // the precision.
    if (sharp && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = p == -1 ? 6 : p;
      // The exponent is set aside here, so that the point and zeros go in before it; it is put
      // back at the end.
      std::string tail;
      bool has_dot = false, nonzero = false;
      for (size_t i = 1; i < num.size(); i++) {
        char c = num[i];
        if (c == '.') { has_dot = true; continue; }
        if (c == 'p' || c == 'P') { tail = num.substr(i); num.resize(i); break; }
        if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') { tail = num.substr(i); num.resize(i); break; }
        // Leading zeros are not significant, so counting starts at the first other digit. For 1.5
        // with %#g, 6 drops to 4, and four zeros give 1.50000.
        if (c != '0') nonzero = true;
        if (nonzero) digits--;
      }
      if (!has_dot) {
        // A plain zero has no significant digit to count, yet its 0 takes up one place: %#g gives
        // 0.00000.
        if (num.size() == 2 && num[1] == '0') digits--;
        num += '.';
      }
      while (digits > 0) { num += '0'; digits--; }
      num += tail;
    }
    // True when a sign or the space standing for it has to be shown.
    if (plus || num[0] != '+') {
      // The sign goes before the zeros. For %07.2f and -1.5, "-1.50" is two short, which gives
      // "-001.50".
      if (zero && !minus && wid_present && wid > static_cast<int>(num.size())) {
        *buf += num[0];
        write_padding(wid - static_cast<int>(num.size()));
        buf->append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    // Drops the plus that was added for the steps above.
    pad(std::string_view(num).substr(1));
  }
};

// Builds the result of one print call: the do_ functions pick the arguments, print_arg chooses by
// kind and verb, and VerbFormat writes into the same buffer.
struct Printer {
  std::string buf;
  VerbFormat fmt;
  // The argument being printed, kept for bad_verb. It points to the caller's value and is set by
  // print_arg.
  const Value* arg = nullptr;
  // `reordered` records that the format used an index such as [2]; good_arg_num turns false when
  // the current verb's index can't be used.
  bool reordered = false, good_arg_num = true;
  uint64_t limit = kMaxBytes;

  // fmt points into this same object, so a copied or moved Printer would write to the old buffer.
  Printer() { fmt.buf = &buf; }

  void check() {
    if (buf.size() > limit) throw FunctionError{"output limit exceeded"};
  }

  void bad_verb(char32_t verb) {
    buf += "%!";
    append_utf8(buf, verb);
    buf += '(';
    if (arg && arg->valid()) {
      buf += type_name(*arg);
      buf += '=';
      // Can't recurse without end: print_arg handles 'v' for the valid kinds without coming back
      // here. The flags are still set, so a width applies to the value inside the parentheses.
      print_arg(*arg, 'v');
    } else {
      buf += "<nil>";
    }
    buf += ')';
  }

  void fmt_integer(uint64_t v, bool is_signed, char32_t verb) {
    switch (verb) {
      case 'v':
        // %#v writes unsigned numbers in hexadecimal with the 0x prefix, so sharp, which was moved
        // to sharp_v, is turned on for this one call.
        if (fmt.sharp_v && !is_signed) {
          bool old = fmt.sharp;
          fmt.sharp = true;
          fmt.fmt_integer(v, 16, false, verb, kLowerDigits);
          fmt.sharp = old;
        }
        else fmt.fmt_integer(v, 10, is_signed, verb, kLowerDigits);
        break;
      case 'd': fmt.fmt_integer(v, 10, is_signed, verb, kLowerDigits); break;
      case 'b': fmt.fmt_integer(v, 2, is_signed, verb, kLowerDigits); break;
      case 'o': case 'O': fmt.fmt_integer(v, 8, is_signed, verb, kLowerDigits); break;
      case 'x': fmt.fmt_integer(v, 16, is_signed, verb, kLowerDigits); break;
      case 'X': fmt.fmt_integer(v, 16, is_signed, verb, kUpperDigits); break;
      case 'c': fmt.fmt_c(v); break;
      case 'q': fmt.fmt_qc(v); break;
      case 'U': fmt.fmt_unicode(v); break;
      default: bad_verb(verb);
    }
  }

  // Lets print_arg reject a verb for a complex number as a whole, before the opening parenthesis
  // is written.
  bool float_verb_ok(char32_t verb) {
    switch (verb) {
      case 'v': case 'b': case 'g': case 'G': case 'x': case 'X': case 'f': case 'F': case 'e': case 'E':
        return true;
    }
    return false;
  }

  void fmt_float(double v, char32_t verb) {
    // Room for what a huge precision or width asks for, before making it.
    uint64_t need = static_cast<uint64_t>(fmt.prec_present ? fmt.prec : 0) + static_cast<uint64_t>(fmt.wid) + 400;
    if (buf.size() + need > limit) throw FunctionError{"output limit exceeded"};
    switch (verb) {
      // -1 asks for the shortest form; the verbs f, e, E and F default to six decimals below.
      case 'v': fmt.fmt_float(v, 'g', -1); break;
      case 'b': case 'g': case 'G': case 'x': case 'X': fmt.fmt_float(v, static_cast<char>(verb), -1); break;
      case 'f': case 'e': case 'E': case 'F': fmt.fmt_float(v, static_cast<char>(verb), 6); break;
      default: bad_verb(verb);
    }
  }

  // Formats one value with the current flags. The value has to stay alive during the call, since
  // bad_verb reads it through `arg`.
  void print_arg(const Value& a, char32_t verb) {
    arg = &a;
    bool numeric = a.kind == ValueKind::Int || a.kind == ValueKind::Uint8 || a.kind == ValueKind::Float || a.kind == ValueKind::Complex;
    // Checked before formatting, so a huge width is refused without building the text. Precision
    // counts for numbers only, because it shortens strings instead of lengthening them.
    uint64_t need = buf.size() + static_cast<uint64_t>(fmt.wid) + (numeric && fmt.prec_present ? static_cast<uint64_t>(fmt.prec) : 0);
    if (need > limit) throw FunctionError{"output limit exceeded"};
    if (!a.valid()) {
      if (verb == 'T' || verb == 'v') fmt.pad("<nil>");
      else bad_verb(verb);
      return;
    }
    if (verb == 'T') {
      fmt.fmt_s(type_name(a));
      return;
    }
    if (verb == 'p') {
      bad_verb(verb);
      return;
    }
    switch (a.kind) {
      case ValueKind::Bool:
        if (verb == 't' || verb == 'v') fmt.fmt_boolean(a.boolean);
        else bad_verb(verb);
        break;
      case ValueKind::Float: fmt_float(a.real, verb); break;
      case ValueKind::Complex:
        if (!float_verb_ok(verb)) {
          bad_verb(verb);
          break;
        } else {
          bool old = fmt.plus;
          buf += '(';
          fmt_float(a.real, verb);
          // The imaginary part needs its sign as the separator, as in (1+2i). Width and precision
          // apply to each part on its own.
          fmt.plus = true;
          fmt_float(a.imaginary, verb);
          buf += "i)";
          fmt.plus = old;
        }
        break;
      case ValueKind::Int: fmt_integer(static_cast<uint64_t>(a.integer), true, verb); break;
      case ValueKind::Uint8: fmt_integer(static_cast<uint64_t>(a.integer), false, verb); break;
      case ValueKind::String:
        switch (verb) {
          case 'v':
            // %#v shows a string in quoted form.
            if (fmt.sharp_v) fmt.fmt_q(a.text());
            else fmt.fmt_s(a.text());
            break;
          case 's': fmt.fmt_s(a.text()); break;
          case 'x': fmt.fmt_sx(a.text(), kLowerDigits); break;
          case 'X': fmt.fmt_sx(a.text(), kUpperDigits); break;
          case 'q': fmt.fmt_q(a.text()); break;
          default: bad_verb(verb);
        }
        break;
      default: break;
    }
  }

  // Decimal number in s[start:end); overlong numbers are not numbers.
  static bool parse_decimal(std::string_view s, size_t start, size_t end, int* num, size_t* newi) {
    *num = 0;
    bool is_number = false;
    if (start >= end) {
      *newi = end;
      return false;
    }
    size_t i = start;
    for (; i < end && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before the next digit is added, so an accepted number is at most 10000009 and can't
      // overflow an int. Reporting `end` as the new position makes do_printf skip the rest and
      // write NOVERB.
      if (*num > 1000000) {
        *num = 0;
        *newi = end;
        return false;
      }
      *num = *num * 10 + (s[i] - '0');
      is_number = true;
    }
    *newi = i;
    return is_number;
  }

  // An explicit argument index "[n]" at format[*i], if any.
  bool arg_number(size_t* arg_num, std::string_view format, size_t* i, size_t num_args) {
    if (format.size() <= *i || format[*i] != '[') return false;
    // Set even if the index turns out to be malformed, which turns off the report of extra
    // arguments.
    reordered = true;
    std::string_view f = format.substr(*i);
    int index = 0;
    size_t wid = 1;
    bool ok = false;
    // The shortest index, such as [1], has three characters.
    if (f.size() >= 3) {
      for (size_t j = 1; j < f.size(); j++) {
        if (f[j] != ']') continue;
        int w;
        size_t ni;
        wid = j + 1;
        // The digits must fill the brackets completely. Indexes count from 1, so [0] becomes -1
        // and is refused below.
        if (parse_decimal(f, 1, j, &w, &ni) && ni == j) {
          index = w - 1;
          ok = true;
        }
        break;
      }
    }
    *i += wid;
    if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
      *arg_num = static_cast<size_t>(index);
      return true;
    }
    good_arg_num = false;
    // True for a well-formed index that is out of range: the caller still treats it as an index,
    // and good_arg_num makes the verb print BADINDEX.
    return ok;
  }

  // Reads a width or precision given as '*'. An argument of the wrong type or size is consumed as
  // well, so the verb moves on to the next one.
  static bool int_from_arg(const std::vector<Value>& a, size_t* arg_num, int* num) {
    *num = 0;
    bool is_int = false;
    if (*arg_num < a.size()) {
      const Value& v = a[*arg_num];
      if (v.kind == ValueKind::Int || v.kind == ValueKind::Uint8) {
        if (v.integer <= 1000000 && v.integer >= -1000000) {
          *num = static_cast<int>(v.integer);
          is_int = true;
        }
      }
      (*arg_num)++;
    }
    return is_int;
  }

  // Copies plain text and handles one verb per round, reading flags, index, width, precision,
  // index and verb in this order. Arguments are taken in sequence unless an index moves arg_num.
  void do_printf(std::string_view format, const std::vector<Value>& a) {
    size_t end = format.size();
    size_t arg_num = 0;
    bool after_index = false;
    reordered = false;
    for (size_t i = 0; i < end;) {
      check();
      good_arg_num = true;
      size_t lasti = i;
      while (i < end && format[i] != '%') i++;
      if (i > lasti) buf.append(format.substr(lasti, i - lasti));
      if (i >= end) break;
      i++;
      fmt.clear_flags();
      bool simple_done = false;
      for (; i < end; i++) {
        char c = format[i];
        if (c == '#') fmt.sharp = true;
        else if (c == '0') fmt.zero = true;
        else if (c == '+') fmt.plus = true;
        else if (c == '-') fmt.minus = true;
        else if (c == ' ') fmt.space = true;
        else {
          // Shortcut for a lowercase verb right after the flags, with an argument left. Everything
          // else, including a missing argument, takes the longer path below.
          if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
            if (c == 'v') {
              // For %v, # and + select another form of the value. They are moved away so that the
              // number routines don't also add a prefix or sign.
              fmt.sharp_v = fmt.sharp;
              fmt.sharp = false;
              fmt.plus_v = fmt.plus;
              fmt.plus = false;
            }
            print_arg(a[arg_num], static_cast<char32_t>(c));
            arg_num++;
            i++;
            simple_done = true;
          }
          break;
        }
      }
      if (simple_done) continue;

      after_index = arg_number(&arg_num, format, &i, a.size());

      if (i < end && format[i] == '*') {
        i++;
        fmt.wid_present = int_from_arg(a, &arg_num, &fmt.wid);
        if (!fmt.wid_present) buf += "%!(BADWIDTH)";
        // A negative '*' width means left-justified, as with the minus flag, and that rules out
        // zero padding.
        if (fmt.wid < 0) {
          fmt.wid = -fmt.wid;
          fmt.minus = true;
          fmt.zero = false;
        }
        // The index was used up by the '*', so the verb may have one of its own.
        after_index = false;
      } else {
        size_t ni;
        fmt.wid_present = parse_decimal(format, i, end, &fmt.wid, &ni);
        i = ni;
        // An index must stand directly before a '*' or the verb, so %[3]2d is a bad index. The
        // same goes for an index before the point below.
        if (after_index && fmt.wid_present) good_arg_num = false;
      }

      if (i + 1 < end && format[i] == '.') {
        i++;
        if (after_index) good_arg_num = false;
        after_index = arg_number(&arg_num, format, &i, a.size());
        if (i < end && format[i] == '*') {
          i++;
          fmt.prec_present = int_from_arg(a, &arg_num, &fmt.prec);
          // A negative '*' precision is dropped and reported as BADPREC.
          if (fmt.prec < 0) {
            fmt.prec = 0;
            fmt.prec_present = false;
          }
          if (!fmt.prec_present) buf += "%!(BADPREC)";
          after_index = false;
        } else {
          size_t ni;
          fmt.prec_present = parse_decimal(format, i, end, &fmt.prec, &ni);
          i = ni;
          // A point without a number means precision 0, so %.f prints no decimals.
          if (!fmt.prec_present) {
            fmt.prec = 0;
            fmt.prec_present = true;
          }
        }
      }

      if (!after_index) after_index = arg_number(&arg_num, format, &i, a.size());

      if (i >= end) {
        buf += "%!(NOVERB)";
        break;
      }
      size_t size;
      char32_t verb = static_cast<unsigned char>(format[i]);
      size = 1;
      // Decodes the whole character, so that a verb outside ASCII is repeated intact in the error
      // text.
      if (verb >= 0x80) verb = decode_utf8(format.substr(i), &size);
      i += size;

      // Tested first: %% takes no argument and ignores flags and a bad index.
      if (verb == '%') {
        buf += '%';
      } else if (!good_arg_num) {
        buf += "%!";
        append_utf8(buf, verb);
        buf += "(BADINDEX)";
      } else if (arg_num >= a.size()) {
        buf += "%!";
        append_utf8(buf, verb);
        buf += "(MISSING)";
      } else {
        if (verb == 'v') {
          fmt.sharp_v = fmt.sharp;
          fmt.sharp = false;
          fmt.plus_v = fmt.plus;
          fmt.plus = false;
        }
        print_arg(a[arg_num], verb);
        arg_num++;
      }
    }
    // With explicit indexes an unused argument may be intended, so extras are reported only for
    // formats without them. The format "%d" with 1 and 2 gives "1%!(EXTRA TYPE=2)".
    if (!reordered && arg_num < a.size()) {
      // Keeps the last verb's width and flags from shaping the extra values.
      fmt.clear_flags();
      buf += "%!(EXTRA ";
      for (size_t k = arg_num; k < a.size(); k++) {
        if (k > arg_num) buf += ", ";
        if (!a[k].valid()) {
          buf += "<nil>";
        } else {
          buf += type_name(a[k]);
          buf += '=';
          print_arg(a[k], 'v');
        }
      }
      buf += ')';
    }
    check();
  }

  void do_print(const std::vector<Value>& a) {
    bool prev_string = false;
    for (size_t k = 0; k < a.size(); k++) {
      bool is_string = a[k].kind == ValueKind::String;
      // A space goes only between two operands that are both not strings: 1, 2, "a", 3 prints as
      // "1 2a3".
      if (k > 0 && !is_string && !prev_string) buf += ' ';
      print_arg(a[k], 'v');
      prev_string = is_string;
      check();
    }
  }

  // Unlike do_print, puts a space between operands whatever their kind, and ends the line.
  void do_println(const std::vector<Value>& a) {
    for (size_t k = 0; k < a.size(); k++) {
      if (k > 0) buf += ' ';
      print_arg(a[k], 'v');
      check();
    }
    buf += '\n';
  }
};

}  // namespace

// Text that an action writes for its value. Strings are returned as they are, without passing
// through a Printer and its limit.
std::string print_value(const Value& v) {
  if (!v.valid()) return "<no value>";
  if (v.kind == ValueKind::String) return v.text();
  Printer p;
  p.print_arg(v, 'v');
  return p.buf;
}

// Wording for error messages, which differs from print_value only when there is no value.
std::string value_text(const Value& v) {
  if (!v.valid()) return "<invalid reflect.Value>";
  return print_value(v);
}

// Uses a fresh Printer, so no flag is set. Throws FunctionError once the text goes beyond `limit`;
// the same holds for the two functions below.
std::string format_print(const std::vector<Value>& args, uint64_t limit) {
  Printer p;
  p.limit = limit;
  p.do_print(args);
  // The move is needed because buf is a member: returning it plainly would copy the text.
  return std::move(p.buf);
}

std::string format_println(const std::vector<Value>& args, uint64_t limit) {
  Printer p;
  p.limit = limit;
  p.do_println(args);
  return std::move(p.buf);
}

std::string format_printf(std::string_view format, const std::vector<Value>& args, uint64_t limit) {
  Printer p;
  p.limit = limit;
  p.do_printf(format, args);
  return std::move(p.buf);
}

}  // namespace tmpl

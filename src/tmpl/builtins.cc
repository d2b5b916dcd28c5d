// The builtins keep the notation's rules: comparisons take basic values
// only, an int and a uint8 compare by value, nil equals only nil; index and
// slice work on the bytes of a string; html, js and urlquery print their
// arguments as print does, then escape the text.
#include "tmpl/builtins.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "text.h"
#include "tmpl/format.h"

namespace tmpl {
namespace {

// ---------------------------------------------------------------------------
// Escapers

std::string html_escape(std::string_view s) {
  // Works byte by byte. Each replaced character is ASCII, so the bytes of a multi-byte UTF-8
  // character fall to the default case and stay intact. Text that is already escaped is escaped
  // again: "&lt;" becomes "&amp;lt;".
  std::string out;
  for (char c : s) {
    switch (c) {
      // A NUL byte is replaced by the UTF-8 bytes of U+FFFD rather than by an entity.
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// ASCII is handled per byte, anything else per decoded character. The continue statements inside
// the switch belong to the for loop, so a character escaped there never reaches the code below.
std::string js_escape(std::string_view s) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '"': out += "\\\""; continue;
        case '<': out += "\\u003C"; continue;
        case '>': out += "\\u003E"; continue;
        case '&': out += "\\u0026"; continue;
        case '=': out += "\\u003D"; continue;
      }
      if (c < ' ') {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    size_t w;
    // Decoding starts at the current byte and reports in w how many bytes the character took.
    // Printable characters are copied as their original bytes, others are written as a hex escape.
    char32_t r = decode_utf8(s.substr(i), &w);
    if (is_unicode_print(r)) {
      out.append(s.substr(i, w));
    } else {
      char b[16];
      snprintf(b, sizeof b, "\\u%04X", static_cast<unsigned>(r));
      out += b;
    }
    // The loop header adds one more, so a character of three bytes advances i by 2 here and 3 in
    // total.
    i += w - 1;
  }
  return out;
}

// Escapes bytes, not characters: "é" is the two bytes C3 A9 and becomes %C3%A9. Since a space
// turns into '+', a literal '+' must be escaped too, and comes out as %2B. The loop variable is
// unsigned so that c >> 4 stays within 0 to 15 when it indexes hex.
std::string query_escape(std::string_view s) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}
// ---------------------------------------------------------------------------
// Comparisons

enum class BasicKind { Invalid, Bool, Complex, Int, Float, String, Uint };

// Sorts values into the classes within which they compare directly. Int and Uint stay separate so
// that the callers can handle the mixed pair themselves. Kinds not listed, such as None and
// Missing, become Invalid.
BasicKind basic_kind(const Value& v) {
  switch (v.kind) {
    case ValueKind::Bool: return BasicKind::Bool;
    case ValueKind::Complex: return BasicKind::Complex;
    case ValueKind::Int: return BasicKind::Int;
    case ValueKind::Uint8: return BasicKind::Uint;
    case ValueKind::Float: return BasicKind::Float;
    case ValueKind::String: return BasicKind::String;
    default: return BasicKind::Invalid;
  }
}

std::string incompatible(const Value& a, const Value& b) {
  return std::string("incompatible types for comparison: ") + type_name(a) + " and " + type_name(b);
}

// eq of two values; throws when they cannot be compared.
bool values_equal(const Value& a, const Value& b) {
  BasicKind k1 = basic_kind(a), k2 = basic_kind(b);
  if (k1 != k2) {
    // Both kinds keep their number in the integer field, so a mixed pair can be compared directly.
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint) return a.integer >= 0 && a.integer == b.integer;
    if (k1 == BasicKind::Uint && k2 == BasicKind::Int) return b.integer >= 0 && a.integer == b.integer;
    // Only two present values of different classes are an error. If one side is nil the answer is
    // plain false, so eq of nil and "a" does not fail.
    if (a.valid() && b.valid()) throw FunctionError{incompatible(a, b)};
    return false;
  }
  switch (k1) {
    case BasicKind::Bool: return a.boolean == b.boolean;
    case BasicKind::Complex: return a.real == b.real && a.imaginary == b.imaginary;
    case BasicKind::Float: return a.real == b.real;
    case BasicKind::Int: case BasicKind::Uint: return a.integer == b.integer;
    case BasicKind::String: return a.text() == b.text();
    default: return true;  // nil equals nil
  }
}

// lt of two values; throws when they cannot be ordered.
bool value_less(const Value& a, const Value& b) {
  BasicKind k1 = basic_kind(a), k2 = basic_kind(b);
  // Stricter than values_equal: nil has no order, so even two nils throw here.
  if (k1 == BasicKind::Invalid || k2 == BasicKind::Invalid) throw FunctionError{"invalid type for comparison"};
  if (k1 != k2) {
    // A negative int is below every uint8: -1 against 200 is true by the first test alone.
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint) return a.integer < 0 || a.integer < b.integer;
    if (k1 == BasicKind::Uint && k2 == BasicKind::Int) return b.integer >= 0 && a.integer < b.integer;
    throw FunctionError{incompatible(a, b)};
  }
  switch (k1) {
    case BasicKind::Bool: case BasicKind::Complex: throw FunctionError{"invalid type for comparison"};
    case BasicKind::Float: return a.real < b.real;
    case BasicKind::Int: case BasicKind::Uint: return a.integer < b.integer;
    // Strings are ordered by their bytes, not as numbers or by locale: "10" comes before "9", and
    // "Z" before "a".
    case BasicKind::String: return a.text() < b.text();
    default: return false;
  }
}

// An index or slice bound in [0, cap].
int64_t index_arg(const Value& idx, int64_t cap) {
  // The upper bound is inclusive because a slice may end at the length of the string. A caller
  // that needs an existing element must reject x == cap itself, as builtin_index does.
  int64_t x;
  switch (idx.kind) {
    case ValueKind::Int: case ValueKind::Uint8: x = idx.integer; break;
    case ValueKind::None: case ValueKind::Missing: throw FunctionError{"cannot index slice/array with nil"};
    default: throw FunctionError{std::string("cannot index slice/array with type ") + type_name(idx)};
  }
  if (x < 0 || x > cap) throw FunctionError{"index out of range: " + std::to_string(x)};
  return x;
}
// Comparing long strings costs time without producing output; count it.
void charge_comparison(BuiltinCall& call, const Value& x, const Value& y) {
  // At most the shorter length is charged, since a comparison need not look further than that.
  // Callers charge before they compare, so an exhausted budget stops the work before it is done.
  if (x.kind == ValueKind::String && y.kind == ValueKind::String &&
      !call.budget->charge(std::min(x.text().size(), y.text().size())))
    throw ByteBudgetExceeded{};
}

// ---------------------------------------------------------------------------
// Functions

Value builtin_not(BuiltinCall& call) { return Value::of_bool(!truth(call.args[0])); }

// Counts bytes, not characters: "é" has length 2.
Value builtin_len(BuiltinCall& call) {
  const Value& v = call.args[0];
  if (v.kind == ValueKind::String) return Value::of_int(static_cast<int64_t>(v.text().size()));
  if (!v.valid()) throw FunctionError{"reflect: call of reflect.Value.Type on zero Value"};
  throw FunctionError{std::string("len of type ") + type_name(v)};
}

// With no index the item itself is returned. An index into a string yields a uint8, which cannot
// be indexed again, so a second index ends in the "can't index item" error.
Value builtin_index(BuiltinCall& call) {
  std::vector<Value>& a = call.args;
  Value item = a[0];
  if (!item.valid()) throw FunctionError{"index of untyped nil"};
  for (size_t k = 1; k < a.size(); k++) {
    if (item.kind != ValueKind::String) throw FunctionError{std::string("can't index item of type ") + type_name(item)};
    int64_t len = static_cast<int64_t>(item.text().size());
    int64_t x = index_arg(a[k], len);
    // index_arg lets x equal the length. For "abc" it accepts 3, but the last byte is at 2.
    if (x == len) throw FunctionError{"reflect: string index out of range"};
    // The cast to unsigned char keeps bytes from 0x80 up positive: 0xC3 becomes 195 whether or not
    // char is signed.
    item = Value::of_int(static_cast<unsigned char>(item.text()[static_cast<size_t>(x)]), ValueKind::Uint8);
  }
  return item;
}

// The order of the checks decides which message appears: more than three indexes are reported
// before the item's type, but exactly three only once the item is known to be a string.
Value builtin_slice(BuiltinCall& call) {
  std::vector<Value>& a = call.args;
  const Value& item = a[0];
  if (!item.valid()) throw FunctionError{"slice of untyped nil"};
  size_t n = a.size() - 1;
  if (n > 3) throw FunctionError{"too many slice indexes: " + std::to_string(n)};
  if (item.kind != ValueKind::String) throw FunctionError{std::string("can't slice item of type ") + type_name(item)};
  if (n == 3) throw FunctionError{"cannot 3-index slice a string"};
  int64_t len = static_cast<int64_t>(item.text().size());
  // The defaults cover the whole string, and each given index replaces one of them. For "abcde"
  // with 1 and 3 the bounds are 1 and 3, giving "bc"; with 1 alone the end stays 5, giving "bcde".
  int64_t idx[2] = {0, len};
  for (size_t k = 0; k < n; k++) idx[k] = index_arg(a[k + 1], len);
  // Each bound was checked only against the length, so their order has to be checked before the
  // subtraction below, which would otherwise go negative and wrap to a huge size_t.
  if (idx[0] > idx[1]) throw FunctionError{"invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1])};
  if (idx[0] == 0 && idx[1] == len) return item;
  return Value::of_string(item.text().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
}

Value builtin_print(BuiltinCall& call) {
  return Value::of_string(format_print(call.args, call.budget->remaining()));
}

Value builtin_println(BuiltinCall& call) {
  return Value::of_string(format_println(call.args, call.budget->remaining()));
}

Value builtin_printf(BuiltinCall& call) {
  // The format is split off from the values it formats. Reading args[0] here relies on the table
  // entry, which demands one argument and marks it as the format.
  std::vector<Value> rest(call.args.begin() + 1, call.args.end());
  return Value::of_string(format_printf(call.args[0].text(), rest, call.budget->remaining()));
}

// The text an escaper works on: a single string as it is, anything else as
// print writes it, with "<no value>" for no value.
std::string escaper_input(BuiltinCall& call) {
  std::vector<Value>& a = call.args;
  std::string s;
  if (a.size() == 1 && a[0].kind == ValueKind::String) {
    s = a[0].text();
  } else {
    // Replaces missing values in call.args itself, so the caller's arguments change. A lone nil
    // also comes this way, and html then turns it into "&lt;no value&gt;".
    for (auto& v : a)
      if (!v.valid()) v = Value::of_string("<no value>");
    s = format_print(a, call.budget->remaining());
  }
  // Needed above all for the single string, which did not pass through format_print and its limit.
  // Text of exactly the remaining size is accepted.
  if (s.size() > call.budget->remaining()) throw FunctionError{"output limit exceeded"};
  return s;
}

Value builtin_html(BuiltinCall& call) { return Value::of_string(html_escape(escaper_input(call))); }
Value builtin_js(BuiltinCall& call) { return Value::of_string(js_escape(escaper_input(call))); }
Value builtin_urlquery(BuiltinCall& call) { return Value::of_string(query_escape(escaper_input(call))); }

// eq is true when the first argument equals any of the others.
Value builtin_eq(BuiltinCall& call) {
  std::vector<Value>& a = call.args;
  // The table asks for only one argument, so the second is checked here.
  if (a.size() < 2) throw FunctionError{"missing argument for comparison"};
  for (size_t k = 1; k < a.size(); k++) {
    charge_comparison(call, a[0], a[k]);
    // Stops at the first match, so later arguments are not even checked for type: eq 1 1 "a" is
    // true, while eq 1 "a" 1 throws.
    if (values_equal(a[0], a[k])) return Value::of_bool(true);
  }
  return Value::of_bool(false);
}

// Values of incompatible types throw, as in eq; they do not count as unequal.
Value builtin_ne(BuiltinCall& call) {
  charge_comparison(call, call.args[0], call.args[1]);
  return Value::of_bool(!values_equal(call.args[0], call.args[1]));
}

Value builtin_lt(BuiltinCall& call) {
  charge_comparison(call, call.args[0], call.args[1]);
  return Value::of_bool(value_less(call.args[0], call.args[1]));
}

Value builtin_ge(BuiltinCall& call) {
  charge_comparison(call, call.args[0], call.args[1]);
  return Value::of_bool(!value_less(call.args[0], call.args[1]));
}

bool less_or_equal(BuiltinCall& call) {
  charge_comparison(call, call.args[0], call.args[1]);
  // value_less runs first and throws for nil, bool and complex values, so le of two nils is an
  // error although eq of them is true.
  return value_less(call.args[0], call.args[1]) || values_equal(call.args[0], call.args[1]);
}

Value builtin_le(BuiltinCall& call) { return Value::of_bool(less_or_equal(call)); }
Value builtin_gt(BuiltinCall& call) { return Value::of_bool(!less_or_equal(call)); }

// No value here is a function, so call always fails; the message names
// the first argument as written.
Value builtin_call(BuiltinCall& call) {
  const Value& fn = call.args[0];
  if (!fn.valid()) throw FunctionError{"call of nil"};
  std::string callee;
  // Prefers the argument as it stands in the template. Without one the value came through the
  // pipeline, and its text or, for a non-string, its type stands in for the name.
  if (call.first_arg) callee = node_string(*call.first_arg);
  else if (call.piped.kind == ValueKind::String) callee = call.piped.text();
  else callee = std::string("<") + type_name(call.piped) + " Value>";
  throw FunctionError{"non-function " + callee + " of type " + type_name(fn)};
}

// The functions read args[0] and args[1] without checking, so the count in each entry must cover
// what its function reads. The entries for and and or have no function: their argument mode says
// when evaluation stops, and a caller must not call through their null pointer.
const Builtin kBuiltins[] = {
    {"and", 1, true, Arguments::UntilFalse, nullptr},
    {"or", 1, true, Arguments::UntilTrue, nullptr},
    {"not", 1, false, Arguments::Any, builtin_not},
    {"len", 1, false, Arguments::Any, builtin_len},
    {"index", 1, true, Arguments::Any, builtin_index},
    {"slice", 1, true, Arguments::Any, builtin_slice},
    {"print", 0, true, Arguments::Any, builtin_print},
    {"printf", 1, true, Arguments::FormatFirst, builtin_printf},
    {"println", 0, true, Arguments::Any, builtin_println},
    {"html", 0, true, Arguments::Any, builtin_html},
    {"js", 0, true, Arguments::Any, builtin_js},
    {"urlquery", 0, true, Arguments::Any, builtin_urlquery},
    {"eq", 1, true, Arguments::Any, builtin_eq},
    {"ne", 2, false, Arguments::Any, builtin_ne},
    {"lt", 2, false, Arguments::Any, builtin_lt},
    {"le", 2, false, Arguments::Any, builtin_le},
    {"gt", 2, false, Arguments::Any, builtin_gt},
    {"ge", 2, false, Arguments::Any, builtin_ge},
    {"call", 1, true, Arguments::Any, builtin_call},
};

}  // namespace

// The result points into the static table, so it stays valid and must not be freed. An unknown
// name gives null.
const Builtin* find_builtin(std::string_view name) {
  for (const Builtin& b : kBuiltins)
    if (name == b.name) return &b;
  return nullptr;
}

}  // namespace tmpl

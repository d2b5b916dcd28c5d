// Values during execution. The data is a string; numbers, booleans and the
// like come from literals and functions.
#ifndef RUVD_TMPL_VALUE_H_
#define RUVD_TMPL_VALUE_H_

#include <cstdint>
#include <memory>
#include <string>

namespace tmpl {

// None is "no value" (also what nil becomes once passed to a function);
// Missing marks an absent piped argument.
enum class ValueKind { Missing, None, String, Int, Uint8, Float, Complex, Bool };

struct Value {
  ValueKind kind = ValueKind::None;
  bool boolean = false;
  int64_t integer = 0;            // Int, Uint8
  double real = 0, imaginary = 0;  // Float, Complex
  std::shared_ptr<const std::string> shared_text;  // String; copies of a value share it

  static Value of_string(std::string v) {
    Value x;
    x.kind = ValueKind::String;
    x.shared_text = std::make_shared<const std::string>(std::move(v));
    return x;
  }
  static Value of_int(int64_t v, ValueKind k = ValueKind::Int) {
    Value x;
    x.kind = k;
    x.integer = v;
    return x;
  }
  static Value of_bool(bool v) {
    Value x;
    x.kind = ValueKind::Bool;
    x.boolean = v;
    return x;
  }
  static Value of_float(double v) {
    Value x;
    x.kind = ValueKind::Float;
    x.real = v;
    return x;
  }
  static Value missing() {
    Value x;
    x.kind = ValueKind::Missing;
    return x;
  }
  bool valid() const { return kind != ValueKind::None && kind != ValueKind::Missing; }
  const std::string& text() const { return *shared_text; }
};

// The type as %T and error texts name it: "string", "int", "uint8",
// "float64", "complex128", "bool", "<nil>".
const char* type_name(const Value& v);

// Whether `v` counts as true for if, with, and, or and not: a non-empty
// string, a non-zero number, true.
bool truth(const Value& v);

// A builtin function's failure: a plain message that the executor prefixes
// with the location and "error calling NAME: ".
struct FunctionError {
  std::string msg;
};

}  // namespace tmpl

#endif  // RUVD_TMPL_VALUE_H_

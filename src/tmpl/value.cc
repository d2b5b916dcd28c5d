/*
 * Names a value's type for error texts and decides whether it counts as true, both by its kind;
 * None and Missing share the name "<nil>" and are false.
 */
#include "tmpl/value.h"

namespace tmpl {

const char* type_name(const Value& v) {
  switch (v.kind) {
    case ValueKind::String: return "string";
    case ValueKind::Int: return "int";
    case ValueKind::Uint8: return "uint8";
    case ValueKind::Float: return "float64";
    case ValueKind::Complex: return "complex128";
    case ValueKind::Bool: return "bool";
    default: return "<nil>";
  }
}

bool truth(const Value& v) {
  switch (v.kind) {
    case ValueKind::String: return !v.text().empty();
    case ValueKind::Int: case ValueKind::Uint8: return v.integer != 0;
    // NaN compares unequal to zero, so it counts as true.
    case ValueKind::Float: return v.real != 0;
    case ValueKind::Complex: return v.real != 0 || v.imaginary != 0;
    case ValueKind::Bool: return v.boolean;
    default: return false;
  }
}

}  // namespace tmpl

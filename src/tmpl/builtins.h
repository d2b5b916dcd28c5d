// The builtin functions: one table that the parser checks names against and
// the executor calls through.
#ifndef RUVD_TMPL_BUILTINS_H_
#define RUVD_TMPL_BUILTINS_H_

#include <string_view>
#include <vector>

#include "tmpl/limits.h"
#include "tmpl/tree.h"
#include "tmpl/value.h"

namespace tmpl {

// How the executor evaluates a builtin's arguments.
enum class Arguments {
  Any,          // all of them, each of any type
  FormatFirst,  // all of them; the first is the format and must be a string
  UntilFalse,   // left to right until one is false; the value is that argument (and)
  UntilTrue,    // left to right until one is true; the value is that argument (or)
};

// One call of a builtin.
struct BuiltinCall {
  std::vector<Value>& args;  // evaluated, the piped value last
  ByteBudget* budget;        // output size and text comparisons count against it
  const Node* first_arg;     // the first argument as written; null when there is none
  const Value& piped;        // the piped value; Missing when there is none
};

// Returns the function's value; throws FunctionError on failure, and
// ByteBudgetExceeded when the budget runs out.
using BuiltinFunction = Value (*)(BuiltinCall& call);

struct Builtin {
  const char* name;
  int fixed;      // parameters before the variadic part, or the exact count
  bool variadic;
  Arguments arguments;
  BuiltinFunction function;  // null for and/or, whose value is an argument
};

// The builtin called `name`; null when there is none.
const Builtin* find_builtin(std::string_view name);

}  // namespace tmpl

#endif  // RUVD_TMPL_BUILTINS_H_

// Formatting of values: how an action prints a value, and the print,
// println and printf functions with their verbs, flags, widths, precisions
// and argument indexes, floats included.
#ifndef RUVD_TMPL_FORMAT_H_
#define RUVD_TMPL_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.h"

namespace tmpl {

// How {{...}} prints a value ("<no value>" for none).
std::string print_value(const Value& v);

// %v of a value inside an error text.
std::string value_text(const Value& v);

// The print, println and printf functions. Text beyond `limit` bytes throws
// FunctionError "output limit exceeded", checked before a huge width or
// precision is laid out.
std::string format_print(const std::vector<Value>& args, uint64_t limit);
std::string format_println(const std::vector<Value>& args, uint64_t limit);
std::string format_printf(std::string_view format, const std::vector<Value>& args, uint64_t limit);

}  // namespace tmpl

#endif  // RUVD_TMPL_FORMAT_H_

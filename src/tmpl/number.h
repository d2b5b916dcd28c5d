// Number literals of the notation: decimal, hexadecimal, octal and binary
// integers with underscores between digits, decimal and hexadecimal floats,
// imaginary and complex numbers, and character constants.
#ifndef RUVD_TMPL_NUMBER_H_
#define RUVD_TMPL_NUMBER_H_

#include <cstdint>
#include <string>

#include "tmpl/lexer.h"

namespace tmpl {

// A literal's value in each representation it fits exactly.
struct Number {
  bool is_int = false, is_uint = false, is_float = false, is_complex = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0, real = 0, imaginary = 0;
};

// The value of the literal `text`, lexed as a number, complex number or
// character constant (`type`); false with *err when it has none.
bool parse_number_literal(const std::string& text, ItemType type, Number* n, std::string* err);

}  // namespace tmpl

#endif  // RUVD_TMPL_NUMBER_H_

// Small text helpers shared by the readers: Unicode white space and fields.
#ifndef RUVD_TEXT_H_
#define RUVD_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

// Length of the UTF-8 white-space character at the start (or end) of `s`,
// 0 when there is none. Covers ASCII space, \t \n \v \f \r and the Unicode
// space characters.
size_t space_prefix_len(std::string_view s);
size_t space_suffix_len(std::string_view s);

std::string_view trim_left_space(std::string_view s);
std::string_view trim_right_space(std::string_view s);
std::string_view trim_space(std::string_view s);

// Fields separated by runs of white space.
std::vector<std::string> split_fields(std::string_view s);

// Pieces between every occurrence of `sep` (an empty text gives one empty piece).
std::vector<std::string> split_all(std::string_view s, std::string_view sep);

#endif  // RUVD_TEXT_H_

/*
 * Finds and removes white space at the ends of UTF-8 text and cuts text into pieces. Trimming and
 * field splitting rest on the two length functions, which return how many bytes one white-space
 * character takes, so a wide one is removed whole. Views point into the caller's text; the split
 * functions return copies.
 */
#include "text.h"

namespace {

// Unicode white space beyond ASCII, as UTF-8 byte sequences.
constexpr std::string_view kWide[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

size_t space_prefix_len(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s[0])) return 1;
  if (static_cast<unsigned char>(s[0]) < 0x80) return 0;
  for (auto w : kWide)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

size_t space_suffix_len(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  if (static_cast<unsigned char>(s.back()) < 0x80) return 0;
  for (auto w : kWide)
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  return 0;
}

std::string_view trim_left_space(std::string_view s) {
  while (size_t n = space_prefix_len(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_right_space(std::string_view s) {
  while (size_t n = space_suffix_len(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim_space(std::string_view s) { return trim_right_space(trim_left_space(s)); }

std::vector<std::string> split_fields(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    s = trim_left_space(s);
    if (s.empty()) break;
    // Stepping by single bytes is enough, since no wide space begins with a continuation byte and
    // so none is found in the middle of another character.
    size_t i = 0;
    while (i < s.size() && space_prefix_len(s.substr(i)) == 0) ++i;
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i);
  }
  return out;
}

std::vector<std::string> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (;;) {
    // An empty sep would be found at 0 each time and the loop would not advance, so sep must not
    // be empty. "a,b," cut at "," gives "a", "b" and "".
    size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

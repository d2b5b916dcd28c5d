// The shell's words as ruvd writes and reads them: quoting, the byte
// classes, and the scanners that tell which texts the expansion can give
// without a shell, or with less of one.
#ifndef RUVD_SHELL_H_
#define RUVD_SHELL_H_

#include <functional>
#include <string>
#include <string_view>

#include "envlist.h"

// Quotes `text` as a single shell word: '...' with ' written as '\''.
std::string shell_quote(const std::string& text);

// A path as a single shell word that no tool reads as an option: a leading
// "-" gets "./" in front.
std::string shell_path(const std::string& path);

// A byte the shell passes through echo unchanged and that means nothing to it
// inside a word: letters, digits, bytes above 127 and _ / . , : = + @ % -.
bool shell_plain_byte(unsigned char c);

// The same inside a word: "#" too, which begins a comment only where a word
// begins (every package directory's name holds one).
bool shell_word_byte(unsigned char c, bool word_start);

// `text` as one word of a shell line: as it is when every byte is a
// shell_word_byte, else shell_quote'd, so a name such as "a b" or "$(cmd)"
// is taken as a name and never run.
std::string shell_text(const std::string& text);

// A byte of a variable name, and a whole name.
bool identifier_byte(char c);
bool valid_identifier(std::string_view n);

// The one scanner of references, which the scanners below share: the
// name of a reference at t[p] == '$', $NAME or ${NAME...} (with `length`
// also ${#NAME...}). False when it is no name they may read: not an
// identifier, or one the shell treats as its own (startup_name,
// shell_control_name).
struct Reference {
  bool braced = false;
  std::string_view name;
  size_t end = 0;  // just past the name
};
bool reference_name(std::string_view t, size_t p, bool length, Reference* ref);

// Whether an unbraced name surely ends at t[end]: whether a byte above 127
// continues a name depends on the locale.
bool name_ends_here(std::string_view t, size_t end);

// Names that change how bash starts, that it does not take from the
// environment as they are, or that it sets itself when they are missing.
bool startup_name(std::string_view n);

// Entry texts that look at the shell's own state, which differs between a
// fresh shell and a subshell of the batch shell.
bool introspects(std::string_view text);

// Names that make bash run or read something as it starts.
bool shell_control_name(std::string_view n);

// A text made of plain words only: *out is what echo prints for it.
bool plain_words(std::string_view text, std::string* out);

// A text whose only non-plain parts are references $NAME or ${NAME} to
// values made of plain bytes and blanks: *out is what echo prints for it,
// the words after substitution and splitting on blanks, tabs and line feeds,
// joined by single spaces. A value reaches the shell raw, as the
// environment holds it; an unset name gives nothing.
// `sees(name)` is the entry that sets the name (null when none).
using SeesFn = std::function<const EnvEntry*(std::string_view)>;
bool reference_words(const std::string& text, const SeesFn& sees, std::string* out);

// Whether the expansion of `text` depends on nothing but the text and the
// environment, so that the same environment gives it again.
bool depends_on_env_only(std::string_view text);

// Whether the text of an entry, outside its command substitutions, is only
// plain words and references $NAME, ${NAME}, ${NAME-word} or ${NAME+word},
// with the end of every substitution beyond doubt.
bool runs_in_place(std::string_view t);

#endif  // RUVD_SHELL_H_

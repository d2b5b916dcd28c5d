#include "shell.h"

#include <string.h>

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_path(const std::string& path) {
  return shell_quote(!path.empty() && path[0] == '-' ? "./" + path : path);
}

bool shell_plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         (c != 0 && strchr("_/.,:=+@%-", c) != nullptr);
}

bool shell_word_byte(unsigned char c, bool word_start) { return shell_plain_byte(c) || (c == '#' && !word_start); }

std::string shell_text(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (!shell_word_byte(static_cast<unsigned char>(text[i]), i == 0)) return shell_quote(text);
  return text;
}

// An entry made of plain words only: *out is what echo prints for it.
bool plain_words(std::string_view text, std::string* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    // A first word in "-" could be an option of echo.
    if (out->empty() && text[i] == '-') return false;
    size_t j = i;
    for (; j < text.size() && text[j] != ' ' && text[j] != '\t'; ++j)
      if (!shell_word_byte(static_cast<unsigned char>(text[j]), j == i)) return false;
    if (!out->empty()) out->push_back(' ');
    out->append(text.substr(i, j - i));
    i = j;
  }
  return true;
}


// Names that change how bash starts, that it does not take from the
// environment as they are, or that it sets itself when they are missing.
bool startup_name(std::string_view n) {
  static const char* const kNames[] = {
      "CDPATH", "COLUMNS", "COMP_WORDBREAKS", "DIRSTACK", "ENV", "EPOCHREALTIME", "EPOCHSECONDS", "EUID",
      "FUNCNAME", "GLOBIGNORE", "GROUPS", "HISTCMD", "HISTFILE", "HISTFILESIZE", "HISTSIZE", "HOSTNAME",
      "HOSTTYPE", "IFS", "IGNOREEOF", "LANG", "LINENO", "LINES", "MACHTYPE", "MAIL", "MAILCHECK", "MAILPATH",
      "OLDPWD", "OPTARG", "OPTERR", "OPTIND", "OSTYPE", "PIPESTATUS", "POSIXLY_CORRECT", "PPID", "PS0", "PS1",
      "PS2", "PS3", "PS4", "PWD", "RANDOM", "SECONDS", "SHELL", "SHELLOPTS", "SHLVL", "SRANDOM", "TERM",
      "TIMEFORMAT", "TMOUT", "TMPDIR", "UID", "_",
  };

  if (n.rfind("BASH", 0) == 0 || n.rfind("LC_", 0) == 0) return true;
  for (const char* k : kNames)
    if (n == k) return true;
  return false;
}

// Entry texts that look at the shell's own state, which differs between a
// fresh shell and a subshell of the batch shell.
bool introspects(std::string_view text) {
  static const char* const kMarks[] = {
      "BASH", "LINENO", "FUNCNAME", "SECONDS", "HISTCMD", "PIPESTATUS", "$_",      "${_",     "${#_",
      "${!",  "caller", "set",      "declare", "typeset", "compgen",    "/proc/", "/dev/fd",
  };
  for (const char* m : kMarks)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

bool shell_control_name(std::string_view n) {
  return n == "BASH_ENV" || n == "ENV" || n == "SHELLOPTS" || n == "BASHOPTS" || n.rfind("BASH_FUNC_", 0) == 0;
}

bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool valid_identifier(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n)
    if (!identifier_byte(c)) return false;
  return true;
}

bool reference_name(std::string_view t, size_t p, bool length, Reference* ref) {
  size_t start = p + 1;
  ref->braced = start < t.size() && t[start] == '{';
  if (ref->braced) ++start;
  if (ref->braced && length && start < t.size() && t[start] == '#') ++start;
  size_t end = start;
  while (end < t.size() && identifier_byte(t[end])) ++end;
  ref->name = t.substr(start, end - start);
  ref->end = end;
  return valid_identifier(ref->name) && !startup_name(ref->name) && !shell_control_name(ref->name);
}

bool name_ends_here(std::string_view t, size_t end) {
  return end >= t.size() || static_cast<unsigned char>(t[end]) < 0x80;
}

bool reference_words(const std::string& text, const SeesFn& sees, std::string* out) {
  out->clear();
  std::string word;
  bool first = true;
  auto end_word = [&] {
    if (word.empty()) return true;
    if (first && word[0] == '-') return false;  // could be an option of echo
    if (!first) out->push_back(' ');
    out->append(word);
    word.clear();
    first = false;
    return true;
  };
  for (size_t p = 0; p < text.size();) {
    char c = text[p];
    if (c == ' ' || c == '\t') {
      if (!end_word()) return false;
      ++p;
      continue;
    }
    if (c != '$') {
      bool word_start = p == 0 || text[p - 1] == ' ' || text[p - 1] == '\t';
      if (!shell_word_byte(static_cast<unsigned char>(c), word_start)) return false;
      word.push_back(c);
      ++p;
      continue;
    }
    Reference ref;
    if (!reference_name(text, p, false, &ref)) return false;
    const std::string_view name = ref.name;
    if (ref.braced) {
      if (ref.end >= text.size() || text[ref.end] != '}') return false;
      p = ref.end + 1;
    } else {
      if (!name_ends_here(text, ref.end)) return false;
      p = ref.end;
    }
    const EnvEntry* e = sees(name);
    if (!e || !e->has_value) {
      if (name == "PATH") return false;  // bash would make up a default
      continue;
    }
    for (char v : e->value) {
      if (v == ' ' || v == '\t' || v == '\n') {
        if (!end_word()) return false;
      } else if (shell_word_byte(static_cast<unsigned char>(v), false)) {  // a value is never a comment
        word.push_back(v);
      } else {
        return false;
      }
    }
  }
  return end_word();
}

// Whether the expansion of `text` depends on nothing but the text and the
// environment, so that the same environment gives it again: no command,
// subshell, arithmetic, glob, tilde or redirection, no special parameter,
// no name the shell sets itself, no substring offset (an arithmetic
// expression) and no transformation. Anything unsure counts as not.
bool depends_on_env_only(std::string_view text) {
  static constexpr std::string_view kNever = "()`*?[]~;&|<>!\n\r";
  bool braces = false;
  for (size_t p = 0; p < text.size(); ++p) {
    char c = text[p];
    if (kNever.find(c) != std::string_view::npos) return false;
    if (c != '$' || p + 1 >= text.size()) continue;
    char n = text[p + 1];
    if (n == ' ' || n == '\t' || n == '\'' || n == '"') continue;
    Reference ref;
    if (!reference_name(text, p, true, &ref)) return false;
    const size_t end = ref.end;
    if (ref.braced) {
      braces = true;
      if (end < text.size() && text[end] == ':' &&
          (end + 1 >= text.size() || std::string_view("-=+?").find(text[end + 1]) == std::string_view::npos))
        return false;
    }
    p = end - 1;
  }
  return !(braces && text.find('@') != std::string_view::npos);
}

// A reference at text[*p] == '$': $NAME, ${NAME}, and ${NAME-word} or
// ${NAME:-word} with a plain word for an operator in `operators`. *p ends up
// past it.
bool scan_reference(std::string_view t, size_t* p, std::string_view operators) {
  Reference ref;
  if (!reference_name(t, *p, false, &ref)) return false;
  size_t end = ref.end;
  if (!ref.braced) {
    if (!name_ends_here(t, end)) return false;
    *p = end;
    return true;
  }
  if (end < t.size() && t[end] != '}') {
    if (t[end] == ':') ++end;
    if (end >= t.size() || operators.find(t[end]) == std::string_view::npos) return false;
    for (++end; end < t.size() && t[end] != '}'; ++end)
      if (!shell_plain_byte(static_cast<unsigned char>(t[end])) && t[end] != ' ' && t[end] != '\t') return false;
  }
  if (end >= t.size()) return false;
  *p = end + 1;
  return true;
}

// The body of a command substitution from t[*p] to its `close` (')' of
// "$(" or the closing backtick); *p ends up past it. Whatever the body does
// happens in the substitution's process; what matters here is only that its
// end is beyond doubt: no double quotes, backslashes, comments, parentheses,
// braces (but those of a reference), here-documents or `case` patterns.
bool scan_body(std::string_view t, size_t* p, char close) {
  while (*p < t.size()) {
    char c = t[*p];
    if (c == close) {
      ++*p;
      return true;
    }
    if (c == '\'') {
      size_t q = t.find('\'', *p + 1);
      if (q == std::string_view::npos) return false;
      std::string_view quoted = t.substr(*p + 1, q - *p - 1);
      if (quoted.find_first_of("`\n\r") != std::string_view::npos) return false;
      *p = q + 1;
    } else if (c == '$') {
      if (*p + 1 < t.size() && t[*p + 1] == '(') {
        if (*p + 2 < t.size() && t[*p + 2] == '(') return false;  // arithmetic
        *p += 2;
        if (!scan_body(t, p, ')')) return false;
      } else if (!scan_reference(t, p, "-+=?")) {
        return false;
      }
    } else if (c == '<' && *p + 1 < t.size() && t[*p + 1] == '<') {
      return false;
    } else if (c == ' ' || c == '\t' || shell_plain_byte(static_cast<unsigned char>(c)) ||
               std::string_view("|;&<>").find(c) != std::string_view::npos) {
      ++*p;
    } else {
      return false;
    }
  }
  return false;
}

// Whether the text of an entry, outside its command substitutions, is only
// plain words and references $NAME, ${NAME}, ${NAME-word} or ${NAME+word}.
bool runs_in_place(std::string_view t) {
  if (t.find('\\') != std::string_view::npos || t.find("case") != std::string_view::npos) return false;
  size_t p = 0;
  while (p < t.size()) {
    char c = t[p];
    bool word_start = p == 0 || t[p - 1] == ' ' || t[p - 1] == '\t';
    if (c == ' ' || c == '\t' || shell_word_byte(static_cast<unsigned char>(c), word_start)) {
      ++p;
    } else if (c == '`') {
      ++p;
      if (!scan_body(t, &p, '`')) return false;
    } else if (c == '$' && p + 1 < t.size() && t[p + 1] == '(') {
      if (p + 2 < t.size() && t[p + 2] == '(') return false;  // arithmetic
      p += 2;
      if (!scan_body(t, &p, ')')) return false;
    } else if (c != '$' || !scan_reference(t, &p, "-+")) {  // a default or alternative only reads
      return false;
    }
  }
  return true;
}

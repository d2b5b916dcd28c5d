/*
 * Turns environment text into typed settings: each reader looks up its switch by name, parses the
 * value strictly and hands back the result. A bad value is appended to errors as one message and
 * the caller's fallback is returned, so reading goes on and several bad switches can be reported
 * together. The caller must therefore look at errors after its last read, since a returned
 * fallback looks the same as an unset switch.
 */
#include "switches.h"

#include <string.h>

#include "child.h"
#include "text.h"

namespace {

// The value of `name`, or nothing when it is unset or empty (the common
// convention: an empty value means unset).
std::optional<std::string> value_of(const std::vector<std::string>& env, const char* name) {
  std::optional<std::string> v = env_lookup(env, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string refused(const char* name, const std::string& value, const std::string& accepted) {
  return std::string("geçersiz ayar: ") + name + "=" + quote_text(value) + "; kabul edilen: " + accepted;
}

}  // namespace

std::optional<std::string> env_lookup(const std::vector<std::string>& env, const char* name) {
  const size_t n = strlen(name);
  // The length test comes first because it guarantees that e[n] exists. The '=' test keeps
  // RUVD_JOB from matching the entry RUVD_JOBS=4.
  for (const std::string& e : env)
    if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return e.substr(n + 1);
  return std::nullopt;
}

bool on_off_value(const std::string& text, bool* on) {
  std::string v = lower_ascii(text);
  // "HAYIR" lowers to "hayir" in ASCII; the Turkish lower case is "hayır".
  static const struct {
    const char* word;
    bool on;
  } kWords[] = {
      {"1", true},  {"yes", true}, {"true", true},   {"on", true},  {"evet", true},
      {"0", false}, {"no", false}, {"false", false}, {"off", false}, {"hayır", false}, {"hayir", false},
  };
  for (const auto& w : kWords) {
    if (v != w.word) continue;
    *on = w.on;
    return true;
  }
  return false;
}

bool SwitchReader::on_off(const char* name, bool fallback) {
  std::optional<std::string> v = value_of(env, name);
  if (!v) return fallback;
  bool on;
  if (on_off_value(*v, &on)) return on;
  errors.push_back(refused(name, *v, "1/0, yes/no, true/false, on/off, evet/hayır"));
  return fallback;
}

size_t SwitchReader::number(const char* name, size_t min, size_t max, size_t fallback) {
  std::optional<std::string> v = value_of(env, name);
  if (!v) return fallback;
  size_t n = 0;
  bool ok = true;
  // With max 64 the text 999 goes 9, 99 and then stays at 99, which the range test below refuses;
  // without that stop a long text could wrap round to a small, accepted number.
  for (char c : *v) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    if (n <= max) n = n * 10 + static_cast<size_t>(c - '0');  // stops growing once past max
  }
  if (ok && n >= min && n <= max) return n;
  errors.push_back(refused(name, *v, std::to_string(min) + " ile " + std::to_string(max) + " arası bir tam sayı"));
  return fallback;
}

std::string SwitchReader::word(const char* name, std::initializer_list<const char*> words, const char* fallback) {
  std::optional<std::string> v = value_of(env, name);
  if (!v) return fallback;
  std::string accepted;
  // The list of accepted words grows as the comparison goes, so it is complete exactly when no
  // word matched and the error needs it.
  for (const char* w : words) {
    if (*v == w) return *v;
    accepted += (accepted.empty() ? "" : ", ") + std::string(w);
  }
  errors.push_back(refused(name, *v, accepted));
  return fallback;
}

void SwitchReader::need_tool(const char* name, const std::string& value, const char* tool) {
  std::string found;
  if (find_program(program_search_path(path), tool, &found)) return;
  errors.push_back(std::string("geçersiz ayar: ") + name + "=" + value + " " + tool + " ister, ama " + tool +
                   " PATH üzerinde bulunamadı");
}

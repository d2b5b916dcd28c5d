// What ruvd.ini's values mean beyond the INI reading itself: the template
// contract of its command lines and the rule for its directory settings.
// Failures come back to the stages, which decide how the run ends.
#ifndef RUVD_SETTINGS_H_
#define RUVD_SETTINGS_H_

#include <string>

#include "run.h"

// The start of every line that refuses a directory setting of [export]:
// "geçersiz dizin ayarı: KEY=VALUE".
std::string dir_setting_text(const char* key, const std::string& value);

// Whether the [export] value `value` of `key` can name a directory ruvd
// fills or empties: not empty, and not the root once cleaned. Otherwise
// false with *err the refusal.
bool dir_setting_ok(const char* key, const std::string& value, std::string* err);

// What applying a template gave: `out` what it wrote (before an execution
// error, if any); `parsed` false when `text` does not parse and `executed`
// false when running it failed, `error` then the engine's text.
struct TemplateOutcome {
  std::string out;
  bool parsed = true;
  bool executed = true;
  std::string error;
};

// Applies `text` as a template named "tpl" with `data` as its one string;
// an empty text writes nothing.
TemplateOutcome run_template(const std::string& text, const std::string& data);

// A script line whose template gave "build_type" is handed over to the
// [build_type] entry named by its value `value`, and one that gave (or was
// handed) "install_type" to [install_type]'s: *result becomes that entry.
// False when a section lacks it (or `value` is empty), with *err (when
// given) naming the first such section: "yapılandırmanın [build_type]
// bölümünde "VALUE" yok".
bool hand_over_named_line(const Run& run, const std::string& value, std::string* result, std::string* err);

#endif  // RUVD_SETTINGS_H_

/*
 * Checks directory settings, applies templates and swaps a template's result for a configuration
 * entry, handing each failure back to the caller as text or flags.
 */
#include "settings.h"

#include "fs.h"
#include "ini.h"
#include "tmpl.h"

TemplateOutcome run_template(const std::string& text, const std::string& data) {
  TemplateOutcome r;
  if (text.empty()) return r;
  TemplatePtr t = tmpl_parse("tpl", text, &r.error);
  if (!t) {
    // `executed` stays true here, so a caller has to look at `parsed` as well.
    r.parsed = false;
    return r;
  }
  r.executed = tmpl_execute(*t, data, &r.out, &r.error);
  return r;
}

std::string dir_setting_text(const char* key, const std::string& value) {
  return std::string("geçersiz dizin ayarı: ") + key + "=" + value;
}

bool dir_setting_ok(const char* key, const std::string& value, std::string* err) {
  if (value.empty()) {
    *err = std::string("geçersiz dizin ayarı: ") + key + " boş";
    return false;
  }
  if (clean_path(value) == "/") {
    *err = dir_setting_text(key, value) + " kök dizini";
    return false;
  }
  return true;
}

bool hand_over_named_line(const Run& run, const std::string& value, std::string* result, std::string* err) {
  bool found = true;
  // The order matters: a [build_type] entry that itself reads "install_type" is looked up again in
  // the second round, with the same `value`. The reverse chain is not followed.
  for (const char* named : {"build_type", "install_type"}) {
    if (*result != named) continue;
    if (found && (value.empty() || !ini_has_key(run.config, named, value))) {
      found = false;
      if (err) *err = std::string("yapılandırmanın [") + named + "] bölümünde \"" + value + "\" yok";
    }
    *result = value.empty() ? "" : ini_value(run.config, named, value);
  }
  return found;
}

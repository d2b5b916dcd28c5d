#include "settings.h"

#include "fs.h"
#include "ini.h"
#include "log.h"
#include "tmpl.h"

bool apply_template_checked(const std::string& text, const std::string& data, std::string* out, std::string* err) {
  out->clear();
  if (text.empty()) return true;
  std::string parse_err;
  TemplatePtr t = tmpl_parse("tpl", text, &parse_err);
  if (!t) abort_run(parse_err);
  return tmpl_execute(*t, data, out, err);
}

std::string apply_template(const std::string& text, const std::string& data) {
  std::string out;
  apply_template_checked(text, data, &out, nullptr);
  return out;
}

std::string apply_config_template(const Run& run, const std::string& section, const std::string& key,
                                  const std::string& data) {
  return apply_template(ini_value(run.config, section, key), data);
}

std::string dir_setting_text(const char* key, const std::string& value) {
  return std::string("geçersiz dizin ayarı: ") + key + "=" + value;
}

bool dir_setting_ok(const char* key, const std::string& value, std::string* why) {
  if (value.empty()) {
    *why = std::string("geçersiz dizin ayarı: ") + key + " boş";
    return false;
  }
  if (clean_path(value) == "/") {
    *why = dir_setting_text(key, value) + " kök dizini";
    return false;
  }
  return true;
}

bool hand_over_named_line(const Run& run, const std::string& value, std::string* result, std::string* section) {
  bool found = true;
  for (const char* named : {"build_type", "install_type"}) {
    if (*result != named) continue;
    if (found && (value.empty() || !ini_has_key(run.config, named, value))) {
      found = false;
      if (section) *section = named;
    }
    *result = value.empty() ? "" : ini_value(run.config, named, value);
  }
  return found;
}

// STUB: replaced by the real reader.
#include "ini.h"
bool ini_parse(std::string_view, IniMode mode, Ini* out, std::string*) { out->mode = mode; out->sections = {IniSection{"DEFAULT"}}; return true; }
bool ini_load(const std::string&, IniMode mode, Ini* out, std::string* err) { return ini_parse("", mode, out, err); }
std::string ini_value(const Ini&, const std::string&, const std::string&) { return ""; }
std::vector<std::string> ini_keys(const Ini&, const std::string&) { return {}; }
std::vector<std::string> ini_values(const Ini&, const std::string&, const std::string&) { return {}; }
std::string ini_raw(const Ini&, const std::string&) { return ""; }

// STUB: replaced by the real runner.
#include "runner.h"
std::string process_cmd(Run&, const std::string&, bool, bool stream, bool) { return stream ? "OK" : ""; }
std::string evalsh(Run&, const std::string& text) { return text; }
std::vector<std::string> command_env(Run&) { return {}; }
std::string shell_quote(const std::string& t) { std::string o = "'"; for (char c : t) { if (c == '\'') o += "'\\''"; else o += c; } return o + "'"; }
std::string shell_path(const std::string& p) { return shell_quote(!p.empty() && p[0] == '-' ? "./" + p : p); }

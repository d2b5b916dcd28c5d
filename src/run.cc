#include "run.h"

#include <stdlib.h>

#include <string_view>

namespace {

// Whether the environment sets `name` to exactly `value`.
bool env_is(const char* name, std::string_view value) {
  const char* v = getenv(name);
  return v && value == v;
}

}  // namespace

EnvEntry env_entry(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {std::string(text), "", false};
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)), true};
}

std::vector<EnvEntry> env_entries(const std::vector<std::string>& texts) {
  std::vector<EnvEntry> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(env_entry(t));
  return out;
}

Switches read_switches() {
  Switches s;
  s.expand_each = env_is("RUVD_EXPAND", "each");
  s.libs_objdump = env_is("RUVD_LIBS", "objdump");
  s.compress_parallel = env_is("RUVD_COMPRESS", "plzip");
  s.sandbox = env_is("RUVD_SANDBOX", "1");
  if (const char* p = getenv("PATH")) s.path = p;
  return s;
}

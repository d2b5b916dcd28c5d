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

Switches read_switches() {
  Switches s;
  s.expand_each = env_is("RUVD_EXPAND", "each");
  s.libs_objdump = env_is("RUVD_LIBS", "objdump");
  s.compress_parallel = env_is("RUVD_COMPRESS", "plzip");
  s.sandbox = env_is("RUVD_SANDBOX", "1");
  if (const char* p = getenv("PATH")) s.path = p;
  return s;
}
